// The emulated PC on Linux: the seams between its parts.
//
//   machine side  (memory.cpp, cpu.cpp, pic.cpp, uart.cpp, lines/...):
//       real-mode memory and vectors, CPU interrupt flag and entry, 8259,
//       UART models, the device thread or stepped mode, the line.
//   services side (console.cpp, keyboard.cpp, dos.cpp, programs.cpp, start.cpp):
//       screen, keyboard, clock services, environment, drives, programs,
//       the process's start and every way out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace host {

// ---- Real-mode memory ------------------------------------------------------

constexpr uint32_t MEMORY_SIZE = 1u << 20;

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

// One character's time on the line at the UART's programmed speed and
// framing; 0 while the machine is not running.
uint64_t line_char_ns();

// What a real-mode INT n does: with interrupts disabled, runs the handler the
// vector table names (TARVE's own handlers, or the effect of a null / IRET /
// other program's handler, which is nothing), then restores the flag.
void software_interrupt(uint8_t vector);

// ---- Child programs ------------------------------------------------------------
//
// A child gets the real-mode memory and a channel on which it raises a software
// interrupt, named in its environment:
//   TARVE_MEMORY_FD  the memfd of real-mode memory (map 1 MiB shared, read/write)
//   TARVE_INT_FD     a stream socket: the child writes one byte, the vector
//                    number, and reads one byte (0) once the handler has returned.
//   TARVE_DOORBELL   "M,E": a memfd M holding a ChildDoorbell (map
//                    sizeof(ChildDoorbell) shared, read/write) and an eventfd
//                    E: the same interrupt for the price of shared memory.
//                    A child may use either; the socket closes when TARVE
//                    has gone.
constexpr const char* CHILD_MEMORY_ENV = "TARVE_MEMORY_FD";
constexpr const char* CHILD_INTERRUPT_ENV = "TARVE_INT_FD";
constexpr const char* CHILD_DOORBELL_ENV = "TARVE_DOORBELL";

// To raise: store `vector`, add 1 to `raised`, and write the eventfd (8
// bytes, any count) when `host_asleep` is set; the handler has returned
// once `done` equals the new `raised`. TARVE sets `done` and, while
// `child_asleep` is set, wakes FUTEX_WAIT sleepers on `done`.
// `line_activity` goes up by one each time the UART's handler has taken
// received bytes; TARVE wakes FUTEX_WAIT sleepers on it while
// `activity_waiters` is not 0: a game can sleep until a packet may be
// there. `char_ns`: one character's time at the UART's programmed speed and
// framing (0: unknown). Every field is a 32-bit word, one futex each.
//
// A raise can also wait for the line (a get that found nothing): store
// `vector` and in `armed_seen` the `line_activity` read before that get,
// set `armed` to 1, then read `line_activity` again; if it has moved
// already, set `armed` from 1 back to 0 and raise at once. Otherwise TARVE
// takes the armed raise (`armed` 1 to 2) once `line_activity` differs from
// `armed_seen`, stores in `armed_seen` the activity it saw, runs it as a
// raise (`raised` and then `done` one up) and sets `armed` to 0. A child
// that stops waiting sets `armed` from 1 to 0; when that fails the raise is
// running: `done` follows, or `armed` goes back to 1 (below). With
// `repeat_at` not 0, the linear address of a 16-bit word in real-mode
// memory, TARVE arms the raise again instead of answering while that word
// holds `repeat_while` after it (a get that still found nothing): the child
// sleeps until its answer is worth waking for.
struct ChildDoorbell {
    std::atomic<uint32_t> raised, done, vector, host_asleep, child_asleep;
    std::atomic<uint32_t> line_activity, activity_waiters;
    std::atomic<uint32_t> char_ns;
    std::atomic<uint32_t> armed, armed_seen;
    std::atomic<uint32_t> repeat_at, repeat_while;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == 4);

// Called at the end of each hardware interrupt in which the UART's handler
// took received bytes, inside the interrupt entry: signal-safe work only.
using ReceiveNotice = void (*)();
void set_receive_notice(ReceiveNotice notice);

// ---- Console and keyboard test hooks (services side) ------------------------------

// Tests: standard output and console_print go into a buffer instead of fd 1,
// with the same text-mode translation; keys come from push_keys.
void capture_console(bool on);
// Everything written since the last call (or since capture began).
const char* captured_console(size_t* length = nullptr);
void push_keys(const char* bytes, size_t length);
void push_line(const char* text);  // text and a line end, for read_line

}  // namespace host
