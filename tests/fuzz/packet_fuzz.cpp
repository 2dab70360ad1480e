// The packet reader fed from the line: bytes arrive in rx_queue in bursts of
// any size, and read_packet is called until it has nothing more. Its packets
// are compared with a plain model of the framing, and the queue must stay a
// consistent ring.
//
// Input: a burst length byte, then that many wire bytes (times 16 when the
// length byte's top bit is set, so that bursts reach the flush level), again
// and again.
#include <string.h>

#include <vector>

#include "fuzz_support.h"
#include "link/link.h"
#include "serial/queue.h"
#include "tools/stats.h"

namespace {

constexpr int FLUSH_LEVEL = QUEUE_SIZE - 3;

// The framing as a reader on paper: a packet ends at FRAME_BYTE and a byte
// other than FRAME_BYTE (that byte is dropped); FRAME_BYTE twice is one data
// byte; a packet keeps its first MAX_PACKET bytes.
struct Model {
    std::vector<uint8_t> packet;
    bool escape = false;
    bool fresh = false;
};

void queue_consistent(const ByteQueue& q)
{
    FUZZ_CHECK(q.size >= 0 && q.size <= QUEUE_SIZE);
    FUZZ_CHECK(q.head >= 0 && q.head < QUEUE_SIZE);
    FUZZ_CHECK(q.tail >= 0 && q.tail < QUEUE_SIZE);
    FUZZ_CHECK((q.tail + q.size) % QUEUE_SIZE == q.head);
}

// The UART handler's store into rx_queue.
void arrive(uint8_t byte)
{
    rx_queue.data[rx_queue.head] = byte;
    rx_queue.head = next_slot(rx_queue.head);
    rx_queue.size++;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fresh_machine();
    Model model;
    std::vector<uint8_t> queued;  // the model's view of rx_queue
    uint32_t bytes_delivered = 0;
    size_t at = 0;
    while (at < size) {
        size_t burst = data[at] & 0x7F;
        if (data[at] & 0x80) burst *= 16;
        at++;
        for (size_t i = 0; i < burst && at < size && rx_queue.size < QUEUE_SIZE; i++, at++) {
            arrive(data[at]);
            queued.push_back(data[at]);
        }
        queue_consistent(rx_queue);

        for (;;) {
            // What the model expects of this call.
            bool expect_packet = false;
            if (queued.size() >= size_t(FLUSH_LEVEL)) {
                queued.clear();
                model.fresh = true;
            } else {
                if (model.fresh) {
                    model.packet.clear();
                    model.fresh = false;
                }
                size_t used = 0;
                while (used < queued.size() && !expect_packet) {
                    uint8_t c = queued[used++];
                    if (model.escape) {
                        model.escape = false;
                        if (c != FRAME_BYTE) {
                            expect_packet = true;
                            model.fresh = true;
                            break;
                        }
                    } else if (c == FRAME_BYTE) {
                        model.escape = true;
                        continue;
                    }
                    if (model.packet.size() < size_t(MAX_PACKET)) model.packet.push_back(c);
                }
                queued.erase(queued.begin(), queued.begin() + long(used));
            }

            int16_t got = read_packet();
            queue_consistent(rx_queue);
            FUZZ_CHECK(size_t(rx_queue.size) == queued.size());
            FUZZ_CHECK(rx_packet_len >= 0 && rx_packet_len <= MAX_PACKET);
            FUZZ_CHECK(got == (expect_packet ? 1 : 0));
            if (!got) break;
            FUZZ_CHECK(size_t(rx_packet_len) == model.packet.size());
            FUZZ_CHECK(model.packet.empty() || memcmp(rx_packet, model.packet.data(), model.packet.size()) == 0);
            bytes_delivered += uint32_t(rx_packet_len);
        }
    }
    FUZZ_CHECK(link_stats.read_bytes == bytes_delivered);
    return 0;
}
