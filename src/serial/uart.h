// UART set-up and release, and the two UART interrupt handlers.
#pragma once

#include <cstdint>

#include "platform/platform.h"

extern int16_t uart_is_16550;
extern int16_t uart_vector_number;
extern FarPtr saved_uart_vector;

// What init_port found. Anything but ready means it touched nothing (the
// UART's scratch register, which the look writes, is put back).
enum class PortStatus : uint8_t {
    ready,
    irq_unusable,          // settings.irq is not a line of the first 8259 (0 to 7)
    port_on_system_board,  // the eight ports would reach the PC's own chips
    no_uart,               // nothing at settings.port answers as a UART
};

PortStatus init_port();
void shutdown_port();

// The interrupt handlers uart_isr_8250 and uart_isr_16550 are in
// platform/core_entry.h.
