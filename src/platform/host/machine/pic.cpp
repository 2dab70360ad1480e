// The first 8259 interrupt controller, as a PC BIOS leaves it: edge-triggered,
// fully nested, vectors 8 to 15, IRQ 7 the lowest priority.
#include "platform/host/machine/machine_internal.h"
#include "serial/uart_regs.h"

namespace host {

Pic pic;

namespace {

// OCW2 commands, value >> 5.
constexpr uint8_t OCW2_NONSPECIFIC_EOI = 1;
constexpr uint8_t OCW2_SPECIFIC_EOI = 3;
constexpr uint8_t OCW2_ROTATE_NONSPECIFIC_EOI = 5;
constexpr uint8_t OCW2_SET_PRIORITY = 6;
constexpr uint8_t OCW2_ROTATE_SPECIFIC_EOI = 7;
constexpr uint8_t OCW_SELECT = 0x18;  // bits 4:3 = 00 OCW2, 01 OCW3, bit 4 ICW1
constexpr uint8_t OCW3 = 0x08;
constexpr uint8_t OCW3_READ_REGISTER = 0x02;
constexpr uint8_t OCW3_READ_ISR = 0x01;

// The level at position `rank` of the priority order, 0 the highest.
int level_at(int rank) { return (pic.lowest + 1 + rank) & 7; }

int highest_in_service()
{
    for (int rank = 0; rank < 8; rank++)
        if (pic.isr & (1 << level_at(rank))) return level_at(rank);
    return -1;
}

void end_of_interrupt(int level, bool rotate)
{
    if (level < 0) return;
    pic.isr &= uint8_t(~(1 << level));
    if (rotate) pic.lowest = uint8_t(level);
}

}  // namespace

void pic_reset()
{
    pic = Pic{};
    pic.lowest = 7;
    // What a PC BIOS leaves unmasked: timer, keyboard, cascade, floppy.
    pic.imr = 0xB8;
}

// Only a rising edge latches a request. A line that falls before it is
// acknowledged takes its request with it.
void pic_set_line(int irq, bool high)
{
    uint8_t bit = uint8_t(1 << irq);
    bool was_high = pic.lines & bit;
    if (high && !was_high) pic.irr |= bit;
    if (!high) pic.irr &= uint8_t(~bit);
    pic.lines = high ? uint8_t(pic.lines | bit) : uint8_t(pic.lines & ~bit);
}

// Fully nested: a request is handed over only when it outranks every level
// in service.
int pic_pending()
{
    uint8_t requests = pic.irr & uint8_t(~pic.imr);
    for (int rank = 0; rank < 8; rank++) {
        int level = level_at(rank);
        if (pic.isr & (1 << level)) return -1;
        if (requests & (1 << level)) return level;
    }
    return -1;
}

int pic_acknowledge()
{
    int level = pic_pending();
    if (level < 0) return -1;
    pic.irr &= uint8_t(~(1 << level));
    pic.isr |= uint8_t(1 << level);
    return PIC_IRQ_BASE_VECTOR + level;
}

uint8_t pic_read(uint16_t port)
{
    if (port == PIC_IMR) return pic.imr;
    return pic.read_isr ? pic.isr : pic.irr;
}

// Initialisation words (ICW1..4) are not modelled: the BIOS has programmed
// the controller, and TARVE only masks, ends and reorders.
void pic_write(uint16_t port, uint8_t value)
{
    if (port == PIC_IMR) {
        pic.imr = value;
        return;
    }
    if ((value & OCW_SELECT) == OCW3) {
        if (value & OCW3_READ_REGISTER) pic.read_isr = value & OCW3_READ_ISR;
        return;
    }
    if ((value & OCW_SELECT) != 0) return;
    int level = value & 7;
    switch (value >> 5) {
    case OCW2_NONSPECIFIC_EOI: end_of_interrupt(highest_in_service(), false); break;
    case OCW2_SPECIFIC_EOI: end_of_interrupt(level, false); break;
    case OCW2_ROTATE_NONSPECIFIC_EOI: end_of_interrupt(highest_in_service(), true); break;
    case OCW2_SET_PRIORITY: pic.lowest = uint8_t(level); break;
    case OCW2_ROTATE_SPECIFIC_EOI: end_of_interrupt(level, true); break;
    default: break;  // automatic rotation modes and the no-op
    }
}

}  // namespace host
