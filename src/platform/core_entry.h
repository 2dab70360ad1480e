// What a platform calls in TARVE's core: the program's entry, the three
// interrupt handlers, and the release of what the link took of the machine.
// (platform.h is the other way round: what the core needs from a platform.)
//
// They have C names, so that code outside C++ (the DOS entry stubs) can call
// them. The emulated PC does not name them at all: whoever links the core
// into a program hands the machine `core_entries`, and the machine calls
// through that table, so that the machine's library needs nothing of the
// core's to link.
#pragma once

#include <cstdint>

#include "platform/platform.h"

extern "C" {

// Called by the platform's start-up code; never returns.
[[noreturn]] void tarve_main(int argc, char** argv);

// The UART handlers and the game's software interrupt, entered through the
// platform's interrupt entry code (handler_address names its addresses).
void uart_isr_8250();
void uart_isr_16550();
void NetISR();

// Puts back what TARVE took of the machine for the link, in the reverse
// order of the taking: the game's vector, then the UART (interrupts off,
// its vector and 8259 mask as found). Resident on DOS: a platform's own way
// out, when the menus' code is gone, calls it as the core's does.
void tarve_release_machine();

}  // extern "C"

using CoreHandler = void (*)();

struct CoreEntries {
    CoreHandler handlers[3];        // indexed by Handler
    int16_t (*transmit_backlog)();  // bytes queued for the line and not yet sent
};

extern const CoreEntries core_entries;

constexpr CoreHandler core_handler(const CoreEntries& entries, Handler which)
{
    return entries.handlers[uint8_t(which)];
}
