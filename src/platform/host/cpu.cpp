// The CPU as TARVE's core sees it: port I/O, the interrupt flag, the
// interrupt entry, and the clock that moves the devices.
//
// Real mode: a device thread moves the UART and the line in machine time and
// raises hardware interrupts by signalling the main thread, whose signal
// handler is the interrupt entry. The signal is blocked while the interrupt
// flag is clear, so an interrupt falls between any two instructions of the
// foreground, on its own stack, exactly where a PC's would.
//
// Stepped mode: no thread and no signal; the test moves a virtual clock, and
// interrupts are delivered at the moment they fall, or at the STI that lets
// them in.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "link/link.h"
#include "platform/host/machine_internal.h"
#include "serial/uart.h"
#include "serial/uart_regs.h"

namespace host {

namespace {

constexpr uint64_t NEVER = UINT64_MAX;
constexpr int UART_PORTS = 8;
constexpr int LINE_CHUNK = 512;
// A descriptor that polls readable but gives nothing (a hung-up pty) is left
// alone this long, so the device thread does not spin on it.
constexpr uint64_t QUIET_FD_NS = 20'000'000;
// The longest the device thread sleeps without looking at the line's signals.
constexpr uint64_t IDLE_POLL_NS = 10'000'000;

struct Machine {
    bool running;
    bool stepped;
    Line* line;
    uint64_t clock_ns;  // stepped mode's virtual clock
    pthread_t cpu_thread;
    pthread_t device_thread;
    int wake_fd;
    std::atomic<bool> stopping;
    bool int_signalled;  // a signal is on its way and no entry has looked yet
    uint64_t fd_quiet_until;
    bool line_break;
    uint32_t line_speed;
};

Machine machine{false, false, nullptr, 0, {}, {}, -1, {false}, false, 0, false, 0};

// ---- The exit report ------------------------------------------------------------
//
// TARVE_EXIT_REPORT=FILE: at machine stop (which runs at exit) FILE gets one
// line for each thing a program took and did not give back, against the
// machine as it was at power-on:
//   vector NN: SSSS:OOOO at power-on, SSSS:OOOO now
//   IMR bit N: masked at power-on, unmasked now   (or the other way round)
//   UART IER: XX at power-on, XX now              (likewise MCR)
// An empty file: everything is as it was. The 8259's priority order is not
// in it: TARVE sets it on purpose and leaves it.
struct PowerOn {
    FarPtr vectors[256];
    uint8_t imr, ier, mcr;
};
PowerOn power_on;

void remember_power_on()
{
    for (int n = 0; n < 256; n++) power_on.vectors[n] = read_ivt_entry(uint8_t(n));
    power_on.imr = pic.imr;
    power_on.ier = uart.ier;
    power_on.mcr = uart.mcr;
}

void write_exit_report()
{
    const char* path = getenv("TARVE_EXIT_REPORT");
    if (!path || !*path) return;
    FILE* report = fopen(path, "w");
    if (!report) {
        perror("tarve: TARVE_EXIT_REPORT");
        return;
    }
    for (int n = 0; n < 256; n++) {
        FarPtr was = power_on.vectors[n], now = read_ivt_entry(uint8_t(n));
        if (was == now) continue;
        fprintf(report, "vector %02X: %04X:%04X at power-on, %04X:%04X now\n", n, was.segment, was.offset,
                now.segment, now.offset);
    }
    for (int bit = 0; bit < 8; bit++) {
        bool was = power_on.imr & (1 << bit), now = pic.imr & (1 << bit);
        if (was != now)
            fprintf(report, "IMR bit %d: %s at power-on, %s now\n", bit, was ? "masked" : "unmasked",
                    now ? "masked" : "unmasked");
    }
    if (uart.ier != power_on.ier) fprintf(report, "UART IER: %02X at power-on, %02X now\n", power_on.ier, uart.ier);
    if (uart.mcr != power_on.mcr) fprintf(report, "UART MCR: %02X at power-on, %02X now\n", power_on.mcr, uart.mcr);
    fclose(report);
}

// The interrupt flag, as the main thread's signal mask mirrors it.
std::atomic<bool> interrupt_flag{true};
std::atomic_flag device_lock = ATOMIC_FLAG_INIT;

int interrupt_signal() { return SIGRTMIN + 2; }

sigset_t interrupt_set()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, interrupt_signal());
    return set;
}

// A spin lock rather than a mutex: the interrupt entry takes it inside a
// signal handler.
void lock()
{
    while (device_lock.test_and_set(std::memory_order_acquire)) sched_yield();
}
void unlock() { device_lock.clear(std::memory_order_release); }

bool real_mode() { return machine.running && !machine.stepped; }

uint64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void wake_device_thread()
{
    if (!real_mode()) return;
    uint64_t one = 1;
    ssize_t n = write(machine.wake_fd, &one, sizeof one);
    (void)n;
}

// Holds the interrupt off across a device access from the foreground. With
// the flag clear (CLI, or inside a handler) the signal is blocked already.
struct HoldInterrupt {
    bool blocked = false;
    HoldInterrupt()
    {
        if (real_mode() && interrupt_flag.load(std::memory_order_relaxed)) {
            sigset_t set = interrupt_set();
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            blocked = true;
        }
    }
    ~HoldInterrupt()
    {
        if (!blocked) return;
        sigset_t set = interrupt_set();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
};

void dispatch(uint8_t vector)
{
    FarPtr handler = read_ivt_entry(vector);
    if (handler == handler_address(Handler::uart_8250))
        uart_isr_8250();
    else if (handler == handler_address(Handler::uart_16550))
        uart_isr_16550();
    else if (handler == handler_address(Handler::net_isr))
        NetISR();
    else if (is_bios_irq_default(handler))
        port_out(PIC_CMD, PIC_EOI);
    // A null vector, an IRET or another program's code: nothing TARVE sees.
}

void deliver_if_stepped()
{
    if (!machine.running || !machine.stepped || !interrupt_flag.load(std::memory_order_relaxed)) return;
    lock();
    bool pending = pic_pending() >= 0;
    unlock();
    if (pending) interrupt_entry();
}

void on_interrupt_signal(int)
{
    int saved = errno;
    interrupt_entry();
    errno = saved;
}

bool is_uart_port(uint16_t port) { return machine.running && port >= uart.base && port < uart.base + UART_PORTS; }

// ---- The device step: line to UART and back ---------------------------------------

// Moves what the UART sent out to the line and what the line has into the
// UART's hold, then brings the UART up to `now`. Line calls happen outside the
// device lock. Returns the next moment something is due.
uint64_t device_step(uint64_t now)
{
    Line* line = machine.line;
    uint8_t out[OUTBOUND_SLOTS];
    lock();
    int out_count = uart.out_count;
    for (int i = 0; i < out_count; i++) out[i] = uart.outbound[(uart.out_head + i) % OUTBOUND_SLOTS];
    bool dirty = uart.line_dirty;
    uart.line_dirty = false;
    bool dtr = uart_dtr(), rts = uart_rts(), brk = uart_break();
    uint32_t speed = uart_speed();
    int room = (HOLD_SLOTS - uart.hold_count) / 2;  // a break can put a unit in front of a byte
    unlock();

    if (dirty) {
        line->set_control(dtr, rts);
        if (brk != machine.line_break) line->set_break(brk);
        if (speed != machine.line_speed) line->set_speed(speed);
        machine.line_break = brk;
        machine.line_speed = speed;
    }
    int sent = 0;
    while (sent < out_count && line->send_ready()) line->send(out[sent++]);

    LineByte in[LINE_CHUNK];
    size_t received = room > 0 ? line->receive(in, room < LINE_CHUNK ? size_t(room) : size_t(LINE_CHUNK)) : 0;
    LineSignals signals = line->signals();
    if (line->next_event_ns() <= now) line->poll(now);

    lock();
    uart.out_head = (uart.out_head + sent) % OUTBOUND_SLOTS;
    uart.out_count -= sent;
    for (size_t i = 0; i < received; i++) {
        HeldByte units[2];
        int n = inject_faults(in[i], units);
        for (int k = 0; k < n && uart_hold_room(); k++) uart_hold_push(units[k], now);
    }
    LineSignals was = uart.line_signals;
    if (signals.cts != was.cts || signals.dsr != was.dsr || signals.ri != was.ri || signals.dcd != was.dcd)
        uart_set_line_signals(signals);
    uart_run_until(now);
    machine_notify();
    uint64_t next = uart_next_event_ns();
    // Bytes the line would not take yet, or new ones, go out on the next step.
    if (uart.out_count > 0 || uart.line_dirty) next = now;
    unlock();
    uint64_t line_next = line->next_event_ns();
    if (received > 0 && uart_hold_room()) next = now;  // there may be more waiting
    return line_next < next ? line_next : next;
}

void* device_main(void*)
{
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    while (!machine.stopping.load()) {
        uint64_t now = monotonic_ns();
        uint64_t next = device_step(now);
        if (next <= now) continue;
        uint64_t wait = next - now;
        if (wait > IDLE_POLL_NS) wait = IDLE_POLL_NS;
        pollfd fds[2] = {{machine.wake_fd, POLLIN, 0}, {-1, POLLIN, 0}};
        int fd = machine.line->wait_fd();
        if (fd >= 0 && now >= machine.fd_quiet_until) fds[1].fd = fd;
        timespec timeout{time_t(wait / 1000000000ull), long(wait % 1000000000ull)};
        int ready = ppoll(fds, 2, &timeout, nullptr);
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            uint64_t count;
            ssize_t n = read(machine.wake_fd, &count, sizeof count);
            (void)n;
        }
        if (ready > 0 && fds[1].revents) {
            // Something to read, unless the descriptor only reports a hang-up.
            lock();
            int before = uart.hold_count;
            unlock();
            device_step(monotonic_ns());
            lock();
            bool nothing = uart.hold_count == before;
            unlock();
            if (nothing && (fds[1].revents & (POLLHUP | POLLERR))) machine.fd_quiet_until = monotonic_ns() + QUIET_FD_NS;
        }
    }
    return nullptr;
}

// The next moment a stepped machine has something to do.
uint64_t stepped_next_event()
{
    lock();
    uint64_t next = uart_next_event_ns();
    if (uart.out_count > 0 || uart.line_dirty) next = machine.clock_ns;
    unlock();
    uint64_t line_next = machine.line->next_event_ns();
    return line_next < next ? line_next : next;
}

void pass_stepped(uint64_t ns)
{
    uint64_t target = machine.clock_ns + ns;
    int idle_rounds = 0;
    for (;;) {
        device_step(machine.clock_ns);
        deliver_if_stepped();
        uint64_t next = stepped_next_event();
        if (next <= machine.clock_ns) {
            // Due now but not taken (a line that will not accept yet): try a
            // few times, then let time move on.
            if (++idle_rounds < 4) continue;
            next = machine.clock_ns + 1000;
        }
        idle_rounds = 0;
        if (next > target) break;
        machine.clock_ns = next;
    }
    machine.clock_ns = target;
    device_step(target);
    deliver_if_stepped();
}

struct ComPort {
    uint16_t base;
    int irq;
};
constexpr ComPort ISA_PORTS[4] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};
constexpr ComPort MCA_PORTS[4] = {{0x3F8, 4}, {0x2F8, 3}, {0x3220, 3}, {0x3228, 3}};

// TARVE_COM=1..4 puts the one serial port at that COM address.
ComPort com_port()
{
    const char* value = getenv("TARVE_COM");
    int com = 1;
    if (value && *value) {
        if (strlen(value) == 1 && value[0] >= '1' && value[0] <= '4')
            com = value[0] - '0';
        else
            fprintf(stderr, "tarve: TARVE_COM=%s is not 1 to 4; using 1\n", value);
    }
    return (bus_is_mca() ? MCA_PORTS : ISA_PORTS)[com - 1];
}

void start_device_thread()
{
    machine.cpu_thread = pthread_self();
    machine.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_interrupt_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(interrupt_signal(), &action, nullptr);
    machine.stopping = false;
    // The device thread never takes the interrupt itself.
    sigset_t set = interrupt_set(), old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    if (pthread_create(&machine.device_thread, nullptr, device_main, nullptr) != 0) {
        perror("tarve: device thread");
        exit(1);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

bool interrupts_enabled() { return interrupt_flag.load(std::memory_order_relaxed); }
bool machine_running() { return machine.running; }
bool machine_stepped() { return machine.stepped; }

void machine_notify()
{
    if (!real_mode() || machine.int_signalled || pic_pending() < 0) return;
    machine.int_signalled = true;
    pthread_kill(machine.cpu_thread, interrupt_signal());
}

// The CPU clears IF on the way in; the entry serves every request the 8259
// holds, because one signal can stand for several requests.
void interrupt_entry()
{
    bool was = interrupt_flag.exchange(false);
    for (;;) {
        lock();
        machine.int_signalled = false;
        int vector = pic_acknowledge();
        unlock();
        if (vector < 0) break;
        dispatch(uint8_t(vector));
    }
    interrupt_flag.store(was);
}

MachineOptions options_from_environment()
{
    MachineOptions options;
    if (const char* model = getenv("TARVE_UART"); model && *model) {
        if (!strcasecmp(model, "16550A"))
            options.uart = UartModel::uart_16550a;
        else if (!strcasecmp(model, "16550"))
            options.uart = UartModel::uart_16550;
        else if (!strcasecmp(model, "8250"))
            options.uart = UartModel::uart_8250;
        else
            fprintf(stderr, "tarve: TARVE_UART=%s is not 16550A, 16550 or 8250; using 16550A\n", model);
    }
    const char* line = getenv("TARVE_LINE");
    if (line && *line) options.line = line;
    return options;
}

void machine_start(const MachineOptions& options)
{
    Line* line = make_line(options.line);
    if (!line) exit(1);
    machine_start_on_line(options, line);
}

void machine_start_on_line(const MachineOptions& options, Line* line)
{
    machine_stop();
    memory_reset();
    pic_reset();
    ComPort com = com_port();
    uart_reset(options.uart, com.base, com.irq);
    uart.paced_line = line->paces_itself();
    uart.hold_for_handler = !options.stepped;
    if (const char* faults = getenv("TARVE_FAULTS"); faults && *faults) {
        const char* seed = getenv("TARVE_FAULT_SEED");
        if (!configure_faults(faults, seed ? strtoull(seed, nullptr, 0) : 1)) exit(1);
    }
    machine.line = line;
    machine.stepped = options.stepped;
    machine.clock_ns = 0;
    machine.int_signalled = false;
    machine.fd_quiet_until = 0;
    machine.line_break = false;
    machine.line_speed = 0;
    interrupt_flag = true;
    uart.line_signals = line->signals();
    uart_set_line_signals(uart.line_signals);
    uart.msr &= 0xF0;  // what the cable showed at power-on is no change
    uart.now = options.stepped ? 0 : monotonic_ns();
    remember_power_on();
    machine.running = true;
    if (!options.stepped) start_device_thread();
}

void machine_stop()
{
    if (!machine.running) return;
    if (!machine.stepped) {
        machine.stopping = true;
        wake_device_thread();
        pthread_join(machine.device_thread, nullptr);
        signal(interrupt_signal(), SIG_IGN);
        close(machine.wake_fd);
        machine.wake_fd = -1;
    }
    // Bytes that have left the UART still reach the far end.
    Line* line = machine.line;
    for (int i = 0; i < uart.out_count && line->send_ready(); i++)
        line->send(uart.outbound[(uart.out_head + i) % OUTBOUND_SLOTS]);
    uart.out_count = 0;
    line->set_control(false, false);
    machine.running = false;
    machine.line = nullptr;
    delete line;
    if (faults_active()) {
        print_fault_counts();
        print_line_error_tally();
    }
    write_exit_report();
    interrupt_flag = true;
}

uint64_t now_ns() { return machine.running && machine.stepped ? machine.clock_ns : monotonic_ns(); }

void pass_time_ns(uint64_t ns)
{
    if (machine.running && machine.stepped) {
        pass_stepped(ns);
        return;
    }
    // Interrupts keep falling while the foreground sleeps.
    uint64_t deadline = monotonic_ns() + ns;
    timespec until{time_t(deadline / 1000000000ull), long(deadline % 1000000000ull)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

void software_interrupt(uint8_t vector)
{
    bool was = interrupts_enabled();
    if (was) disable_interrupts();
    dispatch(vector);
    if (was) enable_interrupts();
}

}  // namespace host

using namespace host;

uint8_t port_in(uint16_t port)
{
    uint8_t value = 0xFF;  // nothing answers: the bus floats high
    bool rbr = false;
    {
        HoldInterrupt hold;
        lock();
        if (real_mode()) uart_run_until(monotonic_ns());
        if (is_uart_port(port)) {
            rbr = port - uart.base == UART_RBR;
            value = uart_read(uint16_t(port - uart.base));
        } else if (port == PIC_CMD || port == PIC_IMR) {
            value = pic_read(port);
        }
        machine_notify();
        unlock();
    }
    if (rbr) wake_device_thread();
    deliver_if_stepped();
    return value;
}

void port_out(uint16_t port, uint8_t value)
{
    bool device = false;
    {
        HoldInterrupt hold;
        lock();
        if (real_mode()) uart_run_until(monotonic_ns());
        if (is_uart_port(port)) {
            uart_write(uint16_t(port - uart.base), value);
            device = true;
        } else if (port == PIC_CMD || port == PIC_IMR) {
            pic_write(port, value);
        }
        machine_notify();
        unlock();
    }
    if (device) wake_device_thread();
    deliver_if_stepped();
}

void disable_interrupts()
{
    if (real_mode()) {
        sigset_t set = interrupt_set();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    interrupt_flag.store(false);
}

void enable_interrupts()
{
    interrupt_flag.store(true);
    if (real_mode()) {
        sigset_t set = interrupt_set();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    deliver_if_stepped();
}
