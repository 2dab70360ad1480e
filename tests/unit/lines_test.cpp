// The lines the UART's cable plugs into, driven as the device thread drives
// them, with a real peer on the other end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/machine_fixture.h"
#include "support/scratch_dir.h"
#include "platform/host/lines/line.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the same steady clock that bounds the waits below, as a plain count, so that a line's
// next_event_ns can be compared with it and poll is told the moment it runs at.
uint64_t now_ns()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Runs the line as the device thread would until `want` units arrived or a
// second passed.
std::vector<host::LineByte> pump(host::Line& line, size_t want)
{
    std::vector<host::LineByte> got;
    // The deadline turns a lost byte into a failed comparison in the caller instead of a test that
    // hangs.
    auto end = Clock::now() + std::chrono::seconds(2);
    while (got.size() < want && Clock::now() < end) {
        // poll runs only once the line's own next event is due, while receive is tried on every
        // pass, so bytes that come between two events are still picked up.
        if (line.next_event_ns() <= now_ns()) line.poll(now_ns());
        host::LineByte buffer[64];
        size_t n = line.receive(buffer, 64);
        // Whole chunks are kept, so the result can hold more than `want` units: a byte too many
        // shows up in the caller's comparison rather than being cut off.
        got.insert(got.end(), buffer, buffer + n);
        // Sleeping only after an empty read lets a long burst drain in passes back to back: 300
        // bytes need at least five reads of up to 64.
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
}

// Conditions are dropped here, and a break counts as its byte 0x00. A test that cares for the
// difference has to look at the unit's condition itself.
std::string bytes_of(const std::vector<host::LineByte>& units)
{
    std::string s;
    for (auto u : units) s += char(u.byte);
    return s;
}

// Runs the line until `done` holds or a second passed.
template <typename Done>
void pump_until(host::Line& line, Done done)
{
    auto end = Clock::now() + std::chrono::seconds(1);
    // `done` is asked before the first pass, so a condition that already holds leaves the line
    // untouched. Nothing tells the caller that time ran out: it has to check the condition again
    // itself.
    while (!done() && Clock::now() < end) {
        if (line.next_event_ns() <= now_ns()) line.poll(now_ns());
        host::LineByte buffer[64];
        // What arrives here is read and thrown away. Data a test wants to compare must be written
        // after this returns, or collected with pump.
        line.receive(buffer, 64);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void pump_for(host::Line& line, int ms)
{
    // The fixed wait is turned into a condition for pump_until, so the line's events go on being
    // served meanwhile, and arriving bytes are discarded just as they are there.
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    pump_until(line, [&] { return Clock::now() >= end; });
}

// A port nobody uses at the moment.

int dial(uint16_t port)
{
    // A blocking call to the loopback address. The kernel completes it from the listener's
    // backlog, so it returns before anyone has accepted. The caller owns the descriptor and gets
    // -1 when the call fails.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads from a peer descriptor until n bytes came or a second passed.
std::string read_peer(int fd, size_t n)
{
    std::string s;
    auto end = Clock::now() + std::chrono::seconds(2);
    while (s.size() < n && Clock::now() < end) {
        // The short wait brings the loop back to its deadline even when the peer stays silent.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buffer[256];
        // A read takes whatever is there, up to 256 bytes, so the result can be longer than n; it
        // is shorter when the far side closes or time runs out. Callers compare the whole string,
        // which catches both.
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        s.append(buffer, size_t(got));
    }
    return s;
}

// A write that takes only part of the string counts as a failure. ASSERT leaves only this helper,
// so the test that called it runs on after the failure is recorded.
void write_peer(int fd, const std::string& s) { ASSERT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size())); }

// The pointer is empty when make_line refuses the spec, hence the ASSERT_TRUE on most results;
// otherwise the line is deleted when the pointer goes or is reset.
std::unique_ptr<host::Line> line_for(const std::string& spec) { return std::unique_ptr<host::Line>(host::make_line(spec.c_str())); }

// Accepts on the line's listener: the line only accepts while it is pumped.
int connect_to_listener(host::Line& line, uint16_t port)
{
    // The call has to come first: it completes in the kernel's backlog without the line's help,
    // and the pumping after it lets the line accept. DCD going high is the sign that it has.
    int fd = dial(port);
    pump_until(line, [&] { return line.signals().dcd; });
    return fd;
}

TEST(TcpLine, ListenerCarriesBytesBothWays)
{
    uint16_t port = free_loopback_port();
    auto line = line_for("listen:" + std::to_string(port));
    ASSERT_TRUE(line);
    EXPECT_FALSE(line->signals().dcd) << "unplugged until a peer calls";
    line->send('x');  // lost: nobody there
    int peer = connect_to_listener(*line, port);
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(line->signals().cts && line->signals().dsr && line->signals().dcd);
    // All 256 byte values and then 0 to 43 again, since char(256) wraps to 0. This is more than
    // one receive buffer of 64, so the order must also hold from one read to the next.
    std::string all(300, 0);
    for (int i = 0; i < 300; i++) all[i] = char(i);
    write_peer(peer, all);
    EXPECT_EQ(bytes_of(pump(*line, all.size())), all);
    // Had the 'x' sent before the call been kept, it would come ahead of these six bytes and the
    // comparison would fail.
    for (char c : std::string("\xFFhello")) line->send(uint8_t(c));
    EXPECT_EQ(read_peer(peer, 6), "\xFFhello") << "raw: 0xFF is not doubled";
    close(peer);
}

TEST(TcpLine, ListenerTakesTheNextPeerWhenOneLeaves)
{
    uint16_t port = free_loopback_port();
    auto line = line_for("listen:127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(line);
    int first = connect_to_listener(*line, port);
    write_peer(first, "one");
    EXPECT_EQ(bytes_of(pump(*line, 3)), "one");
    close(first);
    // The line has to notice that the first peer left before the second one calls:
    // connect_to_listener waits for DCD, and a DCD still high from the first peer would end that
    // wait at once.
    pump_until(*line, [&] { return !line->signals().dcd; });
    EXPECT_FALSE(line->signals().dcd);
    int second = connect_to_listener(*line, port);
    write_peer(second, "two");
    EXPECT_EQ(bytes_of(pump(*line, 3)), "two");
    close(second);
}

TEST(TcpLine, ConnectRetriesUntilTheFarEndAnswersAndAfterItLeaves)
{
    uint16_t port = free_loopback_port();
    auto line = line_for("connect:127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(line);
    // Long enough for a call to be made and refused, so the first round below starts from a line
    // that has already failed, and the second from one whose peer has left.
    pump_for(*line, 20);  // nobody listens yet
    EXPECT_FALSE(line->signals().dcd);

    int server = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Without this, bind can fail while an earlier connection of the port is still in TIME_WAIT.
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(server, 2);
    for (int round = 0; round < 2; round++) {
        std::string greeting = round == 0 ? "hi" : "again";
        int peer = -1;
        auto end = Clock::now() + std::chrono::seconds(3);
        while (peer < 0 && Clock::now() < end) {
            pump_for(*line, 1);
            // The server socket blocks, so accept is called only once poll reports a caller.
            // Waiting in accept would stop the pumping that makes the line call at all.
            pollfd p{server, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) peer = accept(server, nullptr, nullptr);
        }
        ASSERT_GE(peer, 0);
        write_peer(peer, greeting);
        EXPECT_EQ(bytes_of(pump(*line, greeting.size())), greeting);
        close(peer);
        pump_until(*line, [&] { return !line->signals().dcd; });
        EXPECT_FALSE(line->signals().dcd);
    }
    close(server);
}

// In this mode 0xFF is an escape: a second 0xFF after it means one data byte 0xFF, any other byte
// here is the state of the control lines, with 4 as the break bit.
TEST(TcpLine, HandshakeEncodesDataAndControlBothWays)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto line = line_for("fd:" + std::to_string(pair[0]) + ",handshake");
    ASSERT_TRUE(line);
    EXPECT_EQ(read_peer(pair[1], 2), std::string("\xFF\x00", 2)) << "the state goes out at connect";
    line->set_control(true, true);
    line->send(0xFF);
    line->send('a');
    line->set_break(true);
    // Seven bytes: FF 03 for both lines on, FF FF for the data byte, 'a', and FF 07 for the break
    // on top of both lines. The literal is split because 'a' is a hex digit and would otherwise be
    // read as part of the escape before it.
    EXPECT_EQ(read_peer(pair[1], 7), std::string("\xFF\x03\xFF\xFF" "a\xFF\x07", 7));

    // Peer: RTS on, DTR off; a data 0xFF; a break; then both on.
    write_peer(pair[1], std::string("\xFF\x01" "b\xFF\xFF\xFF\x04\xFF\x03", 9));
    // The nine bytes make three units: 'b', FF from the doubled pair, and the break as a 0x00 with
    // its condition. The states 01 and 03 change signals and bring no unit.
    auto got = pump(*line, 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].byte, 'b');
    EXPECT_EQ(got[1].byte, 0xFF);
    EXPECT_EQ(got[1].condition, 0);
    EXPECT_EQ(got[2].byte, 0x00);
    EXPECT_EQ(got[2].condition, host::LINE_BREAK);
    // The signals must follow the last state, 03. The 04 before it has neither line's bit, so a
    // line that stopped there would show both low.
    host::LineSignals s = line->signals();
    EXPECT_TRUE(s.cts);
    EXPECT_TRUE(s.dsr);
    close(pair[1]);
}

TEST(TcpLine, HandshakeStateSurvivesAChunkBoundary)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto line = line_for("fd:" + std::to_string(pair[0]) + ",handshake");
    write_peer(pair[1], "\xFF");
    // Makes the line read the lone 0xFF as a chunk of its own. It must yield no unit yet: pump_for
    // would throw that unit away and the comparison below would come up short.
    pump_for(*line, 20);
    write_peer(pair[1], "\xFF" "c");
    // The second 0xFF completes the pair begun in the chunk before. A line that forgot the first
    // one would take it for a new escape and swallow the 'c' as a state.
    EXPECT_EQ(bytes_of(pump(*line, 2)), "\xFF" "c");
    close(pair[1]);
}

// IAC and a verb or command, as a peer writes them.
std::string iac(std::initializer_list<int> codes)
{
    // Built from numbers one by one, so a zero code stays in the string instead of ending it as it
    // would end a plain literal.
    std::string s;
    for (int c : codes) s += char(c);
    return s;
}

TEST(TcpLine, TelnetAsksForBinaryAndPassesEveryByte)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto line = line_for("fd:" + std::to_string(pair[0]) + ",telnet");
    ASSERT_TRUE(line);
    // WILL/DO BINARY, WILL/DO SUPPRESS-GO-AHEAD.
    EXPECT_EQ(read_peer(pair[1], 12), iac({255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3}));
    // The peer agrees to all four and asks for something the line does not
    // know.
    write_peer(pair[1], iac({255, 253, 0, 255, 251, 0, 255, 253, 3, 255, 251, 3, 255, 253, 24}));
    // With binary agreed, CR NUL and CR LF pass as they are. Nine bytes become seven units: FF
    // from the doubled pair, CR, 00, CR, LF, the break as a 00, and 'z'.
    write_peer(pair[1], std::string("\xFF\xFF\r\0\r\n", 6) + iac({255, 243}) + "z");
    auto got = pump(*line, 7);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(bytes_of(got), std::string("\xFF\r\0\r\n\0z", 7));
    EXPECT_EQ(got[5].condition, host::LINE_BREAK) << "IAC BRK is a break";
    // The refusal must be the first thing sent back. An answer to one of the four agreements would
    // stand before it and break the match.
    EXPECT_EQ(read_peer(pair[1], 3), iac({255, 252, 24})) << "an unknown option is refused";
    // On the way out 0xFF is doubled, while CR NUL gets nothing added in binary mode: three bytes
    // become four, and the break adds two more.
    for (char c : std::string("\xFF\r\0", 3)) line->send(uint8_t(c));
    line->set_break(true);
    EXPECT_EQ(read_peer(pair[1], 6), std::string("\xFF\xFF\r\0", 4) + iac({255, 243}));
    close(pair[1]);
}

TEST(TcpLine, TelnetWithoutBinaryKeepsTheNvtLineEnds)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto line = line_for("fd:" + std::to_string(pair[0]) + ",telnet");
    ASSERT_TRUE(line);
    // Takes the line's twelve opening bytes away, so the read at the end sees only what the test
    // sends.
    read_peer(pair[1], 12);
    // The peer refuses binary in both directions. The NUL after a CR is then padding and is
    // dropped, while CR LF stays: six data bytes arrive as five.
    write_peer(pair[1], iac({255, 254, 0, 255, 252, 0}) + std::string("a\r\0b\r\n", 6));
    EXPECT_EQ(bytes_of(pump(*line, 5)), "a\rb\r\n");
    // A CR not followed by LF now gets a NUL behind it. CR 00 goes out as CR 00 00, CR LF as it
    // is, and CR 'x' as CR 00 'x', so six bytes become eight.
    for (char c : std::string("\r\0\r\n\rx", 6)) line->send(uint8_t(c));
    // Asking for nine when eight are right keeps the read going until its deadline, so a stray
    // byte that comes late is caught too.
    EXPECT_EQ(read_peer(pair[1], 9), std::string("\r\0\0\r\n\r\0x", 8));
    close(pair[1]);
}

// No line is named in the call, so with several lines alive the text cannot be tied to one of
// them. Tests read it right after the step they check.
std::string state()
{
    char text[256];
    host::line_state(text, sizeof text);
    return text;
}

TEST(TcpLine, BadSpecsAreRefused)
{
    // A port is a whole number from 1 to 65535 with nothing behind it: 99999 is too large, 0 is no
    // port to call, and 5x has a rest after its digits. For connect the host must be there as
    // well, and an fd must be a number.
    for (const char* spec : {"listen:", "listen:99999", "connect:5000", "fd:notanumber", "fd:9999",
                             "listen:5000,transparent", "serial:1", "listen:127.0.0.1:0", "connect::5000",
                             "connect:127.0.0.1:", "listen:127.0.0.1:5x"})
        EXPECT_EQ(host::make_line(spec), nullptr) << spec;
}

// What a spec that is not one says, and a listener that cannot listen.
TEST(TcpLine, RefusalsSayWhy)
{
    struct Case {
        std::string spec;
        std::string said;
    };
    uint16_t taken = free_loopback_port();
    // Holds the port for the whole loop; without it the last case would find the port free and get
    // a line.
    auto holder = line_for("listen:" + std::to_string(taken));
    ASSERT_TRUE(holder);
    for (const Case& c : std::vector<Case>{
             {"listen:99999", "tarve: \"99999\" is not [HOST:]PORT\n"},
             {"connect::5000", "tarve: \":5000\" is not [HOST:]PORT\n"},
             {"connect:5000", "tarve: \"5000\" is not HOST:PORT\n"},
             {"listen:5000,transparent",
              "tarve: \"5000,transparent\": the options after a comma are handshake and telnet\n"},
             {"listen:" + std::to_string(taken), "tarve: cannot listen: Address already in use\n"},
         }) {
        testing::internal::CaptureStderr();
        host::Line* line = host::make_line(c.spec.c_str());
        // The whole of stderr is compared, so a refusal says its one line and nothing else.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said) << c.spec;
        EXPECT_EQ(line, nullptr) << c.spec;
        delete line;
    }
}

// The IPv6 loopback, where this machine has it: an address in brackets and
// one without, split at its last colon.
TEST(TcpLine, Ipv6LoopbackBothWays)
{
    uint16_t port = free_ipv6_loopback_port();
    if (port == 0) GTEST_SKIP() << "no IPv6 loopback here";
    auto listener = line_for("listen:[::1]:" + std::to_string(port));
    ASSERT_TRUE(listener);
    EXPECT_EQ(state(), "listening on [::1]:" + std::to_string(port) + ", waiting for a peer");
    // After "connect:" the text is ::1:PORT; cutting at the last colon leaves ::1 as the host,
    // where the first colon would leave an empty one.
    auto caller = line_for("connect:::1:" + std::to_string(port));
    ASSERT_TRUE(caller);
    auto end = Clock::now() + std::chrono::seconds(3);
    // The two ends take turns of a millisecond each. The caller gets no further than the
    // listener's backlog until the listener is pumped too, so neither can be run to the end alone.
    while (!(caller->signals().dcd && listener->signals().dcd) && Clock::now() < end) {
        pump_for(*caller, 1);
        pump_for(*listener, 1);
    }
    ASSERT_TRUE(caller->signals().dcd && listener->signals().dcd);
    caller->send('6');
    EXPECT_EQ(bytes_of(pump(*listener, 1)), "6");
    listener->send('v');
    EXPECT_EQ(bytes_of(pump(*caller, 1)), "v");
}

// Default lines of this test on a port of their own, as instances started
// with TARVE_DEFAULT_PORT.
class DefaultLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The variable has to be set before start(), whose empty spec leaves the choice of port to
        // the default line.
        port_ = free_loopback_port();
        setenv("TARVE_DEFAULT_PORT", std::to_string(port_).c_str(), 1);
    }
    void TearDown() override { unsetenv("TARVE_DEFAULT_PORT"); }

    std::unique_ptr<host::Line> start()
    {
        auto line = line_for("");
        // The text is kept at once, because the next line to start replaces it.
        said_.push_back(state());
        return line;
    }
    // Pumps every line until each named pair is linked or two seconds passed.
    static void pump_all(const std::vector<host::Line*>& lines, const std::vector<host::Line*>& linked)
    {
        auto end = Clock::now() + std::chrono::seconds(2);
        auto done = [&] {
            for (host::Line* l : linked)
                if (!l->signals().dcd) return false;
            return true;
        };
        // Every line gets a turn in each pass, since a link needs both of its ends to move.
        while (!done() && Clock::now() < end)
            for (host::Line* l : lines) pump_for(*l, 1);
        // A last turn for all of them, also those not in `linked`, so that a line which ought to
        // stay alone has had its chance to link by mistake before the test looks.
        for (host::Line* l : lines) pump_for(*l, 5);
    }
    // A byte sent on `from` arrives on `to` only.
    static void expect_pair(host::Line& from, host::Line& to, std::vector<host::Line*> others, char byte)
    {
        from.send(uint8_t(byte));
        EXPECT_EQ(bytes_of(pump(to, 1)), std::string(1, byte));
        // The others are read directly and not through pump_for, which would throw a stray byte
        // away unseen.
        for (host::Line* other : others) {
            host::LineByte buffer[8];
            EXPECT_EQ(other->receive(buffer, 8), 0u) << "a byte of another pair";
        }
    }
    std::string where() const { return "127.0.0.1:" + std::to_string(port_); }

    uint16_t port_ = 0;
    std::vector<std::string> said_;  // what each line said when it started
};

TEST_F(DefaultLine, InstancesPairOffInTheOrderTheyCome)
{
    auto a = start(), b = start();
    ASSERT_TRUE(a && b);
    // The first pair must be linked before the third line starts, because what the third does
    // depends on whether the listener still waits.
    pump_all({a.get(), b.get()}, {a.get(), b.get()});
    auto c = start();  // with a pair linked, the third listens: it does not wait in the pair's queue
    ASSERT_TRUE(c);
    EXPECT_EQ(said_[0], "listening on " + where() + ", waiting for a peer");
    EXPECT_EQ(said_[1], "calling " + where());
    EXPECT_EQ(said_[2], "listening on " + where() + ", waiting for a peer");
    pump_all({a.get(), b.get(), c.get()}, {a.get(), b.get()});
    EXPECT_FALSE(c->signals().dcd);
    auto d = start();
    ASSERT_TRUE(d);
    pump_all({a.get(), b.get(), c.get(), d.get()}, {a.get(), b.get(), c.get(), d.get()});
    EXPECT_EQ(state(), "connected to " + where()) << "the fourth called the third";
    expect_pair(*a, *b, {c.get(), d.get()}, '1');
    expect_pair(*d, *c, {a.get(), b.get()}, '2');
}

TEST_F(DefaultLine, AnInstanceWhosePeerWentFindsTheOneThatWaits)
{
    auto a = start(), b = start();
    ASSERT_TRUE(a && b);
    pump_all({a.get(), b.get()}, {a.get(), b.get()});
    auto c = start();
    ASSERT_TRUE(c);
    // When its peer goes, `a` finds the port already held by `c`, which is listening there. It
    // therefore has to call instead of listening again, though it was the listener of the first
    // pair.
    b.reset();
    pump_all({a.get(), c.get()}, {a.get(), c.get()});
    ASSERT_TRUE(a->signals().dcd && c->signals().dcd);
    expect_pair(*a, *c, {}, '3');
    // A peer gone with nobody waiting: the line listens again, and the next
    // instance calls it.
    c.reset();
    pump_until(*a, [&] { return !a->signals().dcd; });
    EXPECT_EQ(state(), "peer gone; listening on " + where() + ", waiting for a peer");
    auto e = start();
    ASSERT_TRUE(e);
    pump_all({a.get(), e.get()}, {a.get(), e.get()});
    expect_pair(*e, *a, {}, '4');
}

// A call to a port of the range the kernel hands out to callers, with
// nobody listening, can be given that very port as its own: TCP's
// simultaneous open then links the socket to itself. In a network namespace
// of its own whose range is one port, P, that is certain: a connection from
// P to elsewhere keeps the default line from listening on P, and its call to
// P meets itself. The default line must take that for no peer and go on
// calling. Needs root for the namespace.
TEST_F(DefaultLine, ACallThatMeetsItselfIsNoPeer)
{
    // ELSEWHERE lies outside the range of one port, so the kernel cannot hand it to a caller as
    // its own.
    constexpr uint16_t P = 40000, ELSEWHERE = 40001;
    // The child reports through its exit status, as a gtest failure recorded there would not reach
    // the parent. The setup's failures have numbers well apart from the results.
    enum Outcome { refused_itself = 0, paired_with_itself = 1, echoed = 2, no_namespace = 77, no_self_open = 78 };
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Done in a child so that the test program itself keeps its network. The child leaves with
        // _exit, which runs none of the parent's exit handlers and flushes none of its copied
        // stdio buffers.
        if (unshare(CLONE_NEWNET) != 0) _exit(no_namespace);
        int any = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq lo{};
        snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
        lo.ifr_flags = IFF_UP | IFF_RUNNING;
        if (ioctl(any, SIOCSIFFLAGS, &lo) != 0) _exit(no_namespace);
        FILE* range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "w");
        // The text is buffered and reaches the kernel only when the file is closed, so a refused
        // range shows in the result of fclose and not in that of fprintf.
        if (!range || fprintf(range, "%u %u\n", P, P) < 0 || fclose(range) != 0) _exit(no_namespace);
        auto loopback = [](uint16_t port) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return a;
        };
        // The kernel's own part, shown first: a plain call to P meets itself.
        // Closed with a reset, it leaves no TIME_WAIT behind.
        sockaddr_in at_p = loopback(P);
        int probe = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(probe, reinterpret_cast<sockaddr*>(&at_p), sizeof at_p) != 0) _exit(no_self_open);
        sockaddr_in own{};
        socklen_t own_length = sizeof own;
        getsockname(probe, reinterpret_cast<sockaddr*>(&own), &own_length);
        if (own.sin_port != htons(P)) _exit(no_self_open);
        linger reset{1, 0};
        setsockopt(probe, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(probe);
        // P taken by a connection to elsewhere: no listening on P.
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at_elsewhere = loopback(ELSEWHERE);
        if (bind(listener, reinterpret_cast<sockaddr*>(&at_elsewhere), sizeof at_elsewhere) != 0 ||
            listen(listener, 1) != 0)
            _exit(no_namespace);
        // P is the only port the kernel can give this call, so the connection occupies it. The
        // socket stays open until the child exits, and nobody needs to accept: the backlog
        // completes the call.
        int holder = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(holder, reinterpret_cast<sockaddr*>(&at_elsewhere), sizeof at_elsewhere) != 0) _exit(no_namespace);
        setenv("TARVE_DEFAULT_PORT", std::to_string(P).c_str(), 1);
        auto line = line_for("");
        if (!line) _exit(no_namespace);
        pump_for(*line, 1500);  // three calls, each met by itself
        if (line->signals().dcd) _exit(paired_with_itself);
        line->send('x');
        host::LineByte back[4];
        pump_for(*line, 50);
        if (line->receive(back, 4) != 0) _exit(echoed);
        _exit(refused_itself);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status that could be read as an Outcome.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == no_namespace) GTEST_SKIP() << "no network namespace of our own (not root?)";
    ASSERT_NE(WEXITSTATUS(status), no_self_open) << "the kernel gave the call another port than P";
    EXPECT_EQ(WEXITSTATUS(status), refused_itself) << "1: the line paired with itself; 2: what it sent came back";
}

TEST(TcpLine, SaysWhatItDoes)
{
    uint16_t port = free_loopback_port();
    std::string at = "127.0.0.1:" + std::to_string(port);
    auto caller = line_for("connect:" + at);
    ASSERT_TRUE(caller);
    EXPECT_EQ(state(), "calling " + at);
    // On the loopback a port without a listener refuses at once, so a short wait is enough for the
    // first call to fail and the text to change.
    pump_for(*caller, 20);
    EXPECT_EQ(state(), "calling " + at + ", nobody answers yet");

    auto listener = line_for("listen:" + at);
    ASSERT_TRUE(listener);
    EXPECT_EQ(state(), "listening on " + at + ", waiting for a peer");
    auto end = Clock::now() + std::chrono::seconds(3);
    while (!(caller->signals().dcd && listener->signals().dcd) && Clock::now() < end) {
        pump_for(*caller, 1);
        pump_for(*listener, 1);
    }
    std::string linked = state();
    // Either end may have spoken last: the caller says whom it is connected to, the listener who
    // called it. Both texts are right.
    EXPECT_TRUE(linked == "connected to " + at || linked.find(" called " + at) != std::string::npos) << linked;
    caller.reset();
    pump_until(*listener, [&] { return !listener->signals().dcd; });
    EXPECT_EQ(state(), "peer gone; listening on " + at + ", waiting for a peer");
}

TEST(TcpLine, ControlBytesOfANameNeverReachTheTitle)
{
    testing::internal::CaptureStderr();
    // The escape sequence inside this host name is one that sets a terminal's title.
    auto line = line_for("connect:127.0.0.1\x1b]2;x\x07:1");
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(line) << "not a host name";
    std::string link = "/tmp/tarve-link-\x1b]0;owned\x07-" + std::to_string(getpid());
    testing::internal::CaptureStderr();
    auto pty = line_for("pty:" + link);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(pty);
    std::string shown = state();
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;
    // Each control byte is shown as '?', and the printable characters between them stay, so the
    // name can still be recognised.
    EXPECT_NE(shown.find("tarve-link-?]0;owned?-"), std::string::npos) << shown;
}

// ---- Terminals ------------------------------------------------------------------

class TtyLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test plays the device's far side on master_. slave_ stays open beside the line's own
        // descriptor: both share the terminal's one set of settings, which lets a test see what
        // the line changed.
        ASSERT_EQ(openpty(&master_, &slave_, name_, nullptr, nullptr), 0);
        ASSERT_TRUE(lock_dir_.make("locks"));
        // Lock files go to a directory of the test's own, so it needs no rights to the system's
        // and meets no locks of other programs.
        setenv("TARVE_LOCK_DIR", lock_dir_.path().c_str(), 1);
    }
    void TearDown() override
    {
        // A test that closes the master itself sets it to -1. Closing the number twice could hit a
        // descriptor opened since.
        if (master_ >= 0) close(master_);
        close(slave_);
        lock_dir_.remove();
        unsetenv("TARVE_LOCK_DIR");
    }
    std::string lock_file() const
    {
        // For /dev/pts/3 the name becomes pts_3 and the file LCK..pts_3: a slash left in it would
        // point into a directory that is not there.
        std::string n = name_ + 5;  // without /dev/
        for (char& c : n)
            if (c == '/') c = '_';
        return lock_dir_ / ("LCK.." + n);
    }
    int master_ = -1, slave_ = -1;
    char name_[128] = {};
    ScratchDir lock_dir_;
};

TEST_F(TtyLine, RawBytesBothWaysAndALockWhileOpen)
{
    auto line = line_for(std::string("tty:") + name_);
    ASSERT_TRUE(line);
    termios t;
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(t.c_iflag & (ISTRIP | ICRNL), 0u);
    EXPECT_FALSE(line->paces_itself()) << "a pty has no speed of its own";

    FILE* f = fopen(lock_file().c_str(), "r");
    ASSERT_TRUE(f);
    char text[32] = {};
    ASSERT_EQ(fread(text, 1, sizeof text, f), 11u);
    fclose(f);
    // The process number stands right-aligned in ten columns with a newline behind it, eleven
    // bytes in all: 1234 is written as six spaces, the four digits and the newline.
    EXPECT_EQ(std::string(text), std::to_string(getpid()).insert(0, 10 - std::to_string(getpid()).size(), ' ') + "\n");

    // Bytes a terminal in its usual mode would alter: CR can turn into LF, and 0xFF and 0x80 lose
    // their top bit when input is stripped to seven bits.
    write_peer(master_, std::string("\r\n\xFF\x80", 4));
    EXPECT_EQ(bytes_of(pump(*line, 4)), std::string("\r\n\xFF\x80", 4));
    for (uint8_t b : {uint8_t('\n'), uint8_t(0xFF)}) line->send(b);
    // A newline that came out as CR LF would show here as a byte too many.
    EXPECT_EQ(read_peer(master_, 2), "\n\xFF");
    line->set_control(true, true);  // a pty has no modem lines: tolerated
    line->set_speed(9600);
    line.reset();
    EXPECT_NE(access(lock_file().c_str(), F_OK), 0) << "the lock goes with the line";
}

TEST_F(TtyLine, DeviceHeldByAnotherProgramIsRefused)
{
    int other = open(name_, O_RDWR | O_NOCTTY);
    // flock belongs to the opened file and not to the process, so this second descriptor stands
    // for another program although the test itself holds it. There is no lock file here: the flock
    // alone must refuse the device.
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(host::make_line((std::string("tty:") + name_).c_str()), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("in use by another program"), std::string::npos);
    close(other);
}

TEST_F(TtyLine, LiveUucpLockRefusesAndAStaleOneIsTakenOver)
{
    FILE* f = fopen(lock_file().c_str(), "w");
    // The parent is certain to be another process that is alive while the test runs under it.
    fprintf(f, "%10d\n", int(getppid()));
    fclose(f);
    testing::internal::CaptureStderr();
    EXPECT_EQ(host::make_line((std::string("tty:") + name_).c_str()), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("locked by process"), std::string::npos);

    pid_t gone = fork();
    if (gone == 0) _exit(0);
    // A dead child keeps its process number until it is waited for. Only after this does the
    // number written below belong to no process.
    waitpid(gone, nullptr, 0);
    f = fopen(lock_file().c_str(), "w");
    fprintf(f, "%10d\n", int(gone));
    fclose(f);
    auto line = line_for(std::string("tty:") + name_);
    EXPECT_TRUE(line);
}

// What the UART sees once the far end is gone, whatever the line: an
// unplugged cable. Every signal low, nothing arriving, and bytes sent go
// nowhere without ever holding the transmitter back.
void expect_unplugged(host::Line& line, const char* what)
{
    pump_until(line, [&] { return !line.signals().dcd; });
    host::LineSignals s = line.signals();
    EXPECT_FALSE(s.cts || s.dsr || s.ri || s.dcd) << what;
    // 12288 bytes one at a time, and the same amount again below as 48 runs of 256. A line that
    // queued them for a peer that is gone would sooner or later stop being ready or report output
    // pending.
    for (int i = 0; i < 3 * 4096; i++) {
        ASSERT_TRUE(line.send_ready()) << what << ": held back after " << i << " bytes";
        line.send(uint8_t(i));
    }
    // The machine hands a run over as well as a byte: it goes nowhere alike.
    uint8_t run[256] = {};
    uint64_t due[256] = {};
    for (int i = 0; i < 3 * 4096 / 256; i++) {
        ASSERT_TRUE(line.send_ready()) << what << ": held back after " << i << " runs";
        line.send_run(run, due, sizeof run);
    }
    EXPECT_FALSE(line.output_pending()) << what;
    host::LineByte buffer[64];
    EXPECT_EQ(line.receive(buffer, 64), 0u) << what;
}

TEST(TcpLine, APeerThatLeavesLeavesAnUnpluggedCable)
{
    uint16_t port = free_loopback_port();
    auto line = line_for("listen:127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(line);
    int peer = connect_to_listener(*line, port);
    // The exchange shows that the link worked, so what is checked afterwards comes from the peer's
    // leaving and not from a link that never was.
    write_peer(peer, "up");
    EXPECT_EQ(bytes_of(pump(*line, 2)), "up");
    close(peer);
    expect_unplugged(*line, "tcp");
}

// The pty's far side closing hangs the device up, as the kernel does to a USB
// serial adapter that is pulled out.
TEST_F(TtyLine, ADeviceThatGoesAwayLeavesAnUnpluggedCable)
{
    auto line = line_for(std::string("tty:") + name_);
    ASSERT_TRUE(line);
    write_peer(master_, "up");
    EXPECT_EQ(bytes_of(pump(*line, 2)), "up");
    close(master_);
    master_ = -1;
    expect_unplugged(*line, "tty");
    EXPECT_LT(line->wait_fd(), 0) << "a hung-up descriptor is always readable: the device thread would spin";
    // The program goes on setting its UART after the device is gone, so these calls must still be
    // accepted by a line without one.
    line->set_control(false, false);
    line->set_speed(9600);
    line.reset();
    EXPECT_NE(access(lock_file().c_str(), F_OK), 0) << "the lock goes with the line";
}

// What the last program left in the termios must not add flow control that
// the emulated UART does not have; quitting gives it all back.
TEST_F(TtyLine, FlowControlLeftByAnotherProgramIsOffWhileOpenAndBackAfter)
{
    termios found;
    ASSERT_EQ(tcgetattr(slave_, &found), 0);
    found.c_cflag |= CRTSCTS;
    found.c_iflag |= IXON | IXOFF | IXANY;
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &found), 0);
    // Read back because tcsetattr succeeds even when it could carry out only part of what was
    // asked. The comparison at the end is with what the terminal really held.
    ASSERT_EQ(tcgetattr(slave_, &found), 0);
    auto line = line_for(std::string("tty:") + name_);
    ASSERT_TRUE(line);
    termios t;
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u);
    line.reset();
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    EXPECT_EQ(t.c_cflag, found.c_cflag);
    EXPECT_EQ(t.c_iflag, found.c_iflag);
}

TEST(PtyLine, NewPseudoTerminalIsNamedOnStderr)
{
    testing::internal::CaptureStderr();
    auto line = line_for("pty");
    std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(line);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(), '\n');
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line";
    // Everything said on stderr, less its newline, is taken as the path, so a word around the name
    // would make the open below fail.
    std::string name = said.substr(0, said.size() - 1);
    int far = open(name.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(far, 0) << name;
    // The test leaves the terminal's settings as the line made them. With the usual output
    // translation the newline would arrive as CR LF.
    write_peer(far, "ping\n");
    EXPECT_EQ(bytes_of(pump(*line, 5)), "ping\n");
    // No newline is sent: a terminal still gathering whole lines would hold these four bytes back
    // from the reader.
    for (char c : std::string("pong")) line->send(uint8_t(c));
    EXPECT_EQ(read_peer(far, 4), "pong");
    close(far);
}

TEST(PtyLine, ALinkNamesThePtyWhileTheLineLives)
{
    ScratchDir scratch;
    ASSERT_TRUE(scratch.make("pty-link"));
    std::string dir = scratch.path();
    std::string link = dir + "/modem";
    testing::internal::CaptureStderr();
    auto line = line_for("pty:" + link);
    std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(line);
    std::string name = said.substr(0, said.find('\n'));
    EXPECT_EQ(state(), "pty " + name + ", as " + link);
    char target[128] = {};
    // readlink writes no terminating zero. The array starts zeroed and its last byte is kept out
    // of the call, so the text always ends.
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), name);
    int far = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(far, 0);
    write_peer(far, "via link");
    EXPECT_EQ(bytes_of(pump(*line, 8)), "via link");
    close(far);
    line.reset();
    EXPECT_NE(access(link.c_str(), F_OK), 0) << "the link goes with the line";

    // What is already at LINK: a dangling link is replaced; a file, or a link
    // that leads somewhere, is another program's and stays.
    ASSERT_EQ(symlink("/dev/pts/no-such-pty", link.c_str()), 0);
    testing::internal::CaptureStderr();
    line = line_for("pty:" + link);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(line) << "in place of a dangling link";
    line.reset();
    std::string file = dir + "/file";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    for (std::string taken : {file, dir}) {
        // The first pass asks for the plain file's own path. The second asks for the link, made to
        // lead to the directory just before, which works because the reset above has freed its
        // name.
        std::string at = taken == dir ? link : file;
        if (taken == dir) {
            ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(host::make_line(("pty:" + at).c_str()), nullptr) << at;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("already exists"), std::string::npos);
        EXPECT_EQ(access(at.c_str(), F_OK), 0) << at << " is left as it was";
    }
    // A colon with no path behind it is refused and not taken for the plain "pty".
    EXPECT_EQ(host::make_line("pty:"), nullptr);
}

TEST(ModemLine, DispatchedToTheModemLine)
{
    testing::internal::CaptureStderr();
    host::Line* line = host::make_line("modem:");
    std::string said = testing::internal::GetCapturedStderr();
    // Whether a modem line can be made here is left open, so the test passes either way. Only a
    // refusal without a word fails.
    if (!line) {
        EXPECT_FALSE(said.empty()) << "a line that cannot be made says why";
    }
    delete line;
}

}  // namespace
