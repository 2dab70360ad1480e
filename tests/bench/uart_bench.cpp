// Two emulated PCs, each in its own process, cabled back to back, one sending
// a long stream through TARVE's queues and handlers to the other. Prints the
// goodput against the line's byte rate (speed / 10 at 8N1) and the bytes each
// interrupt moved against the 16550's FIFO depth.
//
//   uart_bench [SECONDS]   (default 2 seconds of line time a case)
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/host/host.h"
#include "platform/host/machine_internal.h"
#include "serial/queue.h"
#include "serial/uart.h"
#include "serial/uart_regs.h"
#include "settings/settings.h"
#include "tools/stats.h"

namespace {

double seconds_now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

uint8_t pattern(uint32_t i) { return uint8_t(i * 131 + (i >> 8)); }

void start_pc(host::UartModel model, int fd, uint32_t speed)
{
    char spec[32];
    snprintf(spec, sizeof spec, "fd:%d", fd);
    host::MachineOptions options;
    options.uart = model;
    options.line = spec;
    host::machine_start(options);
    settings.port = host::uart.base;
    settings.irq = int16_t(host::uart.irq);
    settings.baud = speed;
    fclose(stdout);  // init_port's "UART is a ..." is not part of the report
    stdout = fopen("/dev/null", "w");
    init_port();
}

// Keeps tx_queue topped up until every byte has been handed over.
void run_sender(uint32_t total, const char* name, uint32_t speed, int report)
{
    uint8_t chunk[256];
    uint32_t written = 0;
    double give_up = seconds_now() + 10.0 * total / (speed / 10.0) + 5;
    while (written < total && seconds_now() < give_up) {
        uint16_t n = uint16_t(total - written < sizeof chunk ? total - written : sizeof chunk);
        if (load(tx_queue.size) + n <= QUEUE_SIZE) {
            for (uint16_t i = 0; i < n; i++) chunk[i] = pattern(written + i);
            serial_write(chunk, n);
            written += n;
        } else {
            host::pass_time_ns(100'000);
        }
    }
    while (load(tx_queue.size) > 0 && seconds_now() < give_up) host::pass_time_ns(1'000'000);
    host::pass_time_ns(50'000'000);
    dprintf(report, "%-7s %6u  sender:   %6.2f bytes per transmit interrupt (FIFO depth 16)\n", name, speed,
            double(total) / double(load(link_stats.tx_interrupts)));
}

void run_receiver(uint32_t total, const char* name, uint32_t speed, int report)
{
    uint32_t received = 0, wrong = 0;
    double first = 0, last = 0;
    double give_up = seconds_now() + 10.0 * total / (speed / 10.0) + 10;
    while (received < total && seconds_now() < give_up) {
        int16_t byte = serial_get_byte();
        if (byte < 0) {
            host::pass_time_ns(20'000);
            continue;
        }
        last = seconds_now();
        if (received == 0) first = last;
        if (uint8_t(byte) != pattern(received)) wrong++;
        received++;
    }
    double line_rate = speed / 10.0;
    double goodput = received > 1 ? (received - 1) / (last - first) : 0;
    dprintf(report, "%-7s %6u  receiver: goodput %.3f of the line rate (%u of %u bytes, %u wrong); "
            "%.2f bytes per receive interrupt\n", name, speed, goodput / line_rate, received, total, wrong,
            double(received) / double(load(link_stats.rx_interrupts) ? load(link_stats.rx_interrupts) : 1));
}

struct Case {
    host::UartModel model;
    const char* name;
    uint32_t speed;
};

}  // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 2.0;
    const Case cases[] = {{host::UartModel::uart_16550a, "16550A", 115200},
                          {host::UartModel::uart_16550a, "16550A", 9600},
                          {host::UartModel::uart_8250, "8250", 115200},
                          {host::UartModel::uart_8250, "8250", 9600}};
    int report = dup(1);
    for (const Case& c : cases) {
        uint32_t total = uint32_t(seconds * c.speed / 10);
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 1;
        pid_t pcs[2];
        for (int side = 0; side < 2; side++) {
            pcs[side] = fork();
            if (pcs[side] == 0) {
                close(pair[1 - side]);
                start_pc(c.model, pair[side], c.speed);
                if (side == 0)
                    run_sender(total, c.name, c.speed, report);
                else
                    run_receiver(total, c.name, c.speed, report);
                shutdown_port();
                host::machine_stop();
                _exit(0);
            }
        }
        close(pair[0]);
        close(pair[1]);
        for (pid_t pc : pcs) waitpid(pc, nullptr, 0);
    }
    return 0;
}
