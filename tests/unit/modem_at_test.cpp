// The emulated modem's AT interpreter alone, with no socket: what each
// command hands to the call side, and what the computer reads back. The
// whole modem over TCP is hayes_test.cpp's.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/host/lines/modem_at.h"

namespace {

// The call side, as a record of what it was asked.
struct FakeCalls : host::ModemCalls {
    host::CallState state = host::CallState::none;
    std::vector<std::string> asked;
    host::CallState call_state() const override { return state; }
    void go_online(uint64_t) override { asked.push_back("online"); }
    void dial(const std::string& number, uint64_t) override { asked.push_back("dial " + number); }
    void end_call() override { asked.push_back("end"); }
};

struct Interpreter {
    std::deque<uint8_t> to_dte;
    FakeCalls calls;
    host::AtInterpreter at{&to_dte, &calls};

    std::string type(const std::string& text)
    {
        for (char c : text) at.command_byte(uint8_t(c), 0);
        std::string answered(to_dte.begin(), to_dte.end());
        to_dte.clear();
        return answered;
    }
};

struct AskCase {
    const char* name;
    host::CallState state;
    const char* typed;
    std::vector<std::string> asked;
    const char* answered;  // echo and results, byte for byte
};

void PrintTo(const AskCase& c, std::ostream* os) { *os << c.name; }

class AtCommands : public testing::TestWithParam<AskCase> {};

TEST_P(AtCommands, AskTheCallSideAndAnswer)
{
    Interpreter modem;
    modem.calls.state = GetParam().state;
    EXPECT_EQ(modem.type(GetParam().typed), GetParam().answered);
    EXPECT_EQ(modem.calls.asked, GetParam().asked);
}

using host::CallState;

INSTANTIATE_TEST_SUITE_P(
    Table, AtCommands,
    testing::Values(
        // The dial string loses one modifier, blanks and a trailing ';'; the
        // call side reports the result.
        AskCase{"tone", CallState::none, "ATDT 555-0100;\r", {"dial 555-0100"}, "ATDT 555-0100;\r"},
        AskCase{"pulse", CallState::none, "ATDP5550100\r", {"dial 5550100"}, "ATDP5550100\r"},
        AskCase{"host_port", CallState::none, "ATD127.0.0.1:23\r", {"dial 127.0.0.1:23"}, "ATD127.0.0.1:23\r"},
        AskCase{"last_number", CallState::none, "ATDT42\rATDL\r", {"dial 42", "dial 42"}, "ATDT42\rATDL\r"},
        AskCase{"nothing_to_dial", CallState::none, "ATD;\r", {}, "ATD;\r\r\nNO CARRIER\r\n"},
        AskCase{"dial_in_a_call", CallState::up, "ATD42\r", {}, "ATD42\r\r\nERROR\r\n"},
        // ATA answers only a ringing call; ATO needs one that is up.
        AskCase{"answer_ringing", CallState::ringing, "ATA\r", {"online"}, "ATA\r"},
        AskCase{"answer_nobody", CallState::none, "ATA\r", {}, "ATA\r\r\nNO CARRIER\r\n"},
        AskCase{"online_again", CallState::up, "ATO\r", {"online"}, "ATO\r"},
        AskCase{"online_without_call", CallState::none, "ATO\r", {}, "ATO\r\r\nERROR\r\n"},
        // ATH and ATZ end a call, but leave one that is still ringing.
        AskCase{"hang_up", CallState::up, "ATH0\r", {"end"}, "ATH0\r\r\nOK\r\n"},
        AskCase{"hang_up_ringing", CallState::ringing, "ATH\r", {}, "ATH\r\r\nOK\r\n"},
        AskCase{"reset", CallState::up, "ATZ\r", {"end"}, "ATZ\r\r\nOK\r\n"},
        AskCase{"reset_ringing", CallState::ringing, "ATZ\r", {}, "ATZ\r\r\nOK\r\n"},
        // A command past its 60 characters is refused whole.
        AskCase{"too_long", CallState::none, "ATD0123456789012345678901234567890123456789012345678901234567890\r", {},
                "ATD0123456789012345678901234567890123456789012345678901234567890\r\r\nERROR\r\n"}),
    [](const testing::TestParamInfo<AskCase>& info) { return std::string(info.param.name); });

// Results the call side asks for follow V, Q and X as the commands' own do.
TEST(AtResults, CallResultsFollowVerboseQuietAndResultSet)
{
    struct Case {
        const char* set_up;
        host::ModemResult result;
        const char* answered;
    };
    const Case cases[] = {
        {"", host::ModemResult::connect, "\r\nCONNECT 57600\r\n"},
        {"ATX0\r", host::ModemResult::connect, "\r\nCONNECT\r\n"},
        {"ATV0\r", host::ModemResult::ring, "2\r"},
        {"ATX2\r", host::ModemResult::busy, "\r\nNO CARRIER\r\n"},
        {"ATX3\r", host::ModemResult::busy, "\r\nBUSY\r\n"},
        {"ATV0\r", host::ModemResult::busy, "7\r"},
        {"ATQ1\r", host::ModemResult::no_carrier, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set_up);
        Interpreter modem;
        modem.type(c.set_up);
        modem.at.result(c.result);
        EXPECT_EQ(std::string(modem.to_dte.begin(), modem.to_dte.end()), c.answered);
    }
}

// CONNECT names a fixed speed first, else the UART's.
TEST(AtResults, ConnectNamesTheFixedSpeedElseTheUarts)
{
    Interpreter modem;
    modem.at.set_uart_speed(19200);
    modem.at.result(host::ModemResult::connect);
    modem.at.set_fixed_speed(2400);
    modem.at.result(host::ModemResult::connect);
    EXPECT_EQ(std::string(modem.to_dte.begin(), modem.to_dte.end()), "\r\nCONNECT 19200\r\n\r\nCONNECT 2400\r\n");
}

// &W stores the profile that ATZ and restore_stored (DTR under &D3) bring
// back; &F is the factory's.
TEST(AtProfile, StoredAndFactoryProfiles)
{
    Interpreter modem;
    modem.type("ATS0=3&D3&W\rATS0=5&C0\r");
    EXPECT_EQ(modem.at.profile().s[host::S_ANSWER_RINGS], 5);
    EXPECT_EQ(modem.at.profile().dcd_mode, 0);
    modem.at.restore_stored();
    EXPECT_EQ(modem.at.profile().s[host::S_ANSWER_RINGS], 3);
    EXPECT_EQ(modem.at.profile().dtr_mode, 3);
    EXPECT_EQ(modem.at.profile().dcd_mode, 1);
    modem.type("AT&F\r");
    EXPECT_EQ(modem.at.profile().s[host::S_ANSWER_RINGS], 0);
    EXPECT_EQ(modem.at.profile().dtr_mode, 2);
    modem.type("ATZ\r");
    EXPECT_EQ(modem.at.profile().s[host::S_ANSWER_RINGS], 3);
}

}  // namespace
