// Register map of the 8250 / 16550 UART, by the standard names: the driver
// programs the chip with them and the emulated PC answers to them.
#pragma once

#include <cstdint>

// Offsets from the UART's base address.
constexpr uint16_t UART_RBR = 0;  // In:  receiver buffer (DLAB = 0)
constexpr uint16_t UART_THR = 0;  // Out: transmitter holding (DLAB = 0)
constexpr uint16_t UART_DLL = 0;  // Out: divisor latch low byte (DLAB = 1)
constexpr uint16_t UART_IER = 1;  // Out: interrupt enable (DLAB = 0)
constexpr uint16_t UART_DLM = 1;  // Out: divisor latch high byte (DLAB = 1)
constexpr uint16_t UART_IIR = 2;  // In:  interrupt identification
constexpr uint16_t UART_FCR = 2;  // Out: FIFO control (16550)
constexpr uint16_t UART_LCR = 3;  // Out: line control
constexpr uint16_t UART_MCR = 4;  // Out: modem control
constexpr uint16_t UART_LSR = 5;  // In:  line status
constexpr uint16_t UART_MSR = 6;  // In:  modem status
constexpr uint16_t UART_SCR = 7;  // scratch
constexpr uint16_t UART_REGISTER_COUNT = 8;  // the ports from the base up that the chip answers

constexpr uint8_t UART_IER_RDI = 0x01;   // received data available
constexpr uint8_t UART_IER_THRI = 0x02;  // transmitter holding register empty
constexpr uint8_t UART_IER_RLSI = 0x04;  // receiver line status
constexpr uint8_t UART_IER_MSI = 0x08;   // modem status
constexpr uint8_t UART_IER_ALL = 0x0F;   // the bits the chip keeps; the rest read 0

constexpr uint8_t UART_IIR_NO_INT = 0x01;  // nothing pending
constexpr uint8_t UART_IIR_ID = 0x07;      // the source bits a handler dispatches on
constexpr uint8_t UART_IIR_SOURCE = 0x0F;  // the same with NO_INT and the 16550's time-out bit
constexpr uint8_t UART_IIR_MSI = 0x00;     // modem status
constexpr uint8_t UART_IIR_THRI = 0x02;    // transmitter holding register empty
constexpr uint8_t UART_IIR_RDI = 0x04;     // received data at the trigger level
constexpr uint8_t UART_IIR_RLSI = 0x06;    // receiver line status
constexpr uint8_t UART_IIR_TIMEOUT = 0x0C; // character time-out (16550)
constexpr uint8_t UART_IIR_FIFO_BITS = 0xC0;  // 11: FIFO works, 10: 16550 with unusable FIFO
constexpr uint8_t UART_IIR_FIFO_UNUSABLE = 0x80;  // 10: what an early 16550 reads
constexpr uint8_t UART_IIR_FIFO_TEST = 0xF8;  // the bits the FIFO test looks at
constexpr uint8_t UART_IIR_ALWAYS_ZERO = 0x30; // read 0 on every 8250 and 16550

constexpr uint8_t UART_FCR_ENABLE = 0x01;
constexpr uint8_t UART_FCR_CLEAR_RCVR = 0x02;
constexpr uint8_t UART_FCR_CLEAR_XMIT = 0x04;
constexpr uint8_t UART_FCR_DMA = 0x08;
constexpr uint8_t UART_FCR_TRIGGER_MASK = 0xC0;
constexpr int UART_FCR_TRIGGER_SHIFT = 6;
constexpr uint8_t UART_FCR_TRIGGER_1 = 0x00;
constexpr uint8_t UART_FCR_TRIGGER_4 = 0x40;
constexpr uint8_t UART_FCR_TRIGGER_8 = 0x80;
constexpr uint8_t UART_FCR_TRIGGER_14 = 0xC0;

constexpr uint8_t UART_LCR_WLEN_MASK = 0x03;  // word length: 5 data bits and this many more
constexpr uint8_t UART_LCR_WLEN8 = 0x03;  // 8 data bits (1 stop bit, no parity with the rest clear)
constexpr uint8_t UART_LCR_STOP = 0x04;
constexpr uint8_t UART_LCR_PARITY = 0x08;
constexpr uint8_t UART_LCR_EPAR = 0x10;
constexpr uint8_t UART_LCR_SPAR = 0x20;
constexpr uint8_t UART_LCR_SBC = 0x40;   // set break
constexpr uint8_t UART_LCR_DLAB = 0x80;  // divisor latch access

constexpr uint8_t UART_MCR_DTR = 0x01;
constexpr uint8_t UART_MCR_RTS = 0x02;
constexpr uint8_t UART_MCR_OUT1 = 0x04;
constexpr uint8_t UART_MCR_OUT2 = 0x08;  // gates the UART's interrupt onto the PC's IRQ line
constexpr uint8_t UART_MCR_LOOP = 0x10;
constexpr uint8_t UART_MCR_ALL = 0x1F;  // the bits the chip keeps; the rest read 0

constexpr uint8_t UART_LSR_DR = 0x01;    // data ready
constexpr uint8_t UART_LSR_OE = 0x02;    // overrun error
constexpr uint8_t UART_LSR_PE = 0x04;    // parity error
constexpr uint8_t UART_LSR_FE = 0x08;    // framing error
constexpr uint8_t UART_LSR_BI = 0x10;    // break interrupt
constexpr uint8_t UART_LSR_THRE = 0x20;  // transmitter holding register empty
constexpr uint8_t UART_LSR_TEMT = 0x40;  // holding and shift register both empty
constexpr uint8_t UART_LSR_FIFOE = 0x80; // error in the receive FIFO
constexpr uint8_t UART_LSR_INT_ANY = 0x1E;  // the error and break bits

constexpr uint8_t UART_MSR_DCTS = 0x01;
constexpr uint8_t UART_MSR_DDSR = 0x02;
constexpr uint8_t UART_MSR_TERI = 0x04;
constexpr uint8_t UART_MSR_DDCD = 0x08;
constexpr uint8_t UART_MSR_CTS = 0x10;
constexpr uint8_t UART_MSR_DSR = 0x20;
constexpr uint8_t UART_MSR_RI = 0x40;
constexpr uint8_t UART_MSR_DCD = 0x80;
constexpr uint8_t UART_MSR_ANY_DELTA = 0x0F;  // the change bits, cleared by reading MSR
constexpr uint8_t UART_MSR_STATUS = 0xF0;     // the lines' present states

constexpr int UART_FIFO_DEPTH = 16;
constexpr uint32_t UART_CLOCK_HZ = 1843200;  // divisor = clock / (16 * speed)
