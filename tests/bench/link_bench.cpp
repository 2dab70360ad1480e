// Game-to-game goodput through NetISR, and the delivery time of a short
// packet, between two emulated PCs (two processes) on a socket pair.
//
// Each process starts its machine in real time, programs its UART through
// init_port, hooks NetISR on vector 0x60 and then plays the game's part:
// fills the control block and raises the interrupt. Printed: goodput as a
// ratio of the line's byte rate (speed / 10), and the one-way delivery time of
// a 7-byte packet (half a round trip) against its frame time, 9 bytes of 10
// bits.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "link/link.h"
#include "platform/host/host.h"
#include "serial/queue.h"
#include "serial/uart.h"
#include "serial/uart_regs.h"
#include "settings/settings.h"
#include "tools/stats.h"

namespace {

constexpr uint8_t GAME_VECTOR = 0x60;

struct Result {
    double goodput_ratio;
    double delivery_frames;  // median one-way delivery / frame time
    double rx_bytes_per_interrupt;
    double tx_bytes_per_interrupt;
    double stall_kicks;
};

void start_pc(int fd, uint32_t baud, host::UartModel model)
{
    char line[32];
    snprintf(line, sizeof line, "fd:%d", fd);
    host::MachineOptions options;
    options.uart = model;
    options.line = line;
    host::machine_start(options);
    settings.port = 0x3F8;
    settings.irq = 4;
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

void wait_for_packet()
{
    while (!game_get()) host::pass_time_ns(20'000);
}

int stall_kicks;

// Sender: queues the next packet while the last is still leaving, so that the
// transmit chain never runs dry. A frame queued in the moment the chain stops
// (the last byte still in the shift register) waits for a kick; a game's own
// gets would give it one through NetISR's recovery, this sender kicks itself
// when tx_queue stops moving, and counts it.
void run_sender(int count)
{
    uint8_t payload[MAX_PACKET];
    for (int i = 0; i < count; i++) {
        memset(payload, uint8_t('A' + i % 26), sizeof payload);
        int16_t last = load(tx_queue.size);
        uint64_t since = host::now_ns();
        while (load(tx_queue.size) > QUEUE_SIZE - 2 * (MAX_PACKET + 2)) {
            host::pass_time_ns(50'000);
            if (load(tx_queue.size) != last) {
                last = load(tx_queue.size);
                since = host::now_ns();
            } else if (host::now_ns() - since > 50'000'000) {
                kick_transmitter();
                stall_kicks++;
                since = host::now_ns();
            }
        }
        game_send(payload, MAX_PACKET);
    }
    wait_for_packet();  // the receiver's word that it has all of them
}

double run_receiver(int count, uint32_t baud)
{
    uint64_t first = 0, last = 0;
    for (int got = 0; got < count;) {
        if (!game_get()) {
            host::pass_time_ns(20'000);
            continue;
        }
        if (net_control_block.data_length != MAX_PACKET) continue;
        last = host::now_ns();
        if (got++ == 0) first = last;
    }
    uint8_t done = 1;
    game_send(&done, 1);
    host::pass_time_ns(50'000'000);
    double seconds = double(last - first) / 1e9;
    double bytes = double(count - 1) * MAX_PACKET;
    return bytes / seconds / (baud / 10.0);
}

double ping(int rounds, uint32_t baud, bool echo_side)
{
    const uint8_t text[7] = {'P', 'I', 'N', 'G', '0', '_', '0'};
    std::vector<double> one_way;
    for (int i = 0; i < rounds; i++) {
        if (echo_side) {
            wait_for_packet();
            game_send(text, 7);
            continue;
        }
        uint64_t start = host::now_ns();
        game_send(text, 7);
        while (!game_get()) {
        }
        one_way.push_back(double(host::now_ns() - start) / 2);
        host::pass_time_ns(5'000'000);
    }
    if (one_way.empty()) return 0;
    std::sort(one_way.begin(), one_way.end());
    double frame_ns = 9 * 10 * 1e9 / baud;
    return one_way[one_way.size() / 2] / frame_ns;
}

// One PC of the pair, in a process of its own: real-mode memory is shared
// with children, so each PC must be a fresh program, not a fork.
int run_side(int side, int line_fd, int report_fd, uint32_t baud, host::UartModel model, int packets, int rounds)
{
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);  // init_port's message
    start_pc(line_fd, baud, model);
    Result r{};
    if (side == 0) {
        run_sender(packets);
        r.tx_bytes_per_interrupt = double(link_stats.write_bytes + 2 * link_stats.write_packets) /
                                   double(std::max<uint32_t>(1, link_stats.tx_interrupts));
        r.delivery_frames = ping(rounds, baud, false);
        r.stall_kicks = stall_kicks;
    } else {
        r.goodput_ratio = run_receiver(packets, baud);
        r.rx_bytes_per_interrupt =
            double(link_stats.read_bytes) / double(std::max<uint32_t>(1, link_stats.rx_interrupts));
        ping(rounds, baud, true);
    }
    // The last frame must leave before the machine is switched off.
    for (int i = 0; i < 2000 && (load(tx_queue.size) != 0 || !(port_in(uint16_t(settings.port + UART_LSR)) & UART_LSR_TEMT)); i++)
        host::pass_time_ns(1'000'000);
    if (write(report_fd, &r, sizeof r) != sizeof r) return 1;
    host::machine_stop();
    return 0;
}

Result measure(uint32_t baud, host::UartModel model, int packets, int rounds)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    int report[2];
    if (pipe(report) != 0) exit(1);
    pid_t sides[2];
    for (int side = 0; side < 2; side++) {
        char arguments[6][16];
        snprintf(arguments[0], 16, "%d", side);
        snprintf(arguments[1], 16, "%d", sv[side]);
        snprintf(arguments[2], 16, "%d", report[1]);
        snprintf(arguments[3], 16, "%u", baud);
        snprintf(arguments[4], 16, "%d", int(model));
        snprintf(arguments[5], 16, "%d:%d", packets, rounds);
        char name[] = "link_bench";
        char side_flag[] = "--side";
        char* argv[] = {name, side_flag, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4], arguments[5], nullptr};
        sides[side] = fork();
        if (sides[side] == 0) {
            close(sv[1 - side]);
            close(report[0]);
            execv("/proc/self/exe", argv);
            _exit(127);
        }
    }
    close(sv[0]);
    close(sv[1]);
    close(report[1]);
    Result total{};
    for (int i = 0; i < 2; i++) {
        Result r;
        if (read(report[0], &r, sizeof r) != sizeof r) break;
        total.goodput_ratio += r.goodput_ratio;
        total.delivery_frames += r.delivery_frames;
        total.rx_bytes_per_interrupt += r.rx_bytes_per_interrupt;
        total.tx_bytes_per_interrupt += r.tx_bytes_per_interrupt;
        total.stall_kicks += r.stall_kicks;
    }
    close(report[0]);
    for (pid_t pid : sides) waitpid(pid, nullptr, 0);
    return total;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "--side") == 0) {
        if (argc != 8) return 2;
        int packets = 0, rounds = 0;
        sscanf(argv[7], "%d:%d", &packets, &rounds);
        return run_side(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), uint32_t(atol(argv[5])),
                        host::UartModel(atoi(argv[6])), packets, rounds);
    }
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
    printf("%-8s %7s %20s %23s %10s %10s %7s\n", "uart", "bit/s", "goodput/(speed/10)", "7-byte delivery/frame",
           "rx B/int", "tx B/int", "kicks");
    for (const Case& c : cases) {
        Result r = measure(c.baud, c.model, c.packets, c.rounds);
        printf("%-8s %7u %20.3f %23.2f %10.1f %10.1f %7.0f\n", c.name, c.baud, r.goodput_ratio, r.delivery_frames,
               r.rx_bytes_per_interrupt, r.tx_bytes_per_interrupt, r.stall_kicks);
    }
    printf("targets: goodput >= 0.95 with 512-byte packets on the 16550A at 115200; delivery within 2 frame times\n");
    return 0;
}
