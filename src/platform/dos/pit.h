// The 8253's channel 2 as a free-running clock, for the measuring build.
//
// Channel 0 is the BIOS's 18.2 Hz tick, in mode 3, where the count runs down
// by two and twice through its range each period, and an 8253 cannot say
// which half a latched count is from. Channel 2 (the speaker's, its gate in
// port 61h) is set to mode 2 with the full reload instead: it counts down by
// one at 1,193,182 Hz (0.838 us a count) and wraps every 54.9 ms, longer
// than any one step it times, so the difference of two counts modulo 2^16 is
// the time between them. The speaker stays off.
#pragma once

#include <cstdint>

inline void pit_start()
{
    asm volatile("movb $0xB4, %%al\n\toutb %%al, $0x43\n\t"  // channel 2, low then high byte, mode 2
                 "xorb %%al, %%al\n\toutb %%al, $0x42\n\toutb %%al, $0x42\n\t"
                 "inb $0x61, %%al\n\tandb $0xFC, %%al\n\torb $0x01, %%al\n\toutb %%al, $0x61"  // gate on, speaker off
                 :
                 :
                 : "eax");
}

// The count now; the caller holds interrupts off, so that no handler latches
// between the latch and its two reads.
inline uint16_t pit_count()
{
    uint8_t low, high;
    asm volatile("movb $0x80, %%al\n\toutb %%al, $0x43\n\tinb $0x42, %%al\n\tmovb %%al, %0\n\tinb $0x42, %%al"
                 : "=q"(low), "=a"(high));
    return uint16_t(low | (high << 8));
}
