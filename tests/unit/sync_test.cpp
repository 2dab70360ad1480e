// The start-of-game synchronisation against a scripted other PC, on the
// stepped emulated PC: the transcript, the packets on the line and the player
// number that comes out.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "link/link.h"
#include "platform/host/host.h"
#include "platform/host/machine/machine_internal.h"
#include "serial/queue.h"
#include "serial/uart.h"
#include "settings/settings.h"
#include "support/core_state.h"
#include "support/machine_fixture.h"
#include "tools/stats.h"

namespace {

constexpr uint64_t MS = 1'000'000;

std::string frame(const std::string& data)
{
    std::string wire;
    for (char c : data) {
        wire += c;
        if (c == 0x70) wire += c;
    }
    return wire + std::string("\x70\x00", 2);
}

// The other PC: it answers each packet TARVE sends with the reply the test
// gives for it, and the operator presses Escape at a given moment.
class OtherPc : public TestLine {
public:
    std::map<std::string, std::string> replies;
    std::vector<std::string> packets;  // what TARVE sent, as packets
    uint64_t escape_at_ns = UINT64_MAX;

    void send(uint8_t byte) override
    {
        TestLine::send(byte);
        if (escape_) {
            escape_ = false;
            if (byte != 0x70) {
                packets.push_back(current_);
                current_.clear();
                auto reply = replies.find(packets.back());
                if (reply != replies.end()) say(reply->second);
                return;
            }
        } else if (byte == 0x70) {
            escape_ = true;
            return;
        }
        current_ += char(byte);
    }
    size_t receive(host::LineByte* out, size_t max) override
    {
        if (host::now_ns() >= escape_at_ns) {
            escape_at_ns = UINT64_MAX;
            host::push_keys("\x1b", 1);
        }
        return TestLine::receive(out, max);
    }
    void say(const std::string& packet)
    {
        std::string wire = frame(packet);
        push(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
    }

private:
    std::string current_;
    bool escape_ = false;
};

class SyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        peer_ = new OtherPc;
        host::MachineOptions options;
        options.stepped = true;
        host::set_core_entries(&core_entries);
        host::machine_start_on_line(options, peer_);
        reset_core_state();
        settings_for_test_uart(115200);
        capture_on();
        init_port();
        (void)console_text();
        // Nobody presses a key: after ten seconds of machine time the test
        // operator gives up, so a synchronisation that never ends fails the
        // test instead of hanging it.
        peer_->escape_at_ns = 10'000 * MS;
    }
    void TearDown() override
    {
        reset_core_state();
        host::capture_console(false);
        host::machine_stop();
    }
    // Lets a packet that the other PC sent earlier arrive in rx_queue.
    // Lets the last packet TARVE queued reach the other PC.
    void let_packets_arrive() { host::advance(40 * host::uart_char_ns()); }
    void already_waiting(const std::string& packet)
    {
        peer_->say(packet);
        host::advance(20 * host::uart_char_ns());
    }
    OtherPc* peer_;
};

const char* const START = "Attempting to connect across serial link, press escape to abort.\r\n";

TEST_F(SyncTest, FirstStartedSideOfACollisionStaysPlayerZero)
{
    peer_->replies = {{"PLAY0_0", "PLAY1_0"}, {"PLAY0_1", "PLAY1_2"}};
    EXPECT_EQ(synchronize_link(), 1);
    EXPECT_EQ(net_control_block.player, 0);
    EXPECT_EQ(console_text(), std::string(START) +
                                  "wrote: 'PLAY0_0'\r\n"
                                  "read: 'PLAY1_0'\r\n"
                                  "wrote: 'PLAY0_1'\r\n"
                                  "read: 'PLAY1_2'\r\n"
                                  "wrote: 'PLAY0_3'\r\n");
}

TEST_F(SyncTest, SecondStartedSideOfACollisionBecomesPlayerOne)
{
    peer_->replies = {{"PLAY1_0", "PLAY0_1"}};
    already_waiting("PLAY0_0");
    EXPECT_EQ(synchronize_link(), 1);
    EXPECT_EQ(net_control_block.player, 1);
    EXPECT_EQ(console_text(), std::string(START) +
                                  "read: 'PLAY0_0'\r\n"
                                  "wrote: 'PLAY1_0'\r\n"
                                  "read: 'PLAY0_1'\r\n"
                                  "wrote: 'PLAY1_2'\r\n");
    let_packets_arrive();
    EXPECT_EQ(peer_->packets, (std::vector<std::string>{"PLAY1_0", "PLAY1_2"}));
}

TEST_F(SyncTest, DifferentPlayersNeedNoCollision)
{
    struct Case {
        int16_t player;
        std::map<std::string, std::string> replies;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {0, {{"PLAY0_0", "PLAY1_1"}}, {"PLAY0_0", "PLAY0_2"}},
        {1, {{"PLAY1_0", "PLAY0_0"}, {"PLAY1_1", "PLAY0_2"}}, {"PLAY1_0", "PLAY1_1", "PLAY1_3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.player);
        peer_->packets.clear();
        peer_->replies = c.replies;
        settings.player = c.player;
        EXPECT_EQ(synchronize_link(), 1);
        EXPECT_EQ(net_control_block.player, c.player);
        let_packets_arrive();
        EXPECT_EQ(peer_->packets, c.sent);
        while (read_packet()) {
        }
    }
}

TEST_F(SyncTest, BadPacketsAreShownAndRefused)
{
    struct Case {
        std::string packet;
        const char* complaint;
    };
    const Case cases[] = {
        {"PLAY0_10", "bad packet len = 8 (should be 7)\r\n"},
        {"play1_1", "error: first 4 char's aren't 'PLAY'\r\n"},
        {"", "bad packet len = 0 (should be 7)\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packet);
        TearDown();
        SetUp();
        peer_->replies = {{"PLAY0_0", c.packet}};
        peer_->escape_at_ns = host::now_ns() + 500 * MS;
        EXPECT_EQ(synchronize_link(), 0);
        EXPECT_EQ(console_text(), std::string(START) + "wrote: 'PLAY0_0'\r\nread: '" + c.packet + "'\r\n" + c.complaint +
                                      "\r\n\r\nNetwork game synchronization aborted.\r\n");
        EXPECT_EQ(net_control_block.player, 0);
    }
}

TEST_F(SyncTest, FifthByteIsIgnoredAndOtherKeysAreSwallowed)
{
    peer_->replies = {{"PLAY0_0", "PLAY1x1"}};
    host::push_keys("ab", 2);
    EXPECT_EQ(synchronize_link(), 1);
    let_packets_arrive();
    EXPECT_EQ(peer_->packets.back(), "PLAY0_2");
    EXPECT_EQ(key_ready(), 0);
}

TEST_F(SyncTest, StageNineMakesTheNextPacketTooLong)
{
    peer_->replies = {{"PLAY0_0", "PLAY1_9"}};
    EXPECT_EQ(synchronize_link(), 1);
    let_packets_arrive();
    EXPECT_EQ(peer_->packets.back(), "PLAY0_10");
}

TEST_F(SyncTest, EscapeAbortsAfterResendingEverySecondAndKeepsAPartPacket)
{
    peer_->escape_at_ns = 3500 * MS;
    peer_->push(reinterpret_cast<const uint8_t*>("AB"), 2);
    EXPECT_EQ(synchronize_link(), 0);
    EXPECT_EQ(console_text(), std::string(START) + "wrote: 'PLAY0_0'\r\nwrote: 'PLAY0_0'\r\nwrote: 'PLAY0_0'\r\n" +
                                  "wrote: 'PLAY0_0'\r\n\r\n\r\nNetwork game synchronization aborted.\r\n");
    EXPECT_EQ(rx_queue.size, 0);
    peer_->say("C");
    host::advance(20 * host::uart_char_ns());
    ASSERT_EQ(read_packet(), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rx_packet), size_t(rx_packet_len)), "ABC");
}

// The side that finished first, at the launch prompt: the other side may not
// have heard its last packet (PLAY0_2) and sends its own again. Each such
// repeat is answered with PLAY0_2 again; the other side's own last packet,
// the other player's... nothing else is answered, and nothing is taken from
// rx_queue: the game gets every byte.
TEST_F(SyncTest, AtTheLaunchPromptARepeatedPacketIsAnsweredAgain)
{
    peer_->replies = {{"PLAY0_0", "PLAY1_1"}};
    ASSERT_EQ(synchronize_link(), 1);
    let_packets_arrive();
    ASSERT_EQ(peer_->packets, (std::vector<std::string>{"PLAY0_0", "PLAY0_2"}));
    peer_->replies.clear();
    (void)console_text();

    struct Case {
        std::string packet;
        bool answered;
    };
    const Case cases[] = {
        {"PLAY1_1", true},   // the repeat
        {"PLAY1_0", true},   // an older one still on its way
        {"PLAY1_1", true},   // a second repeat, a second answer
        {"PLAY1_3", false},  // its last packet: it has heard PLAY0_2
        {"PLAY0_1", false},  // this side's own number
        {"PLAY1_1x", false}, // not 7 bytes
        {"play1_1", false},
        {std::string("PLAY1_\x70", 7), false},
        {"", false},
    };
    std::string wire;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packet);
        size_t before = peer_->packets.size();
        peer_->say(c.packet);
        wire += frame(c.packet);
        // The prompt's loop: the packet arrives a byte at a time meanwhile.
        for (int i = 0; i < 40; i++) {
            host::advance(host::uart_char_ns());
            answer_sync_repeats();
        }
        let_packets_arrive();
        EXPECT_EQ(peer_->packets.size(), before + (c.answered ? 1 : 0));
        if (c.answered && peer_->packets.size() > before) {
            EXPECT_EQ(peer_->packets.back(), "PLAY0_2");
        }
    }
    EXPECT_EQ(console_text(), "");
    std::string queued;
    while (rx_queue.size > 0) queued += char(serial_get_byte());
    EXPECT_EQ(queued, wire);

    // A new synchronisation, and its abort, end the answering.
    peer_->escape_at_ns = host::now_ns() + 100 * MS;
    ASSERT_EQ(synchronize_link(), 0);
    size_t before = peer_->packets.size();
    peer_->say("PLAY1_1");
    host::advance(40 * host::uart_char_ns());
    answer_sync_repeats();
    let_packets_arrive();
    EXPECT_EQ(peer_->packets.size(), before);
}

// Repeats that arrive back to back are each answered: the second can come
// while the first answer's last byte is still in the shift register and the
// transmit interrupt has found tx_queue empty.
TEST_F(SyncTest, RepeatsBackToBackAreEachAnswered)
{
    already_waiting("PLAY1_1");
    ASSERT_EQ(synchronize_link(), 1);
    let_packets_arrive();
    std::string wire = frame("PLAY1_1") + frame("PLAY1_0") + frame("PLAY1_3") + frame("PLAY0_1");
    peer_->push(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
    for (int i = 0; i < 60; i++) {
        host::advance(host::uart_char_ns());
        answer_sync_repeats();
    }
    let_packets_arrive();
    EXPECT_EQ(peer_->packets, (std::vector<std::string>{"PLAY0_2", "PLAY0_2", "PLAY0_2"}));
}

// A packet that the reader had begun when the synchronisation ended is the
// first the prompt looks at, from where the reader left it: here "PLAY" came
// before the drain, "1_1" and the packet end after it.
TEST_F(SyncTest, ThePromptGoesOnWithAPacketTheReaderBegan)
{
    already_waiting("PLAY1_1");
    peer_->push(reinterpret_cast<const uint8_t*>("PLAY"), 4);
    host::advance(10 * host::uart_char_ns());
    ASSERT_EQ(synchronize_link(), 1);
    let_packets_arrive();
    ASSERT_EQ(peer_->packets, (std::vector<std::string>{"PLAY0_2"}));
    std::string rest = frame("1_1");
    peer_->push(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    host::advance(10 * host::uart_char_ns());
    answer_sync_repeats();
    let_packets_arrive();
    EXPECT_EQ(peer_->packets, (std::vector<std::string>{"PLAY0_2", "PLAY0_2"}));
}

}  // namespace
