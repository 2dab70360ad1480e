// The machine as TARVE's core sees it: a real-mode PC with DOS and a BIOS.
//
// Every service the core needs goes through this header; the core includes no
// operating-system header of its own. Two implementations exist: the emulated
// PC on Linux (src/platform/host) and the real DOS program (src/platform/dos).
#pragma once

#include <cstddef>
#include <cstdint>

#include "abi/control_block.h"

// A real-mode far address, laid out as in the interrupt vector table:
// offset word first, then segment word.
struct FarPtr {
    uint16_t offset;
    uint16_t segment;
};

constexpr bool operator==(FarPtr a, FarPtr b) { return a.offset == b.offset && a.segment == b.segment; }
constexpr bool far_is_null(FarPtr p) { return p.offset == 0 && p.segment == 0; }

// ---- x86 port I/O and the interrupt flag ----------------------------------

// IN / OUT of one byte. Writes act at once and in program order.
uint8_t port_in(uint16_t port);
void port_out(uint16_t port, uint8_t value);

// CLI / STI.
void disable_interrupts();
void enable_interrupts();

// PUSHF; CLI ... POPF: holds interrupts off for a step and leaves the flag
// as it found it, so that the same step can run in the foreground (they
// come back on) and inside a handler (they stay off).
enum class InterruptState : uint16_t {};
InterruptState save_and_disable_interrupts();
void restore_interrupts(InterruptState state);

// ---- Interrupt vectors ----------------------------------------------------

// INT 21h AH=35h / AH=25h. After set_vector the next interrupt on that vector
// runs the new handler.
FarPtr get_vector(uint8_t number);
void set_vector(uint8_t number, FarPtr handler);

// The vector table entry as stored at linear address 4 * number, and one byte
// of real-mode memory.
FarPtr read_ivt_entry(uint8_t number);
uint8_t read_far_byte(FarPtr address);

// TARVE's own interrupt handlers, by the far address at which the platform's
// entry code for each can be installed in a vector.
enum class Handler : uint8_t { uart_8250, uart_16550, net_isr };
FarPtr handler_address(Handler which);

// Real-mode linear address (segment * 16 + offset) of a record in TARVE's data.
uint32_t linear_address(const void* record);

// The one control block, in TARVE's data segment in real-mode memory, where
// the game finds it at the linear address given after "-net". The platform
// places it (on the host it lies in the memory shared with the game).
extern NetControlBlock& net_control_block;

// ---- Keyboard and screen --------------------------------------------------

// INT 16h AH=01h: non-zero while a key waits (it stays queued).
int key_ready();
// INT 16h AH=00h: waits for and removes a key. Low byte: its character
// (27 for Escape, 0 for keys without one); high byte: its scan code.
uint16_t read_key();
// INT 21h AH=07h: the next character 0..255 without echo; an extended key
// arrives as 0 and then, at the next call, its scan code.
int wait_key();
// One line of standard input with echo, without its line end, cut to
// size - 1 characters and terminated. The rest of a longer line is dropped.
void read_line(char* buffer, int size);

// Blank text window, cursor top left.
void clear_screen();
// Formatted text straight to the screen: "\n" only moves down a line and
// "\r" returns to column 0; nothing is translated.
void console_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Time -----------------------------------------------------------------

void delay_ms(uint16_t milliseconds);

struct TimeOfDay {
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t hundredths;
};
TimeOfDay time_of_day();  // INT 21h AH=2Ch

// time(): seconds since 1970.
int32_t calendar_time();
// ctime(): the 26-byte local text of a calendar time, ending in a line feed.
const char* calendar_text(int32_t seconds);

// ---- BIOS system configuration ---------------------------------------------

// INT 15h AH=C0h: false when the call fails (carry set), else the far
// address of the system configuration table.
bool system_config(FarPtr* table);

// ---- Programs, environment, drives -----------------------------------------

// INT 21h AH=4Bh AL=00h: runs a child with this environment and waits for it.
// argv[0] is the program name slot, argv[1..] the arguments, closed by null.
// Returns 0 when the child ran, -1 with a DOS error number in *error when it
// could not be started (2 file not found, 8 not enough memory, ...).
int run_program(const char* path, const char* const* argv, int* error);

// The value of an environment variable, or null.
const char* get_env(const char* name);
// "NAME=value": later children see it; an empty value removes NAME. The
// string handed over must stay valid while it is in force.
void put_env(char* assignment);

// Start-up is over: what only start-up runs (the configuration, the port
// search, the dialling) may be handed back to DOS for the children. None of
// it is called again after this.
void end_startup();

// Current drive, 0 = A.
int get_drive();
void set_drive(int drive);
// The current directory of a drive (0 = current, 1 = A, ...), without drive
// and leading backslash, empty at the root, into at least 64 bytes.
// Returns 0 on success.
int get_current_dir(int drive, char* buffer);
// A path with a drive letter changes that drive's directory, not the
// current drive. Returns 0 on success.
int change_dir(const char* path);
