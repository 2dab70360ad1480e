// The first 8259 interrupt controller, as a PC BIOS leaves it: edge-triggered,
// fully nested, vectors 8 to 15, IRQ 7 the lowest priority.
#include "hw/pic.h"
#include "platform/host/machine/machine_internal.h"

namespace host {

Pic pic;

namespace {

// The level at position `rank` of the priority order, 0 the highest.
int level_at(int rank) { return (pic.lowest + 1 + rank) % PIC_IRQ_LINES; }

int highest_in_service()
{
    for (int rank = 0; rank < PIC_IRQ_LINES; rank++)
        if (pic.isr & pic_irq_bit(level_at(rank))) return level_at(rank);
    return -1;
}

void end_of_interrupt(int level, bool rotate)
{
    if (level < 0) return;
    pic.isr &= uint8_t(~pic_irq_bit(level));
    if (rotate) pic.lowest = uint8_t(level);
}

}  // namespace

void pic_reset()
{
    pic = Pic{};
    pic.lowest = PIC_IRQ_LINES - 1;
    // What a PC BIOS leaves unmasked: timer, keyboard, cascade, floppy.
    pic.imr = uint8_t(~(pic_irq_bit(PIC_IRQ_TIMER) | pic_irq_bit(PIC_IRQ_KEYBOARD) | pic_irq_bit(PIC_IRQ_CASCADE) |
                        pic_irq_bit(PIC_IRQ_FLOPPY)));
}

// Only a rising edge latches a request. A line that falls before it is
// acknowledged takes its request with it.
void pic_set_line(int irq, bool high)
{
    uint8_t bit = pic_irq_bit(irq);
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
    for (int rank = 0; rank < PIC_IRQ_LINES; rank++) {
        int level = level_at(rank);
        if (pic.isr & pic_irq_bit(level)) return -1;
        if (requests & pic_irq_bit(level)) return level;
    }
    return -1;
}

int pic_acknowledge()
{
    int level = pic_pending();
    if (level < 0) return -1;
    pic.irr &= uint8_t(~pic_irq_bit(level));
    pic.isr |= pic_irq_bit(level);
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
    if ((value & PIC_OCW_SELECT) == PIC_OCW3) {
        if (value & PIC_OCW3_READ_REGISTER) pic.read_isr = value & PIC_OCW3_READ_ISR;
        return;
    }
    if ((value & PIC_OCW_SELECT) != PIC_OCW2) return;
    int level = value & PIC_OCW2_LEVEL;
    switch (value & PIC_OCW2_COMMAND) {
    case PIC_EOI: end_of_interrupt(highest_in_service(), false); break;
    case PIC_SPECIFIC_EOI: end_of_interrupt(level, false); break;
    case PIC_ROTATE_EOI: end_of_interrupt(highest_in_service(), true); break;
    case PIC_SET_PRIORITY: pic.lowest = uint8_t(level); break;
    case PIC_ROTATE_SPECIFIC_EOI: end_of_interrupt(level, true); break;
    default: break;  // automatic rotation modes and the no-op
    }
}

}  // namespace host
