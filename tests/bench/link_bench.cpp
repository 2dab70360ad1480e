// Game-to-game goodput through NetISR, and the delivery time of a short
// packet, between two emulated PCs (two processes) on a socket pair, in one
// program: the in-process figure. What a player gets, through the real tarve
// and the real game, is scripts/bench.sh's end-to-end figure.
//
// Each process starts its machine in real time, programs its UART through
// init_port, hooks NetISR on vector 0x60 and then plays the game's part:
// fills the control block and raises the interrupt. Printed: goodput as a
// ratio of the line's byte rate (speed / 10), the one-way delivery time of a
// 7-byte packet (half a round trip) against its frame time, 9 bytes of 10
// bits, and bytes per interrupt as the UARTs counted them. Every packet is
// checked byte for byte; a run that lost or spoiled one, or whose transmit
// chain stopped, is printed as a failure and makes the program exit with 1.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hw/uart.h"
#include "link/link.h"
#include "platform/host/host.h"
#include "platform/host/machine/machine_internal.h"
#include "serial/queue.h"
#include "serial/uart.h"
#include "settings/settings.h"
#include "tools/stats.h"
#include "start_together.h"

namespace {

constexpr uint8_t GAME_VECTOR = 0x60;
constexpr uint64_t GIVE_UP_NS = 10'000'000'000ull;

struct Result {
    int side;
    int failed;  // 0, or which check failed (below)
    double goodput_ratio;
    double delivery_frames;  // median one-way delivery / frame time
    host::UartCounters uart;
};

enum Failure { FINE, STALLED, SPOILED, NO_ANSWER };
const char* const FAILURE_TEXT[] = {"", "the transmit chain stopped with bytes queued", "a packet arrived spoiled",
                                    "the other side's packet never came"};

void start_pc(int fd, uint32_t baud, host::UartModel model)
{
    char line[32];
    snprintf(line, sizeof line, "fd:%d", fd);
    host::MachineOptions options;
    options.uart = model;
    options.line = line;
    host::set_core_entries(&core_entries);
    host::machine_start(options);
    settings.port = host::uart.base;
    settings.irq = int16_t(host::uart.irq);
    settings.baud = baud;
    init_port();
    net_control_block.interrupt_number = GAME_VECTOR;
    set_vector(GAME_VECTOR, handler_address(Handler::net_isr));
}

void game_send(const uint8_t* data, int16_t length)
{
    net_control_block.command = NET_COMMAND_SEND;
    net_control_block.data_length = length;
    memcpy(net_control_block.data, data, size_t(length));
    host::software_interrupt(GAME_VECTOR);
}

bool game_get()
{
    net_control_block.command = NET_COMMAND_GET;
    host::software_interrupt(GAME_VECTOR);
    return net_control_block.remote_node == 1;
}

// False if nothing came in time.
bool wait_for_packet(uint64_t poll_ns = 20'000)
{
    uint64_t give_up = host::now_ns() + GIVE_UP_NS;
    while (!game_get()) {
        if (host::now_ns() > give_up) return false;
        if (poll_ns) host::pass_time_ns(poll_ns);
    }
    return true;
}

uint8_t packet_byte(int packet, int i) { return uint8_t('A' + (packet + i) % 26); }

// Sender: queues the next packet while the last is still leaving, so that the
// transmit chain never runs dry. A queue that stops moving for half a second
// means the chain has stopped: the run ends there as a failure.
Failure run_sender(int count)
{
    uint8_t payload[MAX_PACKET];
    for (int i = 0; i < count; i++) {
        for (int k = 0; k < MAX_PACKET; k++) payload[k] = packet_byte(i, k);
        int16_t last = load(tx_queue.size);
        uint64_t since = host::now_ns();
        while (load(tx_queue.size) > QUEUE_SIZE - 2 * (MAX_PACKET + 2)) {
            host::pass_time_ns(50'000);
            if (load(tx_queue.size) != last) {
                last = load(tx_queue.size);
                since = host::now_ns();
            } else if (host::now_ns() - since > 500'000'000) {
                return STALLED;
            }
        }
        game_send(payload, MAX_PACKET);
    }
    // The receiver's word that it has all of them.
    return wait_for_packet() ? FINE : NO_ANSWER;
}

Failure run_receiver(int count, uint32_t baud, double* goodput)
{
    uint64_t first = 0, last = 0, give_up = host::now_ns() + GIVE_UP_NS;
    for (int got = 0; got < count;) {
        if (host::now_ns() > give_up) return NO_ANSWER;
        if (!game_get()) {
            host::pass_time_ns(20'000);
            continue;
        }
        if (net_control_block.data_length != MAX_PACKET) return SPOILED;
        for (int k = 0; k < MAX_PACKET; k++)
            if (net_control_block.data[k] != packet_byte(got, k)) return SPOILED;
        last = host::now_ns();
        if (got++ == 0) first = last;
        give_up = last + GIVE_UP_NS;
    }
    uint8_t done = 1;
    game_send(&done, 1);
    double seconds = double(last - first) / 1e9;
    double bytes = double(count - 1) * MAX_PACKET;
    *goodput = bytes / seconds / (baud / 10.0);
    return FINE;
}

const uint8_t PING[7] = {'P', 'I', 'N', 'G', '0', '_', '0'};

Failure ping(int rounds, uint32_t baud, bool echo_side, double* delivery)
{
    std::vector<double> one_way;
    for (int i = 0; i < rounds; i++) {
        if (echo_side) {
            if (!wait_for_packet()) return NO_ANSWER;
            game_send(PING, 7);
            continue;
        }
        uint64_t start = host::now_ns();
        game_send(PING, 7);
        if (!wait_for_packet(0)) return NO_ANSWER;
        one_way.push_back(double(host::now_ns() - start) / 2);
        if (net_control_block.data_length != 7 || memcmp(net_control_block.data, PING, 7) != 0) return SPOILED;
        host::pass_time_ns(5'000'000);
    }
    if (one_way.empty()) return FINE;
    std::sort(one_way.begin(), one_way.end());
    double frame_ns = 9 * 10 * 1e9 / baud;
    *delivery = one_way[one_way.size() / 2] / frame_ns;
    return FINE;
}

// One PC of the pair, in a process of its own: real-mode memory is shared
// with children, so each PC must be a fresh program, not a fork. It says when
// its UART is programmed and waits for the word to start.
int run_side(int side, int line_fd, int report_fd, int go_fd, uint32_t baud, host::UartModel model, int packets,
             int rounds)
{
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);  // init_port's message
    start_pc(line_fd, baud, model);
    char word = 'R';
    if (write(report_fd, &word, 1) != 1 || read(go_fd, &word, 1) != 1) return 1;
    Result r{};
    r.side = side;
    Failure f = side == 0 ? run_sender(packets) : run_receiver(packets, baud, &r.goodput_ratio);
    if (f == FINE) f = ping(rounds, baud, side != 0, &r.delivery_frames);
    r.failed = f;
    // The last frame must leave before the machine is switched off.
    for (int i = 0; i < 2000 && (load(tx_queue.size) != 0 || !(port_in(uint16_t(settings.port + UART_LSR)) & UART_LSR_TEMT)); i++)
        host::pass_time_ns(1'000'000);
    host::pass_time_ns(20'000'000);
    shutdown_port();
    host::machine_stop();
    r.uart = host::uart_counters();
    return write(report_fd, &r, sizeof r) == sizeof r ? 0 : 1;
}

struct Run {
    int failed;  // a Failure, or -1: a PC did not report
    double goodput, delivery, tx_per_interrupt, rx_per_interrupt;
};

Run measure(uint32_t baud, host::UartModel model, int packets, int rounds)
{
    Run run{-1, 0, 0, 0, 0};
    int sv[2], report[2], go[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 || pipe2(report, O_CLOEXEC) != 0 ||
        pipe2(go, O_CLOEXEC) != 0)
        return run;
    pid_t sides[2];
    for (int side = 0; side < 2; side++) {
        sides[side] = fork();
        if (sides[side] == 0) {
            // dup'd descriptors stay open across exec
            char arguments[7][16];
            snprintf(arguments[0], 16, "%d", side);
            snprintf(arguments[1], 16, "%d", dup(sv[side]));
            snprintf(arguments[2], 16, "%d", dup(report[1]));
            snprintf(arguments[3], 16, "%d", dup(go[0]));
            snprintf(arguments[4], 16, "%u", baud);
            snprintf(arguments[5], 16, "%d", int(model));
            snprintf(arguments[6], 16, "%d:%d", packets, rounds);
            char name[] = "link_bench";
            char side_flag[] = "--side";
            char* argv[] = {name,         side_flag,    arguments[0], arguments[1], arguments[2],
                            arguments[3], arguments[4], arguments[5], arguments[6], nullptr};
            execv("/proc/self/exe", argv);
            _exit(127);
        }
    }
    close(sv[0]);
    close(sv[1]);
    close(report[1]);
    close(go[0]);
    bool both_ready = start_together(report[0], go[1]);
    Result got[2]{};
    int reported = 0;
    for (int i = 0; i < 2 && both_ready; i++) {
        Result r;
        if (read(report[0], &r, sizeof r) != sizeof r || r.side < 0 || r.side > 1) break;
        got[r.side] = r;
        reported++;
    }
    close(report[0]);
    for (pid_t pid : sides) waitpid(pid, nullptr, 0);
    if (reported < 2) return run;
    run.failed = got[0].failed ? got[0].failed : got[1].failed;
    run.goodput = got[1].goodput_ratio;
    run.delivery = got[0].delivery_frames;
    const host::UartCounters &s = got[0].uart, &d = got[1].uart;
    run.tx_per_interrupt = s.served_thri ? double(s.thr_taken) / double(s.served_thri) : 0;
    uint64_t rx_served = d.served_rdi + d.served_timeout;
    run.rx_per_interrupt = rx_served ? double(d.rbr_given) / double(rx_served) : 0;
    if (!run.failed && (s.thr_lost || d.thr_lost)) run.failed = SPOILED;
    return run;
}

void print_spread(std::vector<double> v, const char* format)
{
    std::sort(v.begin(), v.end());
    std::string out;
    for (double x : {v.front(), v[v.size() / 2], v.back()}) {
        char one[16];
        snprintf(one, sizeof one, format, x);
        if (!out.empty()) out += "/";
        out += one;
    }
    printf(" %21s", out.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "--side") == 0) {
        if (argc != 9) return 2;
        int packets = 0, rounds = 0;
        sscanf(argv[8], "%d:%d", &packets, &rounds);
        return run_side(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), uint32_t(atol(argv[6])),
                        host::UartModel(atoi(argv[7])), packets, rounds);
    }
    int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    struct Case {
        uint32_t baud;
        host::UartModel model;
        const char* name;
        int packets;
        int rounds;
    };
    const Case cases[] = {
        {115200, host::UartModel::uart_16550a, "16550A", 100, 40},
        {115200, host::UartModel::uart_8250, "8250", 100, 40},
        {9600, host::UartModel::uart_16550a, "16550A", 8, 15},
        {9600, host::UartModel::uart_8250, "8250", 8, 15},
    };
    printf("%d runs a case; min/median/max of the runs that delivered every packet intact\n", runs);
    printf("%-8s %7s %21s %21s %21s %21s\n", "uart", "bit/s", "goodput/(speed/10)", "7-byte delivery/frame",
           "rx B/int", "tx B/int");
    int failures = 0;
    for (const Case& c : cases) {
        std::vector<double> goodput, delivery, rx, tx;
        for (int i = 0; i < runs; i++) {
            Run r = measure(c.baud, c.model, c.packets, c.rounds);
            if (r.failed) {
                printf("%-8s %7u FAILED run %d: %s\n", c.name, c.baud, i + 1,
                       r.failed < 0 ? "a PC did not report" : FAILURE_TEXT[r.failed]);
                failures++;
                continue;
            }
            goodput.push_back(r.goodput);
            delivery.push_back(r.delivery);
            rx.push_back(r.rx_per_interrupt);
            tx.push_back(r.tx_per_interrupt);
        }
        if (goodput.empty()) continue;
        printf("%-8s %7u", c.name, c.baud);
        print_spread(goodput, "%.3f");
        print_spread(delivery, "%.2f");
        print_spread(rx, "%.1f");
        print_spread(tx, "%.1f");
        printf("\n");
    }
    if (failures) printf("link_bench: %d runs failed\n", failures);
    return failures ? 1 : 0;
}
