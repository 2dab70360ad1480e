// Software interrupts into DOS and the BIOS, for the runtime and the
// platform layer. Foreground only: the ES value and the carry flag travel
// through two globals.
#pragma once

#include <cstdint>

struct DosRegs {
    uint16_t ax = 0;
    uint16_t bx = 0;
    uint16_t cx = 0;
    uint16_t dx = 0;
    uint16_t si = 0;
    uint16_t di = 0;
    uint16_t es = 0;  // 0: TARVE's own segment
    bool carry = false;
    bool zero = false;
};

extern uint16_t dos_call_es;
extern uint16_t dos_call_flags;

inline uint16_t own_segment() {
    uint16_t ds;
    asm volatile("movw %%ds, %0" : "=r"(ds));
    return ds;
}

// Some BIOS services change BP, so it is saved around the call.
template <uint8_t VECTOR>
inline void dos_int(DosRegs& r) {
    dos_call_es = r.es != 0 ? r.es : own_segment();
    asm volatile(
        "pushl %%ebp\n\t"
        "pushw %%es\n\t"
        "movw %[es], %%es\n\t"
        "int %[vector]\n\t"
        "pushfw\n\t"
        "popw %[flags]\n\t"
        "movw %%es, %[es]\n\t"
        "popw %%es\n\t"
        "popl %%ebp"
        : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+S"(r.si), "+D"(r.di), [es] "+m"(dos_call_es),
          [flags] "=m"(dos_call_flags)
        : [vector] "i"(VECTOR)
        : "memory", "cc");
    r.es = dos_call_es;
    r.carry = (dos_call_flags & 0x01) != 0;
    r.zero = (dos_call_flags & 0x40) != 0;
}

inline void dos_int21(DosRegs& r) { dos_int<0x21>(r); }

// Raw write to a DOS handle; returns the bytes written.
uint16_t dos_write(uint16_t handle, const void* data, uint16_t length);

// The runtime's start: standard output, environment and command line; then
// main, whose result is the exit code.
extern "C" void dos_start();
