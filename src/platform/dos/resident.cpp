// What of TARVE.EXE's machine services has to stay in memory while a child
// program runs: the ports and the interrupt flag (the UART handlers and
// NetISR use them), running the child, and giving the menus' part of the
// image up for the child and reading it back from TARVE.EXE afterwards.
//
// tarve.ld keeps this file's code in the resident part, with the serial
// driver, the framing, NetISR and the entry stubs; the menus, the
// statistics screen, the options dialog, talk mode, the shell, printf and
// the rest lie above the stack in .menu, which the linker keeps resident
// code from calling.
#include "platform/platform.h"

#include "hw/uart.h"
#include "libc/dos.h"
#include "platform/core_entry.h"
#include "platform/dos/dos_platform.h"

extern "C" {
int dos_exec(const char* path, void* parameter_block);
// tarve.ld
extern char __menu_start[], __menu_end[], __menu_file_offset[];
extern char __menu_paragraphs[], __resident_paragraphs[];
}

namespace {

NetControlBlock block;

uint16_t offset_of(const void* p) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)); }

constexpr uint16_t STDERR_HANDLE = 2;

// ---- The menus' part ---------------------------------------------------------

bool resize_block(const char* paragraphs)
{
    DosRegs r;
    r.ax = 0x4A00;
    r.bx = offset_of(paragraphs);
    dos_int21(r);
    return !r.carry;
}

uint16_t menu_sum()
{
    uint16_t sum = 0;
    for (const char* p = __menu_start; p < __menu_end; p += 2)
        sum = static_cast<uint16_t>(sum + *reinterpret_cast<const uint16_t*>(p));
    return sum;
}

// Reads the menus' part back from TARVE.EXE, where it lies as DOS loaded it.
bool read_menus(const char* path)
{
    DosRegs r;
    r.ax = 0x3D00;  // open, read only
    r.dx = offset_of(path);
    dos_int21(r);
    if (r.carry) return false;
    uint16_t handle = r.ax;
    uint32_t offset = offset_of(__menu_file_offset);
    DosRegs seek;
    seek.ax = 0x4200;
    seek.bx = handle;
    seek.cx = static_cast<uint16_t>(offset >> 16);
    seek.dx = static_cast<uint16_t>(offset);
    dos_int21(seek);
    uint16_t size = static_cast<uint16_t>(__menu_end - __menu_start);
    DosRegs read;
    read.ax = 0x3F00;
    read.bx = handle;
    read.cx = size;
    read.dx = offset_of(__menu_start);
    dos_int21(read);
    DosRegs close;
    close.ax = 0x3E00;
    close.bx = handle;
    dos_int21(close);
    return !seek.carry && !read.carry && read.ax == size;
}

// The menus cannot come back: a program left in memory right above TARVE, or
// TARVE.EXE changed or gone. TARVE cannot go on, but it must not end with its
// handlers in the vectors: what error_exit would put back is put back here,
// with resident code only.
[[noreturn]] void menus_lost() {
    tarve_release_machine();
    restore_break_vectors();
    static const char message[] =
        "\r\nTARVE: the memory or the file TARVE.EXE that its menus need is no longer there; TARVE ends.\r\n";
    DosRegs w;
    w.ax = 0x4000;
    w.bx = STDERR_HANDLE;
    w.cx = sizeof message - 1;
    w.dx = offset_of(message);
    dos_int21(w);
    DosRegs end;
    end.ax = 0x4C01;
    dos_int21(end);
    for (;;) {
    }
}

}  // namespace

NetControlBlock& net_control_block = block;

FarPtr saved_ctrl_break;
FarPtr saved_ctrl_c;

void restore_break_vectors()
{
    set_vector(CTRL_BREAK_VECTOR, saved_ctrl_break);
    set_vector(CTRL_C_VECTOR, saved_ctrl_c);
}

bool dos_hide_fifo = false;

// A UART's registers lie at an address that is a multiple of 8, so its IIR is
// the port whose low three bits are UART_IIR; no other port that TARVE reads
// (the 8259's, the timer's) has them.
constexpr uint16_t UART_REGISTER_BITS = 7;

uint8_t port_in(uint16_t port)
{
    uint8_t value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    if (dos_hide_fifo && (port & UART_REGISTER_BITS) == UART_IIR)
        value = static_cast<uint8_t>(value & ~UART_IIR_FIFO_BITS);
    return value;
}

void port_out(uint16_t port, uint8_t value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

void disable_interrupts() { asm volatile("cli" : : : "memory"); }
void enable_interrupts() { asm volatile("sti" : : : "memory"); }

// The state is FLAGS as PUSHF left it.
InterruptState save_and_disable_interrupts()
{
    uint16_t flags;
    asm volatile("pushfw\n\tcli\n\tpopw %0" : "=r"(flags) : : "memory");
    return static_cast<InterruptState>(flags);
}

void restore_interrupts(InterruptState state)
{
    asm volatile("pushw %0\n\tpopfw" : : "r"(static_cast<uint16_t>(state)) : "memory", "cc");
}

void set_vector(uint8_t number, FarPtr handler)
{
    // INT 21h AH=25h takes the handler in DS:DX: DS is ours again before any
    // of our data is touched.
    uint16_t ax = static_cast<uint16_t>(0x2500 | number);
    asm volatile(
        "pushw %%ds\n\t"
        "movw %2, %%ds\n\t"
        "int $0x21\n\t"
        "popw %%ds"
        : "+a"(ax)
        : "d"(handler.offset), "r"(handler.segment)
        : "memory", "cc");
}

// The start-up part goes back to DOS; the menus' part stays.
void end_startup() { resize_block(__menu_paragraphs); }

// Runs the child with INT 21h AX=4B00h. With `menus_from`, TARVE keeps only
// its resident part while the child runs and reads the menus' part back from
// that file when it has ended.
int run_child(const char* path, void* exec_block, const char* menus_from)
{
    uint16_t sum = 0;
    if (menus_from != nullptr) {
        sum = menu_sum();
        resize_block(__resident_paragraphs);
    }
    // From here until the menus are back, only resident code runs.
    int result = dos_exec(path, exec_block);
    if (menus_from != nullptr &&
        (!resize_block(__menu_paragraphs) || !read_menus(menus_from) || menu_sum() != sum))
        menus_lost();
    return result;
}
