// Ports and commands of the PC's first 8259 interrupt controller, by the
// standard names: the driver uses them and the emulated PC answers to them.
#pragma once

#include <cstdint>

constexpr uint16_t PIC_CMD = 0x20;  // Out: ICW1, OCW2, OCW3; In: IRR or ISR, as OCW3 chose
constexpr uint16_t PIC_IMR = 0x21;  // interrupt mask: a set bit masks the IRQ

// OCW2 and OCW3 are told apart by bits 4:3 (bit 4 set is ICW1).
constexpr uint8_t PIC_OCW_SELECT = 0x18;
constexpr uint8_t PIC_OCW2 = 0x00;
constexpr uint8_t PIC_OCW3 = 0x08;

// OCW2: the command in bits 7:5, a level in bits 2:0.
constexpr uint8_t PIC_OCW2_COMMAND = 0xE0;
constexpr uint8_t PIC_OCW2_LEVEL = 0x07;
constexpr uint8_t PIC_EOI = 0x20;                  // non-specific end of interrupt
constexpr uint8_t PIC_SPECIFIC_EOI = 0x60;         // | level
constexpr uint8_t PIC_ROTATE_EOI = 0xA0;           // non-specific, and that level becomes the lowest
constexpr uint8_t PIC_SET_PRIORITY = 0xC0;         // | level that becomes the lowest
constexpr uint8_t PIC_ROTATE_SPECIFIC_EOI = 0xE0;  // | level, which becomes the lowest

// OCW3: what a read of PIC_CMD gives.
constexpr uint8_t PIC_OCW3_READ_REGISTER = 0x02;  // the next bit chooses
constexpr uint8_t PIC_OCW3_READ_ISR = 0x01;       // set: ISR, clear: IRR

constexpr int PIC_IRQ_LINES = 8;
constexpr uint8_t PIC_IRQ_BASE_VECTOR = 8;      // IRQ n arrives at vector n + 8
constexpr uint8_t PIC2_IRQ_BASE_VECTOR = 0x70;  // the second 8259's IRQ 8 + n at vector 0x70 + n

// The PC's own lines on the first 8259.
constexpr int PIC_IRQ_TIMER = 0;
constexpr int PIC_IRQ_KEYBOARD = 1;
constexpr int PIC_IRQ_CASCADE = 2;  // the second 8259
constexpr int PIC_IRQ_FLOPPY = 6;

// IRQ n's bit in IMR, IRR and ISR.
constexpr uint8_t pic_irq_bit(int irq) { return uint8_t(1 << irq); }
