// The CPU as TARVE's core sees it: port I/O, the interrupt flag, the
// interrupt entry, and the clock that moves the devices.
//
// Real mode: a device thread moves the UART and the line in machine time and
// raises hardware interrupts by signalling the main thread, whose signal
// handler is the interrupt entry. While the interrupt flag is clear the
// entry only notes the request and the STI takes it, so an interrupt falls
// between any two instructions of the foreground, on its own stack, exactly
// where a PC's would. The device thread sleeps until the UART next raises
// its interrupt line or hands the line a byte, or the line has something:
// the bytes in between move in the model's own time, unwatched.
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
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "link/link.h"
#include "platform/host/machine/machine_internal.h"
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
// The longest the device thread sleeps without looking at the line's
// signals: a real serial device's change no descriptor reports; any other
// line's signals change with its descriptors or its own clock.
constexpr uint64_t IDLE_POLL_NS = 10'000'000;
constexpr uint64_t IDLE_POLL_QUIET_NS = 100'000'000;
// The line is read only while the hold has room for a chunk (a byte can
// become two units, a break in front of it): a line that brings more than
// the UART takes is left alone until the UART has taken a chunk's worth,
// instead of being watched and not read.
constexpr int READ_ROOM_UNITS = 2 * LINE_CHUNK;
// How far ahead the model is run to find the next moment worth waking for.
constexpr int LOOKAHEAD_EVENTS = 64;
// A line that is not ready for bytes although its descriptor is writable
// (one whose readiness is not its descriptor's) is asked again after this.
constexpr uint64_t SEND_RETRY_NS = 1'000'000;

struct Machine {
    bool running;
    bool stepped;
    Line* line;
    uint64_t clock_ns;  // stepped mode's virtual clock
    pthread_t cpu_thread;
    pid_t cpu_tid;       // for tgkill: pthread_kill masks and unmasks around it
    pthread_t device_thread;
    int wake_fd;
    int idle_fd;         // interrupts for a CPU asleep on descriptors
    std::atomic<bool> stopping;
    bool int_signalled;  // a signal is on its way and no entry has looked yet
    uint64_t fd_quiet_until;
    uint64_t send_retry_at;  // POLLOUT is not looked at before this
    bool line_break;
    uint32_t line_speed;
    // Under the device lock: when the device thread looks at the UART next
    // (0: it has been woken), whether it reads the line meanwhile, and how
    // many outbound bytes it has seen. The CPU wakes it only when a register
    // access brings something before that moment.
    uint64_t device_deadline;
    bool device_reading;
    int out_seen;
    bool notify_later;  // the device step signals once, when it lets go of the lock
    // The CPU's side (main thread only): a UART or 8259 register changed
    // inside an interrupt handler, which is looked at when the handler
    // returns; the handler took a received byte.
    int handler_depth;
    bool device_touched;
    bool received;
    ReceiveNotice receive_notice;
};

Machine machine{false, false, nullptr, 0, {}, 0, {}, -1, -1, {false}, false, 0, 0, false, 0, 0, false, 0, false, 0, false, false, nullptr};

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

// The CPU's interrupt flag. The signal is not blocked while it is clear:
// an entry that finds the flag clear, or the CPU inside a device access
// (holding the device lock the entry needs), only notes that a request is
// waiting, and the STI or the end of the access serves it. So CLI and STI
// cost no system call, and an interrupt still falls between two
// instructions of the foreground and never while the flag is clear.
std::atomic<bool> interrupt_flag{true};
std::atomic<bool> cpu_in_device{false};
std::atomic<bool> interrupt_deferred{false};
// The CPU sleeps on descriptors (cpu_idle_begin): a request then writes
// idle_fd instead of sending a signal. irq_posted: a request was sent by
// either way; whoever ends the sleep takes it.
std::atomic<bool> cpu_idle{false};
std::atomic<bool> irq_posted{false};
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
    // The other side holds it for a few microseconds at most.
    for (int spins = 0; device_lock.test_and_set(std::memory_order_acquire); spins++) {
        if (spins < 200)
            __builtin_ia32_pause();
        else
            sched_yield();
    }
}
void unlock() { device_lock.clear(std::memory_order_release); }

bool real_mode() { return machine.running && !machine.stepped; }
bool on_cpu_thread() { return pthread_equal(pthread_self(), machine.cpu_thread); }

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

// When the UART next wants the device thread, as far as the UART knows
// (device lock held): its next interrupt, or, with its line high and a
// handler on its way, the next one after a handler that served it at once;
// and, while the line is not read for want of room, when a chunk fits.
uint64_t uart_wants_device_ns()
{
    uint64_t wake = uart_next_wake_ns(false, LOOKAHEAD_EVENTS);
    // A guess that falls now helps nobody: the handler's end looks again.
    if (uart_irq_line()) {
        uint64_t served = uart_next_wake_ns(true, LOOKAHEAD_EVENTS);
        if (served < wake && served > uart.now) wake = served;
    }
    if (!machine.device_reading) {
        uint64_t room = uart_hold_drained_ns(READ_ROOM_UNITS - (HOLD_SLOTS - uart.hold_count));
        if (room < wake) wake = room;
    }
    return wake;
}

// After the CPU changed the UART or the 8259 (device lock held): true when
// the device thread must look before the moment it sleeps to.
bool device_thread_must_look()
{
    if (!real_mode() || machine.device_deadline == 0) return false;
    bool must = uart.line_dirty || uart.out_count > machine.out_seen || uart_wants_device_ns() < machine.device_deadline;
    if (must) machine.device_deadline = 0;
    return must;
}

void interrupt_entry_and_deferred();

// Around every access of the CPU to the device state.
void enter_device() { cpu_in_device.store(true); }
void leave_device(bool wake)
{
    cpu_in_device.store(false);
    if (wake) wake_device_thread();
    if (interrupt_flag.load() && interrupt_deferred.load()) interrupt_entry_and_deferred();
}

// A register the device thread's plans depend on has changed. Inside a
// handler the look waits for its end: a handler that fills the transmit FIFO
// wakes the device thread once, not once a byte.
bool touched_device()
{
    if (machine.handler_depth > 0) {
        machine.device_touched = true;
        return false;
    }
    return device_thread_must_look();
}

void handler_done()
{
    if (!machine.device_touched) return;
    machine.device_touched = false;
    enter_device();
    lock();
    bool wake = device_thread_must_look();
    unlock();
    cpu_in_device.store(false);
    if (wake) wake_device_thread();
}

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

// Requests that came while they could not be taken, taken now.
void interrupt_entry_and_deferred()
{
    while (interrupt_flag.load() && !cpu_in_device.load() && interrupt_deferred.exchange(false)) interrupt_entry();
}

void on_interrupt_signal(int)
{
    int saved = errno;
    if (interrupt_flag.load() && !cpu_in_device.load()) {
        interrupt_entry();
        interrupt_entry_and_deferred();
    } else {
        interrupt_deferred.store(true);
    }
    errno = saved;
}

bool is_uart_port(uint16_t port) { return machine.running && port >= uart.base && port < uart.base + UART_PORTS; }

// ---- The device step: line to UART and back ---------------------------------------

struct DeviceWait {
    uint64_t next;  // when to step again
    bool read;      // the line's descriptor is watched for bytes
    bool write;     // and for room to send what the line holds
    bool more;      // the line gave a whole chunk: read again at once
};

// Moves what the UART has handed to the line out, and what the line has
// into the UART's hold, then brings the UART up to `now`. Line calls happen
// outside the device lock. `polled`: the line's descriptor reported
// something (or nobody asked it), so the line is asked for bytes and writes
// what it holds.
DeviceWait device_step(uint64_t now, bool polled)
{
    Line* line = machine.line;
    static uint8_t out[OUTBOUND_SLOTS];
    static uint64_t due[OUTBOUND_SLOTS];
    lock();
    int out_count = uart.out_count;
    for (int i = 0; i < out_count; i++) {
        int slot = (uart.out_head + i) % OUTBOUND_SLOTS;
        out[i] = uart.outbound[slot];
        due[i] = uart.outbound_due_ns[slot];
    }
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
    if (out_count > 0 && line->send_ready()) {
        line->send_run(out, due, size_t(out_count));
        sent = out_count;
    }

    // A line without a descriptor is asked every time; one whose far end
    // answers at once (a loopback plug) may have something after a send.
    LineByte in[LINE_CHUNK];
    size_t received = 0;
    if (polled || sent > 0 || line->wait_fd() < 0)
        received = line->receive(in, room < LINE_CHUNK ? size_t(room) : size_t(LINE_CHUNK));
    LineSignals signals = line->signals();
    if (line->next_event_ns() <= now) line->poll(now);
    bool line_ready = line->send_ready();
    bool line_holding = line->output_pending();

    lock();
    // The CPU's entry would only wait for this lock: it is signalled last.
    machine.notify_later = true;
    uart.out_head = (uart.out_head + sent) % OUTBOUND_SLOTS;
    uart.out_count -= sent;
    // What is due before the new bytes came is done first: bytes that come
    // after a quiet line start when they come, not right behind the last.
    uart_run_until(now);
    for (size_t i = 0; i < received; i++) {
        HeldByte units[2];
        int n = inject_faults(in[i], units);
        for (int k = 0; k < n && uart_hold_room(); k++) uart_hold_push(units[k], now);
    }
    LineSignals was = uart.line_signals;
    if (signals.cts != was.cts || signals.dsr != was.dsr || signals.ri != was.ri || signals.dcd != was.dcd)
        uart_set_line_signals(signals);
    uart_run_until(now);
    DeviceWait wait;
    wait.read = HOLD_SLOTS - uart.hold_count >= READ_ROOM_UNITS;
    wait.write = (uart.out_count > 0 && !line_ready) || line_holding;
    wait.more = received == LINE_CHUNK && wait.read;
    machine.device_reading = wait.read;
    machine.out_seen = uart.out_count;
    uint64_t next = uart_wants_device_ns();
    // Bytes the line would take now, or a change for the line, go out on
    // the next step at once.
    if ((uart.out_count > 0 && line_ready) || uart.line_dirty) next = now;
    machine.device_deadline = next;
    machine.notify_later = false;
    // Signalled once the lock is free: the entry takes it at once.
    Kick kick = notify_decision();
    unlock();
    notify_action(kick);
    uint64_t line_next = line->next_event_ns();
    if (wait.more) next = now;
    wait.next = line_next < next ? line_next : next;
    return wait;
}

void* device_main(void*)
{
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    bool polled = true;
    while (!machine.stopping.load()) {
        uint64_t now = monotonic_ns();
        DeviceWait step = device_step(now, polled);
        polled = step.more;
        if (step.next <= now) continue;
        uint64_t wait = step.next - now;
        uint64_t cap = machine.line->paces_itself() ? IDLE_POLL_NS : IDLE_POLL_QUIET_NS;
        if (wait > cap) wait = cap;
        lock();
        if (machine.device_deadline > now + wait) machine.device_deadline = now + wait;
        unlock();
        pollfd fds[2] = {{machine.wake_fd, POLLIN, 0}, {-1, 0, 0}};
        int fd = machine.line->wait_fd();
        if (fd >= 0) {
            if (step.read && now >= machine.fd_quiet_until) fds[1].events |= POLLIN;
            if (step.write && now >= machine.send_retry_at) fds[1].events |= POLLOUT;
            if (fds[1].events) fds[1].fd = fd;
        }
        timespec timeout{time_t(wait / 1000000000ull), long(wait % 1000000000ull)};
        int ready = ppoll(fds, 2, &timeout, nullptr);
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            uint64_t count;
            ssize_t n = read(machine.wake_fd, &count, sizeof count);
            (void)n;
        }
        if (ready > 0 && fds[1].revents) {
            // Something to read, unless the descriptor only reports a hang-up.
            uint64_t at = monotonic_ns();
            lock();
            int before = uart.hold_count;
            unlock();
            DeviceWait again = device_step(at, true);
            lock();
            bool nothing = uart.hold_count == before;
            unlock();
            if (nothing && (fds[1].revents & (POLLHUP | POLLERR))) machine.fd_quiet_until = at + QUIET_FD_NS;
            if ((fds[1].revents & POLLOUT) && again.write) machine.send_retry_at = at + SEND_RETRY_NS;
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
        device_step(machine.clock_ns, true);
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
    device_step(target, true);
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
    machine.cpu_tid = pid_t(syscall(SYS_gettid));
    machine.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    machine.idle_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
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

// A request the CPU raised itself (an IER write, an EOI that lets a latched
// request through) is taken when its access ends, with no signal.
Kick notify_decision()
{
    if (!real_mode() || machine.notify_later || pic_pending() < 0) return Kick::none;
    if (on_cpu_thread()) {
        interrupt_deferred.store(true);
        return Kick::none;
    }
    if (machine.int_signalled) return Kick::none;
    machine.int_signalled = true;
    irq_posted.store(true);
    return cpu_idle.load() ? Kick::idle_fd : Kick::signal;
}

void notify_action(Kick kick)
{
    if (kick == Kick::idle_fd) {
        uint64_t one = 1;
        ssize_t n = write(machine.idle_fd, &one, sizeof one);
        (void)n;
    } else if (kick == Kick::signal) {
        syscall(SYS_tgkill, getpid(), machine.cpu_tid, interrupt_signal());
    }
}

void machine_notify() { notify_action(notify_decision()); }

int cpu_idle_begin()
{
    if (!real_mode()) return -1;
    cpu_idle.store(true);
    return machine.idle_fd;
}

void cpu_idle_end(bool fd_ready)
{
    if (!real_mode()) return;
    cpu_idle.store(false);
    if (fd_ready) {
        uint64_t count;
        ssize_t n = read(machine.idle_fd, &count, sizeof count);
        (void)n;
    }
    if (!irq_posted.exchange(false)) return;
    interrupt_deferred.store(true);
    interrupt_entry_and_deferred();
}

// The CPU clears IF on the way in; the entry serves every request the 8259
// holds, because one signal can stand for several requests.
void interrupt_entry()
{
    bool was = interrupt_flag.exchange(false);
    machine.handler_depth++;
    for (;;) {
        lock();
        machine.int_signalled = false;
        int vector = pic_acknowledge();
        unlock();
        if (vector < 0) break;
        dispatch(uint8_t(vector));
    }
    machine.handler_depth--;
    handler_done();
    if (machine.received) {
        machine.received = false;
        if (machine.receive_notice) machine.receive_notice();
    }
    interrupt_flag.store(was);
}

void set_receive_notice(ReceiveNotice notice) { machine.receive_notice = notice; }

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
    machine.send_retry_at = 0;
    machine.line_break = false;
    machine.line_speed = 0;
    machine.device_deadline = 0;
    machine.device_reading = true;
    machine.out_seen = 0;
    machine.notify_later = false;
    machine.handler_depth = 0;
    machine.device_touched = false;
    machine.received = false;
    interrupt_flag = true;
    interrupt_deferred = false;
    cpu_in_device = false;
    cpu_idle = false;
    irq_posted = false;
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
        close(machine.idle_fd);
        machine.idle_fd = -1;
    }
    // Bytes handed to the line still reach the far end.
    Line* line = machine.line;
    for (int i = 0; i < uart.out_count && line->send_ready(); i++) {
        int slot = (uart.out_head + i) % OUTBOUND_SLOTS;
        line->send_run(&uart.outbound[slot], &uart.outbound_due_ns[slot], 1);
    }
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

uint64_t line_char_ns()
{
    if (!machine.running) return 0;
    enter_device();
    lock();
    uint64_t ns = uart_char_ns();
    unlock();
    leave_device(false);
    return ns;
}

void software_interrupt(uint8_t vector)
{
    bool was = interrupts_enabled();
    if (was) disable_interrupts();
    machine.handler_depth++;
    dispatch(vector);
    machine.handler_depth--;
    // A transmit interrupt the handler raised (a first byte into THR) runs
    // at the STI; the device thread is woken once for both.
    if (was) enable_interrupts();
    handler_done();
}

}  // namespace host

using namespace host;

uint8_t port_in(uint16_t port)
{
    uint8_t value = 0xFF;  // nothing answers: the bus floats high
    enter_device();
    lock();
    if (real_mode()) uart_run_until(monotonic_ns());
    bool wake = false;
    if (is_uart_port(port)) {
        if (port - uart.base == UART_RBR && !(uart.lcr & UART_LCR_DLAB) && uart.rx_count > 0 &&
            machine.handler_depth > 0)
            machine.received = true;
        value = uart_read(uint16_t(port - uart.base));
        wake = touched_device();
    } else if (port == PIC_CMD || port == PIC_IMR) {
        value = pic_read(port);
    }
    machine_notify();
    unlock();
    leave_device(wake);
    deliver_if_stepped();
    return value;
}

void port_out(uint16_t port, uint8_t value)
{
    enter_device();
    lock();
    if (real_mode()) uart_run_until(monotonic_ns());
    bool wake = false;
    if (is_uart_port(port)) {
        uart_write(uint16_t(port - uart.base), value);
        wake = touched_device();
    } else if (port == PIC_CMD || port == PIC_IMR) {
        // The mask decides whether a full receiver waits for its handler.
        pic_write(port, value);
        wake = touched_device();
    }
    machine_notify();
    unlock();
    leave_device(wake);
    deliver_if_stepped();
}

void disable_interrupts() { interrupt_flag.store(false); }

void enable_interrupts()
{
    interrupt_flag.store(true);
    if (real_mode()) interrupt_entry_and_deferred();
    deliver_if_stepped();
}
