// Packets on the serial line.
//
// A packet is its data bytes, each FRAME_BYTE doubled, then FRAME_BYTE and
// 0x00. There is no start marker, length or checksum: a packet is whatever
// lies between two packet ends.

#include "link/link.h"

#include <string.h>

#include "platform/probe.h"
#include "serial/link_stats.h"
#include "serial/queue.h"

uint8_t rx_packet[MAX_PACKET + 1];
int16_t rx_packet_len;
uint16_t escape_pending;
uint16_t new_packet;
uint8_t tx_frame[TX_FRAME_SIZE];

namespace {

// The queue is flushed a few bytes short of full, so that the UART handler
// never meets a full rx_queue while a reader is keeping up.
constexpr int16_t FLUSH_LEVEL = QUEUE_SIZE - 3;

int16_t packet_complete()
{
    new_packet = 1;
    uint32_t length = uint32_t(rx_packet_len);
    bump(link_stats.read_packets);
    raise_to(link_stats.read_largest, length);
    lower_to(link_stats.read_smallest, length);
    add_to(link_stats.read_bytes, length);
    return 1;
}

void store_data_byte(uint8_t c)
{
    if (rx_packet_len < MAX_PACKET) {
        rx_packet[rx_packet_len++] = c;
        return;
    }
    bump(link_stats.read_oversize_run);
    bump(link_stats.read_oversize);
    raise_to(link_stats.read_largest_oversize, load(link_stats.read_oversize_run));
}

// Reads from rx_queue's tail to the end of a packet or of what is queued.
// The bytes are read where they lie, and given back to the handler once a
// pass, in queue_take's order: read first, then tail, then size.
int16_t read_queued_packet()
{
    for (;;) {
        int16_t waiting = load(rx_queue.size);
        if (waiting == 0) return 0;
        int16_t tail = rx_queue.tail;
        // Up to the end of the buffer: the rest comes on the next pass.
        int16_t span = int16_t(QUEUE_SIZE - tail);
        if (span > waiting) span = waiting;
        std::atomic_signal_fence(std::memory_order_acquire);
        const uint8_t* start = rx_queue.data + tail;
        const uint8_t* end = start + span;
        const uint8_t* p = start;
        bool complete = false;
        while (p != end) {
            uint8_t c = *p++;
            if (escape_pending) {
                escape_pending = 0;
                // Anything but a second FRAME_BYTE ends the packet and is dropped.
                if (c != FRAME_BYTE) {
                    complete = true;
                    break;
                }
            } else if (c == FRAME_BYTE) {
                escape_pending = 1;
                continue;
            }
            store_data_byte(c);
        }
        int16_t taken = int16_t(p - start);
        std::atomic_signal_fence(std::memory_order_release);
        store(rx_queue.tail, wrap_slot(int16_t(tail + taken)));
        add_to(rx_queue.size, int16_t(-taken));
        if (complete) return packet_complete();
    }
}

}  // namespace

int16_t read_packet()
{
    if (load(rx_queue.size) >= FLUSH_LEVEL) {
        bump(link_stats.read_overruns);
        queue_discard(rx_queue);
        new_packet = 1;
        return 0;
    }
    if (new_packet) {
        rx_packet_len = 0;
        new_packet = 0;
        store(link_stats.read_oversize_run, 0);
    }
    uint16_t start = probe_now();
    int16_t complete = read_queued_packet();
    probe_add(ProbeStep::reader, start);
    return complete;
}

void write_packet(const uint8_t* data, int16_t length)
{
    // A negative length is refused like an over-long one: nothing is framed,
    // so nothing is written outside tx_frame.
    if (length > MAX_PACKET || length < 0) {
        bump(link_stats.write_oversize);
        if (length > 0) raise_to(link_stats.write_largest_oversize, uint32_t(length));
        return;
    }
    raise_to(link_stats.write_largest, uint32_t(length));
    lower_to(link_stats.write_smallest, uint32_t(length));
    add_to(link_stats.write_bytes, uint32_t(length));
    bump(link_stats.write_packets);

    uint16_t start = probe_now();
    // In turns: a run of FRAME_BYTEs, each doubled, then the run of other
    // bytes up to the next one, found by memchr and copied in one go.
    uint16_t n = 0;
    const uint8_t* p = data;
    const uint8_t* end = data + length;
    while (p != end) {
        const uint8_t* run_end = p;
        while (run_end != end && *run_end == FRAME_BYTE) run_end++;
        uint16_t doubled = uint16_t(2 * (run_end - p));
        memset(tx_frame + n, FRAME_BYTE, doubled);
        n = uint16_t(n + doubled);
        p = run_end;
        auto* escape = static_cast<const uint8_t*>(memchr(p, FRAME_BYTE, size_t(end - p)));
        run_end = escape != nullptr ? escape : end;
        memcpy(tx_frame + n, p, size_t(run_end - p));
        n = uint16_t(n + (run_end - p));
        p = run_end;
    }
    tx_frame[n++] = FRAME_BYTE;
    tx_frame[n++] = 0x00;
    probe_add(ProbeStep::framing, start);
    serial_write(tx_frame, n);
}
