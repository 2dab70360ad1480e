// Packet framing and NetISR, on the stepped emulated PC: bytes from the far
// end become packets, packets leave as frames, and the game's software
// interrupt sends and gets them.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "link/link.h"
#include "platform/host/host.h"
#include "platform/host/machine/machine_internal.h"
#include "serial/queue.h"
#include "serial/uart.h"
#include "support/core_state.h"
#include "support/machine_fixture.h"
#include "tools/stats.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t GAME_VECTOR = 0x60;

class LinkTest : public MachineTest {
protected:
    // The base SetUp runs first, since the settings, the console capture and the port all work on
    // the machine it prepares. init_port comes last because it takes up the settings made just
    // before it.
    void SetUp() override
    {
        MachineTest::SetUp();
        settings_for_test_uart(115200);
        capture_on();
        init_port();
    }
    void TearDown() override
    {
        host::capture_console(false);
        MachineTest::TearDown();
    }

    // Puts bytes into rx_queue as the UART handler would have.
    void received(const Bytes& bytes)
    {
        // Head and size move together, as the queue's reader relies on both. Nothing here checks
        // for a full queue, so a caller must stay within QUEUE_SIZE bytes between drains.
        for (uint8_t b : bytes) {
            rx_queue.data[rx_queue.head] = b;
            rx_queue.head = next_slot(rx_queue.head);
            rx_queue.size++;
        }
    }
    // Reads until read_packet returns 0, copying each packet out before the next call reuses
    // rx_packet. Afterwards rx_packet still holds the bytes of a packet that has begun but not
    // ended, which the queue-wrap test checks.
    std::vector<Bytes> packets_read()
    {
        std::vector<Bytes> packets;
        while (read_packet()) packets.emplace_back(rx_packet, rx_packet + rx_packet_len);
        return packets;
    }
    Bytes frame_on_line(size_t n)
    {
        // Stops once n bytes are out, or after n + 40 character times. On a timeout it returns
        // what did arrive, so a short or missing frame shows up in the caller's comparison instead
        // of hanging the test.
        run_until([&] { return far_end_received().size() >= n; }, uint64_t(n + 40) * char_ns());
        return far_end_received();
    }
};

Bytes text(const char* s) { return Bytes(s, s + strlen(s)); }

TEST_F(LinkTest, WireBytesBecomePackets)
{
    struct Case {
        const char* name;
        Bytes wire;
        std::vector<Bytes> packets;
    };
    // The byte after 0x70 decides its meaning: a second 0x70 is one data byte, and another value
    // ends the packet and is itself consumed. In the third case 0x62 does the ending, so it
    // belongs to neither packet and the next one starts at 0x63.
    const Case cases[] = {
        {"empty packet", {0x70, 0x00}, {{}}},
        {"doubled frame byte is data", {0x61, 0x70, 0x70, 0x70, 0x00}, {{0x61, 0x70}}},
        {"byte after an end is dropped", {0x61, 0x70, 0x62, 0x63, 0x70, 0x00}, {{0x61}, {0x63}}},
        {"sync text", {0x50, 0x4C, 0x41, 0x59, 0x30, 0x5F, 0x30, 0x70, 0x00}, {text("PLAY0_0")}},
        {"no end yet", {0x61, 0x62}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_core_state();
        received(c.wire);
        EXPECT_EQ(packets_read(), c.packets);
    }
}

TEST_F(LinkTest, PacketCompletedAcrossCallsAsBytesArrive)
{
    // The first batch stops on a lone 0x70, which could be data or an end. escape_pending must
    // carry that question to the next call, where the second 0x70 settles it as data. The closing
    // 0x70 0x01 shows that an end doesn't need a zero byte.
    received({0x41, 0x42, 0x70});
    EXPECT_EQ(read_packet(), 0);
    EXPECT_EQ(escape_pending, 1);
    received({0x70, 0x43, 0x70, 0x01});
    EXPECT_EQ(packets_read(), (std::vector<Bytes>{{0x41, 0x42, 0x70, 0x43}}));
}

TEST_F(LinkTest, PacketAcrossTheQueuesEndComesOutWhole)
{
    // A packet with a doubled frame byte, its end, and the first byte of the
    // next, placed so that the queue's end falls after each byte in turn.
    const Bytes wire = {0x61, 0x70, 0x70, 0x62, 0x70, 0x00, 0x63};
    for (int16_t before = 1; before <= int16_t(wire.size()); before++) {
        SCOPED_TRACE(before);
        reset_core_state();
        // Leaves exactly `before` slots ahead of the wrap. With before = 3, bytes 0x61 0x70 0x70
        // fill the end of the array and the other four start at slot 0, so the tail finishes at 7
        // - 3 = 4. With 7 the wire fits exactly and the tail must wrap to 0.
        rx_queue.head = rx_queue.tail = int16_t(QUEUE_SIZE - before);
        received(wire);
        EXPECT_EQ(packets_read(), (std::vector<Bytes>{{0x61, 0x70, 0x62}}));
        EXPECT_EQ(rx_queue.size, 0);
        EXPECT_EQ(rx_queue.tail, int16_t(wire.size()) - before);
        // The byte after the end already belongs to the next packet, so it has left the queue and
        // waits in rx_packet with a length of 1.
        EXPECT_EQ(Bytes(rx_packet, rx_packet + rx_packet_len), Bytes{0x63});
    }
}

TEST_F(LinkTest, OversizePacketIsCutTo512AndTheRestCounted)
{
    // 600 data bytes against a limit of 512 leave 88 over. The surplus is consumed up to the
    // packet's end and counted apart, so read_bytes and read_largest see only the 512 that were
    // kept.
    Bytes wire(600, 0x33);
    wire.push_back(0x70);
    wire.push_back(0x00);
    received(wire);
    std::vector<Bytes> packets = packets_read();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], Bytes(512, 0x33));
    EXPECT_EQ(link_stats.read_oversize, 88u);
    EXPECT_EQ(link_stats.read_largest_oversize, 88u);
    EXPECT_EQ(link_stats.read_bytes, 512u);
    EXPECT_EQ(link_stats.read_packets, 1u);
    EXPECT_EQ(link_stats.read_largest, 512u);
}

TEST_F(LinkTest, ReadStatisticsFollowThePackets)
{
    // Packets of 0, 3 and 1 bytes, 4 in total. The empty one comes first, so its smallest length
    // of 0 has to survive the longer packets that follow.
    received({0x70, 0x00, 1, 2, 3, 0x70, 0x00, 1, 0x70, 0x00});
    ASSERT_EQ(packets_read().size(), 3u);
    EXPECT_EQ(link_stats.read_packets, 3u);
    EXPECT_EQ(link_stats.read_smallest, 0u);
    EXPECT_EQ(link_stats.read_largest, 3u);
    EXPECT_EQ(link_stats.read_bytes, 4u);
}

TEST_F(LinkTest, NearlyFullQueueIsFlushedAt2045ButNotAt2044)
{
    struct Case {
        int16_t queued;
        int16_t result;
        uint32_t overruns;
    };
    // At 2045 queued bytes read_packet throws the whole queue away, returns 0 and counts one
    // overrun, even though a complete packet was in it. At 2044 it reads normally: 2042 data bytes
    // are cut to 512 and the queue still ends up empty.
    for (Case c : {Case{2045, 0, 1}, Case{2044, 1, 0}}) {
        SCOPED_TRACE(c.queued);
        reset_core_state();
        // Two bytes fewer than the target, because the end pair pushed next brings the queue to
        // exactly c.queued.
        Bytes wire(size_t(c.queued - 2), 0x20);
        wire.push_back(0x70);
        wire.push_back(0x00);
        received(wire);
        EXPECT_EQ(read_packet(), c.result);
        EXPECT_EQ(link_stats.read_overruns, c.overruns);
        EXPECT_EQ(rx_queue.size, 0);
        if (c.result) {
            EXPECT_EQ(rx_packet_len, 512);
        }
    }
}

TEST_F(LinkTest, PacketsLeaveAsFrames)
{
    struct Case {
        const char* name;
        Bytes data;
        Bytes frame;
    };
    const Case cases[] = {
        {"sync text", text("PLAY0_0"), {0x50, 0x4C, 0x41, 0x59, 0x30, 0x5F, 0x30, 0x70, 0x00}},
        {"frame byte doubled", {0x70, 0x61}, {0x70, 0x70, 0x61, 0x70, 0x00}},
        {"empty packet", {}, {0x70, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Forgets the previous case's bytes, since the comparison covers everything the far end
        // holds. The link statistics are left to add up across the cases.
        far_end().clear_sent();
        // An empty vector's data() may be null, so the empty case may also pass a null pointer
        // along with its length of 0.
        write_packet(c.data.data(), int16_t(c.data.size()));
        EXPECT_EQ(frame_on_line(c.frame.size()), c.frame);
    }
    // Lengths 7, 2 and 0 make 9 bytes: the statistics count packet data, without the doubled frame
    // bytes or the end pair.
    EXPECT_EQ(link_stats.write_packets, 3u);
    EXPECT_EQ(link_stats.write_smallest, 0u);
    EXPECT_EQ(link_stats.write_largest, 7u);
    EXPECT_EQ(link_stats.write_bytes, 9u);
}

TEST_F(LinkTest, FullPacketOfFrameBytesIs1026BytesAndOneMoreIsRefused)
{
    // The longest frame possible: each of the 512 bytes is doubled to give 1024, and the end pair
    // makes 1026. The 513th byte is there for the refused send below.
    Bytes data(513, 0x70);
    write_packet(data.data(), 512);
    Bytes expected(1024, 0x70);
    expected.push_back(0x70);
    expected.push_back(0x00);
    EXPECT_EQ(frame_on_line(1026), expected);

    far_end().clear_sent();
    write_packet(data.data(), 513);
    // A refusal can only be seen as silence, so the line gets 20 character times in which a
    // wrongly sent frame would begin to show.
    run_for_ns(20 * char_ns());
    EXPECT_TRUE(far_end_received().empty());
    EXPECT_EQ(link_stats.write_oversize, 1u);
    EXPECT_EQ(link_stats.write_largest_oversize, 513u);
    EXPECT_EQ(link_stats.write_packets, 1u);
}

TEST_F(LinkTest, NegativeLengthSendsNothingAndTouchesNoFrameByte)
{
    // A marker that differs from both the data and the frame byte: even an empty packet's frame
    // would begin with 0x70, so 0xEE in the first place shows that no frame was started there.
    memset(tx_frame, 0xEE, sizeof tx_frame);
    uint8_t data[4] = {1, 2, 3, 4};
    for (int16_t length : {int16_t(-1), int16_t(-32768)}) write_packet(data, length);
    run_for_ns(20 * char_ns());
    EXPECT_TRUE(far_end_received().empty());
    EXPECT_EQ(tx_frame[0], 0xEE);
    EXPECT_EQ(link_stats.write_packets, 0u);
}

// The game's side: fill the block, raise the interrupt.
class NetIsrTest : public LinkTest {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        net_control_block.interrupt_number = GAME_VECTOR;
        // Points the game's vector at the NetISR handler, so software_interrupt in send and get
        // passes through the emulated vector table as a game's call would.
        set_vector(GAME_VECTOR, handler_address(Handler::net_isr));
    }
    void send(const Bytes& data)
    {
        net_control_block.command = NET_COMMAND_SEND;
        net_control_block.data_length = int16_t(data.size());
        memcpy(net_control_block.data, data.data(), data.size());
        host::software_interrupt(GAME_VECTOR);
    }
    // Sets only the command, so data_length and data keep whatever the last call or the test put
    // there. The answer is in remote_node: 1 for a packet, -1 for none.
    void get()
    {
        net_control_block.command = NET_COMMAND_GET;
        host::software_interrupt(GAME_VECTOR);
    }
};

TEST_F(NetIsrTest, GetWithNothingReceivedLeavesLengthAndData)
{
    net_control_block.data_length = 33;
    net_control_block.data[0] = 0x5A;
    get();
    EXPECT_EQ(net_control_block.remote_node, -1);
    EXPECT_EQ(net_control_block.data_length, 33);
    EXPECT_EQ(net_control_block.data[0], 0x5A);
}

TEST_F(NetIsrTest, GetHandsOverOnePacketAtATime)
{
    // The length is given because the text holds zero bytes, where a plain C string would stop.
    // The literal is split before AB, or the hex escape would take in the letters A and B as more
    // digits.
    far_end_send(std::string("\x70\x00" "AB\x70\x70\x70\x00", 8));
    run_for_ns(20 * char_ns());
    // A value the empty packet must overwrite with 0. A get that finds an empty packet differs
    // from one that finds nothing by remote_node 1 and this changed length.
    net_control_block.data_length = 9;
    get();
    EXPECT_EQ(net_control_block.remote_node, 1);
    EXPECT_EQ(net_control_block.data_length, 0);
    get();
    EXPECT_EQ(net_control_block.remote_node, 1);
    ASSERT_EQ(net_control_block.data_length, 3);
    EXPECT_EQ(Bytes(net_control_block.data, net_control_block.data + 3), (Bytes{'A', 'B', 0x70}));
}

TEST_F(NetIsrTest, SendQueuesTheFrameAndCountsTheSend)
{
    send(text("hello"));
    EXPECT_EQ(frame_on_line(7), (Bytes{'h', 'e', 'l', 'l', 'o', 0x70, 0x00}));
    EXPECT_EQ(unanswered_sends, 1);
}

TEST_F(NetIsrTest, RecoveryAfterExactlyTenUnansweredSends)
{
    struct Case {
        const char* name;
        int sends_before_get;
        int sends_after_first_get;  // more sends, then a second empty get
        uint32_t recoveries;
        uint16_t left;
    };
    // Recovery takes place in a get that finds no packet while the count is exactly 10, and it
    // sets the count back to 0. Eleven sends in a row step past 10 before a get looks, so nothing
    // is recovered and the count stays at 11.
    const Case cases[] = {
        {"nine", 9, 0, 0, 9},
        {"ten", 10, 0, 1, 0},
        {"eleven with no get between the tenth and the eleventh", 11, 0, 0, 11},
        {"ten, a recovery, then ten more", 10, 10, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The recovery counter runs on through the cases, so each case is judged by the
        // difference. unanswered_sends has to be cleared by hand, as the first case leaves 9
        // behind.
        uint32_t before = link_stats.netisr_recoveries;
        unanswered_sends = 0;
        for (int i = 0; i < c.sends_before_get; i++) send({uint8_t(i)});
        get();
        EXPECT_EQ(net_control_block.remote_node, -1);
        for (int i = 0; i < c.sends_after_first_get; i++) send({uint8_t(i)});
        if (c.sends_after_first_get) get();
        EXPECT_EQ(link_stats.netisr_recoveries - before, c.recoveries);
        EXPECT_EQ(unanswered_sends, c.left);
        // Let the frames leave and the far end take them.
        run_for_ns(400 * char_ns());
    }
}

// A receive interrupt the 8259 lost: the UART still holds its request, but
// no edge comes again, so the packet waits in the receive FIFO. Ten sends
// without an answer and an empty get re-arm the UART's interrupts, and the
// packet arrives.
TEST_F(NetIsrTest, RecoveryRestartsAfterALostInterrupt)
{
    // With interrupts off the request stays pending in the 8259's irr instead of being served,
    // which gives the test the chance to erase it.
    disable_interrupts();
    far_end_send(std::string("hello\x70\x00", 7));
    run_for_ns(20 * char_ns());
    ASSERT_NE(host::pic.irr & (1 << irq()), 0) << "the UART asks for its receive interrupt";
    // Clears only the 8259's record of the request. The UART keeps its line raised, and without a
    // new edge the 8259 doesn't record it again.
    host::pic.irr &= uint8_t(~(1 << irq()));
    enable_interrupts();
    run_for_ns(100 * char_ns());
    get();
    EXPECT_EQ(net_control_block.remote_node, -1) << "the packet waits in the UART";
    for (int i = 0; i < 10; i++) send({uint8_t(i)});
    run_for_ns(100 * char_ns());
    get();
    // This get finds ten unanswered sends and performs the recovery, but still reports no packet:
    // the re-armed interrupt needs time to bring the bytes in, so only the get after the next run
    // delivers them.
    EXPECT_EQ(net_control_block.remote_node, -1);
    EXPECT_EQ(link_stats.netisr_recoveries, 1u);
    run_for_ns(10 * char_ns());
    get();
    ASSERT_EQ(net_control_block.remote_node, 1);
    EXPECT_EQ(Bytes(net_control_block.data, net_control_block.data + net_control_block.data_length),
              (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(NetIsrTest, ReceivedPacketResetsTheCountAndOversizeSendStillCounts)
{
    // Twelve sends go past ten with no get between them. The refused 513-byte send makes 13, so
    // the count follows the game's send commands and not the frames that leave.
    for (int i = 0; i < 12; i++) send({1});
    Bytes too_long(513, 1);
    send(too_long);
    EXPECT_EQ(unanswered_sends, 13);
    EXPECT_EQ(link_stats.write_oversize, 1u);
    far_end_send(std::string("x\x70\x00", 3));
    run_for_ns(10 * char_ns());
    get();
    EXPECT_EQ(net_control_block.remote_node, 1);
    EXPECT_EQ(unanswered_sends, 0);
}

TEST_F(NetIsrTest, OtherCommandsChangeNothing)
{
    far_end_send(std::string("x\x70\x00", 3));
    run_for_ns(10 * char_ns());
    for (int16_t command : {int16_t(0), int16_t(3), int16_t(-1)}) {
        SCOPED_TRACE(command);
        net_control_block.command = command;
        net_control_block.data_length = 5;
        NetControlBlock before;
        // The whole block is compared, with a data_length of 5 that a mistaken get would replace
        // by 1, the length of the waiting packet.
        memcpy(&before, &net_control_block, sizeof before);
        host::software_interrupt(GAME_VECTOR);
        EXPECT_EQ(memcmp(&before, &net_control_block, sizeof before), 0);
    }
    EXPECT_EQ(rx_queue.size, 3) << "the packet waits for a get";
}

// The load segment is read once per process: the one paragraph higher load
// is tried in a fresh process.
TEST_F(NetIsrTest, ControlBlockAddressIsItsLinearAddressAndFollowsTheLoadSegment)
{
    // The threadsafe style starts the program anew for the child, whereas a plain fork would
    // inherit the load segment this process has already read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint32_t address = linear_address(&net_control_block);
    EXPECT_EQ(host::linear(address), reinterpret_cast<uint8_t*>(&net_control_block));
    uint32_t offset = address - uint32_t(host::load_segment()) * 16;
    // The fresh process runs this test again from its start: the parent's
    // figures reach it through the environment.
    if (getenv("LINK_TEST_EXPECTED_ADDRESS") == nullptr) {
        char higher[16], expected[16];
        snprintf(higher, sizeof higher, "0x%x", host::load_segment() + 1);
        snprintf(expected, sizeof expected, "%u", address + 16);
        set_machine_env("TARVE_LOAD_SEGMENT", higher);
        set_machine_env("LINK_TEST_EXPECTED_ADDRESS", expected);
    }
    // The child exits with 0 only when its own block address equals the parent's plus 16, the size
    // of one paragraph. The figure travels as decimal text, hence base 10.
    EXPECT_EXIT(exit(linear_address(&net_control_block) == strtoul(getenv("LINK_TEST_EXPECTED_ADDRESS"), nullptr, 10)
                         ? 0
                         : 1),
                ::testing::ExitedWithCode(0), "");
    // The block must lie within 64 KB of the load segment's start, the reach of a 16-bit offset.
    EXPECT_LT(offset, 0x10000u);
}

}  // namespace
