// The start-up steps that can end the program. The parts below report what
// they found; whether the program stops, and with which message, is decided
// here, at the moment the part reports it.
//
// Written inline: on DOS their code becomes part of tarve_main, which only
// start-up runs and which is given back to DOS before the main menu.
#pragma once

#include "abi/control_block.h"
#include "control/control.h"
#include "modem/modem.h"
#include "serial/uart.h"
#include "settings/settings.h"

// MODEM.CFG, the automatic choices it left open, then the game's vector into
// the control block: on every run, also when the file gave it.
[[gnu::always_inline]] inline void take_settings()
{
    if (!read_config()) error_exit("Couldn't read MODEM.CFG file.");
    if (settings.irq == -1 || settings.port == AUTOMATIC_PORT) find_uart();
    if (settings.vector == -1) find_net_vector();
    net_control_block.interrupt_number = settings.vector;
}

// Ends the program, before anything is touched, when the game's vector is
// one the PC itself lives on.
[[gnu::always_inline]] inline void refuse_reserved_vector()
{
    if (const char* owner = reserved_vector_owner(settings.vector))
        error_exit("VECTOR=0x%x cannot be used: vector 0x%02x belongs to %s.\n"
                   "Leave VECTOR= out, or give a free one such as 0x60 to 0x66.",
                   (unsigned)(uint16_t)settings.vector, (unsigned)uint8_t(settings.vector), owner);
}

// The UART set up, or the program ended with what init_port found wrong.
[[gnu::always_inline]] inline void start_port()
{
    switch (init_port()) {
    case PortStatus::ready: return;
    case PortStatus::irq_unusable:
        error_exit("IRQ=%d cannot be used: the UART must be on IRQ 0 to 7.", settings.irq);
    case PortStatus::port_on_system_board:
        error_exit("PORT=0x%x cannot be used: the UART's eight ports would reach the PC's own chips at 0x0 to 0xff.",
                   (unsigned)settings.port);
    case PortStatus::no_uart:
        error_exit("No UART answers at port 0x%x: check COM=, PORT= and the serial card.", (unsigned)settings.port);
    }
}

// dial, for the connection menu: true once connected. A phone book that
// cannot be read ends the program; the modem is hung up first, since dial
// has set modem_used.
[[gnu::always_inline]] inline bool dial_connects()
{
    int16_t dialled = dial();
    if (dialled == DIAL_NO_PHONE_BOOK) error_exit("Couldn't read MODEM.CFG file.");
    return dialled != 0;
}
