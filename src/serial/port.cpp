// UART set-up and release.
#include <stdio.h>

#include "hw/pic.h"
#include "hw/uart.h"
#include "platform/platform.h"
#include "serial/uart.h"
#include "settings/settings.h"

int16_t uart_is_16550;
int16_t uart_vector_number;
FarPtr saved_uart_vector;

namespace {

// Set once init_port has taken the UART's vector: only then has shutdown_port
// anything to give back.
int16_t port_taken;

// The UART's clock divided by 16 samples a bit. 14400 has no divisor in the
// table of speeds the program offers and runs at 19200.
uint16_t divisor_for(uint32_t baud)
{
    uint32_t speed = baud == 14400 ? 19200 : baud;
    return uint16_t(UART_CLOCK_HZ / (16 * speed));
}

uint16_t reg(uint16_t offset) { return uint16_t(settings.port + offset); }

// The PC's own chips answer below 0x100 (DMA, interrupt controllers, timer,
// keyboard controller, CMOS clock, DMA pages, coprocessor); a base above
// 0xFFF8 would wrap the last registers round to 0x0000.
constexpr uint16_t SYSTEM_BOARD_PORTS_END = 0x100;

bool on_system_board(uint16_t base)
{
    return base < SYSTEM_BOARD_PORTS_END || base > uint16_t(0xFFFF - (UART_REGISTER_COUNT - 1));
}

// Nothing at the port reads all ones (the bus floats high), and another chip
// reads what it reads. A UART's IIR never sets bits 5 and 4, and its scratch
// register keeps what is written to it; the scratch register's value is put
// back.
bool uart_answers()
{
    if (port_in(reg(UART_IIR)) & UART_IIR_ALWAYS_ZERO) return false;
    uint8_t saved = port_in(reg(UART_SCR));
    bool kept = true;
    static const uint8_t patterns[] = {0x55, 0xAA};
    for (uint8_t pattern : patterns) {
        port_out(reg(UART_SCR), pattern);
        if (port_in(reg(UART_SCR)) != pattern) kept = false;
    }
    port_out(reg(UART_SCR), saved);
    return kept;
}

}  // namespace

PortStatus init_port()
{
    // Vector irq + 8 and mask bit irq are right for the first 8259 only; any
    // other line would hook a vector that belongs to something else.
    if (settings.irq < 0 || settings.irq >= PIC_IRQ_LINES) return PortStatus::irq_unusable;
    if (on_system_board(settings.port)) return PortStatus::port_on_system_board;
    if (!uart_answers()) return PortStatus::no_uart;

    uint16_t divisor = divisor_for(settings.baud);
    port_out(reg(UART_LCR), UART_LCR_DLAB);
    port_out(reg(UART_DLM), 0);
    port_out(reg(UART_DLL), uint8_t(divisor & 0xFF));
    port_out(reg(UART_LCR), UART_LCR_WLEN8);
    port_out(reg(UART_FCR), UART_FCR_ENABLE | UART_FCR_TRIGGER_4);

    // Only a 16550A reads back both FIFO bits; an early 16550 reads 10 and
    // its FIFO does not work, an 8250 has none.
    if ((port_in(reg(UART_IIR)) & UART_IIR_FIFO_TEST) == UART_IIR_FIFO_BITS) {
        uart_is_16550 = 1;
        printf("UART is a 16550\n\n");
    } else {
        uart_is_16550 = 0;
        port_out(reg(UART_FCR), 0);
        printf("UART is an 8250\n\n");
    }

    port_out(reg(UART_IER), 0);
    uint8_t mcr = port_in(reg(UART_MCR));
    mcr = uint8_t((mcr | UART_MCR_OUT2 | UART_MCR_DTR | UART_MCR_RTS) & ~UART_MCR_LOOP);
    port_out(reg(UART_MCR), mcr);
    (void)port_in(reg(UART_RBR));
    (void)port_in(reg(UART_IIR));

    uart_vector_number = int16_t(settings.irq + PIC_IRQ_BASE_VECTOR);
    saved_uart_vector = get_vector(uint8_t(uart_vector_number));
    set_vector(uint8_t(uart_vector_number), handler_address(uart_is_16550 ? Handler::uart_16550 : Handler::uart_8250));
    port_taken = 1;

    port_out(PIC_IMR, uint8_t(port_in(PIC_IMR) & ~pic_irq_bit(settings.irq)));

    // The empty transmitter interrupts as soon as IER allows it; with
    // interrupts off, that first invocation comes after the priority command.
    // The cascade line the lowest gives the order 3, 4, 5, 6, 7, 0, 1, 2: the
    // serial ports' lines before the timer and the keyboard.
    disable_interrupts();
    port_out(reg(UART_IER), UART_IER_RDI | UART_IER_THRI | UART_IER_RLSI);
    port_out(PIC_CMD, PIC_SET_PRIORITY | PIC_IRQ_CASCADE);
    enable_interrupts();
    return PortStatus::ready;
}

void shutdown_port()
{
    if (!port_taken) return;
    port_out(reg(UART_IER), 0);
    port_out(reg(UART_MCR), 0);
    port_out(reg(UART_FCR), 0);
    port_out(PIC_IMR, uint8_t(port_in(PIC_IMR) | pic_irq_bit(settings.irq)));
    set_vector(uint8_t(uart_vector_number), saved_uart_vector);
    port_taken = 0;
}
