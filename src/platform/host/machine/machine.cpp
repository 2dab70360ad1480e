// The machine as a whole: its state, its options from the environment, the
// COM port it puts the UART at, and power-on and power-off.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "hw/com.h"
#include "hw/uart.h"
#include "platform/host/machine/machine_internal.h"
#include "platform/host/machine/machine_state.h"

namespace host {

// The machine's life runs between machine_start_on_line, which sets this state up with the UART,
// the 8259 and the line, and machine_stop, which unwinds it. In real mode a device thread runs
// beside the CPU thread for that whole time; in stepped mode there is no such thread and time is
// machine.clock_ns. The initializer is positional and must follow the field order of Machine; the
// two -1 values are descriptors not yet open.
Machine machine{false, false, nullptr, 0, {}, 0, {}, -1, -1, {false}, false, 0, 0, false, 0, 0, false, 0, false, false, 0, false, false, nullptr, false, 0, {}};
std::atomic_flag device_lock = ATOMIC_FLAG_INIT;

namespace {

struct ComPort {
    uint16_t base;
    int irq;
};

// TARVE_COM=1..4 puts the one serial port at that COM address.
ComPort com_port()
{
    const char* value = getenv("TARVE_COM");
    int com = 1;
    // Unset or empty means COM1 without a word. The length test makes "12" a reported error
    // instead of COM1.
    if (value && *value) {
        if (strlen(value) == 1 && value[0] >= '1' && value[0] <= '4')
            com = value[0] - '0';
        else
            fprintf(stderr, "tarve: TARVE_COM=%s is not 1 to 4; using 1\n", value);
    }
    // The tables count from zero: COM3 is row 2.
    int row = com - 1;
    if (bus_is_mca()) return ComPort{uint16_t(mca_port_table[row]), mca_irq_table[row]};
    return ComPort{uint16_t(isa_port_table[row]), isa_irq_table[row]};
}

// "TARVE_UART=X is not A, B or C; using D", the names from the table.
void complain_of_uart(const char* value, UartModel fallback)
{
    char names[64] = "";
    size_t used = 0;
    for (int i = 0; i < uart_variant_count(); i++) {
        // With three names the joins are "", ", " and " or ", giving "A, B or C".
        const char* join = i == 0 ? "" : i + 1 < uart_variant_count() ? ", " : " or ";
        int n = snprintf(names + used, sizeof names - used, "%s%s", join, uart_variant_at(i).name);
        if (n > 0) used += size_t(n);
        // snprintf returns the length it wanted, not what fitted, so used can pass the end of
        // names; going on would then wrap the unsigned size left.
        if (used >= sizeof names) break;
    }
    fprintf(stderr, "tarve: TARVE_UART=%s is not %s; using %s\n", value, names, uart_variant(fallback).name);
}

}  // namespace

namespace {
BusDevice* other_card = nullptr;

// The COM port (1 to 4) whose eight registers hold `port` on this bus; 0
// for none.
int com_number_at(uint16_t port)
{
    for (int row = 0; row < COM_PORT_COUNT; row++) {
        int base = bus_is_mca() ? mca_port_table[row] : isa_port_table[row];
        // With a base of 0x3F8, ports 0x3F8 to 0x3FF match and 0x400 does not.
        if (port >= base && port < base + 8) return row + 1;
    }
    return 0;
}

// A program that looked for its UART where the emulated PC has none (COM=2
// in MODEM.CFG, the UART left at COM1) says only that nothing answers
// there; the host knows why.
void explain_missing_uart()
{
    // Silent once the program has read the UART, or if it never read an empty port.
    if (machine.uart_seen || machine.empty_port_read == 0) return;
    int sits = com_number_at(uart.base);
    int looked = com_number_at(machine.empty_port_read);
    // The first message rounds the port down to its block of eight, so a read of 0x2FD is reported
    // as 0x2F8.
    if (looked != 0)
        fprintf(stderr,
                "tarve: nothing answers at 0x%X (COM%d): the emulated UART sits at 0x%X (COM%d); TARVE_COM=%d puts it "
                "there\n",
                unsigned(machine.empty_port_read & ~7u), looked, unsigned(uart.base), sits, looked);
    else
        fprintf(stderr,
                "tarve: nothing answers at port 0x%X: the emulated UART sits at 0x%X (COM%d); TARVE_COM=1 to 4 moves "
                "it to COM1 to COM4\n",
                unsigned(machine.empty_port_read), unsigned(uart.base), sits);
}

}  // namespace

// There is one slot: a second call replaces the first card, and null empties it. The pointer is
// only borrowed, so the caller keeps the device alive while it is plugged in.
void plug_bus_device(BusDevice* device) { other_card = device; }

BusDevice* bus_device_at(uint16_t port) { return other_card && other_card->answers(port) ? other_card : nullptr; }

bool machine_running() { return machine.running; }
bool machine_stepped() { return machine.stepped; }

void set_receive_notice(ReceiveNotice notice) { machine.receive_notice = notice; }

MachineOptions options_from_environment()
{
    MachineOptions options;
    // An unknown name is reported and leaves the default model in place.
    if (const char* model = getenv("TARVE_UART"); model && *model) {
        if (const UartVariant* variant = uart_variant_named(model))
            options.uart = variant->model;
        else
            complain_of_uart(model, options.uart);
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
    // An earlier machine must go first: its stop still needs the old line and the UART's outbound
    // queue, which the resets below would overwrite.
    machine_stop();
    memory_reset();
    pic_reset();
    ComPort com = com_port();
    uart_reset(options.uart, com.base, com.irq);
    uart.paced_line = line->paces_itself();
    uart.hold_for_handler = !options.stepped;
    if (const char* faults = getenv("TARVE_FAULTS"); faults && *faults) {
        const char* seed = getenv("TARVE_FAULT_SEED");
        // Base 0 lets the seed be decimal, 0x hex or octal. A bad fault list ends the process
        // before anything is marked running.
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
    machine.line_format = LineFormat{0, LineParity::none, 0};  // none yet: the first step gives it
    machine.device_deadline = 0;
    machine.device_reading = true;
    machine.out_seen = 0;
    machine.notify_later = false;
    machine.act_wanted = false;
    machine.handler_depth = 0;
    machine.device_touched = false;
    machine.received = false;
    machine.uart_seen = false;
    machine.empty_port_read = 0;
    late_counts.doorbell_ring = 0;
    late_counts.doorbell_answer = 0;
    late_counts.lent_cpu = 0;
    late_counts.line_look = 0;
    late_counts.control_change = 0;
    interrupt_flag = true;
    interrupt_deferred = false;
    cpu_in_device = false;
    cpu_idle = false;
    irq_posted = false;
    uart.line_signals = line->signals();
    uart_set_line_signals(uart.line_signals);
    uart.msr &= UART_MSR_STATUS;  // what the cable showed at power-on is no change
    uart.now = options.stepped ? 0 : monotonic_ns();
    remember_power_on();
    machine.running = true;
    // The calling thread becomes the CPU and holds cpu_mutex from here on. The device thread
    // starts last, when the state it works on is complete.
    if (!options.stepped) {
        pthread_mutex_lock(&cpu_mutex);
        cpu_thread_owns = true;
        cpu_lent = false;
        start_device_thread();
    }
}

void machine_stop()
{
    // Makes a stop without a start harmless, which machine_start_on_line relies on.
    if (!machine.running) return;
    if (!machine.stepped) {
        // The flag is set before the wake so that the woken thread finds it. After the join no
        // other thread steps the UART, so the descriptors can be closed and the queue emptied
        // below without the device lock.
        machine.stopping = true;
        wake_device_thread();
        pthread_join(machine.device_thread, nullptr);
        // An interrupt signal still on its way is discarded instead of entering a machine that is
        // being taken down.
        signal(interrupt_signal(), SIG_IGN);
        close(machine.wake_fd);
        machine.wake_fd = -1;
        close(machine.idle_fd);
        machine.idle_fd = -1;
        // The exchange reads and clears ownership in one step, so the mutex is unlocked only if
        // the CPU thread still held it.
        if (cpu_thread_owns.exchange(false)) pthread_mutex_unlock(&cpu_mutex);
    }
    // Bytes handed to the line still reach the far end.
    Line* line = machine.line;
    // Bytes go one at a time because the queue is a ring: from head 4095 the next slot is 0. Once
    // the line is not ready the rest is dropped.
    for (int i = 0; i < uart.out_count && line->send_ready(); i++) {
        int slot = (uart.out_head + i) % OUTBOUND_SLOTS;
        line->send_run(&uart.outbound[slot], &uart.outbound_due_ns[slot], 1);
    }
    uart.out_count = 0;
    // This comes before running is cleared, since now_ns gives the stepped clock only while the
    // machine runs.
    uart_lines_off(now_ns());
    line->set_control(false, false);
    machine.running = false;
    machine.line = nullptr;
    delete line;
    if (faults_active()) {
        print_fault_counts();
        print_line_error_tally();
    }
    explain_missing_uart();
    write_exit_report();
    interrupt_flag = true;
}

// A stopped machine reads the monotonic clock, whichever mode it ran in.
uint64_t now_ns() { return machine.running && machine.stepped ? machine.clock_ns : monotonic_ns(); }

void pass_time_ns(uint64_t ns)
{
    if (machine.running && machine.stepped) {
        pass_stepped(ns);
        return;
    }
    // Interrupts keep falling while the foreground sleeps.
    uint64_t deadline = monotonic_ns() + ns;
    // The deadline is absolute, so a signal does not lengthen the sleep: interrupted 3 ms into 10,
    // it sleeps only the remaining 7. clock_nanosleep returns the error itself and does not set
    // errno.
    timespec until{time_t(deadline / 1000000000ull), long(deadline % 1000000000ull)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

uint64_t line_char_ns()
{
    if (!machine.running) return 0;
    // The access is marked before the lock is taken and unmarked after it is released, so an
    // interrupt signal in between cannot spin on a lock its own thread holds. Nothing is changed
    // here, hence no wake.
    enter_device();
    lock();
    uint64_t ns = uart_char_ns();
    unlock();
    leave_device(false);
    return ns;
}

}  // namespace host
