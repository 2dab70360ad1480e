// Keys: terminal sequences into PC scan codes, a lone Escape told apart by
// time, read_line's echo and cut, terminal modes, and the end of input.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "platform/host/host.h"
#include "platform/host/services/services.h"
#include "platform/platform.h"
#include "support/console_capture.h"

namespace {

using host::Decode;

// ---- The decoder, with time -----------------------------------------------------

// What a terminal sends: pieces of bytes, each followed or not by a pause
// longer than the wait for the rest of a sequence.
struct Piece {
    std::string bytes;
    bool pause_after;
};

struct SequenceCase {
    const char* name;
    std::vector<Piece> typed;
    std::vector<uint16_t> keys;
};

// Plays a keyboard reader without a clock: bytes pile up in pending, and the stalled argument
// tells host::decode_key whether a pause has passed. Pieces without a pause run together, so
// "\x1b[" then "6~" still decodes as Page Down, 0x5100.
std::vector<uint16_t> decode_typed(const std::vector<Piece>& typed)
{
    std::vector<uint16_t> keys;
    std::vector<uint8_t> pending;
    // An incomplete result keeps the bytes in pending for the next piece. With any other result
    // the decoder must report at least one byte used, or this loop would never end.
    auto drain = [&](bool stalled) {
        while (!pending.empty()) {
            uint16_t key = 0;
            size_t used = 0;
            Decode result = host::decode_key(pending.data(), pending.size(), stalled, &key, &used);
            if (result == Decode::incomplete)
                return;
            if (result == Decode::key)
                keys.push_back(key);
            pending.erase(pending.begin(), pending.begin() + long(used));
        }
    };
    for (const Piece& piece : typed) {
        pending.insert(pending.end(), piece.bytes.begin(), piece.bytes.end());
        drain(false);
        if (piece.pause_after)
            drain(true);
    }
    // The end of typing counts as a pause. Without this last drain an unfinished sequence, such as
    // a lone "\x1b", would stay in pending and its keys would be lost.
    drain(true);
    return keys;
}

// The high byte is the scan code, 0x01, and the low byte the character, 0x1B or 27. Other keys
// follow the same layout: 'a' is 0x1E61, and Up, which has no character, is 0x4800.
constexpr uint16_t ESCAPE = 0x011B;

TEST(KeyDecoder, SequencesBecomeZeroAndTheirScanCode)
{
    // Three fates of an Escape sequence are told apart here. A known one becomes a single key; a
    // well-formed one that names no key vanishes whole; one broken off by a pause or by a byte
    // that cannot belong to it comes back as its separate characters, so "\x1bO\r" gives ESCAPE,
    // 0x184F for the O and 0x1C0D for Enter.
    const SequenceCase cases[] = {
        {"letter", {{"a", false}}, {0x1E61}},
        {"capital", {{"Q", false}}, {0x1051}},
        {"lone Escape", {{"\x1b", false}}, {ESCAPE}},
        {"Escape, later a letter", {{"\x1b", true}, {"a", false}}, {ESCAPE, 0x1E61}},
        {"Escape, later [A", {{"\x1b", true}, {"[A", false}}, {ESCAPE, 0x1A5B, 0x1E41}},
        {"Escape and a letter at once (Alt)", {{"\x1bx", false}}, {ESCAPE, 0x2D78}},
        {"two Escapes then Up", {{"\x1b\x1b[A", false}}, {ESCAPE, 0x4800}},
        {"Up", {{"\x1b[A", false}}, {0x4800}},
        {"Down", {{"\x1b[B", false}}, {0x5000}},
        {"Right", {{"\x1b[C", false}}, {0x4D00}},
        {"Left", {{"\x1b[D", false}}, {0x4B00}},
        {"Up, application mode", {{"\x1bOA", false}}, {0x4800}},
        {"Up with Ctrl", {{"\x1b[1;5A", false}}, {0x4800}},
        {"Home xterm", {{"\x1b[H", false}}, {0x4700}},
        {"Home vt", {{"\x1b[1~", false}}, {0x4700}},
        {"Home rxvt", {{"\x1b[7~", false}}, {0x4700}},
        {"End xterm", {{"\x1b[F", false}}, {0x4F00}},
        {"End application mode", {{"\x1bOF", false}}, {0x4F00}},
        {"End vt", {{"\x1b[4~", false}}, {0x4F00}},
        {"Insert", {{"\x1b[2~", false}}, {0x5200}},
        {"Delete", {{"\x1b[3~", false}}, {0x5300}},
        {"Page Up", {{"\x1b[5~", false}}, {0x4900}},
        {"Page Down", {{"\x1b[6~", false}}, {0x5100}},
        {"F1 xterm", {{"\x1bOP", false}}, {0x3B00}},
        {"F4 xterm", {{"\x1bOS", false}}, {0x3E00}},
        {"F1 with Shift", {{"\x1b[1;2P", false}}, {0x3B00}},
        {"F1 vt", {{"\x1b[11~", false}}, {0x3B00}},
        {"F5", {{"\x1b[15~", false}}, {0x3F00}},
        {"F6", {{"\x1b[17~", false}}, {0x4000}},
        {"F10", {{"\x1b[21~", false}}, {0x4400}},
        {"F11", {{"\x1b[23~", false}}, {0x8500}},
        {"F12", {{"\x1b[24~", false}}, {0x8600}},
        {"F1 Linux console", {{"\x1b[[A", false}}, {0x3B00}},
        {"F5 Linux console", {{"\x1b[[E", false}}, {0x3F00}},
        {"sequence split without a pause", {{"\x1b[", false}, {"6~", false}}, {0x5100}},
        {"sequence cut short by a pause", {{"\x1b[", true}, {"x", false}}, {ESCAPE, 0x1A5B, 0x2D78}},
        {"sequence that is no key", {{"\x1b[200~x", false}}, {0x2D78}},
        {"number too long for any key", {{"\x1b[123456789012~x", false}}, {0x2D78}},
        {"Escape O, then Enter", {{"\x1bO\r", false}}, {ESCAPE, 0x184F, 0x1C0D}},
        {"Escape [ [, then Enter", {{"\x1b[[\r", false}}, {ESCAPE, 0x1A5B, 0x1A5B, 0x1C0D}},
        {"Backspace as 127", {{"\x7f", false}}, {0x0E08}},
        {"Backspace as 8", {{"\x08", false}}, {0x0E08}},
        {"Enter", {{"\r", false}}, {0x1C0D}},
        {"Ctrl-C is a key", {{"\x03", false}}, {0x2E03}},
        {"Ctrl-@ has no character", {{std::string(1, '\0'), false}}, {0x0300}},
    };
    for (const SequenceCase& c : cases)
        EXPECT_EQ(decode_typed(c.typed), c.keys) << c.name;
}

// ---- Keys from the test queue -----------------------------------------------------

class QueuedKeys : public ::testing::Test {
protected:
    // Capturing also makes the keys come from the queue that push_keys fills, which is why the
    // piped tests below switch the queue off again after capturing.
    void SetUp() override { host::capture_console(true); }
    void TearDown() override { host::capture_console(false); }
    std::string screen() { return test_support::take_console(); }
};

// wait_key returns one character per call, so a key without a character needs two calls: Page
// Down, 0x5100, comes out as 0 and then 0x51.
TEST_F(QueuedKeys, WaitKeyGivesAnExtendedKeyAsZeroThenItsScanCode)
{
    struct Case {
        const char* typed;
        std::vector<int> characters;
    } cases[] = {
        {"\x1b[6~", {0, 0x51}},
        {"\x1b[21~" "d", {0, 0x44, 'd'}},
        {"\x1b", {27}},
        {"\r", {13}},
        {"\x7f", {8}},
        {"Aq", {'A', 'q'}},
    };
    for (const Case& c : cases) {
        host::push_keys(c.typed, strlen(c.typed));
        std::vector<int> got;
        // Makes exactly as many calls as characters expected, since one more would find the queue
        // empty and abort. key_ready then shows that no half of an extended key is left.
        for (size_t i = 0; i < c.characters.size(); ++i)
            got.push_back(wait_key());
        EXPECT_EQ(got, c.characters) << c.typed;
        EXPECT_EQ(key_ready(), 0) << c.typed;
    }
}

TEST_F(QueuedKeys, ReadKeyGivesScanCodeAndCharacterAndKeyReadyLeavesTheKey)
{
    host::push_keys("\x1b[3~x\x1b", 6);
    EXPECT_EQ(key_ready(), 1);
    EXPECT_EQ(key_ready(), 1);
    EXPECT_EQ(read_key(), 0x5300);
    EXPECT_EQ(read_key(), 0x2D78);
    EXPECT_EQ(read_key(), ESCAPE);
    EXPECT_EQ(key_ready(), 0);
    // Polls without a key let machine time pass, so polling loops move on.
    uint64_t before = host::now_ns();
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(key_ready(), 0);
    // The bound allows for time being added in batches: up to KEY_POLL_BATCH_NS of the polled time
    // may not have reached the clock yet.
    EXPECT_GE(host::now_ns() - before, 100 * host::KEY_POLL_NS - host::KEY_POLL_BATCH_NS);
    EXPECT_EQ(screen(), "");
}

// A character that does not fit is neither stored nor echoed, and a backspace then acts on the
// last one stored. With size 3, "abcd", backspace and e go like this: a and b fill the room, c and
// d are dropped, the backspace removes b with "\b \b", and e takes its place, giving "ae".
TEST_F(QueuedKeys, ReadLineEchoesCutsAndDropsTheRest)
{
    // Some literals are split because a hex escape swallows every hex digit behind it: "\x7fc"
    // would be read as a single character.
    struct Case {
        const char* name;
        std::string typed;
        int size;
        std::vector<std::string> lines;
        std::string echo;
    } cases[] = {
        {"a line", "2 5\r", 256, {"2 5"}, "2 5\r\n"},
        {"empty", "\r", 256, {""}, "\r\n"},
        {"cut at size - 1", "abcdef\r", 4, {"abc"}, "abc\r\n"},
        {"the rest is dropped, the next line is whole", "abcdef\rgh\r", 4, {"abc", "gh"}, "abc\r\ngh\r\n"},
        {"size 1 holds nothing", "xyz\r", 1, {""}, "\r\n"},
        {"backspace", "ab\x7f" "c\r", 256, {"ac"}, "ab\b \bc\r\n"},
        {"backspace on nothing", "\x08\x08z\r", 256, {"z"}, "z\r\n"},
        {"backspace after a cut", "abcd\x7f" "e\r", 3, {"ae"}, "ab\b \be\r\n"},
        {"line feed ends a line too", "-1\n", 256, {"-1"}, "-1\r\n"},
        {"CR LF is one line end", "x\r\ny\r", 256, {"x", "y"}, "x\r\ny\r\n"},
        {"cursor keys and Escape are ignored", "a\x1b[Ab\x1b" "c\r", 256, {"abc"}, "abc\r\n"},
        {"blanks kept", " -1 \r", 256, {" -1 "}, " -1 \r\n"},
    };
    for (const Case& c : cases) {
        screen();
        host::push_keys(c.typed.data(), c.typed.size());
        std::vector<std::string> got;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            char buffer[300];
            // The filler makes a write past the end visible. The buffer's 300 bytes exceed the
            // largest size in the table, 256, so buffer[c.size] is always inside it.
            memset(buffer, '#', sizeof buffer);
            read_line(buffer, c.size);
            got.push_back(buffer);
            EXPECT_EQ(buffer[c.size], '#') << c.name << ": written past the size";
        }
        EXPECT_EQ(got, c.lines) << c.name;
        EXPECT_EQ(screen(), c.echo) << c.name;
    }
}

TEST_F(QueuedKeys, PushLineEndsTheLineAsEnterDoes)
{
    // No line end is given here: push_line has to add one, or read_line would run out of queued
    // keys and abort.
    host::push_line("map 3");
    char buffer[16];
    read_line(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "map 3");
    EXPECT_EQ(screen(), "map 3\r\n");
}

TEST(QueuedKeysDeath, WaitingForAKeyThatWasNeverQueuedAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            host::capture_console(true);
            wait_key();
        },
        "queued none");
    EXPECT_DEATH(
        {
            host::push_keys("ab", 2);
            char line[8];
            read_line(line, sizeof line);
        },
        "queued none");
}

TEST_F(QueuedKeys, AQuitTurnsEveryKeyIntoEscapeAndQAndEveryLineEmpty)
{
    host::push_keys("zz", 2);
    host::request_quit();
    EXPECT_EQ(key_ready(), 1);
    EXPECT_EQ(wait_key(), 27);
    EXPECT_EQ(wait_key(), 'q');
    EXPECT_EQ(read_key(), ESCAPE);
    char line[8] = "old";
    read_line(line, sizeof line);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(screen(), "\r\n");
    // Stopping the keyboard clears the quit request, which would otherwise carry over into later
    // tests in the same process.
    host::keyboard_stop();
    EXPECT_FALSE(host::quit_requested());
}

// ---- Keys from a file descriptor ---------------------------------------------------

// A terminal: raw mode while TARVE has it, sequences decoded, and the Escape
// told apart by the wait for what follows it.
class TerminalKeys : public ::testing::Test {
protected:
    int master = -1, slave = -1;
    termios found{};
    void SetUp() override
    {
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        // Read before keyboard_start, which changes the modes; afterwards the original settings
        // could no longer be seen.
        tcgetattr(slave, &found);
        host::keyboard_start(slave);
    }
    void TearDown() override
    {
        // The found modes are put back on slave, so this has to come before the descriptor is
        // closed.
        host::keyboard_stop();
        close(slave);
        if (master >= 0)
            close(master);
    }
    void type(const char* bytes) { ASSERT_EQ(write(master, bytes, strlen(bytes)), ssize_t(strlen(bytes))); }
};

TEST_F(TerminalKeys, RawModeWhileTarveHasItAndAsFoundAfterwards)
{
    termios now;
    tcgetattr(slave, &now);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    // ICRNL would turn Enter's 13 into 10, IXON would swallow Ctrl-S and Ctrl-Q, and ISTRIP would
    // clear the eighth bit.
    EXPECT_EQ(now.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
    EXPECT_EQ(now.c_oflag & OPOST, 0u);
    host::terminal_lend();
    tcgetattr(slave, &now);
    EXPECT_EQ(now.c_lflag, found.c_lflag);
    host::terminal_take_back();
    tcgetattr(slave, &now);
    EXPECT_EQ(now.c_lflag & ICANON, 0u);
    host::keyboard_stop();
    tcgetattr(slave, &now);
    EXPECT_EQ(now.c_lflag, found.c_lflag);
    EXPECT_EQ(now.c_iflag, found.c_iflag);
    EXPECT_EQ(now.c_oflag, found.c_oflag);
}

TEST_F(TerminalKeys, SequencesEnterAndALoneEscape)
{
    type("\x1b[A\r\x7f");
    EXPECT_EQ(read_key(), 0x4800);
    EXPECT_EQ(wait_key(), 13);
    EXPECT_EQ(wait_key(), 8);

    type("\x1b");
    uint64_t before = host::now_ns();
    EXPECT_EQ(read_key(), ESCAPE);
    // Only silence tells a lone Escape from the start of a sequence, so read_key may not answer
    // before the full wait is over.
    EXPECT_GE(host::now_ns() - before, host::ESCAPE_WAIT_NS);
    // Escape pressed, then a letter well after it: two keys.
    type("a");
    EXPECT_EQ(wait_key(), 'a');
}

TEST_F(TerminalKeys, KeyReadyWaitsOutAnEscapeBeforeReportingIt)
{
    type("\x1b");
    uint64_t before = host::now_ns();
    // The limit of ten waits makes an Escape that is never reported fail the test instead of
    // looping forever.
    while (!key_ready())
        ASSERT_LT(host::now_ns() - before, 10 * host::ESCAPE_WAIT_NS);
    EXPECT_GE(host::now_ns() - before, host::ESCAPE_WAIT_NS);
    EXPECT_EQ(read_key(), ESCAPE);
}

// The wait sleeps on the terminal: a quit asked for meanwhile (by a signal
// handler, here another thread) must end it, not the next key.
TEST_F(TerminalKeys, AQuitEndsAWaitThatSleepsOnTheTerminal)
{
    std::atomic<bool> returned{false}, typed{false};
    std::thread quitter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        host::request_quit();
        // Waits at most 500 times 10 ms, about five seconds, and stops early once the wait has
        // ended.
        for (int i = 0; i < 500 && !returned.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!returned.load()) {
            typed.store(true);
            type("x");  // so that a lost quit fails the test instead of hanging it
        }
    });
    int key = wait_key();
    // Has to be set before the join; otherwise quitter would sit out its five seconds, type x and
    // make the test fail. After the join typed can no longer change.
    returned.store(true);
    quitter.join();
    EXPECT_FALSE(typed.load()) << "the quit did not end the wait";
    EXPECT_EQ(key, 27);
}

TEST_F(TerminalKeys, ALostTerminalEndsInput)
{
    type("k");
    EXPECT_EQ(wait_key(), 'k');
    close(master);
    master = -1;
    EXPECT_EQ(wait_key(), 27);
    EXPECT_EQ(wait_key(), 'q');
    EXPECT_EQ(key_ready(), 1);
}

// A pipe or file: its bytes are the keys, as they are; its end, once every
// byte has been taken, is Escape, q, Escape, ... and empty lines, so that
// every menu and every wait of the program comes to an end.
TEST(PipedKeys, BytesAsTheyAreThenEscapeAndQAtTheEnd)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    host::keyboard_start(ends[0]);
    ASSERT_EQ(write(ends[1], "\x1b[A\x7f" "c\r\n", 7), 7);
    // Closing the write end is what makes the end of input visible to the reader; with it open,
    // the read after the seventh byte would wait forever.
    close(ends[1]);
    std::vector<int> got;
    for (int i = 0; i < 7; ++i)
        got.push_back(wait_key());
    // Nothing is decoded from a pipe: "\x1b[A" stays three characters, and 127 stays 127, where a
    // terminal would give Up and 8.
    EXPECT_EQ(got, (std::vector<int>{27, '[', 'A', 127, 'c', 13, 10}));
    EXPECT_EQ(wait_key(), 27);
    EXPECT_EQ(wait_key(), 'q');
    EXPECT_EQ(wait_key(), 27);
    EXPECT_EQ(key_ready(), 1);
    host::capture_console(true);
    host::keys_from_queue(false);  // the screen captured, the keys still piped
    char line[8] = "old";
    read_line(line, sizeof line);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(test_support::take_console(), "\r\n");
    host::capture_console(false);
    host::keyboard_stop();
    close(ends[0]);
}

TEST(PipedKeys, ReadLineFromAPipeDropsTheRestOfALongLine)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    host::keyboard_start(ends[0]);
    ASSERT_EQ(write(ends[1], "0123456789\r\nnext\n", 17), 17);
    close(ends[1]);
    host::capture_console(true);
    host::keys_from_queue(false);
    // Room for four characters and the null. The first line keeps "0123", drops 4 to 9 and takes
    // CR LF as one end, so the second call starts at the n of "next", which just fits.
    char first[5], second[5];
    read_line(first, sizeof first);
    read_line(second, sizeof second);
    EXPECT_STREQ(first, "0123");
    EXPECT_STREQ(second, "next");
    EXPECT_EQ(test_support::take_console(), "0123\r\nnext\r\n");
    host::capture_console(false);
    host::keyboard_stop();
    close(ends[0]);
}

}  // namespace
