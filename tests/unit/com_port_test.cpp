// The Com Port Control option's two ends back to back, and its parser.
#include <gtest/gtest.h>

#include <vector>

#include "platform/host/lines/com_port.h"

namespace {

using host::ComPortCommand;
using host::ComPortEnd;
using host::LineFormat;
using host::LineParity;
namespace cp = host::com_port;

// One end whose socket bytes wait in `wire` for the other end.
struct End : ComPortEnd::Owner {
    // The port gets *this while wire and data, declared after it, are not yet constructed, so its
    // constructor must not call back into this object.
    explicit End(ComPortEnd::Role role) : port(role, *this) {}
    void port_data(const uint8_t* bytes, size_t n) override { data.insert(data.end(), bytes, bytes + n); }
    // Only queues: delivery is left to pump(), so one end's receive() never runs inside the
    // other's.
    void port_send(const uint8_t* raw, size_t n) override { wire.insert(wire.end(), raw, raw + n); }
    void port_changed() override { changes++; }
    void port_break() override { breaks++; }
    ComPortEnd port;
    std::vector<uint8_t> wire, data;
    int changes = 0, breaks = 0;
};

// Each test starts with a fresh pair that has finished negotiating, with both wires empty.
class ComPortPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before start(), so these values have to be carried by the option coming on. The
        // format's 4 shows up later as stop 2 in far() and as the last digit of 7E2.
        client.port.set_speed(19200);
        client.port.set_format(LineFormat{7, LineParity::even, 4});
        client.port.set_control(true, false);
        server.port.start();
        client.port.start();
        pump();
    }
    // Carries what each end sent to the other until both are quiet.
    void pump()
    {
        // Ends only when neither end has anything left to answer; two ends answering each other
        // forever would hang the test here.
        while (!client.wire.empty() || !server.wire.empty()) {
            std::vector<uint8_t> a, b;
            // receive() may append replies to these same wires, which could reallocate the bytes
            // being read. Both are therefore emptied first, and replies wait for the next round.
            a.swap(client.wire);
            b.swap(server.wire);
            server.port.receive(a.data(), a.size());
            client.port.receive(b.data(), b.size());
        }
    }
    End client{ComPortEnd::Role::client};
    End server{ComPortEnd::Role::server};
};

// What the UART had before the connection reaches the server once the option
// is on, and the server's answers are what the client then knows of the port.
TEST_F(ComPortPair, SettingsReachTheServerAndItsAnswersComeBack)
{
    ASSERT_TRUE(client.port.active());
    // The server's view proves the requests arrived, the client's that the answers came back.
    for (const host::ComPortState* s : {&server.port.far(), &client.port.far()}) {
        EXPECT_EQ(s->speed, 19200u);
        EXPECT_EQ(s->data_bits, 7);
        EXPECT_EQ(s->parity, 3);  // even
        EXPECT_EQ(s->stop, 2);    // two
        EXPECT_EQ(s->dtr, 1);
        EXPECT_EQ(s->rts, 0);
        EXPECT_EQ(s->brk, 0);
        EXPECT_EQ(s->flow, cp::CONTROL_FLOW_NONE);
    }
    // All three changes queue up before a single pump, so they cross in one delivery.
    client.port.set_speed(115200);
    client.port.set_control(false, true);
    client.port.set_break(true);
    pump();
    EXPECT_EQ(client.port.far().speed, 115200u);
    EXPECT_EQ(server.port.far().dtr, 0);
    EXPECT_EQ(server.port.far().rts, 1);
    EXPECT_EQ(client.port.far().brk, 1);
    char text[160];
    client.port.far().describe(text, sizeof text);
    EXPECT_STREQ(text, "115200 7E2, DTR off RTS on break on, flow none, CTS off DSR off RI off DCD off");
}

TEST_F(ComPortPair, ModemStateReachesTheClientWithItsChanges)
{
    server.port.set_modem_state(cp::MODEM_CTS | cp::MODEM_DCD);
    pump();
    // Both lines rose from off, so each appears twice: as its level and as its delta.
    EXPECT_EQ(client.port.far().modem, cp::MODEM_CTS | cp::MODEM_DCD | cp::MODEM_DELTA_CTS | cp::MODEM_DELTA_DCD);
    int changes = client.changes;
    server.port.set_modem_state(cp::MODEM_CTS | cp::MODEM_DCD);
    pump();
    EXPECT_EQ(client.changes, changes) << "no change, no notification";
    // Ring goes on and off before anything is delivered. CTS and DCD drop with the first call, yet
    // their deltas are absent at the end: the last report carries its own change alone.
    server.port.set_modem_state(cp::MODEM_RI);
    server.port.set_modem_state(0);
    pump();
    EXPECT_EQ(client.port.far().modem, cp::MODEM_TRAILING_RI);
}

TEST_F(ComPortPair, EveryByteValueCrossesBothWays)
{
    std::vector<uint8_t> all;
    for (int i = 0; i < 256; i++) all.push_back(uint8_t(i));
    // The tail puts three 0xFF in a row after the loop's last value and ends on another. As 0xFF
    // is IAC, each must be escaped; CR NUL and CR LF must also survive unaltered.
    all.insert(all.end(), {0xFF, 0xFF, '\r', 0, '\r', '\n', 0xFF});
    client.port.send_data(all.data(), all.size());
    server.port.send_data(all.data(), all.size());
    pump();
    EXPECT_EQ(server.data, all);
    EXPECT_EQ(client.data, all);
}

// A FIFO clear goes as PURGE-DATA, which end it names as the program cleared it.
TEST_F(ComPortPair, PurgesNameTheBuffers)
{
    const struct {
        bool receive, transmit;
        uint8_t value;
    } cases[] = {{true, false, cp::PURGE_RECEIVE}, {false, true, cp::PURGE_TRANSMIT}, {true, true, cp::PURGE_BOTH}};
    for (const auto& c : cases) {
        // The comparison covers the whole wire, so it relies on the pump at the end of the
        // previous turn having emptied it.
        client.port.purge(c.receive, c.transmit);
        std::vector<uint8_t> want = {host::telnet::IAC, host::telnet::SB, host::telnet::OPT_COM_PORT,
                                     cp::PURGE_DATA,    c.value,          host::telnet::IAC,
                                     host::telnet::SE};
        EXPECT_EQ(client.wire, want);
        pump();
    }
}

// When ok is false, code and value are not compared and their zeros mean nothing.
struct ParseCase {
    std::vector<uint8_t> bytes;
    bool ok;
    uint8_t code;
    uint32_t value;
};

class ComPortParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ComPortParse, KnowsEachCommandsSize)
{
    const ParseCase& p = GetParam();
    ComPortCommand c{};
    ASSERT_EQ(host::parse_com_port(p.bytes.data(), p.bytes.size(), &c), p.ok);
    if (!p.ok) return;
    EXPECT_EQ(c.code, p.code);
    EXPECT_EQ(c.value, p.value);
}

// Speed is four bytes, high byte first: 00 01 C2 00 is 0x1C200, or 115200. Too few or too many
// bytes are refused, as are unknown codes and empty input. Code 7 stands alone while 107 needs a
// value, and code 0 accepts text but leaves value 0.
INSTANTIATE_TEST_SUITE_P(Commands, ComPortParse,
                         ::testing::Values(ParseCase{{101, 0x00, 0x01, 0xC2, 0x00}, true, 101, 115200},
                                           ParseCase{{1, 0x00, 0x01, 0xC2}, false, 0, 0},
                                           ParseCase{{105, 8}, true, 105, 8}, ParseCase{{105}, false, 0, 0},
                                           ParseCase{{105, 8, 9}, false, 0, 0}, ParseCase{{7}, true, 7, 0},
                                           ParseCase{{107}, false, 0, 0}, ParseCase{{107, 0xB0}, true, 107, 0xB0},
                                           ParseCase{{8}, true, 8, 0}, ParseCase{{0, 'a', 'b'}, true, 0, 0},
                                           ParseCase{{13, 1}, false, 0, 0}, ParseCase{{99}, false, 0, 0},
                                           ParseCase{{113, 1}, false, 0, 0}, ParseCase{{}, false, 0, 0}));

}  // namespace
