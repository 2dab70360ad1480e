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
inline void store(int16_t& field, int16_t value) { std::atomic_ref<int16_t>(field).store(value, std::memory_order_relaxed); }
inline void add_to(int16_t& field, int16_t n) { std::atomic_ref<int16_t>(field).fetch_add(n, std::memory_order_relaxed); }
inline int16_t next_slot(int16_t index) { return index + 1 >= QUEUE_SIZE ? 0 : index + 1; }

// Non-zero while NetISR runs: interrupts are off there and must stay off.
extern int16_t in_net_isr;
// Brackets a step that the UART handler must see as one: interrupts are held
// off in the foreground; inside NetISR they are off already.
void begin_queue_step();
void end_queue_step();

int16_t serial_get_byte();
void queue_put_byte(uint8_t byte);
void queue_put_bytes(const uint8_t* bytes, int16_t length);
void send_pending_byte();
void serial_write(const uint8_t* bytes, uint16_t length);
void queue_discard(ByteQueue& queue);
void kick_transmitter();
