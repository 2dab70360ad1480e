// The receive and transmit byte queues.
//
// The UART handler runs between any two instructions of the foreground, so
// every change of a shared count is one indivisible read-modify-write, every
// index is stored already wrapped, a byte is stored before size counts it and
// read before size lets it go. The discard and the foreground's take from
// tx_queue change fields the handler also changes: they run with interrupts
// held off, and leave the flag as they found it (on in the foreground, off
// inside NetISR, which runs them too).
#include "serial/queue.h"

#include <string.h>

#include "hw/uart.h"
#include "platform/platform.h"
#include "platform/probe.h"
#include "serial/link_stats.h"
#include "settings/settings.h"

ByteQueue rx_queue;
ByteQueue tx_queue;

int16_t serial_get_byte()
{
    if (load(rx_queue.size) == 0) return -1;
    return queue_take(rx_queue);
}

void queue_put_byte(uint8_t byte) { queue_store(tx_queue, byte); }

void queue_put_bytes(const uint8_t* bytes, int16_t length)
{
    // Nothing to queue: an empty buffer may come as a null pointer, and a
    // negative count would be a huge copy.
    if (length <= 0) return;
    // The block in the order of queue_store, in two copies where it wraps.
    int16_t head = tx_queue.head;
    int16_t first = int16_t(QUEUE_SIZE - head);
    if (first > length) first = length;
    memcpy(tx_queue.data + head, bytes, size_t(first));
    memcpy(tx_queue.data, bytes + first, size_t(length - first));
    std::atomic_signal_fence(std::memory_order_release);
    store(tx_queue.head, wrap_slot(int16_t(head + length)));
    add_to(tx_queue.size, length);
}

namespace {

// Takes one byte of tx_queue and writes it to THR; the caller holds the
// handler off, which takes from the same tail.
void take_and_send()
{
    if (load(tx_queue.size) == 0) return;
    port_out(settings.port + UART_THR, queue_take(tx_queue));
}

}  // namespace

void send_pending_byte()
{
    InterruptState state = save_and_disable_interrupts();
    take_and_send();
    restore_interrupts(state);
}

void serial_write(const uint8_t* bytes, uint16_t length)
{
    if (uint16_t(load(tx_queue.size) + length) > QUEUE_SIZE) {
        bump(link_stats.write_overruns);
        queue_discard(tx_queue);
    }
    queue_put_bytes(bytes, int16_t(length));
    probe_arm_first_transmit();
    // An empty holding register (on a 16550, an empty transmit FIFO) takes
    // the first byte, and writing it re-arms the transmit interrupt that
    // sends the rest. Testing for an empty shift register as well would
    // leave the bytes waiting when the last transmit interrupt has found the
    // queue empty while the final byte is still being shifted out: no
    // interrupt comes after that.
    // The test and the take are one step for the handler: a transmit
    // interrupt that came between them would find THR empty too, send, and
    // the byte taken here would land on a full THR, overwriting one (an 8250
    // has no FIFO to absorb it).
    InterruptState state = save_and_disable_interrupts();
    if (port_in(settings.port + UART_LSR) & UART_LSR_THRE) take_and_send();
    restore_interrupts(state);
}

void queue_discard(ByteQueue& queue)
{
    InterruptState state = save_and_disable_interrupts();
    store(queue.tail, load(queue.head));
    store(queue.size, 0);
    restore_interrupts(state);
}

// Enabling the transmit interrupt again while THR is empty makes the UART
// raise it anew, which restarts a transmit chain whose interrupt was lost.
void kick_transmitter()
{
    port_out(settings.port + UART_IER, 0);
    port_out(settings.port + UART_IER, UART_IER_RDI | UART_IER_THRI | UART_IER_RLSI);
}
