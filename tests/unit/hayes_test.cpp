// The emulated Hayes modem on its own: commands and result codes, calls
// between two modems over loopback TCP, the escape guard times on a test
// clock, DTR and a far end that goes away.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "support/machine_fixture.h"
#include "platform/host/lines/modem_line.h"

namespace {

// Nanoseconds in a millisecond; the modem's clock, pass() and next_event_ns() all count in
// nanoseconds.
constexpr uint64_t MS = 1000000;

// One clock for every modem in this program. No test sets it back, so tests compare differences
// and do not rely on its absolute value.
uint64_t test_time = 1000 * MS;
uint64_t test_clock() { return test_time; }

using LinePtr = std::unique_ptr<host::Line>;

// The caller owns the modem. Refused options give a null pointer, which EXPECT_NE reports without
// stopping the test.
LinePtr modem(const std::string& options = "")
{
    host::Line* line = host::make_modem_line_with_clock(options.c_str(), test_clock);
    EXPECT_NE(line, nullptr) << options;
    return LinePtr(line);
}

// Empties the line's receive queue in batches of up to 256 bytes, until receive gives 0. It
// neither moves the clock nor calls poll, so a test can check what is ready at this very moment.
std::string take(host::Line& line)
{
    std::string text;
    host::LineByte bytes[256];
    size_t n;
    while ((n = line.receive(bytes, 256)) > 0) {
        for (size_t i = 0; i < n; i++) text += char(bytes[i].byte);
    }
    return text;
}

// Bytes from the computer, one a millisecond (about a byte time at 9600).
void type(host::Line& line, const std::string& text)
{
    for (char c : text) {
        line.send(uint8_t(c));
        // The clock moves after the last byte too, so a test that needs an exact silence calls
        // send itself.
        test_time += MS;
    }
}

// The clock is shared but the poll is not: the other modem of a call also sees the later time, yet
// does its own timed work when it is polled or used itself.
void pass(host::Line& line, uint64_t ns)
{
    test_time += ns;
    line.poll(test_time);
}

// Collects what a line gives until it holds want, for at most patience_ms.
// Only TCP's own delivery is waited for in real time; the modem's clock
// stands still meanwhile.
std::string await(host::Line& line, const std::string& want, host::Line* other = nullptr, int patience_ms = 2000)
{
    std::string text;
    // Each turn sleeps about a millisecond, so patience_ms is roughly a real-time limit. When it
    // runs out, the text so far is returned and the caller's comparison fails with it.
    for (int i = 0; i < patience_ms && text.find(want) == std::string::npos; i++) {
        // The other side goes first, so that what it still holds can go out to TCP before this
        // line looks for it.
        if (other != nullptr) other->poll(test_time);
        line.poll(test_time);
        text += take(line);
        if (text.find(want) == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Holds everything received, including bytes before and after want, so comparing it with an
    // exact string also proves that nothing extra came.
    return text;
}


struct CommandCase {
    const char* typed;
    const char* answered;  // echo and results, byte for byte
};

// Found by googletest through the argument's namespace. Going through std::string prints control
// characters as escapes, so a CR in a failing case stays readable.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << testing::PrintToString(std::string(c.typed)); }

class HayesCommands : public testing::TestWithParam<CommandCase> {};

// Each row gets a fresh modem, so settings such as E0 or V0 do not leak into the next row.
TEST_P(HayesCommands, AnswersByteForByte)
{
    LinePtr line = modem();
    type(*line, GetParam().typed);
    EXPECT_EQ(take(*line), GetParam().answered);
}

// The answer is the echo followed by the results. With "ATE0\rAT\r" the first line is still
// echoed, the second is not. ATZ brings the echo back, unless &W stored E0 first. ATS3=33 makes
// "!" the carriage return: the line that sets it still ends with CR, but its result is already
// "!\nOK!\n", and the next command ends with "!".
INSTANTIATE_TEST_SUITE_P(
    Table, HayesCommands,
    testing::Values(
        CommandCase{"AT\r", "AT\r\r\nOK\r\n"},
        CommandCase{"at\r", "at\r\r\nOK\r\n"},
        CommandCase{"xyAT\r", "xyAT\r\r\nOK\r\n"},
        CommandCase{"AT\n\r", "AT\n\r\r\nOK\r\n"},
        CommandCase{"ATK\bE1\r", "ATK\bE1\r\r\nOK\r\n"},
        CommandCase{"ATK\r", "ATK\r\r\nERROR\r\n"},
        CommandCase{"ATE2\r", "ATE2\r\r\nERROR\r\n"},
        CommandCase{"ATE0\rAT\r", "ATE0\r\r\nOK\r\n\r\nOK\r\n"},
        CommandCase{"ATV0\rAT\rATK\r", "ATV0\r0\rAT\r0\rATK\r4\r"},
        CommandCase{"ATQ1\rAT\r", "ATQ1\rAT\r"},
        CommandCase{"AT&F1E0\rAT\r", "AT&F1E0\r\r\nOK\r\n\r\nOK\r\n"},
        CommandCase{"ATE0\rATZ\rAT\r", "ATE0\r\r\nOK\r\n\r\nOK\r\nAT\r\r\nOK\r\n"},
        CommandCase{"ATE0&W\rATE1\rATZ\rAT\r", "ATE0&W\r\r\nOK\r\n\r\nOK\r\nATZ\r\r\nOK\r\n\r\nOK\r\n"},
        CommandCase{"ATS0=2S0?\r", "ATS0=2S0?\r\r\n002\r\n\r\nOK\r\n"},
        CommandCase{"ATS12?S2?\r", "ATS12?S2?\r\r\n050\r\n\r\n043\r\n\r\nOK\r\n"},
        CommandCase{"ATS2=256\r", "ATS2=256\r\r\nERROR\r\n"},
        CommandCase{"ATS3=33\rAT!", "ATS3=33\r!\nOK!\nAT!!\nOK!\n"},
        CommandCase{"ATS0?\rA/", "ATS0?\r\r\n000\r\n\r\nOK\r\nA/\r\n000\r\n\r\nOK\r\n"},
        CommandCase{"ATA\r", "ATA\r\r\nNO CARRIER\r\n"},
        CommandCase{"ATO\r", "ATO\r\r\nERROR\r\n"},
        CommandCase{"ATDT\r", "ATDT\r\r\nNO CARRIER\r\n"},
        CommandCase{"ATDT5550100\r", "ATDT5550100\r\r\nNO CARRIER\r\n"},
        CommandCase{"AT0123456789012345678901234567890123456789012345678901234567890\r",
                    "AT0123456789012345678901234567890123456789012345678901234567890\r\r\nERROR\r\n"}));

TEST(HayesOptions, BadOnesAreRefused)
{
    for (const char* options : {"listen=", "listen=70000", "listen=x", "speed=0", "colour=red", "book=/nonexistent/book",
                                "telnet=yes"}) {
        // The capture is closed again before the next options are tried, so each message is tied
        // to its own entry in the list.
        testing::internal::CaptureStderr();
        host::Line* line = host::make_modem_line_with_clock(options, test_clock);
        std::string message = testing::internal::GetCapturedStderr();
        EXPECT_EQ(line, nullptr) << options;
        EXPECT_NE(message, "") << options;
        // Deleting null does nothing; this frees a modem that was accepted against expectation.
        delete line;
    }
}

// A modem that answers on a free loopback port, and one that dials it as
// 555-0100 through its phone book.
struct Call : testing::Test {
    // Port 0 lets the system choose a free port, which modem_listen_port then tells. This modem
    // must exist before the phone book can be written.
    LinePtr answerer = modem("listen=0,speed=19200");
    std::string book_path;
    LinePtr caller;

    void SetUp() override
    {
        // mkstemp writes the chosen name over the X's, so this has to be a writable array.
        char path[] = "/tmp/hayes_bookXXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        book_path = path;
        std::string book = "# test numbers\n5550100 127.0.0.1:" +
                           std::to_string(host::modem_listen_port(answerer.get())) + "\n";
        ASSERT_EQ(write(fd, book.data(), book.size()), ssize_t(book.size()));
        close(fd);
        caller = modem("book=" + book_path);
        // The first argument is DTR, which the DTR tests drop later in the call.
        answerer->set_control(true, true);
        caller->set_control(true, true);
    }
    // The book stays until the end of the test because a test may open it again for a third modem.
    void TearDown() override { unlink(book_path.c_str()); }

    // Dials, waits for the ring and answers; both sides are on-line after it.
    // The caller reports its default speed, the answerer the one it was given.
    void connect()
    {
        type(*caller, "ATDT555-0100\r");
        ASSERT_EQ(take(*caller), "ATDT555-0100\r");
        ASSERT_EQ(await(*answerer, "RING"), "\r\nRING\r\n");
        // The caller reports CONNECT once its TCP connection stands, while the answerer is still
        // ringing; ATA comes afterwards. A failed ASSERT in here leaves connect() alone, not the
        // test that called it.
        pass(*caller, 100 * MS);
        ASSERT_EQ(take(*caller), "\r\nCONNECT 57600\r\n");
        type(*answerer, "ATA\r");
        ASSERT_EQ(take(*answerer), "ATA\r\r\nCONNECT 19200\r\n");
    }
};

TEST_F(Call, RingsEveryThreeSecondsUntilAnswered)
{
    ASSERT_NE(host::modem_listen_port(answerer.get()), 0);
    type(*caller, "ATDT5550100\r");
    EXPECT_EQ(await(*answerer, "RING"), "\r\nRING\r\n");
    EXPECT_TRUE(answerer->signals().ri);
    // await did not move the clock, so the ring began at test_time. RI stays on for 1000 ms, then
    // come 1999 ms of silence, and one more millisecond makes the 3000 ms from ring to ring.
    EXPECT_EQ(answerer->next_event_ns(), test_time + 1000 * MS);
    pass(*answerer, 1000 * MS);
    EXPECT_FALSE(answerer->signals().ri);
    pass(*answerer, 1999 * MS);
    EXPECT_EQ(take(*answerer), "");
    pass(*answerer, 1 * MS);
    EXPECT_EQ(take(*answerer), "\r\nRING\r\n");
    // S1 counts the rings so far, here two.
    type(*answerer, "ATS1?\r");
    EXPECT_EQ(take(*answerer), "ATS1?\r\r\n002\r\n\r\nOK\r\n");
    EXPECT_FALSE(answerer->signals().dcd);
    type(*answerer, "ATA\r");
    EXPECT_EQ(take(*answerer), "ATA\r\r\nCONNECT 19200\r\n");
    EXPECT_TRUE(answerer->signals().dcd);
}

TEST_F(Call, AnswersByItselfAfterS0Rings)
{
    type(*answerer, "ATS0=2\r");
    take(*answerer);
    type(*caller, "ATDT5550100\r");
    EXPECT_EQ(await(*answerer, "RING"), "\r\nRING\r\n");
    // The first ring came in await. This step brings the second, which reaches S0=2, so the modem
    // answers in the same poll without ATA.
    pass(*answerer, 3000 * MS);
    EXPECT_EQ(take(*answerer), "\r\nRING\r\n\r\nCONNECT 19200\r\n");
}

TEST_F(Call, BytesPassUnchangedBothWays)
{
    connect();
    std::string all;
    // Includes NUL, CR, "+" and 0xFF. A lone "+" is no escape sequence, so it passes as data.
    for (int i = 0; i < 256; i++) all += char(i);
    for (char c : all) caller->send(uint8_t(c));
    EXPECT_EQ(await(*answerer, all, caller.get()), all);
    for (char c : all) answerer->send(uint8_t(c));
    EXPECT_EQ(await(*caller, all, answerer.get()), all);
}

// Two modems whose calls speak Telnet: Telnet's escaping and line ends are
// undone at the far end, so every byte still arrives as it was sent.
TEST(HayesTelnet, EveryByteArrivesBetweenTwoTelnetModems)
{
    LinePtr answerer = modem("listen=0,telnet");
    LinePtr caller = modem("telnet");
    answerer->set_control(true, true);
    caller->set_control(true, true);
    type(*caller, "ATDT127.0.0.1:" + std::to_string(host::modem_listen_port(answerer.get())) + "\r");
    ASSERT_EQ(await(*answerer, "RING"), "\r\nRING\r\n");
    pass(*caller, 100 * MS);
    take(*caller);
    type(*answerer, "ATA\r");
    take(*answerer);
    // The pairs that Telnet treats specially: CR NUL, CR LF and a doubled 0xFF. The length is
    // given because the literal holds a NUL.
    std::string all = std::string("\r\0\r\n\xFF\xFF", 6);
    for (int i = 0; i < 256; i++) all += char(i);
    for (char c : all) caller->send(uint8_t(c));
    EXPECT_EQ(await(*answerer, all, caller.get()), all);
    for (char c : all) answerer->send(uint8_t(c));
    EXPECT_EQ(await(*caller, all, answerer.get()), all);
}

// A Telnet modem dialling a plain socket: what the socket sees.
TEST(HayesTelnet, ACallerAsksForBinaryAndAnswersItsPeer)
{
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(server, 1);
    // The port was left zero for bind, so the one the system chose is read back here for the dial
    // string.
    getsockname(server, reinterpret_cast<sockaddr*>(&a), &length);
    LinePtr caller = modem("telnet");
    caller->set_control(true, true);
    type(*caller, "ATDT127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\r");
    int peer = -1;
    for (int i = 0; i < 2000 && peer < 0; i++) {
        caller->poll(test_time);
        // The accepted socket is non-blocking, so the read loops below can give up after their
        // 2000 turns.
        peer = accept4(server, nullptr, nullptr, SOCK_NONBLOCK);
        if (peer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(peer, 0);
    pass(*caller, 100 * MS);
    EXPECT_EQ(await(*caller, "CONNECT"),
              "ATDT127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\r\r\nCONNECT 57600\r\n");
    caller->send(0xFF);
    // WILL and DO for BINARY (0), then WILL and DO for SUPPRESS-GO-AHEAD (3), three bytes each,
    // and last the data byte 0xFF, doubled: 14 bytes. The length is given because of the NULs.
    const std::string asked("\xFF\xFB\x00\xFF\xFD\x00\xFF\xFB\x03\xFF\xFD\x03\xFF\xFF", 14);
    std::string seen;
    for (int i = 0; i < 2000 && seen.size() < asked.size(); i++) {
        char buffer[64];
        ssize_t n = read(peer, buffer, sizeof buffer);
        if (n > 0)
            seen.append(buffer, size_t(n));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(seen, asked);
    // DO TERMINAL-TYPE, then "x", an escaped 0xFF and "y". The computer must see three data bytes
    // and nothing of the command.
    const std::string said = "\xFF\xFD\x18x\xFF\xFFy";
    ASSERT_EQ(write(peer, said.data(), said.size()), ssize_t(said.size()));
    EXPECT_EQ(await(*caller, "y"), "x\xFFy");
    seen.clear();
    for (int i = 0; i < 2000 && seen.size() < 3; i++) {
        caller->poll(test_time);
        char buffer[64];
        ssize_t n = read(peer, buffer, sizeof buffer);
        if (n > 0)
            seen.append(buffer, size_t(n));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // IAC WONT, with the option number that was asked about.
    EXPECT_EQ(seen, "\xFF\xFC\x18") << "TERMINAL-TYPE refused";
    close(peer);
    close(server);
}

TEST_F(Call, WhatTheCallerSendsBeforeTheAnswerIsLost)
{
    type(*caller, "ATDT5550100\r");
    await(*answerer, "RING");
    pass(*caller, 100 * MS);
    take(*caller);
    type(*caller, "early");
    // No text "never" arrives, so this runs through its 50 turns while polling both modems.
    await(*answerer, "never", caller.get(), 50);  // lets TCP deliver it
    type(*answerer, "ATA\r");
    EXPECT_EQ(take(*answerer), "ATA\r\r\nCONNECT 19200\r\n");
    type(*caller, "late");
    EXPECT_EQ(await(*answerer, "late", caller.get()), "late");
}

TEST_F(Call, ASecondCallerHearsBusy)
{
    connect();
    LinePtr third = modem("book=" + book_path);
    type(*third, "ATX4DT5550100\r");
    take(*third);
    // The answerer has to be polled, since it is the one that turns the second call away.
    EXPECT_EQ(await(*third, "\n", answerer.get()), "\r\nBUSY\r\n");
}

TEST_F(Call, NothingListeningIsNoCarrier)
{
    std::string command = "ATDT127.0.0.1:" + std::to_string(free_loopback_port()) + "\r";
    type(*caller, command);
    EXPECT_EQ(await(*caller, "NO CARRIER"), command + "\r\nNO CARRIER\r\n");
}

TEST_F(Call, HostAndPortDialDirectly)
{
    type(*caller, "ATDT127.0.0.1:" + std::to_string(host::modem_listen_port(answerer.get())) + "\r");
    EXPECT_EQ(await(*answerer, "RING"), "\r\nRING\r\n");
}

// IPv6 loopback, where the machine has it: a modem answering on ::1 and one
// dialling it in brackets.
TEST(HayesIpv6, AnswersAndDialsOnTheIpv6Loopback)
{
    if (free_ipv6_loopback_port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
    testing::internal::CaptureStderr();
    // The last colon divides the address ::1 from port 0; when dialling, brackets do that job.
    LinePtr answerer = modem("listen=::1:0");
    testing::internal::GetCapturedStderr();
    ASSERT_NE(host::modem_listen_port(answerer.get()), 0);
    LinePtr caller = modem();
    type(*caller, "ATDT[::1]:" + std::to_string(host::modem_listen_port(answerer.get())) + "\r");
    EXPECT_EQ(await(*answerer, "RING"), "\r\nRING\r\n");
}

// An address that is neither IPv4 nor IPv6 is refused with a message.
TEST(HayesOptions, ListenTakesOnlyAnAddress)
{
    testing::internal::CaptureStderr();
    host::Line* line = host::make_modem_line_with_clock("listen=localhost:0", test_clock);
    EXPECT_EQ(line, nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not an IP address: localhost"), std::string::npos);
    delete line;
}

TEST_F(Call, FarEndGoingAwayIsNoCarrier)
{
    connect();
    // Destroying the modem ends its side of the connection.
    answerer.reset();
    EXPECT_EQ(await(*caller, "\n"), "\r\nNO CARRIER\r\n");
    EXPECT_FALSE(caller->signals().dcd);
    type(*caller, "AT\r");
    EXPECT_EQ(take(*caller), "AT\r\r\nOK\r\n");
}

struct DtrCase {
    const char* setting;
    const char* caller_hears;
    bool far_end_hangs_up;
};

void PrintTo(const DtrCase& c, std::ostream* os) { *os << c.setting; }

class DtrDrop : public Call, public testing::WithParamInterface<DtrCase> {};

TEST_P(DtrDrop, FollowsTheAmpersandDSetting)
{
    // Set before the call: once on-line, typed bytes would go to the far end as data.
    type(*caller, std::string(GetParam().setting) + "\r");
    take(*caller);
    connect();
    caller->set_control(false, true);
    EXPECT_EQ(take(*caller), GetParam().caller_hears);
    // Where no hang-up is expected, 50 turns of silence are enough; otherwise the wait ends as
    // soon as the message arrives.
    std::string far = await(*answerer, "NO CARRIER", caller.get(), GetParam().far_end_hangs_up ? 2000 : 50);
    EXPECT_EQ(far, GetParam().far_end_hangs_up ? "\r\nNO CARRIER\r\n" : "");
}

// Plain AT shows that the default acts like &D2. &D1 goes to command state but keeps the call, and
// &D0 ignores the drop.
INSTANTIATE_TEST_SUITE_P(Table, DtrDrop,
                         testing::Values(DtrCase{"AT", "\r\nNO CARRIER\r\n", true},
                                         DtrCase{"AT&D2", "\r\nNO CARRIER\r\n", true},
                                         DtrCase{"AT&D3", "\r\nNO CARRIER\r\n", true},
                                         DtrCase{"AT&D1", "\r\nOK\r\n", false},
                                         DtrCase{"AT&D0", "", false}));

TEST_F(Call, DtrDropReturnsToCommandState)
{
    connect();
    caller->set_control(false, true);
    take(*caller);
    caller->set_control(true, true);
    type(*caller, "ATO\r");
    EXPECT_EQ(take(*caller), "ATO\r\r\nERROR\r\n");
}

struct EscapeCase {
    const char* name;
    uint64_t before_ms;  // silence before the first +
    uint64_t gap_ms;     // between the three
    uint64_t after_ms;   // silence after the last, then a byte "x"
    const char* s12;     // null: the default guard time, one second
    bool escapes;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class Escape : public Call, public testing::WithParamInterface<EscapeCase> {};

TEST_P(Escape, GuardTimes)
{
    const EscapeCase& c = GetParam();
    if (c.s12 != nullptr) {
        type(*caller, std::string("ATS12=") + c.s12 + "\r");
        take(*caller);
    }
    connect();
    // Sent directly, since type() would add a millisecond and turn the 999 ms case into a full
    // guard time.
    caller->send('d');
    pass(*caller, c.before_ms * MS);
    for (int i = 0; i < 3; i++) {
        if (i > 0) pass(*caller, c.gap_ms * MS);
        caller->send('+');
    }
    pass(*caller, c.after_ms * MS);
    std::string heard = take(*caller);
    if (c.escapes) {
        EXPECT_EQ(heard, "\r\nOK\r\n");
        type(*caller, "x");  // a command-state byte now: echoed, not sent
        EXPECT_EQ(take(*caller), "x");
        // The "x" is still in the command line, which now reads "xATO"; what stands before AT is
        // ignored.
        type(*caller, "ATO\r");
        EXPECT_EQ(take(*caller), "ATO\r\r\nCONNECT 57600\r\n");
    } else {
        EXPECT_EQ(heard, "");
        caller->send('x');
        EXPECT_EQ(take(*caller), "");
    }
    // The escape characters reach the far end either way.
    std::string far = c.escapes ? "d+++" : "d+++x";
    EXPECT_EQ(await(*answerer, far, caller.get()), far);
}

// S12 counts fiftieths of a second: the default 50 is 1000 ms, and 10 is 200 ms. A silence of
// exactly the guard time is enough, one millisecond less is not, and a gap between pluses as long
// as the guard time breaks the sequence.
INSTANTIATE_TEST_SUITE_P(
    Table, Escape,
    testing::Values(EscapeCase{"guarded", 1000, 100, 1000, nullptr, true},
                    EscapeCase{"short_silence_before", 999, 100, 1000, nullptr, false},
                    EscapeCase{"pluses_too_far_apart", 1000, 1000, 1000, nullptr, false},
                    EscapeCase{"byte_too_soon_after", 1000, 100, 999, nullptr, false},
                    EscapeCase{"shorter_s12", 200, 50, 200, "10", true},
                    EscapeCase{"shorter_s12_too_soon", 199, 50, 200, "10", false}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

TEST_F(Call, ResultCodesFollowVAndX)
{
    type(*caller, "ATV0X0\r");
    take(*caller);
    type(*caller, "ATDT5550100\r");
    take(*caller);
    await(*answerer, "RING");
    pass(*caller, 100 * MS);
    // With V0 the result is a number and a CR. X0 leaves out the speed, so it is the plain CONNECT
    // code 1.
    EXPECT_EQ(take(*caller), "1\r");
    type(*answerer, "ATX0A\r");
    EXPECT_EQ(take(*answerer), "ATX0A\r\r\nCONNECT\r\n");
}

TEST_F(Call, HangUpCommandAfterEscape)
{
    connect();
    pass(*caller, 1000 * MS);
    type(*caller, "+++");
    pass(*caller, 1000 * MS);
    take(*caller);
    type(*caller, "ATH0\r");
    EXPECT_EQ(take(*caller), "ATH0\r\r\nOK\r\n");
    EXPECT_FALSE(caller->signals().dcd);
    // The pluses had already been passed on as data before the guard time ran out, so they come
    // ahead of the hang-up.
    EXPECT_EQ(await(*answerer, "NO CARRIER", caller.get()), "+++\r\nNO CARRIER\r\n");
}

}  // namespace
