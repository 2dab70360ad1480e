// What the machine's own files share: the machine's state, the device lock
// and the flags that say who is the CPU and whether it takes interrupts.
// Everything here is for cpu.cpp, device.cpp, machine.cpp and exit_report.cpp;
// the rest of the host sees the machine through machine_internal.h.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>

#include "platform/host/machine/machine_internal.h"

namespace host {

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
    // The CPU is lent and a request waits at the 8259: the device thread
    // takes it itself after its step (or, when it cannot, signals after all).
    bool act_wanted;
    // The CPU's side (main thread only): a UART or 8259 register changed
    // inside an interrupt handler, which is looked at when the handler
    // returns; the handler took a received byte.
    int handler_depth;
    bool device_touched;
    bool received;
    ReceiveNotice receive_notice;
    // Under the device lock: whether the program has read the UART, and the
    // first port it read before that where nothing answers (0: none), which
    // the machine's stop explains when the UART was never found.
    bool uart_seen;
    uint16_t empty_port_read;
    LineFormat line_format;  // as the line last heard it
};

extern Machine machine;

// The CPU's interrupt flag and the requests it held off (cpu.cpp).
extern std::atomic<bool> interrupt_flag;
extern std::atomic<bool> cpu_in_device;
extern std::atomic<bool> interrupt_deferred;
extern std::atomic<bool> cpu_idle;
extern std::atomic<bool> irq_posted;
// Guards the device state (machine.cpp).
extern std::atomic_flag device_lock;

// Who is the CPU (device.cpp).
extern pthread_mutex_t cpu_mutex;
extern std::atomic<bool> cpu_thread_owns;
extern std::atomic<bool> cpu_lent;
extern std::atomic<int> lent_fd;
extern std::atomic<LentWork> lent_work;
extern thread_local bool acting_as_cpu;


// A spin lock rather than a mutex: the interrupt entry takes it inside a
// signal handler.
inline void lock()
{
    // The other side holds it for a few microseconds at most.
    for (int spins = 0; device_lock.test_and_set(std::memory_order_acquire); spins++) {
        if (spins < 200)
            __builtin_ia32_pause();
        else
            sched_yield();
    }
}
inline void unlock() { device_lock.clear(std::memory_order_release); }

inline bool real_mode() { return machine.running && !machine.stepped; }
// The thread that is the CPU now: the CPU thread, or the device thread
// while the CPU is lent to it.
inline bool on_cpu_thread() { return acting_as_cpu || pthread_equal(pthread_self(), machine.cpu_thread); }

inline uint64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// ---- cpu.cpp ---------------------------------------------------------------------

int interrupt_signal();
sigset_t interrupt_set();
// The interrupt entry as the signal handler the CPU thread takes.
void on_interrupt_signal(int);
// Requests that came while they could not be taken, taken now.
void interrupt_entry_and_deferred();
// Around every access of the CPU to the device state.
void enter_device();
void leave_device(bool wake);
// Stepped mode: a request the 8259 holds goes in now if the flag lets it.
void deliver_if_stepped();

// ---- device.cpp ------------------------------------------------------------------

void wake_device_thread();
// After the CPU changed the UART or the 8259 (device lock held): true when
// the device thread must look before the moment it sleeps to.
bool device_thread_must_look();
void start_device_thread();
// Stepped mode: moves the virtual clock `ns` on, delivering what falls.
void pass_stepped(uint64_t ns);

// ---- exit_report.cpp -------------------------------------------------------------

void remember_power_on();
void write_exit_report();

}  // namespace host
