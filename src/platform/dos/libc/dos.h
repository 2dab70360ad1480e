// Software interrupts into DOS and the BIOS, for the runtime and the
// platform layer. Foreground only: crt0.S keeps the record's address in a
// global across the call.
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

static_assert(sizeof(DosRegs) == 16, "crt0.S reads and writes the record by offset");

[[gnu::always_inline]] inline uint16_t own_segment() {
    uint16_t ds;
    asm volatile("movw %%ds, %0" : "=r"(ds));
    return ds;
}

extern "C" void dos_interrupt(DosRegs* regs, uint8_t vector);

// Always inline: an out-of-line copy could be the menus' one (tarve.ld).
template <uint8_t VECTOR>
[[gnu::always_inline]] inline void dos_int(DosRegs& r) {
    dos_interrupt(&r, VECTOR);
}

[[gnu::always_inline]] inline void dos_int21(DosRegs& r) { dos_int<0x21>(r); }

// Raw write to a DOS handle; returns the bytes written.
uint16_t dos_write(uint16_t handle, const void* data, uint16_t length);

// The runtime's start: standard output, environment and command line; then
// main, whose result is the exit code.
extern "C" void dos_start();
