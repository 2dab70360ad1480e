// The keyboard: keys from a raw terminal with its cursor and function key
// sequences turned into PC scan codes, from a pipe or file byte by byte, or
// from a unit test's queue.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "hw/pc.h"
#include "platform/host/host.h"
#include "platform/host/machine/machine_internal.h"
#include "platform/host/services/services.h"
#include "platform/line_editing.h"
#include "platform/platform.h"

namespace host {
namespace {

constexpr uint8_t SCAN_ESCAPE = 0x01;
constexpr uint16_t ESCAPE_KEY = uint16_t(SCAN_ESCAPE << 8 | KEY_ESCAPE);
constexpr uint16_t Q_KEY = 0x1071;
// On the stepped machine a blocking key wait looks again after this much
// machine time; on the real one it sleeps until a byte comes.
constexpr uint64_t KEY_WAIT_STEP_NS = 1'000'000;

// PC scan codes of the keys that have no character.
constexpr uint8_t SCAN_F1 = 0x3B, SCAN_F6 = 0x40, SCAN_F11 = 0x85, SCAN_F12 = 0x86;
constexpr uint8_t SCAN_HOME = 0x47, SCAN_UP = 0x48, SCAN_PGUP = 0x49, SCAN_LEFT = 0x4B;
constexpr uint8_t SCAN_RIGHT = 0x4D, SCAN_END = 0x4F, SCAN_DOWN = 0x50, SCAN_PGDN = 0x51;
constexpr uint8_t SCAN_INS = 0x52, SCAN_DEL = 0x53;

// ---- Scan codes of the keys with a character (US layout) -------------------

struct KeyRow {
    const char* plain;
    const char* shifted;
    uint8_t first_scan;
};
constexpr KeyRow KEY_ROWS[] = {
    {"1234567890-=", "!@#$%^&*()_+", 0x02},
    {"qwertyuiop[]", "QWERTYUIOP{}", 0x10},
    {"asdfghjkl;'`", "ASDFGHJKL:\"~", 0x1E},
    {"\\zxcvbnm,./", "|ZXCVBNM<>?", 0x2B},
};

uint8_t scan_of(uint8_t byte)
{
    switch (byte) {
    case 0: return 0x03;  // Ctrl-2
    case 8: return 0x0E;
    case 9: return 0x0F;
    case 10:
    case 13: return 0x1C;
    case KEY_ESCAPE: return SCAN_ESCAPE;
    case ' ': return 0x39;
    }
    if (byte >= 1 && byte <= 26)  // Ctrl and a letter
        byte = uint8_t('a' + byte - 1);
    for (const KeyRow& row : KEY_ROWS)
        for (int i = 0; row.plain[i] != 0; ++i)
            if (row.plain[i] == byte || row.shifted[i] == byte)
                return uint8_t(row.first_scan + i);
    return 0;
}

// ---- Sequences ---------------------------------------------------------------

// The key of a sequence's last letter: ESC [ A, ESC O A, ESC [ 1 ; 5 A ...
uint8_t letter_scan(uint8_t letter)
{
    switch (letter) {
    case 'A': return SCAN_UP;
    case 'B': return SCAN_DOWN;
    case 'C': return SCAN_RIGHT;
    case 'D': return SCAN_LEFT;
    case 'H': return SCAN_HOME;
    case 'F': return SCAN_END;
    case 'P': return SCAN_F1;
    case 'Q': return SCAN_F1 + 1;
    case 'R': return SCAN_F1 + 2;
    case 'S': return SCAN_F1 + 3;
    }
    return 0;
}

// The key of ESC [ number ~ (vt220 and xterm; 7 and 8 are rxvt's Home, End).
uint8_t tilde_scan(int number)
{
    switch (number) {
    case 1:
    case 7: return SCAN_HOME;
    case 2: return SCAN_INS;
    case 3: return SCAN_DEL;
    case 4:
    case 8: return SCAN_END;
    case 5: return SCAN_PGUP;
    case 6: return SCAN_PGDN;
    case 23: return SCAN_F11;
    case 24: return SCAN_F12;
    }
    if (number >= 11 && number <= 15)
        return uint8_t(SCAN_F1 + number - 11);
    if (number >= 17 && number <= 21)
        return uint8_t(SCAN_F6 + number - 17);
    return 0;
}

// Longest parameter run of a sequence that is still taken for a key.
constexpr size_t MAX_SEQUENCE = 16;

// The byte that ends a sequence; any other byte after its start is a key.
bool is_final(uint8_t byte) { return byte >= 0x40 && byte <= 0x7E; }

Decode sequence_result(uint8_t scan, size_t length, uint16_t* key, size_t* used)
{
    *used = length;
    if (scan == 0)
        return Decode::dropped;
    *key = uint16_t(scan << 8);
    return Decode::key;
}

}  // namespace

uint16_t plain_key(uint8_t byte)
{
    if (byte == 127)  // the Backspace key of most terminals
        byte = 8;
    return uint16_t(scan_of(byte) << 8 | byte);
}

Decode decode_key(const uint8_t* bytes, size_t count, bool stalled, uint16_t* key, size_t* used)
{
    *used = 1;
    *key = plain_key(bytes[0]);
    if (bytes[0] != KEY_ESCAPE)
        return Decode::key;
    // Escape alone is a key once nothing has followed it in time; so is an
    // Escape that a byte follows which starts no sequence (Alt and a key).
    // A sequence cut short stands for its bytes, Escape first.
    Decode short_sequence = stalled ? Decode::key : Decode::incomplete;
    if (count < 2)
        return short_sequence;
    if (bytes[1] == 'O') {  // SS3: application cursor keys, xterm F1..F4
        if (count < 3)
            return short_sequence;
        if (!is_final(bytes[2]))  // not a sequence: Escape and its bytes, Enter among them
            return Decode::key;
        return sequence_result(letter_scan(bytes[2]), 3, key, used);
    }
    if (bytes[1] != '[')
        return Decode::key;
    if (count < 3)
        return short_sequence;
    if (bytes[2] == '[') {  // the Linux console's F1..F5: ESC [ [ A..E
        if (count < 4)
            return short_sequence;
        if (!is_final(bytes[3]))
            return Decode::key;
        uint8_t scan = bytes[3] >= 'A' && bytes[3] <= 'E' ? uint8_t(SCAN_F1 + bytes[3] - 'A') : 0;
        return sequence_result(scan, 4, key, used);
    }
    size_t i = 2;
    int number = 0;
    bool first = true;
    while (i < count && i < MAX_SEQUENCE && ((bytes[i] >= '0' && bytes[i] <= '9') || bytes[i] == ';')) {
        if (bytes[i] == ';')
            first = false;
        else if (first && number < 1000)  // no key has a longer number; more digits would overflow
            number = number * 10 + (bytes[i] - '0');
        ++i;
    }
    if (i == MAX_SEQUENCE)
        return Decode::key;
    if (i == count)
        return short_sequence;
    uint8_t final = bytes[i];
    if (!is_final(final))  // not a sequence: Escape and its bytes
        return Decode::key;
    return sequence_result(final == '~' ? tilde_scan(number) : letter_scan(final), i + 1, key, used);
}

namespace {

// ---- Where keys come from -------------------------------------------------------

int input_fd = 0;
bool decoding = false;     // a terminal: sequences and Backspace are decoded
bool input_ended = false;  // end of file, or the terminal is gone
bool from_queue = false;
std::deque<uint8_t> pushed;

std::atomic<bool> quitting{false};
bool quit_phase = false;  // the last quit key was Escape
// Readable while quitting: a sleep on descriptors wakes for the quit even
// when its signal came just before the sleep.
int quit_event = -1;

// Bytes read and not yet decoded, and when the last of them came.
uint8_t raw[64];
size_t raw_count = 0;
uint64_t last_arrival_ns = 0;

// Decoded keys, oldest first.
uint16_t keys[64];
size_t key_head = 0, key_count = 0;
int pending_scan = -1;  // wait_key's second half of an extended key

// The terminal as found, and whether TARVE has it in raw mode now.
termios found_mode;
int terminal_fd = -1;
volatile sig_atomic_t raw_on = 0;
bool lent = false;

void drop_input()
{
    raw_count = 0;
    key_head = key_count = 0;
    pending_scan = -1;
    pushed.clear();
}

void put_key(uint16_t key)
{
    keys[(key_head + key_count) % 64] = key;
    ++key_count;
}

uint16_t take_key()
{
    uint16_t key = keys[key_head];
    key_head = (key_head + 1) % 64;
    --key_count;
    return key;
}

void read_fd()
{
    if (input_ended || raw_count == sizeof raw)
        return;
    pollfd in{input_fd, POLLIN, 0};
    int ready = ::poll(&in, 1, 0);
    if (ready <= 0)
        return;  // nothing, or EINTR: looked at again on the next call
    if (in.revents & POLLNVAL) {
        input_ended = true;
        return;
    }
    ssize_t n = ::read(input_fd, raw + raw_count, sizeof raw - raw_count);
    if (n > 0) {
        raw_count += size_t(n);
        last_arrival_ns = now_ns();
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        input_ended = true;  // EIO: the terminal hung up
    }
}

void decode_raw(bool stalled)
{
    while (raw_count > 0 && key_count < 64) {
        uint16_t key = 0;
        size_t used = 1;
        Decode result = Decode::key;
        if (decoding || from_queue)
            result = decode_key(raw, raw_count, stalled, &key, &used);
        else
            key = raw[0] == 0 ? 0 : uint16_t(scan_of(raw[0]) << 8 | raw[0]);
        if (result == Decode::incomplete)
            return;
        if (result == Decode::key)
            put_key(key);
        raw_count -= used;
        for (size_t i = 0; i < raw_count; ++i)
            raw[i] = raw[i + used];
    }
}

void pump()
{
    if (from_queue) {
        while (!pushed.empty() && raw_count < sizeof raw) {
            raw[raw_count++] = pushed.front();
            pushed.pop_front();
        }
        // Nothing more can arrive while the test waits in a call.
        decode_raw(pushed.empty());
        return;
    }
    read_fd();
    decode_raw(input_ended || now_ns() - last_arrival_ns >= ESCAPE_WAIT_NS);
}

// Sleeps until the input has a byte, the input ends, a quit is asked for,
// or an Escape has waited long enough to stand alone.
void wait_for_input()
{
    if (machine_running() && machine_stepped()) {
        pass_time_ns(KEY_WAIT_STEP_NS);
        return;
    }
    pollfd watch[3] = {{input_fd, POLLIN, 0}, {quit_fd(), POLLIN, 0}, {cpu_idle_begin(), POLLIN, 0}};
    timespec escape_wait{};
    timespec* timeout = nullptr;
    if (raw_count > 0) {
        uint64_t waited = now_ns() - last_arrival_ns;
        uint64_t left = waited < ESCAPE_WAIT_NS ? ESCAPE_WAIT_NS - waited : 0;
        escape_wait = timespec{time_t(left / 1'000'000'000), long(left % 1'000'000'000)};
        timeout = &escape_wait;
    }
    int ready = ppoll(watch, 3, timeout, nullptr);  // EINTR: a signal; looked at again
    cpu_idle_end(ready > 0 && (watch[2].revents & POLLIN));
}

[[noreturn]] void no_key_queued() {
    fflush(stdout);
    fprintf(stderr, "\nkeyboard: the program waits for a key and the test has queued none\n");
    abort();
}

// The next key, or -1 when input is over (a quit was asked for, or the input
// ended and every key typed before has been taken). Past the end of input
// the keys are Escape, q, Escape, ... and read_line gives empty lines: Escape
// ends every wait of the program and q every menu, so a program fed from a
// file or left by its terminal quits through its own way out instead of
// waiting for ever.
int next_input()
{
    for (;;) {
        if (quitting.load())
            return -1;
        pump();
        if (key_count > 0)
            return take_key();
        if (from_queue)
            no_key_queued();
        if (input_ended && raw_count == 0)
            return -1;
        wait_for_input();
    }
}

uint16_t quit_key()
{
    quit_phase = !quit_phase;
    return quit_phase ? ESCAPE_KEY : Q_KEY;
}

void set_raw()
{
    termios raw_mode = found_mode;
    cfmakeraw(&raw_mode);
    raw_mode.c_cc[VMIN] = 1;
    raw_mode.c_cc[VTIME] = 0;
    if (tcsetattr(terminal_fd, TCSANOW, &raw_mode) == 0)
        raw_on = 1;
}

}  // namespace

void keyboard_start(int fd)
{
    static bool restore_at_exit = false;
    keyboard_stop();
    quit_fd();  // made now: request_quit runs in signal handlers
    input_fd = fd;
    decoding = isatty(fd) != 0;
    if (decoding && tcgetattr(fd, &found_mode) == 0) {
        terminal_fd = fd;
        set_raw();
        if (!restore_at_exit) {
            atexit(terminal_restore);
            restore_at_exit = true;
        }
    }
}

void keyboard_stop()
{
    terminal_restore();
    terminal_fd = -1;
    lent = false;
    input_fd = 0;
    decoding = false;
    input_ended = false;
    quitting.store(false);
    if (quit_event >= 0) {
        uint64_t count;
        ssize_t ignored = read(quit_event, &count, sizeof count);
        (void)ignored;
    }
    quit_phase = false;
    drop_input();
}

void terminal_restore()
{
    if (raw_on) {
        tcsetattr(terminal_fd, TCSANOW, &found_mode);
        raw_on = 0;
    }
}

void terminal_lend()
{
    if (raw_on) {
        terminal_restore();
        lent = true;
    }
}

void terminal_take_back()
{
    if (lent) {
        lent = false;
        set_raw();
    }
}

void request_quit()
{
    quitting.store(true);
    if (quit_event >= 0) {
        uint64_t one = 1;
        ssize_t ignored = write(quit_event, &one, sizeof one);
        (void)ignored;
    }
}

bool quit_requested() { return quitting.load(); }

int quit_fd()
{
    if (quit_event < 0)
        quit_event = eventfd(quitting.load() ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
    return quit_event;
}

void keys_from_queue(bool on)
{
    if (on == from_queue)
        return;
    drop_input();
    from_queue = on;
}

void push_keys(const char* bytes, size_t length)
{
    keys_from_queue(true);
    pushed.insert(pushed.end(), bytes, bytes + length);
}

// Enter on a raw terminal is a carriage return.
void push_line(const char* text)
{
    push_keys(text, strlen(text));
    push_keys("\r", 1);
}

}  // namespace host

int key_ready()
{
    using namespace host;
    if (quitting.load())
        return 1;
    pump();
    if (key_count > 0 || (input_ended && raw_count == 0))
        return 1;
    static uint64_t owed_ns = 0;
    owed_ns += KEY_POLL_NS;
    if (owed_ns >= KEY_POLL_BATCH_NS) {
        pass_time_ns(owed_ns);
        owed_ns = 0;
    }
    return 0;
}

uint16_t read_key()
{
    int key = host::next_input();
    return key < 0 ? host::quit_key() : uint16_t(key);
}

int wait_key()
{
    using namespace host;
    if (pending_scan >= 0) {
        int scan = pending_scan;
        pending_scan = -1;
        return scan;
    }
    uint16_t key = read_key();
    if ((key & 0xFF) == 0 && (key >> 8) != 0) {
        pending_scan = key >> 8;
        return 0;
    }
    return key & 0xFF;
}

// Past the end of input (or once quitting) the line ends empty.
void read_line(char* buffer, int size)
{
    using namespace host;
    edit_line(buffer, size, [] {
        int key = next_input();
        if (key < 0)
            return -1;
        int c = key & 0xFF;
        if (c == '\r') {  // a CR LF pair from a pipe is one line end
            pump();
            if (key_count > 0 && (keys[key_head] & 0xFF) == '\n')
                take_key();
        }
        return c;
    });
}
