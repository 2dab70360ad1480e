// The device thread: it moves the UART and the line in machine time. It
// sleeps until the UART next raises its interrupt line or hands the line a
// byte, or the line has something: the bytes in between move in the model's
// own time, unwatched.
//
// While the foreground only waits for a child program it lends the CPU to
// the device thread (cpu_lend): the device thread then runs the interrupt
// entry itself at the moment the UART raises its line, and the child's
// raises after it, with no thread in between. A mutex says who is the CPU;
// the other thread runs no core code meanwhile.
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/host/machine/machine_internal.h"
#include "platform/host/machine/machine_state.h"

namespace host {

// Who is the CPU: the thread that holds cpu_mutex. The CPU thread holds it
// while the machine runs, except while it has lent the CPU; then the device
// thread takes it around each interrupt entry and each lent work.
// cpu_thread_owns: the CPU thread holds it (its signal handler defers
// otherwise); acting_as_cpu: this thread is the device thread, holding it.
pthread_mutex_t cpu_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> cpu_thread_owns{false};
std::atomic<bool> cpu_lent{false};
std::atomic<int> lent_fd{-1};
std::atomic<LentWork> lent_work{nullptr};
thread_local bool acting_as_cpu = false;
LateCounts late_counts;
std::atomic<bool> lent_after_idle_look{false};
std::atomic<uint64_t> lent_wakes_heard{0};

namespace {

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
// The device thread asks the scheduler for a short slice: woken at the
// moment an interrupt falls, it then runs ahead of a busy neighbour (the
// program that relays a pty, say) instead of waiting out that one's slice.
// It runs a few microseconds at a time, so a short slice costs nothing.
constexpr uint64_t DEVICE_SLICE_NS = 100'000;
// sched_setattr's argument (linux/sched/types.h, which clashes with sched.h).
struct SchedAttr {
    uint32_t size, sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime, sched_deadline, sched_period;
};
// A line that is not ready for bytes although its descriptor is writable
// (one whose readiness is not its descriptor's) is asked again after this.
constexpr uint64_t SEND_RETRY_NS = 1'000'000;

}  // namespace

void wake_device_thread()
{
    // Acting as the CPU, the device thread steps again when it is done.
    if (!real_mode() || acting_as_cpu) return;
    uint64_t one = 1;
    ssize_t n = write(machine.wake_fd, &one, sizeof one);
    (void)n;
}

namespace {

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

}  // namespace

// After the CPU changed the UART or the 8259 (device lock held): true when
// the device thread must look before the moment it sleeps to.
bool device_thread_must_look()
{
    if (!real_mode() || machine.device_deadline == 0) return false;
    bool must = uart.line_dirty || uart.out_count > machine.out_seen || uart_wants_device_ns() < machine.device_deadline;
    if (must) machine.device_deadline = 0;
    return must;
}

namespace {

// ---- The device step: line to UART and back ---------------------------------------

struct DeviceWait {
    uint64_t next;   // when to step again
    bool read;       // the line's descriptor is watched for bytes
    bool write;      // and for room to send what the line holds
    bool more;       // the line gave a whole chunk: read again at once
    bool idle_look;  // the step was an idle look nobody had asked for
};

// Moves what the UART has handed to the line out, and what the line has
// into the UART's hold, then brings the UART up to `now`. Line calls happen
// outside the device lock. `polled`: the line's descriptor reported
// something (or nobody asked it), so the line is asked for bytes and writes
// what it holds. `idle`: the thread's wait ended by its idle timeout, not
// by anything it was waiting for.
DeviceWait device_step(uint64_t now, bool polled, bool idle = false)
{
    Line* line = machine.line;
    static uint8_t out[OUTBOUND_SLOTS];
    static uint64_t due[OUTBOUND_SLOTS];
    lock();
    // A wait nobody cut short (the deadline stands) that finds work: the
    // CPU made it and did not wake the thread, or lent itself with a
    // request waiting. The CPU's own changes clear the deadline under this
    // lock, so a change racing the timeout is no late wake.
    bool idle_look = idle && machine.device_deadline != 0;
    if (idle_look) {
        if (uart.line_dirty || uart.out_count > machine.out_seen) late_counts.line_look++;
        if (uart.line_dirty) late_counts.control_change++;
        if (cpu_lent.load() && interrupt_flag.load() && pic_pending() >= 0) late_counts.lent_cpu++;
    }
    // A change the CPU made while this thread slept, with nobody asking it
    // to look (the deadline stands; a handler's changes ask at its end):
    // whatever woke the thread instead, the change is late.
    else if (uart.line_dirty && !machine.stepped && machine.device_deadline != 0 && !machine.device_touched)
        late_counts.control_change++;
    // Stepped, the test moves time: a change of a line overtaken by its
    // next change before any step never reached the line.
    if (uart.line_dirty) {
        for (uint32_t& asked : uart.control_asked) {
            if (machine.stepped && asked > 1) late_counts.control_change += asked - 1;
            asked = 0;
        }
    }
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
    LineFormat format = uart_format();
    uint8_t purge = uart.purge_pending;
    uart.purge_pending = 0;
    int room = (HOLD_SLOTS - uart.hold_count) / 2;  // a break can put a unit in front of a byte
    unlock();

    if (dirty) {
        line->set_control(dtr, rts);
        if (brk != machine.line_break) line->set_break(brk);
        if (speed != machine.line_speed) line->set_speed(speed);
        if (format != machine.line_format) line->set_format(format);
        if (purge) line->purge(purge & 1, purge & 2);
        machine.line_break = brk;
        machine.line_speed = speed;
        machine.line_format = format;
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
    // The bytes were there when they were read, which may be after `now`:
    // counted from `now`, a byte the far end wrote meanwhile would be
    // received before it was sent.
    uint64_t arrived = received > 0 ? now_ns() : now;
    if (arrived < now) arrived = now;
    for (size_t i = 0; i < received; i++) {
        HeldByte units[2];
        int n = inject_faults(in[i], units);
        for (int k = 0; k < n && uart_hold_room(); k++) uart_hold_push(units[k], arrived);
    }
    LineSignals was = uart.line_signals;
    if (signals.cts != was.cts || signals.dsr != was.dsr || signals.ri != was.ri || signals.dcd != was.dcd)
        uart_set_line_signals(signals);
    uart_run_until(now);
    DeviceWait wait;
    wait.idle_look = idle_look;
    wait.read = HOLD_SLOTS - uart.hold_count >= READ_ROOM_UNITS;
    wait.write = (uart.out_count > 0 && !line_ready) || line_holding;
    wait.more = received == LINE_CHUNK && wait.read;
    machine.device_reading = wait.read;
    machine.out_seen = uart.out_count;
    uint64_t next = uart_wants_device_ns();
    // Bytes the line would take now, or a change for the line, go out on
    // the next step at once.
    if ((uart.out_count > 0 && line_ready) || uart.line_dirty) next = now;
    // A step due at once is a thread that stays awake: nobody need wake it.
    machine.device_deadline = next <= now ? 0 : next;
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

// The request the step left for the CPU, by signal or idle_fd after all.
void kick_cpu_thread()
{
    lock();
    Kick kick = notify_decision(false);
    unlock();
    notify_action(kick);
}

// With the CPU lent: the interrupt the step found waiting, taken here and
// now, and the lent work after it. True when anything ran: what it did to
// the UART goes to the line on the next step at once.
bool act_as_cpu(bool idle_look)
{
    lock();
    bool wanted = machine.act_wanted;
    machine.act_wanted = false;
    unlock();
    bool owned = cpu_lent.load() && pthread_mutex_trylock(&cpu_mutex) == 0;
    if (owned && !cpu_lent.load()) {  // taken back meanwhile
        pthread_mutex_unlock(&cpu_mutex);
        owned = false;
    }
    if (!owned) {
        if (wanted) kick_cpu_thread();
        return false;
    }
    acting_as_cpu = true;
    bool ran = false;
    if (wanted) interrupt_deferred.store(true);
    if (interrupt_flag.load() && interrupt_deferred.load()) {
        interrupt_entry_and_deferred();
        ran = true;
    }
    // Each call can find a raise the last one let in.
    lent_after_idle_look.store(idle_look);
    if (LentWork work = lent_work.load())
        while (work()) ran = true;
    lent_after_idle_look.store(false);
    acting_as_cpu = false;
    pthread_mutex_unlock(&cpu_mutex);
    return ran;
}

// The wake the lender sends after cpu_lent: at most a moment behind it,
// unless it was never sent.
bool lend_woke()
{
    pollfd wake{machine.wake_fd, POLLIN, 0};
    return poll(&wake, 1, int(IDLE_POLL_QUIET_NS / 1'000'000)) == 1;
}

void* device_main(void*)
{
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    ask_short_slice(0);
    bool polled = true;
    bool idle = false;
    while (!machine.stopping.load()) {
        uint64_t now = monotonic_ns();
        DeviceWait step = device_step(now, polled, idle);
        polled = step.more;
        idle = false;
        if (act_as_cpu(step.idle_look)) continue;
        if (step.next <= now) continue;
        uint64_t wait = step.next - now;
        uint64_t cap = machine.line->paces_itself() ? IDLE_POLL_NS : IDLE_POLL_QUIET_NS;
        // Cut to the idle look: nothing planned falls before it.
        bool capped = wait > cap;
        if (capped) wait = cap;
        lock();
        if (machine.device_deadline > now + wait) machine.device_deadline = now + wait;
        unlock();
        pollfd fds[3] = {{machine.wake_fd, POLLIN, 0}, {-1, 0, 0}, {cpu_lent.load() ? lent_fd.load() : -1, POLLIN, 0}};
        int fd = machine.line->wait_fd();
        if (fd >= 0) {
            if (step.read && now >= machine.fd_quiet_until) fds[1].events |= POLLIN;
            if (step.write && now >= machine.send_retry_at) fds[1].events |= POLLOUT;
            if (fds[1].events) fds[1].fd = fd;
        }
        timespec timeout{time_t(wait / 1000000000ull), long(wait % 1000000000ull)};
        int ready = ppoll(fds, 3, &timeout, nullptr);
        idle = ready == 0 && capped;
        // Lent the CPU while asleep without the lent descriptor: the lend
        // must wake this thread, or what it lent waits for another wake.
        if (fds[2].fd < 0 && cpu_lent.load() && !(ready > 0 && (fds[0].revents & POLLIN)) && !lend_woke())
            late_counts.lent_cpu++;
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            uint64_t count;
            ssize_t n = read(machine.wake_fd, &count, sizeof count);
            (void)n;
        }
        if (ready > 0 && (fds[2].revents & POLLIN)) {
            uint64_t count;
            ssize_t n = read(fds[2].fd, &count, sizeof count);
            (void)n;
            lent_wakes_heard++;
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

}  // namespace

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

// A kernel that knows no slice of the ordinary policy says no: then the
// thread keeps the default.
void ask_short_slice(pid_t thread)
{
    SchedAttr attr{};
    attr.size = sizeof attr;
    attr.sched_policy = SCHED_OTHER;
    attr.sched_runtime = DEVICE_SLICE_NS;
    syscall(SYS_sched_setattr, thread, &attr, 0);
}

bool cpu_lend(int fd, LentWork work)
{
    if (!real_mode() || !cpu_thread_owns.load()) return false;
    lent_fd.store(fd);
    lent_work.store(work);
    cpu_thread_owns.store(false);
    pthread_mutex_unlock(&cpu_mutex);
    cpu_lent.store(true);
    // A request that waits already is the device thread's now.
    wake_device_thread();
    return true;
}

void cpu_reclaim()
{
    if (!cpu_lent.load()) return;
    cpu_lent.store(false);
    pthread_mutex_lock(&cpu_mutex);
    cpu_thread_owns.store(true);
    lent_work.store(nullptr);
    lent_fd.store(-1);
    // A signal that came while the CPU was lent was only noted.
    interrupt_entry_and_deferred();
}

bool cpu_is_lent() { return cpu_lent.load(); }

}  // namespace host
