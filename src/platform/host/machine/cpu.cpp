// The CPU as TARVE's core sees it: port I/O, the interrupt flag, the
// interrupt entry and software interrupts.
//
// Real mode: a device thread moves the UART and the line in machine time and
// raises hardware interrupts by signalling the main thread, whose signal
// handler is the interrupt entry. While the interrupt flag is clear the
// entry only notes the request and the STI takes it, so an interrupt falls
// between any two instructions of the foreground, on its own stack, exactly
// where a PC's would. The device thread that raises them is in device.cpp,
// the machine's state and start in machine.cpp.
//
// Stepped mode: no thread and no signal; the test moves a virtual clock, and
// interrupts are delivered at the moment they fall, or at the STI that lets
// them in.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "hw/pic.h"
#include "hw/uart.h"
#include "platform/host/machine/machine_internal.h"
#include "platform/host/machine/machine_state.h"

namespace host {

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

int interrupt_signal() { return SIGRTMIN + 2; }

sigset_t interrupt_set()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, interrupt_signal());
    return set;
}

// Around every access of the CPU to the device state.
void enter_device() { cpu_in_device.store(true); }
void leave_device(bool wake)
{
    cpu_in_device.store(false);
    if (wake) wake_device_thread();
    if (interrupt_flag.load() && interrupt_deferred.load()) interrupt_entry_and_deferred();
}

// Set by the main thread before the machine runs; read by the interrupt
// entry (a signal handler) and the device thread's line trace.
namespace {

std::atomic<const CoreEntries*> core_in_use{nullptr};

}  // namespace

void set_core_entries(const CoreEntries* entries) { core_in_use.store(entries); }

const CoreEntries* core_entries_in_use() { return core_in_use.load(); }

namespace {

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
    enter_device();
    lock();
    // Under the lock: the device step reads it.
    machine.device_touched = false;
    bool wake = device_thread_must_look();
    unlock();
    cpu_in_device.store(false);
    if (wake) wake_device_thread();
}

void dispatch(uint8_t vector)
{
    FarPtr handler = read_ivt_entry(vector);
    for (Handler which : {Handler::uart_8250, Handler::uart_16550, Handler::net_isr}) {
        if (handler != handler_address(which)) continue;
        const CoreEntries* core = core_entries_in_use();
        if (core == nullptr) {
            fprintf(stderr, "tarve: vector %02Xh holds TARVE's handler, but the machine was given no core entries\n",
                    vector);
            abort();
        }
        core_handler(*core, which)();
        return;
    }
    if (is_bios_irq_default(handler)) port_out(PIC_CMD, PIC_EOI);
    // A null vector, an IRET or another program's code: nothing TARVE sees.
}

}  // namespace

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
    // With the CPU lent the device thread takes the request; cpu_reclaim
    // takes one it left.
    if (interrupt_flag.load() && !cpu_in_device.load() && cpu_thread_owns.load()) {
        interrupt_entry();
        interrupt_entry_and_deferred();
    } else {
        interrupt_deferred.store(true);
    }
    errno = saved;
}

namespace {

bool is_uart_port(uint16_t port)
{
    return machine.running && port >= uart.base && port < uart.base + UART_REGISTER_COUNT;
}

}  // namespace

bool interrupts_enabled() { return interrupt_flag.load(std::memory_order_relaxed); }

// A request the CPU raised itself (an IER write, an EOI that lets a latched
// request through) is taken when its access ends, with no signal.
Kick notify_decision(bool lent_takes_it)
{
    if (!real_mode() || machine.notify_later || pic_pending() < 0) return Kick::none;
    if (on_cpu_thread()) {
        interrupt_deferred.store(true);
        return Kick::none;
    }
    if (lent_takes_it && cpu_lent.load()) {
        machine.act_wanted = true;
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
        machine.uart_seen = true;
    } else if (port == PIC_CMD || port == PIC_IMR) {
        value = pic_read(port);
    } else if (BusDevice* card = bus_device_at(port)) {
        value = card->read(port);
    } else if (!machine.uart_seen && machine.empty_port_read == 0) {
        machine.empty_port_read = port;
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
    } else if (BusDevice* card = bus_device_at(port)) {
        card->write(port, value);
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

// The emulated CPU's PUSHF; CLI ... POPF, over its interrupt flag: only IF
// is kept, the one flag the core's steps ask about.
namespace {

constexpr uint16_t INTERRUPTS_WERE_ON = 1;

}  // namespace

InterruptState save_and_disable_interrupts()
{
    bool on = host::interrupts_enabled();
    if (on) disable_interrupts();
    return InterruptState(on ? INTERRUPTS_WERE_ON : 0);
}

void restore_interrupts(InterruptState state)
{
    // STI: a request that came meanwhile is taken here.
    if (uint16_t(state) & INTERRUPTS_WERE_ON) enable_interrupts();
}
