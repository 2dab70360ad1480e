// NetISR with any control-block contents, raised through the game's vector
// as the game raises it, among bytes from the far end and time passing. A
// send must frame exactly the data_length bytes the game gave (0 to 512) or
// nothing; a get must hand over a packet of 0 to 512 bytes or leave length
// and data alone; no call may touch any other field, nor the memory behind
// the block.
//
// Input, one record after another (the first byte's low two bits say which):
//   0: raise the interrupt with command, data_length (two bytes each,
//      little-endian) and up to 64 data bytes written over the data's start
//      (their count in the next byte)
//   1: bytes arrive in rx_queue, a count byte and the bytes
//   2: time passes, a byte's worth of character times: the UART sends
//   3: as 0, with data_length also a multiple of 128, to reach 512 and
//      beyond it often
#include <string.h>

#include <vector>

#include "fuzz_support.h"
#include "link/link.h"
#include "platform/host/host.h"
#include "platform/host/machine/machine_internal.h"
#include "serial/queue.h"
#include "tools/stats.h"

namespace {

constexpr uint8_t GAME_VECTOR = 0x60;
constexpr size_t GUARD_BYTES = 64;  // of real-mode memory behind the block

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    int16_t word()
    {
        uint16_t low = byte();
        return int16_t(low | uint16_t(byte()) << 8);
    }
};

std::vector<uint8_t> frame_of(const uint8_t* data, int16_t length)
{
    std::vector<uint8_t> frame;
    for (int16_t i = 0; i < length; i++) {
        frame.push_back(data[i]);
        if (data[i] == FRAME_BYTE) frame.push_back(FRAME_BYTE);
    }
    frame.push_back(FRAME_BYTE);
    frame.push_back(0x00);
    return frame;
}

// The n bytes stored last in tx_queue, oldest first.
std::vector<uint8_t> last_queued(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; i++) bytes[i] = tx_queue.data[(tx_queue.head + QUEUE_SIZE - n + i) % QUEUE_SIZE];
    return bytes;
}

void raise(Reader& in, bool long_lengths)
{
    NetControlBlock& block = net_control_block;
    block.command = in.byte() % 4;  // 1 and 2 are the commands; 0 and 3 must do nothing
    if (in.byte() & 1) block.command = in.word();
    block.data_length = in.word();
    if (long_lengths) block.data_length = int16_t(block.data_length & ~0x7F);
    size_t fill = in.byte() % 65;
    for (size_t i = 0; i < fill; i++) block.data[i] = in.byte();

    NetControlBlock before;
    memcpy(&before, &block, sizeof before);
    const uint32_t write_oversize = link_stats.write_oversize;
    const uint32_t write_packets = link_stats.write_packets;

    host::software_interrupt(GAME_VECTOR);

    FUZZ_CHECK(memcmp(&block, &before, offsetof(NetControlBlock, remote_node)) == 0);
    FUZZ_CHECK(memcmp(&block.node_count, &before.node_count,
                      offsetof(NetControlBlock, data) - offsetof(NetControlBlock, node_count)) == 0);
    if (before.command == NET_COMMAND_SEND) {
        FUZZ_CHECK(memcmp(&block, &before, sizeof block) == 0);
        if (before.data_length >= 0 && before.data_length <= MAX_PACKET) {
            FUZZ_CHECK(link_stats.write_packets == write_packets + 1);
            std::vector<uint8_t> frame = frame_of(before.data, before.data_length);
            FUZZ_CHECK(last_queued(frame.size()) == frame);
        } else {
            FUZZ_CHECK(link_stats.write_oversize == write_oversize + 1);
            FUZZ_CHECK(link_stats.write_packets == write_packets);
        }
    } else if (before.command == NET_COMMAND_GET) {
        if (block.remote_node == 1) {
            FUZZ_CHECK(block.data_length >= 0 && block.data_length <= MAX_PACKET);
            FUZZ_CHECK(block.data_length == rx_packet_len);
            FUZZ_CHECK(memcmp(block.data, rx_packet, size_t(rx_packet_len)) == 0);
            FUZZ_CHECK(memcmp(block.data + rx_packet_len, before.data + rx_packet_len,
                              MAX_PACKET - size_t(rx_packet_len)) == 0);
        } else {
            FUZZ_CHECK(block.remote_node == -1);
            FUZZ_CHECK(block.data_length == before.data_length);
            FUZZ_CHECK(memcmp(block.data, before.data, MAX_PACKET) == 0);
        }
    } else {
        FUZZ_CHECK(memcmp(&block, &before, sizeof block) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fresh_machine_with_port();
    set_vector(GAME_VECTOR, handler_address(Handler::net_isr));
    uint8_t* guard = reinterpret_cast<uint8_t*>(&net_control_block) + sizeof(NetControlBlock);
    memset(guard, 0xA5, GUARD_BYTES);

    Reader in{data, size};
    while (in.more()) {
        uint8_t what = in.byte();
        switch (what & 3) {
        case 0:
        case 3:
            raise(in, (what & 3) == 3);
            break;
        case 1: {
            size_t n = in.byte();
            for (size_t i = 0; i < n && rx_queue.size < QUEUE_SIZE; i++) {
                rx_queue.data[rx_queue.head] = in.byte();
                rx_queue.head = next_slot(rx_queue.head);
                rx_queue.size++;
            }
            break;
        }
        case 2:
            host::advance(uint64_t(in.byte()) * host::uart_char_ns());
            break;
        }
        FUZZ_CHECK(tx_queue.size >= 0 && tx_queue.size <= QUEUE_SIZE);
        FUZZ_CHECK((tx_queue.tail + tx_queue.size) % QUEUE_SIZE == tx_queue.head);
        FUZZ_CHECK(rx_queue.size >= 0 && rx_queue.size <= QUEUE_SIZE);
        FUZZ_CHECK((rx_queue.tail + rx_queue.size) % QUEUE_SIZE == rx_queue.head);
    }
    for (size_t i = 0; i < GUARD_BYTES; i++) FUZZ_CHECK(guard[i] == 0xA5);
    return 0;
}
