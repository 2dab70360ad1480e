// The services side of the emulated PC: what start.cpp and the unit tests
// reach beyond platform.h and host.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace host {

// ---- Console (console.cpp) ---------------------------------------------------

// Replaces glibc's stdout with a text-mode stream on fd 1: every "\n" leaves
// as CR LF, as DOS writes it. Unbuffered, so a prompt without a line end is
// on the screen before the key wait that follows it.
void console_start();
// Raw bytes to the screen (or the capture buffer), stdout flushed first:
// TARVE's own terminal controls (clear_screen's), never text it prints.
void console_write(const char* bytes, size_t length);
// Printed bytes to the screen as a PC shows them (or, unchanged, to the
// capture buffer), stdout flushed first: console_print's road.
void console_show(const char* bytes, size_t length);
// What a PC's text screen shows for these bytes, appended to out: printable
// ASCII and the five bytes its teletype output acts on (BEL, BS, TAB, LF,
// CR) as they are; every other byte its code page 437 glyph, as UTF-8 when
// utf8 is set, else '?' (a blank for 0x00).
void render_screen_bytes(const char* bytes, size_t length, bool utf8, std::string* out);
// Whether the locale named by these environment values (LC_ALL, LC_CTYPE,
// LANG; the first one set and not empty counts) has the UTF-8 codeset.
bool locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang);
// True while capture_console(true) is in force.
bool capture_active();
// While held, stdout is the process's own again and the capture waits: a
// test framework's messages reach the screen instead of the buffer.
void capture_hold(bool held);

// ---- Keyboard (keyboard.cpp) ---------------------------------------------------

// How long after an Escape the next byte of a cursor or function key
// sequence may come; after that the Escape was a key of its own.
constexpr uint64_t ESCAPE_WAIT_NS = 50'000'000;
// Machine time that one key_ready without a key lets pass: the cost of the
// polling loops that call it, and what moves the devices in stepped mode. It
// is let pass in batches: on the real clock one sleep is dearer than a byte
// time at 115200 bps, and a loop that shows one received byte per pass must
// keep up with the line.
constexpr uint64_t KEY_POLL_NS = 20'000;
constexpr uint64_t KEY_POLL_BATCH_NS = 500'000;

// Keys come from fd. A terminal is put in raw mode (restored by
// keyboard_stop, terminal_restore and at exit) and its escape sequences are
// decoded; any other fd gives its bytes as keys, unchanged.
void keyboard_start(int fd);
void keyboard_stop();
// Keys from push_keys instead of the fd (on), or the queue emptied and the
// fd back (off). capture_console switches it; push_keys turns it on.
void keys_from_queue(bool on);
// The terminal as it was found. Safe in a signal handler.
void terminal_restore();
// Around a child program: the terminal in the mode it was found in, then raw
// mode again.
void terminal_lend();
void terminal_take_back();

// From now on every key is Escape, then q, then Escape again..., and every
// read_line an empty line: the core leaves whatever it waits in and quits
// through its own way out. Safe in a signal handler.
void request_quit();
bool quit_requested();
// Readable once a quit has been asked for: for waits that sleep on
// descriptors, so that a quit signal that comes just before the sleep still
// ends it.
int quit_fd();

enum class Decode : uint8_t {
    key,         // *key holds a key, *used bytes are taken
    incomplete,  // the bytes may be the start of a sequence: wait for more
    dropped,     // *used bytes were a sequence that is no key: ignore them
};
// The key at the start of bytes[0..count). stalled: no byte came for
// ESCAPE_WAIT_NS, so the start of a sequence stands for its bytes alone.
// A key is its character in the low byte and its PC scan code in the high
// byte; cursor and function keys have character 0.
Decode decode_key(const uint8_t* bytes, size_t count, bool stalled, uint16_t* key, size_t* used);
// The PC key for one byte typed on a terminal (Backspace 127 becomes 8).
uint16_t plain_key(uint8_t byte);

// ---- Clock, drives, paths (dos.cpp) --------------------------------------------

// time_of_day from the local wall clock. Otherwise (unit tests) it is machine
// time counted from midnight: 00:00:00.00 at now_ns() == 0.
void clock_follow_wall_time(bool on);

// Drive letters over host directories. spec: "C=/path,D=/other" or null;
// every drive named replaces or adds to the default, C: = start_dir. The
// current drive becomes C: at its root, and the process's working directory
// follows it. On a bad spec, prints why to stderr and returns false.
bool drives_start(const char* spec, const char* start_dir);

// A DOS path (drive letter, relative or absolute, '\' or '/', "." and "..")
// as a host path, each name looked up without regard to case. Returns 0, or
// the DOS error: 2 the last name not found, 3 a directory on the way not
// found (also a ".." above the drive's root), 15 no such drive. The last name
// need not exist when must_exist is false.
int translate_path(const char* dos_path, bool must_exist, std::string* host_path);

// ---- Installed games (installed.cpp) ---------------------------------------------

// The installed program of dos_path's file name (VELT.EXE), in the directory
// the install put the stand-in game in (TARVE_GAMES_DIR, relative to this
// binary's directory unless absolute). False when there is none, or the
// build names no such directory.
bool installed_program(const char* dos_path, std::string* host_path);

// ---- Programs (programs.cpp) -----------------------------------------------------

// True while run_program waits for a child.
bool child_running();
// What run_program calls for a vector number the child sends; by default
// host::software_interrupt. Tests install a recorder.
using InterruptService = void (*)(uint8_t vector);
void set_interrupt_service(InterruptService service);

}  // namespace host
