// Talk mode between the keyboard and the test's end of the serial line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/machine/machine_internal.h"
#include "platform/host/services/services.h"
#include "serial/queue.h"
#include "serial/uart.h"
#include "settings/settings.h"
#include "support/core_state.h"
#include "support/machine_fixture.h"
#include "tools/tools.h"

namespace {

constexpr uint64_t MS = 1'000'000;

// A cable end that also types: at a moment of machine time it puts keys into
// the keyboard, so that a test can let talk mode poll a while with no key and
// then press Escape.
class TypingLine : public TestLine {
public:
    void type_at(uint64_t at_ns, std::string keys)
    {
        at_ns_ = at_ns;
        keys_ = std::move(keys);
    }
    uint64_t next_event_ns() const override { return keys_.empty() ? UINT64_MAX : at_ns_; }
    void poll(uint64_t now_ns) override
    {
        if (keys_.empty() || now_ns < at_ns_) return;
        host::push_keys(keys_.data(), keys_.size());
        keys_.clear();
    }

private:
    uint64_t at_ns_ = UINT64_MAX;
    std::string keys_;
};

class TalkTest : public MachineTest {
protected:
    void SetUp() override
    {
        host::MachineOptions options;
        options.stepped = true;
        typing_ = new TypingLine;
        line_ = typing_;
        host::set_core_entries(&core_entries);
        host::machine_start_on_line(options, typing_);

        settings = program_start_settings();
        settings.irq = 4;
        settings.port = 0x3F8;
        settings.vector = 0x60;
        host::capture_console(true);
        init_port();
        host::captured_console();
    }

    void TearDown() override
    {
        host::capture_console(false);
        shutdown_port();
        queue_discard(rx_queue);
        queue_discard(tx_queue);
        host::keyboard_stop();
        MachineTest::TearDown();
    }

    // Bytes from the far end, given time to reach rx_queue before talk mode
    // starts.
    void arrived(const std::string& bytes)
    {
        far_end_send(bytes);
        run_for_ns(char_ns() * (bytes.size() + 8));
        ASSERT_EQ(rx_queue.size, int16_t(bytes.size()));
    }

    // What talk mode put on the screen after its heading, and checks that it
    // left nothing behind.
    std::string talk()
    {
        kick_transmitter();
        talk_mode();
        bool keys_left = key_ready() != 0;
        size_t length = 0;
        const char* text = host::captured_console(&length);
        std::string printed(text, length);
        host::capture_console(false);
        EXPECT_FALSE(keys_left) << "keys typed ahead reached the menu";
        EXPECT_EQ(rx_queue.size, 0) << "received bytes outlived talk mode";
        const std::string heading = "\x1b[H\x1b[2JTalk mode...  Press ESC to return\r\n\r\n";
        const std::string leaving = "\r\n\r\n";
        EXPECT_EQ(printed.substr(0, heading.size()), heading);
        EXPECT_GE(printed.size(), heading.size() + leaving.size());
        EXPECT_EQ(printed.substr(printed.size() - leaving.size()), leaving);
        return printed.substr(heading.size(), printed.size() - heading.size() - leaving.size());
    }

    // Everything the far end got once the UART has had time to send it.
    std::string far_end_got(size_t at_least)
    {
        run_until([&] { return far_end().sent_count() >= at_least; }, 100 * MS);
        run_for_ns(char_ns() * 4);
        std::vector<uint8_t> sent = far_end_received();
        return std::string(sent.begin(), sent.end());
    }

    TypingLine* typing_ = nullptr;
};

struct TalkCase {
    const char* name;
    std::string arrived;  // in rx_queue when talk mode starts
    std::string typed;    // keys waiting when talk mode starts
    std::string later;    // keys pressed after 20 ms of machine time
    std::string screen;   // between the heading and the closing blank lines
    std::string sent;     // what reached the far end
};

void PrintTo(const TalkCase& c, std::ostream* os) { *os << c.name; }

class Talk : public TalkTest, public ::testing::WithParamInterface<TalkCase> {};

TEST_P(Talk, KeysOutBytesIn)
{
    const TalkCase& c = GetParam();
    if (!c.arrived.empty()) arrived(c.arrived);
    host::push_keys(c.typed.data(), c.typed.size());
    if (!c.later.empty()) typing_->type_at(host::now_ns() + 20 * MS, c.later);
    EXPECT_EQ(talk(), c.screen);
    EXPECT_EQ(far_end_got(c.sent.size()), c.sent);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(Talk, Talk, ::testing::ValuesIn(std::vector<TalkCase>{
    // One key and one received byte a pass; the rest is thrown away.
    {"one_key_and_one_byte_a_pass", "hello", "ab\x1b" "cd", "", "ahbe", "ab"},
    {"bytes_shown_while_nobody_types", "x\ry\nz", "", "\x1b", "x\ry\r\nz", ""},
    {"enter_sends_line_feed", "", "hi\r", "\x1b", "hi\r\n", "hi\n"},
    {"escape_neither_sent_nor_shown", "", "\x1b", "", "", ""},
    {"cursor_key_sends_zero", "", "\x1b[A", "\x1b", "\0"s, "\0"s},
    {"other_bytes_unchanged", "\0\xff\a"s, "\x01\xff\t", "\x1b", "\x01\0\xff\xff\t\a"s, "\x01\xff\t"},
    {"typing_after_bytes_ran_out", "q", "abc", "\x1b", "aqbc", "abc"},
}), [](const ::testing::TestParamInfo<TalkCase>& info) { return std::string(info.param.name); });

// A quit asked for from outside (the host's SIGTERM) turns every key into
// Escape or q; talk mode must still come back to the menu that quits.
TEST_F(TalkTest, QuitRequestLeavesTalkMode)
{
    host::request_quit();
    kick_transmitter();
    talk_mode();
    std::string printed = host::captured_console();
    host::capture_console(false);
    EXPECT_EQ(printed, "\x1b[H\x1b[2JTalk mode...  Press ESC to return\r\n\r\n\r\n\r\n");
}

}  // namespace
