// The two byte queues between the program and the UART handler.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int16_t QUEUE_SIZE = 2048;

struct ByteQueue {
    int16_t head;  // slot where the next byte is stored
    int16_t tail;  // slot of the next byte to be taken
    int16_t size;  // bytes stored and not yet taken
    uint8_t data[QUEUE_SIZE];
};

extern ByteQueue rx_queue;
extern ByteQueue tx_queue;

// head, tail and size are shared with the UART handler, which can run between
// any two instructions of the foreground: each access is one indivisible
// operation, and an index is stored already wrapped.
inline int16_t load(int16_t& field) { return std::atomic_ref<int16_t>(field).load(std::memory_order_relaxed); }
inline void store(int16_t& field, int16_t value)
{
    std::atomic_ref<int16_t>(field).store(value, std::memory_order_relaxed);
}
inline void add_to(int16_t& field, int16_t n)
{
    std::atomic_ref<int16_t>(field).fetch_add(n, std::memory_order_relaxed);
}
// The size is a power of two, so that an index wraps by a mask.
static_assert((QUEUE_SIZE & (QUEUE_SIZE - 1)) == 0);
inline int16_t wrap_slot(int16_t index) { return int16_t(index & (QUEUE_SIZE - 1)); }
inline int16_t next_slot(int16_t index) { return wrap_slot(int16_t(index + 1)); }

// One byte into a queue and one out of it. Each queue has one side that
// stores and one that takes, on either side of an interrupt (rx_queue: the
// UART handler stores, the foreground takes; tx_queue the other way round),
// and each side trusts size alone. So the order is:
// - a store writes the byte into its slot, moves head, and only then counts
//   the byte in size: a taker that sees the count finds the byte there;
// - a take reads the byte and moves tail before size gives the slot back: a
//   storer that sees the room never overwrites a byte not yet read.
// The fences keep the compiler from moving the byte's access across the
// count (the handler is an interrupt on this same CPU, so no instruction is
// needed). The caller has checked that there is room, or a byte.
inline void queue_store(ByteQueue& queue, uint8_t byte)
{
    int16_t head = queue.head;
    queue.data[head] = byte;
    std::atomic_signal_fence(std::memory_order_release);
    store(queue.head, next_slot(head));
    add_to(queue.size, 1);
}

inline uint8_t queue_take(ByteQueue& queue)
{
    std::atomic_signal_fence(std::memory_order_acquire);
    int16_t tail = queue.tail;
    uint8_t byte = queue.data[tail];
    std::atomic_signal_fence(std::memory_order_release);
    store(queue.tail, next_slot(tail));
    add_to(queue.size, -1);
    return byte;
}

int16_t serial_get_byte();
void queue_put_byte(uint8_t byte);
void queue_put_bytes(const uint8_t* bytes, int16_t length);
void send_pending_byte();
void serial_write(const uint8_t* bytes, uint16_t length);
void queue_discard(ByteQueue& queue);
void kick_transmitter();
