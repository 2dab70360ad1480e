// The PC's serial ports: the base address and IRQ line of COM1 to COM4, on a
// PC with an ISA bus and on one with a Micro Channel bus. Rows by COM number
// - 1.
#pragma once

#include <cstdint>

constexpr int COM_PORT_COUNT = 4;

// Micro Channel machines put COM3 and COM4 at addresses of their own and
// share IRQ 3 between ports 2 to 4.
constexpr int16_t isa_port_table[COM_PORT_COUNT] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr int16_t isa_irq_table[COM_PORT_COUNT] = {4, 3, 4, 3};
constexpr int16_t mca_port_table[COM_PORT_COUNT] = {0x3F8, 0x2F8, 0x3220, 0x3228};
constexpr int16_t mca_irq_table[COM_PORT_COUNT] = {4, 3, 3, 3};
