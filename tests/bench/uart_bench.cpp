// Two emulated PCs, each a process of its own, cabled back to back by a
// socket pair, one sending a long stream through TARVE's queues and handlers
// to the other. Prints, over several runs of each UART model and speed
// (min / median / max):
//   - goodput: the stream's bytes over the time from the sender's first write
//     to the receiver's last byte, against the line's byte rate (speed / 10
//     at 8N1);
//   - bytes per interrupt, from what the UARTs themselves counted: bytes THR
//     took per transmit interrupt the handler identified, bytes RBR gave per
//     receive interrupt (data or time-out), against the 16-byte FIFO.
// A run counts only if the receiver got every byte, in order and unchanged,
// and no byte was written to a full THR; any other run is a failure, printed
// as one, and makes the benchmark exit with 1.
//
//   uart_bench [SECONDS] [RUNS]   (1.5 seconds of line time a run, 3 runs a case)
//
// A PC is this program again, started with --pc: real-mode memory is shared
// with forked children, so two PCs forked from one process would overwrite
// each other's vector table.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hw/uart.h"
#include "platform/host/host.h"
#include "platform/host/machine/machine_internal.h"
#include "serial/queue.h"
#include "serial/uart.h"
#include "settings/settings.h"
#include "start_together.h"

namespace {

uint64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

uint8_t pattern(uint32_t i) { return uint8_t(i * 131 + (i >> 8)); }

// What one PC reports to the parent.
struct Report {
    int side;
    uint32_t handed_over;   // sender: bytes given to serial_write
    uint32_t received;      // receiver: bytes taken from rx_queue
    uint32_t wrong;         // receiver: bytes that differed from the stream
    uint64_t first_write_ns, last_byte_ns;
    host::UartCounters uart;
};

void start_pc(host::UartModel model, int fd, uint32_t speed)
{
    char spec[32];
    snprintf(spec, sizeof spec, "fd:%d", fd);
    host::MachineOptions options;
    options.uart = model;
    options.line = spec;
    host::set_core_entries(&core_entries);
    host::machine_start(options);
    settings.port = host::uart.base;
    settings.irq = int16_t(host::uart.irq);
    settings.baud = speed;
    init_port();
}

// Keeps tx_queue topped up until every byte has been handed over and has
// left, or the time is up.
void run_sender(uint32_t total, uint32_t speed, Report& r)
{
    uint8_t chunk[256];
    uint64_t give_up = monotonic_ns() + uint64_t(3e9 * total / (speed / 10.0)) + 2'000'000'000ull;
    r.first_write_ns = monotonic_ns();
    while (r.handed_over < total && monotonic_ns() < give_up) {
        uint16_t n = uint16_t(std::min<uint32_t>(total - r.handed_over, sizeof chunk));
        if (load(tx_queue.size) + n <= QUEUE_SIZE) {
            for (uint16_t i = 0; i < n; i++) chunk[i] = pattern(r.handed_over + i);
            serial_write(chunk, n);
            r.handed_over += n;
        } else {
            host::pass_time_ns(100'000);
        }
    }
    while ((load(tx_queue.size) > 0 || !(port_in(uint16_t(settings.port + UART_LSR)) & UART_LSR_TEMT)) &&
           monotonic_ns() < give_up)
        host::pass_time_ns(1'000'000);
    host::pass_time_ns(50'000'000);  // the last bytes reach the line
}

void run_receiver(uint32_t total, uint32_t speed, Report& r)
{
    uint64_t give_up = monotonic_ns() + uint64_t(3e9 * total / (speed / 10.0)) + 4'000'000'000ull;
    while (r.received < total && monotonic_ns() < give_up) {
        int16_t byte = serial_get_byte();
        if (byte < 0) {
            host::pass_time_ns(20'000);
            continue;
        }
        r.last_byte_ns = monotonic_ns();
        if (uint8_t(byte) != pattern(r.received)) r.wrong++;
        r.received++;
    }
    // A byte too many would show here.
    host::pass_time_ns(20'000'000);
    for (int16_t byte; (byte = serial_get_byte()) >= 0;) r.received++;
}

// Both PCs set up their UARTs, say so and wait for the word to start: a
// stream sent to a UART not yet programmed would be lost there.
int run_pc(int side, host::UartModel model, uint32_t speed, uint32_t total, int line_fd, int report_fd, int go_fd)
{
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);  // init_port's "UART is a ..." is not part of the report
    start_pc(model, line_fd, speed);
    char word = 'R';
    if (write(report_fd, &word, 1) != 1 || read(go_fd, &word, 1) != 1) return 1;
    Report r{};
    r.side = side;
    if (side == 0)
        run_sender(total, speed, r);
    else
        run_receiver(total, speed, r);
    shutdown_port();
    host::machine_stop();
    r.uart = host::uart_counters();
    return write(report_fd, &r, sizeof r) == sizeof r ? 0 : 1;
}

struct Case {
    host::UartModel model;
    const char* name;
    uint32_t speed;
};

struct Run {
    bool ok;
    std::string failure;
    double goodput, tx_per_interrupt, rx_per_interrupt;
};

Run measure(const Case& c, uint32_t total)
{
    Run run{};
    int pair[2], report[2], go[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 || pipe2(report, O_CLOEXEC) != 0 ||
        pipe2(go, O_CLOEXEC) != 0) {
        run.failure = "no socket pair";
        return run;
    }
    pid_t pcs[2];
    for (int side = 0; side < 2; side++) {
        pcs[side] = fork();
        if (pcs[side] == 0) {
            // dup'd descriptors stay open across exec
            int fd = dup(pair[side]), out = dup(report[1]), in = dup(go[0]);
            std::string a[7] = {std::to_string(side), std::to_string(int(c.model)), std::to_string(c.speed),
                                std::to_string(total), std::to_string(fd), std::to_string(out), std::to_string(in)};
            char name[] = "uart_bench", flag[] = "--pc";
            char* argv[] = {name, flag, a[0].data(), a[1].data(), a[2].data(), a[3].data(), a[4].data(), a[5].data(),
                            a[6].data(), nullptr};
            execv("/proc/self/exe", argv);
            _exit(127);
        }
    }
    close(pair[0]);
    close(pair[1]);
    close(report[1]);
    close(go[0]);
    bool both_ready = start_together(report[0], go[1]);
    Report got[2]{};
    bool have[2] = {false, false};
    for (int i = 0; i < 2; i++) {
        Report r;
        if (read(report[0], &r, sizeof r) != sizeof r || r.side < 0 || r.side > 1) break;
        got[r.side] = r;
        have[r.side] = true;
    }
    close(report[0]);
    for (pid_t pc : pcs) waitpid(pc, nullptr, 0);

    const Report &s = got[0], &d = got[1];
    char why[200] = "";
    if (!both_ready || !have[0] || !have[1])
        snprintf(why, sizeof why, "a PC did not report");
    else if (s.handed_over != total || d.received < total)
        snprintf(why, sizeof why, "the stream stopped: %u of %u bytes handed over, %u received", s.handed_over, total,
                 d.received);
    else if (d.received != total || d.wrong != 0)
        snprintf(why, sizeof why, "%u bytes received for %u sent, %u of them wrong", d.received, total, d.wrong);
    else if (s.uart.thr_lost != 0)
        snprintf(why, sizeof why, "%llu bytes written to a full THR", (unsigned long long)s.uart.thr_lost);
    else if (s.uart.thr_taken != total || d.uart.rbr_given != total)
        snprintf(why, sizeof why, "the UARTs moved %llu and %llu bytes for %u", (unsigned long long)s.uart.thr_taken,
                 (unsigned long long)d.uart.rbr_given, total);
    if (why[0]) {
        run.failure = why;
        return run;
    }
    run.ok = true;
    double seconds = double(d.last_byte_ns - s.first_write_ns) * 1e-9;
    run.goodput = total / seconds / (c.speed / 10.0);
    // The byte serial_write put into THR itself came with no interrupt.
    uint64_t tx_served = s.uart.served_thri, rx_served = d.uart.served_rdi + d.uart.served_timeout;
    run.tx_per_interrupt = tx_served ? double(s.uart.thr_taken) / double(tx_served) : 0;
    run.rx_per_interrupt = rx_served ? double(d.uart.rbr_given) / double(rx_served) : 0;
    return run;
}

std::string spread(std::vector<double> v, const char* format)
{
    std::sort(v.begin(), v.end());
    char text[80];
    std::string out;
    for (double x : {v.front(), v[v.size() / 2], v.back()}) {
        snprintf(text, sizeof text, format, x);
        out += (out.empty() ? "" : " / ") + std::string(text);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 9 && strcmp(argv[1], "--pc") == 0)
        return run_pc(atoi(argv[2]), host::UartModel(atoi(argv[3])), uint32_t(atol(argv[4])), uint32_t(atol(argv[5])),
                      atoi(argv[6]), atoi(argv[7]), atoi(argv[8]));
    double seconds = argc > 1 ? atof(argv[1]) : 1.5;
    int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const Case cases[] = {{host::UartModel::uart_16550a, "16550A", 115200},
                          {host::UartModel::uart_16550a, "16550A", 9600},
                          {host::UartModel::uart_8250, "8250", 115200},
                          {host::UartModel::uart_8250, "8250", 9600}};
    printf("%d runs a case; min / median / max of the runs that delivered the whole stream\n", runs);
    printf("%-7s %6s  %-23s  %-23s  %-23s\n", "uart", "bit/s", "goodput/(speed/10)", "tx bytes/interrupt",
           "rx bytes/interrupt");
    int failures = 0;
    for (const Case& c : cases) {
        uint32_t total = uint32_t(seconds * c.speed / 10);
        std::vector<double> goodput, tx, rx;
        for (int i = 0; i < runs; i++) {
            Run r = measure(c, total);
            if (!r.ok) {
                printf("%-7s %6u  FAILED run %d: %s\n", c.name, c.speed, i + 1, r.failure.c_str());
                failures++;
                continue;
            }
            goodput.push_back(r.goodput);
            tx.push_back(r.tx_per_interrupt);
            rx.push_back(r.rx_per_interrupt);
        }
        if (goodput.empty()) continue;
        printf("%-7s %6u  %-23s  %-23s  %-23s\n", c.name, c.speed, spread(goodput, "%.3f").c_str(),
               spread(tx, "%.2f").c_str(), spread(rx, "%.2f").c_str());
    }
    if (failures) printf("uart_bench: %d runs failed\n", failures);
    return failures ? 1 : 0;
}
