// The emulated PC on Linux: the seams between its parts.
//
//   machine/   real-mode memory and vectors, CPU interrupt flag and entry,
//              8259, UART models, the device thread or stepped mode.
//   lines/     the serial cable's far end: TCP, tty, pty, the emulated modem.
//   services/  screen, keyboard, clock services, environment, drives,
//              programs, the process's start and every way out.
//   trace/     the line trace and its file format (shared with tarve-tap).
//   child.h    what a child program (the game) gets from TARVE.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/core_entry.h"
#include "platform/host/child.h"
#include "platform/platform.h"

namespace host {

// ---- Real-mode memory ------------------------------------------------------

// 1 MiB, shared with child programs through memory_fd().
uint8_t* memory();
int memory_fd();
inline uint8_t* linear(uint32_t address) { return memory() + address; }
inline uint32_t linear_of(FarPtr p) { return uint32_t(p.segment) * 16 + p.offset; }

// ---- The machine -------------------------------------------------------------

enum class UartModel : uint8_t { uart_16550a, uart_16550, uart_8250 };

struct MachineOptions {
    bool stepped = false;        // no device thread: tests move time with advance()
    UartModel uart = UartModel::uart_16550a;
    const char* line = nullptr;  // TARVE_LINE syntax; null: the default line
};

// Reads TARVE_UART, TARVE_LINE, TARVE_IVT, TARVE_LOAD_SEGMENT, TARVE_BUS and
// the fault-injection settings from the environment into options (values
// already set in options win over nothing; the environment wins over defaults).
MachineOptions options_from_environment();

// Builds memory, vector table, 8259, UART and line; starts the device thread
// unless stepped. Called once before tarve_main, or by a test.
void machine_start(const MachineOptions& options);
// Stops the device thread and lets go of the line (DTR drops on a tty).
// Safe to call more than once and from an atexit handler.
void machine_stop();

// Machine time: the monotonic clock, or the virtual clock in stepped mode.
uint64_t now_ns();
// Lets machine time pass. Real mode: sleeps, interrupts keep being delivered.
// Stepped mode: advances the virtual clock, moving the devices and
// delivering interrupts where they fall.
void pass_time_ns(uint64_t ns);
// Stepped mode: the same as pass_time_ns; a test's way to move time.
inline void advance(uint64_t ns) { pass_time_ns(ns); }

// A foreground that sleeps in ppoll takes the machine's interrupts through
// one more descriptor instead of a signal that breaks the sleep:
//   int fd = cpu_idle_begin();   // watch fd for POLLIN too (-1: none)
//   ppoll(...);
//   cpu_idle_end(fd was readable);  // takes what came meanwhile
int cpu_idle_begin();
void cpu_idle_end(bool fd_ready);

// A foreground that only waits (for a child program) can lend the CPU to the
// device thread for that sleep, inside cpu_idle_begin / cpu_idle_end:
//   if (cpu_lend(fd, work)) { ppoll(... without fd ...); cpu_reclaim(); }
// Meanwhile the device thread takes the UART's interrupts itself, the moment
// they fall, and calls `work` after each of them and whenever `fd` (-1:
// none) is readable; `work` may raise software interrupts and returns true
// when it ran one. Only one thread ever runs the core's code: the
// foreground's own interrupt entry waits for cpu_reclaim, which returns
// once the device thread has let go. False (stepped mode): nothing is lent.
using LentWork = bool (*)();
bool cpu_lend(int fd, LentWork work);
void cpu_reclaim();
// True while the CPU is lent: the device thread runs `work` after each
// interrupt, so a receive notice need not wake anybody for it.
bool cpu_is_lent();

// One character's time on the line at the UART's programmed speed and
// framing; 0 while the machine is not running.
uint64_t line_char_ns();

// What a real-mode INT n does: with interrupts disabled, runs the handler the
// vector table names (TARVE's own handlers, or the effect of a null / IRET /
// other program's handler, which is nothing), then restores the flag.
void software_interrupt(uint8_t vector);

// Called at the end of each hardware interrupt in which the UART's handler
// took received bytes, inside the interrupt entry: signal-safe work only.
using ReceiveNotice = void (*)();
void set_receive_notice(ReceiveNotice notice);

// The core's entry points (core_entries in platform/core_entry.h): the
// interrupt entry runs TARVE's handlers through them and the line trace
// samples the transmit backlog. Given by whoever links the core into the
// program (the start, a test) before a handler of TARVE's is raised; the
// machine's own library does not link the core. Kept across machine starts.
void set_core_entries(const CoreEntries* entries);
// Null until set_core_entries.
const CoreEntries* core_entries_in_use();

// ---- Another card on the bus (a test's) ---------------------------------------------

// A device at ports that neither the UART nor the 8259 answers: port_in and
// port_out there reach it instead of the floating bus. One at a time, kept
// across machine_start; nullptr takes it out. Called under the machine's lock.
class BusDevice {
public:
    virtual ~BusDevice() = default;
    virtual bool answers(uint16_t port) const = 0;
    virtual uint8_t read(uint16_t port) = 0;
    virtual void write(uint16_t port, uint8_t value) = 0;
};
void plug_bus_device(BusDevice* device);

// ---- Console and keyboard test hooks (services side) ------------------------------

// Tests: standard output and console_print go into a buffer instead of fd 1,
// with the same text-mode translation; keys come from push_keys.
void capture_console(bool on);
// Everything written since the last call (or since capture began).
const char* captured_console(size_t* length = nullptr);
void push_keys(const char* bytes, size_t length);
void push_line(const char* text);  // text and a line end, for read_line

}  // namespace host
