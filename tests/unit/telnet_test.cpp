// The Telnet codec: negotiation, escaping and the NVT's line ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/host/lines/telnet.h"

namespace {

using namespace host::telnet;

// Feeds byte strings to the Telnet codec and checks what it hands back through its Peer callbacks.
// The table tests build a fresh Recorder and codec for each row, bring the codec to a starting
// state with set_up, clear what that traffic recorded, then run the row and compare. The later
// tests join two codecs with Wire, where one end's output becomes the other's input until neither
// has anything to say, so negotiation and data cross as they would on a connection.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) s += char(b);
    return s;
}

// The pointer is into the string's own storage, so the string must outlive the call and stay
// unchanged. The length goes separately because NUL is ordinary data here.
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Each callback appends, so the boundaries between calls vanish and one expected string serves
// however the codec cuts up its output. Declare it before the codec that refers to it, so that it
// is destroyed after.
struct Recorder : host::Telnet::Peer {
    std::string data, sent, events, subnegotiations, options, commands;
    void telnet_data(const uint8_t* b, size_t n) override { data.append(reinterpret_cast<const char*>(b), n); }
    void telnet_send(const uint8_t* b, size_t n) override { sent.append(reinterpret_cast<const char*>(b), n); }
    void telnet_subnegotiation(uint8_t option, const uint8_t* b, size_t n) override
    {
        subnegotiations += std::to_string(option) + ":" + std::string(reinterpret_cast<const char*>(b), n) + ";";
    }
    void telnet_option(uint8_t option, bool local, bool enabled) override
    {
        // L is our side and R the far end's: "0R+;" says option 0 went on for what the far end
        // sends.
        options += std::to_string(option) + (local ? "L" : "R") + (enabled ? "+" : "-") + ";";
    }
    void telnet_command(uint8_t command) override { commands += char(command); }
    void telnet_event(const char* what) override { events += std::string(what) + ";"; }
};

enum Start { NOTHING_ALLOWED, BINARY_ALLOWED, BINARY_ON, BINARY_IN_CLOSING, ASKED_BINARY, COM_PORT_ON };

// Reaches each state through the codec's public calls alone, so replies, requests and option
// changes land in the recorder too. Callers clear whatever they don't want to compare.
void set_up(host::Telnet& t, Start setup)
{
    switch (setup) {
    case NOTHING_ALLOWED: break;
    case BINARY_ALLOWED: t.allow(OPT_BINARY, true, true); break;
    case BINARY_ON: {
        // The permission must come before the offer is received; an option that is not allowed is
        // refused, and binary would stay off.
        t.allow(OPT_BINARY, true, true);
        // WILL switches on the far end's sending side and DO ours, so both directions are binary
        // afterwards.
        const std::string on = bytes({IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY});
        t.receive(u8(on), on.size());
        break;
    }
    case BINARY_IN_CLOSING:
        set_up(t, BINARY_ON);
        // Asks the far end to stop, but no WONT has come back: incoming bytes still count as
        // binary while the request is open.
        t.request(OPT_BINARY, false, false);
        break;
    case ASKED_BINARY:
        // Both requests stay unanswered, so a WILL or DO that arrives next is a reply and not a
        // new offer.
        t.request(OPT_BINARY, true, true);
        t.request(OPT_BINARY, false, true);
        break;
    case COM_PORT_ON: {
        t.allow(OPT_COM_PORT, true, false);
        const std::string on = bytes({IAC, DO, OPT_COM_PORT});
        t.receive(u8(on), on.size());
        break;
    }
    }
}

// Strings holding a NUL need an explicit length or bytes(), since conversion from a plain literal
// stops at the first NUL.
struct Case {
    const char* what;
    Start setup;
    std::string in;
    std::string data;   // application bytes that come out
    std::string sent;   // what goes back to the socket
    const char* event;  // a part of the events reported, or "" for none
    std::string subnegotiations = "";
};

// The payload is one byte over the limit, and the "ok" behind the closing IAC SE shows that
// ordinary data resumes after the drop. It must be defined above receive_cases, which copies it
// during initialization in order of definition.
const std::string overlong_sb = [] {
    std::string s = bytes({IAC, SB, OPT_COM_PORT});
    s += std::string(host::Telnet::SUBNEGOTIATION_MAX + 1, 'x');
    return s + bytes({IAC, SE}) + "ok";
}();

// In the NVT row, the NUL after the first CR goes, CR LF passes whole, and the last CR is
// delivered without waiting for a successor: seven bytes in, six out. Where BINARY changes midway,
// the mode at the moment the NUL arrives decides: CR, WILL BINARY, NUL gives CR NUL.
const Case receive_cases[] = {
    {"data passes", NOTHING_ALLOWED, "abc", "abc", "", ""},
    {"IAC IAC is one 0xFF", BINARY_ON, bytes({'a', IAC, IAC, 'b'}), bytes({'a', 0xff, 'b'}), "", ""},
    {"NVT: CR NUL is CR, CR LF stays", BINARY_ALLOWED, std::string("\r\0x\r\ny\r", 7), "\rx\r\ny\r", "", ""},
    {"binary: CR NUL stays", BINARY_ON, std::string("\r\0\r\0", 4), std::string("\r\0\r\0", 4), "", ""},
    {"CR NUL undone only while binary is off", BINARY_ALLOWED,
     std::string("\r\0", 2) + bytes({IAC, WILL, OPT_BINARY}) + std::string("\r\0", 2), std::string("\r\r\0", 3),
     bytes({IAC, DO, OPT_BINARY}), ""},
    {"a CR before BINARY goes on pads nothing after", BINARY_ALLOWED,
     std::string("\r", 1) + bytes({IAC, WILL, OPT_BINARY}) + std::string("\0", 1), std::string("\r\0", 2),
     bytes({IAC, DO, OPT_BINARY}), ""},
    {"binary in until the far end's WONT", BINARY_IN_CLOSING,
     std::string("\r\0", 2) + bytes({IAC, WONT, OPT_BINARY}) + std::string("\r\0", 2), std::string("\r\0\r", 3), "",
     ""},
    {"an unknown option is refused both ways", NOTHING_ALLOWED, bytes({IAC, WILL, 24, IAC, DO, 31, 'z'}), "z",
     bytes({IAC, DONT, 24, IAC, WONT, 31}), "refused WILL 24 (TERMINAL-TYPE);refused DO 31 (NAWS);"},
    {"an allowed option is agreed once", BINARY_ALLOWED,
     bytes({IAC, WILL, OPT_BINARY, IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY, IAC, DO, OPT_BINARY}), "",
     bytes({IAC, DO, OPT_BINARY, IAC, WILL, OPT_BINARY}), ""},
    {"our request answered yes needs no reply", ASKED_BINARY, bytes({IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY}), "",
     "", ""},
    {"our request refused is not asked again", ASKED_BINARY, bytes({IAC, WONT, OPT_BINARY, IAC, DONT, OPT_BINARY}), "",
     "", "far end refused WONT 0 (BINARY);far end refused DONT 0 (BINARY);"},
    {"switched off once, answered once", BINARY_ON,
     bytes({IAC, DONT, OPT_BINARY, IAC, DONT, OPT_BINARY, IAC, WONT, OPT_BINARY, IAC, WONT, OPT_BINARY}), "",
     bytes({IAC, WONT, OPT_BINARY, IAC, DONT, OPT_BINARY}), ""},
    {"an undoubled 0xFF before a byte that is no command is data", BINARY_ON, bytes({'a', IAC, 6, IAC, 0, 'b'}),
     bytes({'a', 0xff, 6, 0xff, 0, 'b'}), "", "a 0xFF not doubled, taken as data"},
    {"commands keep their place, GA and NOP do nothing", NOTHING_ALLOWED,
     bytes({'a', IAC, GA, 'b', IAC, NOP, 'c', IAC, SE, 'd'}), "abcd", "", ""},
    {"a subnegotiation, IAC IAC undone", COM_PORT_ON,
     bytes({'a', IAC, SB, OPT_COM_PORT, 1, IAC, IAC, 0, IAC, 7, IAC, SE, 'b'}), "ab", "", "",
     "44:" + bytes({1, 0xff, 0, 0xff, 7}) + ";"},
    {"an overlong subnegotiation is dropped", COM_PORT_ON, overlong_sb, "ok", "",
     "overlong subnegotiation dropped: SB 44"},
    {"an unclosed subnegotiation ends at the next command", BINARY_ALLOWED,
     bytes({IAC, SB, OPT_COM_PORT, 1, 2, IAC, WILL, OPT_BINARY, 'o', 'k'}), "ok", bytes({IAC, DO, OPT_BINARY}),
     "unclosed subnegotiation dropped: SB 44"},
    {"a subnegotiation for an option that is off is dropped", NOTHING_ALLOWED, bytes({IAC, SB, 24, 1, IAC, SE, 'k'}),
     "k", "", "option that is off: SB 24"},
};

TEST(Telnet, ReceivedBytesWholeAndOneAtATime)
{
    for (const Case& c : receive_cases) {
        // The second pass cuts every sequence at each byte, so a pending IAC, CR or subnegotiation
        // has to survive between calls to receive and give the same result.
        for (bool split : {false, true}) {
            Recorder r;
            host::Telnet t(r);
            set_up(t, c.setup);
            // Drops the requests and replies of set_up, which would otherwise be counted as
            // answers to the row's input.
            r.sent.clear();
            r.events.clear();
            if (split)
                for (char b : c.in) t.receive(reinterpret_cast<const uint8_t*>(&b), 1);
            else
                t.receive(u8(c.in), c.in.size());
            SCOPED_TRACE(std::string(c.what) + (split ? ", a byte at a time" : ""));
            EXPECT_EQ(r.data, c.data);
            EXPECT_EQ(r.sent, c.sent);
            EXPECT_EQ(r.subnegotiations, c.subnegotiations);
            // An empty event demands silence, while a non-empty one is only searched for, so
            // further events beside it do not fail the row.
            if (*c.event == '\0')
                EXPECT_EQ(r.events, "");
            else
                EXPECT_NE(r.events.find(c.event), std::string::npos) << r.events;
        }
    }
}

TEST(Telnet, OptionChangesAndCommandsAreReported)
{
    Recorder r;
    host::Telnet t(r);
    set_up(t, BINARY_ON);
    const std::string in = bytes({'a', IAC, BRK, 'b', IAC, DONT, OPT_BINARY});
    t.receive(u8(in), in.size());
    // The first two entries come from set_up, whose option log is kept here. The DONT then ends
    // only our side, leaving the far end's binary on.
    EXPECT_EQ(r.options, "0R+;0L+;0L-;");
    EXPECT_EQ(r.commands, bytes({BRK}));
    EXPECT_TRUE(t.enabled(OPT_BINARY, false));
    EXPECT_FALSE(t.enabled(OPT_BINARY, true));
}

TEST(Telnet, SentBytes)
{
    struct SendCase {
        const char* what;
        Start setup;
        // Each string is one send_data call, so a row can split a CR from the byte that decides
        // its padding. With "\r", "\n", "\r", NUL, the first CR goes out bare before LF; the
        // second gets its padding NUL and then the data NUL, five bytes in all.
        std::vector<std::string> calls;
        std::string sent;
    };
    const SendCase cases[] = {
        {"NVT: bare CR gets a NUL, CR LF stays, IAC doubled",
         BINARY_ALLOWED,
         {std::string("a\rb\r\n\xff\r\r", 8)},
         std::string("a\r\0b\r\n\xff\xff\r\0\r", 11)},
        {"NVT: CR's NUL waits for the next byte",
         BINARY_ALLOWED,
         {"\r", "\n", "\r", std::string("\0", 1)},
         std::string("\r\n\r\0\0", 5)},
        {"binary: only IAC doubled", BINARY_ON, {std::string("\r\0\xff\r", 4), "x"}, std::string("\r\0\xff\xff\rx", 6)},
        {"binary once our WILL is out", ASKED_BINARY, {"\rx"}, "\rx"},
    };
    for (const SendCase& c : cases) {
        Recorder r;
        host::Telnet t(r);
        set_up(t, c.setup);
        r.sent.clear();
        for (const std::string& s : c.calls) t.send_data(u8(s), s.size());
        EXPECT_EQ(r.sent, c.sent) << c.what;
    }
    Recorder r;
    host::Telnet t(r);
    const std::string sb = bytes({1, IAC, 2});
    // The option was never negotiated on this codec, yet the frame goes out. The 0xFF inside the
    // payload is doubled so that it cannot be read as the start of the closing IAC SE.
    t.send_subnegotiation(OPT_COM_PORT, u8(sb), sb.size());
    EXPECT_EQ(r.sent, bytes({IAC, SB, OPT_COM_PORT, 1, IAC, IAC, 2, IAC, SE}));
}

// Two codecs on one wire, each end's bytes delivered to the other in turn.
struct Wire {
    // Output waits in outbox until settle carries it, which lets both ends speak before either
    // hears the other.
    struct End : host::Telnet::Peer {
        std::string data, outbox;
        void telnet_data(const uint8_t* b, size_t n) override { data.append(reinterpret_cast<const char*>(b), n); }
        void telnet_send(const uint8_t* b, size_t n) override { outbox.append(reinterpret_cast<const char*>(b), n); }
    };
    // The ends stand before the codecs because members are initialized in declaration order and
    // the codecs are constructed from them.
    End a_end, b_end;
    host::Telnet a{a_end}, b{b_end};
    // Delivers until both ends are quiet; the number of rounds it took.
    int settle()
    {
        int rounds = 0;
        while (!a_end.outbox.empty() || !b_end.outbox.empty()) {
            // Ends an endless exchange with a result of 101, which fails the caller's bound
            // instead of hanging the test.
            if (++rounds > 100) break;
            std::string to_b, to_a;
            // Both outboxes are emptied before either delivery, so replies made during this round
            // wait for the next one, and no string grows while a codec is reading it.
            to_b.swap(a_end.outbox);
            to_a.swap(b_end.outbox);
            b.receive(u8(to_b), to_b.size());
            a.receive(u8(to_a), to_a.size());
        }
        return rounds;
    }
};

TEST(Telnet, NegotiationBetweenTwoEndsSettles)
{
    Wire w;
    // Both ask for everything at once, then change their minds before the
    // answers arrive: RFC 1143's queue, where a naive codec would loop.
    for (host::Telnet* t : {&w.a, &w.b}) {
        for (uint8_t option : {OPT_BINARY, OPT_SGA}) {
            t->request(option, true, true);
            t->request(option, false, true);
        }
        // Off and on again while the first request is still unanswered: the last wish is on, and
        // that is what both ends must reach.
        t->request(OPT_SGA, true, false);
        t->request(OPT_SGA, true, true);
    }
    w.b.request(OPT_ECHO, true, true);  // a refused one
    // Lets b agree to a's echo, so that its being off at the end comes from a's withdrawal and not
    // from a refusal.
    w.b.allow(OPT_ECHO, false, true);
    w.a.request(OPT_ECHO, true, true);  // and taken back: off in the end
    w.a.request(OPT_ECHO, true, false);
    EXPECT_LT(w.settle(), 10);
    for (host::Telnet* t : {&w.a, &w.b})
        for (uint8_t option : {OPT_BINARY, OPT_SGA})
            for (bool local : {true, false}) EXPECT_TRUE(t->enabled(option, local));
    EXPECT_FALSE(w.b.enabled(OPT_ECHO, true));
    EXPECT_FALSE(w.a.enabled(OPT_ECHO, true));
    EXPECT_FALSE(w.b.enabled(OPT_ECHO, false));
}

TEST(Telnet, EveryByteArrivesUnchangedWhicheverWayBinaryStands)
{
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    // Bit 0 makes a to b binary and bit 1 b to a, so 0 to 3 cover neither, each alone, and both.
    for (int binary = 0; binary < 4; binary++) {
        Wire w;
        w.b.allow(OPT_BINARY, true, true);
        if (binary & 1) w.a.request(OPT_BINARY, true, true);   // a to b binary
        if (binary & 2) w.a.request(OPT_BINARY, false, true);  // b to a binary
        std::string a_sends, b_sends;
        for (int run = 0; run < 200; run++) {
            std::string s;
            // Up to seven bytes drawn from those that escaping and line ends treat specially, so
            // that awkward neighbours such as CR NUL or CR 0xFF come often, also across two sends.
            for (int i = random() % 8; i > 0; i--) s += "\r\n\0\xff"[random() % 4];
            s += char(random());
            a_sends += s;
            w.a.send_data(u8(s), s.size());
            std::reverse(s.begin(), s.end());
            b_sends += s;
            w.b.send_data(u8(s), s.size());
            // Delivering only every third run leaves data queued beside the negotiation, so b's
            // switch to binary falls in the middle of its stream.
            if (run % 3 == 0) w.settle();
        }
        // The last delivery in the loop is at run 198, so run 199 is still in the outboxes.
        w.settle();
        EXPECT_EQ(w.b_end.data, a_sends) << binary;
        EXPECT_EQ(w.a_end.data, b_sends) << binary;
        EXPECT_EQ(w.a.enabled(OPT_BINARY, true), bool(binary & 1));
        EXPECT_EQ(w.a.enabled(OPT_BINARY, false), bool(binary & 2));
    }
}

}  // namespace
