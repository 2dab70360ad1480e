// The UART interrupt handlers.
//
// The PC's 8259 runs edge-triggered: a UART that still has a condition
// pending when the handler sends its end-of-interrupt gives no new edge, and
// the request would be lost. So one invocation serves every condition IIR
// reports, in IIR's order, and sends one EOI once IIR shows nothing pending
// (or, re-armed, after UART_PASS_LIMIT passes).
#include <stdint.h>

#include "hw/pic.h"
#include "hw/uart.h"
#include "platform/core_entry.h"
#include "platform/probe.h"
#include "serial/link_stats.h"
#include "serial/queue.h"
#include "serial/uart.h"
#include "settings/settings.h"

uint32_t rx_queue_dropped;

namespace {

// The transmit FIFO is empty when THRE is reported, so a 16550 takes a whole
// FIFO's worth at once; an 8250 takes one byte. The burst is taken from
// tx_queue in queue_take's order, once for all its bytes: the foreground,
// the only other side, cannot run before the handler's end.
inline void transmit_step(int16_t burst)
{
    probe_first_transmit();
    uint16_t start = probe_now();
    bump(link_stats.tx_interrupts);
    int16_t n = load(tx_queue.size);
    if (n > burst) n = burst;
    uint16_t thr = settings.port + UART_THR;
    int16_t tail = tx_queue.tail;
    std::atomic_signal_fence(std::memory_order_acquire);
    for (int16_t sent = 0; sent < n; sent++) {
        port_out(thr, tx_queue.data[tail]);
        tail = next_slot(tail);
    }
    std::atomic_signal_fence(std::memory_order_release);
    store(tx_queue.tail, tail);
    add_to(tx_queue.size, int16_t(-n));
    probe_add(ProbeStep::transmit_burst, start);
}

// RBR, and on a 16550 every byte its FIFO still holds, into rx_queue, in
// queue_store's order, counted once for all of them. A byte that finds 2048
// unread bytes waiting is dropped: it must neither overwrite an unread byte
// nor push size past the capacity.
inline void receive_step(bool drain_fifo)
{
    uint16_t start = probe_now();
    bump(link_stats.rx_interrupts);
    uint16_t port = settings.port;
    int16_t room = int16_t(QUEUE_SIZE - load(rx_queue.size));
    int16_t head = rx_queue.head;
    int16_t stored = 0;
    do {
        uint8_t byte = port_in(port + UART_RBR);
        if (stored == room) {
            bump(rx_queue_dropped);
            continue;
        }
        rx_queue.data[head] = byte;
        head = next_slot(head);
        stored++;
    } while (drain_fifo && (port_in(port + UART_LSR) & UART_LSR_DR));
    std::atomic_signal_fence(std::memory_order_release);
    store(rx_queue.head, head);
    add_to(rx_queue.size, stored);
    probe_add(ProbeStep::receive_drain, start);
}

// A byte that came with an error is still stored: IIR reports it on the next
// pass and the receive step takes it.
inline void line_status_step()
{
    uint8_t lsr = port_in(settings.port + UART_LSR);
    if (lsr & UART_LSR_OE) bump(link_stats.overrun_errors);
    if (lsr & UART_LSR_PE) bump(link_stats.parity_errors);
    if (lsr & UART_LSR_FE) bump(link_stats.framing_errors);
    if (lsr & UART_LSR_BI) bump(link_stats.breaks);
}

// A chip that never stops reporting work (a stuck UART, a card half out of
// its slot) would hold the handler, and the PC with interrupts off, in the
// IIR loop for ever. No real burst comes near this many passes: each pass
// moves a whole FIFO or a byte. A handler that uses them all up leaves work
// behind, which on an edge-triggered line would never be asked for again: so
// it turns the UART's interrupts off and on, as kick_transmitter does, and
// the request that makes is served after the EOI, behind any interrupt of a
// higher priority (the timer, the keyboard) that came meanwhile.
constexpr int16_t UART_PASS_LIMIT = 256;

inline void serve_uart(bool fifo)
{
    uint16_t start = probe_now();
    for (int16_t pass = 0;; pass++) {
        if (pass == UART_PASS_LIMIT) {
            kick_transmitter();
            break;
        }
        uint8_t id = port_in(settings.port + UART_IIR) & UART_IIR_ID;
        if (id == UART_IIR_THRI)
            transmit_step(fifo ? UART_FIFO_DEPTH : 1);
        else if (id == UART_IIR_RDI)
            receive_step(fifo);
        else if (id == UART_IIR_RLSI)
            line_status_step();
        else
            break;
    }
    port_out(PIC_CMD, PIC_EOI);
    probe_add(ProbeStep::uart_handler, start);
}

}  // namespace

void uart_isr_8250() { serve_uart(false); }

void uart_isr_16550() { serve_uart(true); }
