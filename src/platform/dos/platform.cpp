// The machine services of TARVE.EXE: real ports, the interrupt flag, DOS and
// the BIOS.
#include "platform/platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hw/pc.h"
#include "libc/dos.h"
#include "libc/env.h"
#include "libc/format.h"
#include "platform/dos/dos_platform.h"
#include "platform/line_editing.h"

extern "C" {
void dos_entry_uart_8250();
void dos_entry_uart_16550();
void dos_entry_net_isr();
void dos_ignore_interrupt();
}

namespace {

uint16_t offset_of(const void* p) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)); }
uint16_t offset_of(void (*f)()) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(f)); }

uint16_t far_word(uint16_t segment, uint16_t offset)
{
    uint16_t value;
    asm volatile("movw %1, %%fs\n\tmovw %%fs:(%2), %0" : "=r"(value) : "r"(segment), "b"(offset));
    return value;
}

// ---- Timer -------------------------------------------------------------------

constexpr uint16_t PIT_COUNTER0 = 0x40;
constexpr uint16_t PIT_COMMAND = 0x43;
constexpr uint8_t PIT_LATCH_COUNTER0 = 0x00;
constexpr uint32_t PIT_HZ = 1193182;

uint16_t read_pit()
{
    InterruptState state = save_and_disable_interrupts();
    port_out(PIT_COMMAND, PIT_LATCH_COUNTER0);
    uint8_t low = port_in(PIT_COUNTER0);
    uint8_t high = port_in(PIT_COUNTER0);
    restore_interrupts(state);
    return static_cast<uint16_t>(low | (high << 8));
}

// ---- Child programs ----------------------------------------------------------

struct [[gnu::packed]] ExecBlock {
    uint16_t environment;
    FarPtr command_tail;
    FarPtr fcb1;
    FarPtr fcb2;
};

// Room for TARVE's whole environment table as a DOS block. DOS copies it
// into the child's own block, so it only has to live during the EXEC call.
constexpr int CHILD_ENVIRONMENT_SIZE = 1040;
char child_tail[128];
const uint8_t blank_fcb[16] = {0, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0, 0, 0, 0};

constexpr int COMMAND_TAIL_MAX = 126;  // DOS's 127 bytes, the closing CR included

}  // namespace

FarPtr get_vector(uint8_t number)
{
    DosRegs r;
    r.ax = static_cast<uint16_t>(0x3500 | number);
    dos_int21(r);
    return FarPtr{r.bx, r.es};
}

FarPtr read_ivt_entry(uint8_t number)
{
    return FarPtr{far_word(0, static_cast<uint16_t>(number * 4)), far_word(0, static_cast<uint16_t>(number * 4 + 2))};
}

uint8_t read_far_byte(FarPtr address)
{
    uint8_t value;
    asm volatile("movw %1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(value) : "r"(address.segment), "b"(address.offset));
    return value;
}

FarPtr handler_address(Handler which)
{
    void (*entry)() = which == Handler::uart_8250    ? dos_entry_uart_8250
                      : which == Handler::uart_16550 ? dos_entry_uart_16550
                                                     : dos_entry_net_isr;
    return FarPtr{offset_of(entry), own_segment()};
}

uint32_t linear_address(const void* record) { return own_segment() * 16UL + offset_of(record); }

int key_ready()
{
    DosRegs r;
    r.ax = 0x0100;
    dos_int<0x16>(r);
    return r.zero ? 0 : 1;
}

uint16_t read_key()
{
    DosRegs r;
    r.ax = 0x0000;
    dos_int<0x16>(r);
    return r.ax;
}

int wait_key()
{
    DosRegs r;
    r.ax = 0x0700;
    dos_int21(r);
    return r.ax & 0xFF;
}

// An extended key comes as 0 and then its scan code: neither is a character.
void read_line(char* buffer, int size)
{
    edit_line(buffer, size, [] {
        for (;;) {
            int c = wait_key();
            if (c != 0) return c;
            wait_key();  // the scan code of an extended key
        }
    });
}

void clear_screen()
{
    uint8_t columns = read_far_byte(FarPtr{0x4A, 0x40});
    uint8_t rows = static_cast<uint8_t>(read_far_byte(FarPtr{0x84, 0x40}) + 1);
    if (columns == 0) columns = 80;
    if (rows < 2) rows = 25;
    DosRegs r;
    r.ax = 0x0600;  // scroll up, 0 lines: blank the window
    r.bx = 0x0700;  // grey on black
    r.cx = 0x0000;
    r.dx = static_cast<uint16_t>(((rows - 1) << 8) | (columns - 1));
    dos_int<0x10>(r);
    DosRegs cursor;
    cursor.ax = 0x0200;
    cursor.bx = 0x0000;
    cursor.dx = 0x0000;
    dos_int<0x10>(cursor);
}

// Straight to the screen through the BIOS teletype (INT 10h AH=0Eh) on the
// page shown, whatever standard output is redirected to: LF moves down a
// line and CR to column 0, nothing is added, and the BIOS scrolls at the
// bottom, which is what these texts expect.
namespace {

void put_on_screen(char c, void*)
{
    DosRegs r;
    r.ax = static_cast<uint16_t>(0x0E00 | static_cast<uint8_t>(c));
    r.bx = static_cast<uint16_t>(read_far_byte(FarPtr{0x62, 0x40}) << 8);  // BH: the active page
    dos_int<0x10>(r);
}

}  // namespace

void console_print(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    tarve_vformat(put_on_screen, nullptr, format, args);
    va_end(args);
}

// Counts the timer chip's input clock. The BIOS runs counter 0 in mode 3,
// where the count falls by two each clock and sweeps its range every 27 ms;
// a poll loop that reads it much more often than that never misses a sweep,
// and a slow poll only makes the pause longer.
void delay_ms(uint16_t milliseconds)
{
    uint32_t needed = static_cast<uint32_t>(milliseconds) * (PIT_HZ / 1000);
    uint32_t elapsed = 0;
    uint16_t last = read_pit();
    while (elapsed < needed) {
        uint16_t now = read_pit();
        elapsed += static_cast<uint16_t>(last - now) / 2;
        last = now;
    }
}

TimeOfDay time_of_day()
{
    DosRegs r;
    r.ax = 0x2C00;
    dos_int21(r);
    return TimeOfDay{static_cast<uint8_t>(r.cx >> 8), static_cast<uint8_t>(r.cx), static_cast<uint8_t>(r.dx >> 8),
                     static_cast<uint8_t>(r.dx)};
}

int32_t calendar_time() { return time(nullptr); }

const char* calendar_text(int32_t seconds)
{
    time_t t = seconds;
    return ctime(&t);
}

bool system_config(FarPtr* table)
{
    DosRegs r;
    r.ax = 0xC000;
    dos_int<0x15>(r);
    // Old BIOSes leave carry clear but say "unsupported" in AH.
    if (r.carry || (r.ax >> 8) != 0) return false;
    *table = FarPtr{r.bx, r.es};
    return true;
}

// The menus' part of TARVE is given up while the child runs (run_child), but
// not for the command interpreter, which may leave programs resident right
// above TARVE, so that the memory would not come back; nor when DOS did not
// say where TARVE.EXE is (before DOS 3).
int run_program(const char* path, const char* const* argv, int* error)
{
    int length = 0;
    for (int i = 1; argv[i] != nullptr; ++i) {
        int n = static_cast<int>(strlen(argv[i]));
        if (length + 1 + n > COMMAND_TAIL_MAX) {
            *error = DOS_BAD_FORMAT;
            return -1;
        }
        child_tail[1 + length] = ' ';
        memcpy(child_tail + 2 + length, argv[i], n);
        length += 1 + n;
    }
    child_tail[0] = static_cast<char>(length);
    child_tail[1 + length] = '\r';
    alignas(16) char child_environment[CHILD_ENVIRONMENT_SIZE];
    if (env_build_block(child_environment, sizeof child_environment) < 0) {
        *error = DOS_BAD_ENVIRONMENT;
        return -1;
    }
    uint16_t segment = own_segment();
    ExecBlock exec{static_cast<uint16_t>(segment + offset_of(child_environment) / 16),
                   FarPtr{offset_of(child_tail), segment}, FarPtr{offset_of(blank_fcb), segment},
                   FarPtr{offset_of(blank_fcb), segment}};
    const char* self = env_program_name();
    const char* shell = getenv("COMSPEC");
    bool is_shell = shell != nullptr && strcmp(shell, path) == 0;
    int result = run_child(path, &exec, self[0] != 0 && !is_shell ? self : nullptr);
    if (result != 0) {
        *error = result;
        return -1;
    }
    return 0;
}

const char* get_env(const char* name) { return getenv(name); }

void put_env(char* assignment) { putenv(assignment); }

int get_drive()
{
    DosRegs r;
    r.ax = 0x1900;
    dos_int21(r);
    return r.ax & 0xFF;
}

void set_drive(int drive)
{
    DosRegs r;
    r.ax = 0x0E00;
    r.dx = static_cast<uint16_t>(drive);
    dos_int21(r);
}

int get_current_dir(int drive, char* buffer)
{
    DosRegs r;
    r.ax = 0x4700;
    r.dx = static_cast<uint16_t>(drive);
    r.si = offset_of(buffer);
    dos_int21(r);
    if (r.carry) {
        buffer[0] = 0;
        return -1;
    }
    return 0;
}

int change_dir(const char* path)
{
    DosRegs r;
    r.ax = 0x3B00;
    r.dx = offset_of(path);
    dos_int21(r);
    return r.carry ? -1 : 0;
}

// ---- Stack use -----------------------------------------------------------------

extern "C" char __stack_bottom[], __stack_top[];  // tarve.ld

namespace {

constexpr uint8_t STACK_PAINT = 0xA5;             // what crt0.S fills the stack with

// The deepest the foreground stack went so far: from its top down to the
// lowest byte no longer holding crt0.S's pattern. Bytes of a frame that were
// never written (or were written with the pattern) do not count.
uint16_t stack_high_water()
{
    uint16_t p = offset_of(__stack_bottom);
    uint16_t top = offset_of(__stack_top);
    while (p < top && *reinterpret_cast<const volatile uint8_t*>(uintptr_t(p)) == STACK_PAINT) ++p;
    return static_cast<uint16_t>(top - p);
}

// At the exit, with TARVE_STACK_REPORT set, the last line of the output.
void report_stack_use()
{
    if (getenv("TARVE_STACK_REPORT") == nullptr) return;
    unsigned used = stack_high_water();
    printf("TARVE stack: %u of %u bytes used\n", used, unsigned(offset_of(__stack_top) - offset_of(__stack_bottom)));
}

}  // namespace

void dos_platform_start()
{
    const char* uart = getenv("TARVE_UART");
    dos_hide_fifo = uart != nullptr && strcmp(uart, "8250") == 0;
    atexit(report_stack_use);  // the first registered, the last to run
    saved_ctrl_break = get_vector(CTRL_BREAK_VECTOR);
    saved_ctrl_c = get_vector(CTRL_C_VECTOR);
    FarPtr ignore{offset_of(dos_ignore_interrupt), own_segment()};
    set_vector(CTRL_BREAK_VECTOR, ignore);
    set_vector(CTRL_C_VECTOR, ignore);
    atexit(restore_break_vectors);
    if (env_truncated)
        printf("TARVE: the environment does not fit in TARVE's table; the game and the shell get part of it.\n");
}
