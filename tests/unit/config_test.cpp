// The MODEM.CFG reader: every key rule, the odd lines a file can hold, and the
// automatic choices it leaves to the end, on a freshly laid out machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "abi/control_block.h"
#include "control/startup.h"
#include "platform/host/host.h"
#include "settings/settings.h"
#include "support/config_dir.h"
#include "support/core_state.h"

using namespace std::string_literals;

namespace {

// Every field on a line of its own, so that a failed comparison names it.
std::string describe(const Settings& s)
{
    char text[2048];
    snprintf(text, sizeof text,
             "baud=%lu\ncom=%d\nirq=%d\nport=0x%x\nvector=0x%x\nloadgame=%d\nepisode=%d\nmap=%d\n"
             "skill=%d\ndeathmatch=%d\npulsedial=%d\nplayer=%d\nnomonsters=%d\nrespawn=%d\n"
             "init1=[%s]\ninit2=[%s]\nhangup=[%s]\nconfig=[%s]\ndevparm=[%s]\ndial=[%s]\n",
             (unsigned long)s.baud, s.com, s.irq, s.port, (unsigned)(uint16_t)s.vector, s.loadgame, s.episode,
             s.map, s.skill, s.deathmatch, s.pulsedial, s.player, s.nomonsters, s.respawn, s.init1, s.init2,
             s.hangup, s.config, s.devparm, s.dial);
    return text;
}

// What an empty file gives on the default machine: COM1's address and IRQ
// from the ISA tables, and 0x60, the first free vector.
Settings automatic()
{
    Settings s = program_start_settings();
    s.irq = 4;
    s.port = 0x3F8;
    s.vector = 0x60;
    return s;
}

const std::string banner = "\r\n\r\n\r\n\r\nReading MODEM.CFG file...\r\n\r\n";

std::string looking_line(const Settings& s)
{
    char text[80];
    snprintf(text, sizeof text, "Looking for UART at port 0x%x, irq %d...\r\n\r\n", s.port, s.irq);
    return text;
}

using ConfigTest = ConfigDirTest;

// ---- One table per kind of key ------------------------------------------------

struct LineCase {
    const char* name;
    std::string file;
    void (*expect)(Settings&);  // what the file changes in automatic()
};

std::string case_name(const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; }
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineTest : public ConfigTest, public ::testing::WithParamInterface<LineCase> {
protected:
    // The whole record is compared, so a value that lands in the wrong field
    // or runs over into the next one shows as well as a wrong value. The
    // reader prints nothing about any line, whatever it holds.
    void check()
    {
        const LineCase& c = GetParam();
        write_config(c.file);
        take_settings();
        std::string printed = output();
        Settings expected = automatic();
        c.expect(expected);
        EXPECT_EQ(describe(settings), describe(expected));
        EXPECT_EQ(net_control_block.interrupt_number, settings.vector);
        EXPECT_EQ(printed, banner + looking_line(expected));
    }
};

class BaudLines : public LineTest {};
TEST_P(BaudLines, SetBaud) { check(); }
INSTANTIATE_TEST_SUITE_P(Reader, BaudLines, ::testing::ValuesIn(std::vector<LineCase>{
    {"rate_2400_falls_back", "BAUD=19200\nBAUD=2400\n", [](Settings& s) { s.baud = 9600; }},
    {"rate_0_falls_back", "BAUD=19200\nBAUD=0\n", [](Settings& s) { s.baud = 9600; }},
    {"negative_falls_back", "BAUD=19200\nBAUD=-9600\n", [](Settings& s) { s.baud = 9600; }},
    {"letters_leave_it", "BAUD=19200\nBAUD=abc\n", [](Settings& s) { s.baud = 19200; }},
    {"rate_14400", "BAUD=14400\n", [](Settings& s) { s.baud = 14400; }},
    {"rate_38400", "BAUD=38400\n", [](Settings& s) { s.baud = 38400; }},
    {"rate_57600", "BAUD=57600\n", [](Settings& s) { s.baud = 57600; }},
    {"rate_115200_in_full", "BAUD=115200\n", [](Settings& s) { s.baud = 115200; }},
    {"second_line_wins", "BAUD=38400\nBAUD=19200\n", [](Settings& s) { s.baud = 19200; }},
    {"blanks_before_number", "BAUD=  19200\n", [](Settings& s) { s.baud = 19200; }},
    {"digits_then_junk", "BAUD=19200bps\n", [](Settings& s) { s.baud = 19200; }},
    {"any_B_line_is_baud", "BUAD=38400\n", [](Settings& s) { s.baud = 38400; }},
}), case_name);

class RangedLines : public LineTest {};
TEST_P(RangedLines, SetOrFallBack) { check(); }
INSTANTIATE_TEST_SUITE_P(Reader, RangedLines, ::testing::ValuesIn(std::vector<LineCase>{
    {"com_0_is_1", "COM=2\nCOM=0\n", [](Settings&) {}},
    {"com_5_is_1", "COM=2\nCOM=5\n", [](Settings&) {}},
    {"com_3", "COM=3\n", [](Settings& s) { s.com = 3; s.port = 0x3E8; }},
    {"com_digits_then_junk", "COM=2abc\n", [](Settings& s) { s.com = 2; s.port = 0x2F8; s.irq = 3; }},
    {"com_letters_leave_it", "COM=2\nCOM=x\n", [](Settings& s) { s.com = 2; s.port = 0x2F8; s.irq = 3; }},
    {"episode_4", "EPISODE=2\nEPISODE=4\n", [](Settings&) {}},
    {"episode_0", "EPISODE=2\nEPISODE=0\n", [](Settings&) {}},
    {"episode_1_stays_1", "EPISODE=1\n", [](Settings& s) { s.episode = 1; }},
    {"episode_3", "EPISODE=3\n", [](Settings& s) { s.episode = 3; }},
    {"map_10", "MAP=5\nMAP=10\n", [](Settings&) {}},
    {"map_9", "MAP=9\n", [](Settings& s) { s.map = 9; }},
    {"skill_3_stays_3", "SKILL=3\n", [](Settings& s) { s.skill = 3; }},
    {"skill_6", "SKILL=4\nSKILL=6\n", [](Settings&) {}},
    {"skill_0", "SKILL=4\nSKILL=0\n", [](Settings&) {}},
    {"skill_5", "SKILL=5\n", [](Settings& s) { s.skill = 5; }},
    {"loadgame_minus_1", "LOADGAME=3\nLOADGAME=-1\n", [](Settings&) {}},
    {"loadgame_6", "LOADGAME=3\nLOADGAME=6\n", [](Settings&) {}},
    {"loadgame_0", "LOADGAME=0\n", [](Settings& s) { s.loadgame = 0; }},
    {"loadgame_5", "LOADGAME=5\n", [](Settings& s) { s.loadgame = 5; }},
    {"player_2_is_0", "PLAYER=1\nPLAYER=2\n", [](Settings&) {}},
    {"player_minus_1_is_0", "PLAYER=1\nPLAYER=-1\n", [](Settings&) {}},
    {"player_1", "PLAYER=1\n", [](Settings& s) { s.player = 1; }},
    // Beyond 16 bits the number is out of range, not wrapped into it.
    {"com_65537_is_1", "COM=2\nCOM=65537\n", [](Settings&) {}},
}), case_name);

class PlainNumberLines : public LineTest {};
TEST_P(PlainNumberLines, TakeAnyNumber) { check(); }
INSTANTIATE_TEST_SUITE_P(Reader, PlainNumberLines, ::testing::ValuesIn(std::vector<LineCase>{
    {"irq_12_unchecked", "IRQ=12\n", [](Settings& s) { s.irq = 12; }},
    {"irq_minus_1_automatic", "COM=2\nIRQ=5\nIRQ=-1\n", [](Settings& s) { s.com = 2; s.port = 0x2F8; s.irq = 3; }},
    {"irq_letters_leave_it", "IRQ=5\nIRQ=five\n", [](Settings& s) { s.irq = 5; }},
    {"deathmatch_2", "DEATHMATCH=2\n", [](Settings& s) { s.deathmatch = 2; }},
    {"nomonsters_1", "NOMONSTERS=1\n", [](Settings& s) { s.nomonsters = 1; }},
    {"respawn_negative", "RESPAWN=-3\n", [](Settings& s) { s.respawn = -3; }},
    {"pulsedial_1", "PULSEDIAL=1\n", [](Settings& s) { s.pulsedial = 1; }},
}), case_name);

class HexLines : public LineTest {};
TEST_P(HexLines, ScanAfter0x) { check(); }
INSTANTIATE_TEST_SUITE_P(Reader, HexLines, ::testing::ValuesIn(std::vector<LineCase>{
    {"port_lower_digits", "PORT=0x2f8\n", [](Settings& s) { s.port = 0x2F8; }},
    {"port_upper_digits", "PORT=0x2F8\n", [](Settings& s) { s.port = 0x2F8; }},
    {"port_wide", "PORT=0x3220\n", [](Settings& s) { s.port = 0x3220; }},
    {"port_without_0x", "PORT=0x2f8\nPORT=3f8\n", [](Settings& s) { s.port = 0x2F8; }},
    {"port_blank_before_0x", "PORT=0x2f8\nPORT= 0x3f8\n", [](Settings& s) { s.port = 0x2F8; }},
    {"port_upper_X", "PORT=0x2f8\nPORT=0X3F8\n", [](Settings& s) { s.port = 0x2F8; }},
    {"port_ffff_automatic", "COM=2\nPORT=0x2e8\nPORT=0xffff\n", [](Settings& s) { s.com = 2; s.port = 0x2F8; s.irq = 3; }},
    {"vector_61", "VECTOR=0x61\n", [](Settings& s) { s.vector = 0x61; }},
    {"vector_outside_search_range", "VECTOR=0x7f\n", [](Settings& s) { s.vector = 0x7F; }},
    {"vector_ffff_automatic", "VECTOR=0x61\nVECTOR=0xffff\n", [](Settings&) {}},
    {"vector_decimal_leaves_it", "VECTOR=0x61\nVECTOR=97\n", [](Settings& s) { s.vector = 0x61; }},
}), case_name);

class TextLines : public LineTest {};
TEST_P(TextLines, CopyToLineEnd) { check(); }
INSTANTIATE_TEST_SUITE_P(Reader, TextLines, ::testing::ValuesIn(std::vector<LineCase>{
    {"init1", "INIT1=AT&F&C1&D2\n", [](Settings& s) { strcpy(s.init1, "AT&F&C1&D2"); }},
    {"init1_crlf", "INIT1=ATZ\r\n", [](Settings& s) { strcpy(s.init1, "ATZ"); }},
    {"init2", "INIT2=ATS0=0\n", [](Settings& s) { strcpy(s.init2, "ATS0=0"); }},
    {"init3_is_init2", "INIT3=x\n", [](Settings& s) { strcpy(s.init2, "x"); }},
    {"hangup_last_line_without_newline", "HANGUP=ATH0", [](Settings& s) { strcpy(s.hangup, "ATH0"); }},
    {"config", "CONFIG=velt.cfg\n", [](Settings& s) { strcpy(s.config, "velt.cfg"); }},
    {"connect_is_config", "CONNECT=1\n", [](Settings& s) { strcpy(s.config, "=1"); }},
    {"devparm_words", "DEVPARM=-timer 1 -x\n", [](Settings& s) { strcpy(s.devparm, "-timer 1 -x"); }},
    {"dial", "DIAL=555-0100\n", [](Settings& s) { strcpy(s.dial, "555-0100"); }},
    {"trailing_blanks_and_tab_kept", "DIAL=555 0100 \t \n", [](Settings& s) { strcpy(s.dial, "555 0100 \t "); }},
    {"dial_alone_empties", "DIAL=555\nDIAL=\n", [](Settings&) {}},
    {"carriage_return_inside_kept", "INIT1=AT\rZ\n", [](Settings& s) { strcpy(s.init1, "AT\rZ"); }},
}), case_name);

class KeyColumnLines : public LineTest {};
TEST_P(KeyColumnLines, MatchOrSkip) { check(); }
INSTANTIATE_TEST_SUITE_P(Reader, KeyColumnLines, ::testing::ValuesIn(std::vector<LineCase>{
    {"lower_case_key", "baud=19200\ncom=2\n", [](Settings&) {}},
    {"leading_blank", " BAUD=19200\n\tCOM=2\n", [](Settings&) {}},
    {"digit_semicolon_hyphen", "1BAUD=19200\n;COM=2\n-- SKILL=4\n", [](Settings&) {}},
    {"blank_lines", "\n\n   \n", [](Settings&) {}},
    {"phone_book", "NAME=office\nNUMBER=555-0100\nNAME=club\nNUMBER=5\n", [](Settings&) {}},
    {"n_without_o", "NX=1\n", [](Settings&) {}},
    {"letters_outside_the_list", "AUD=1\nFOO=1\nZAP=1\nXYZ=2\n", [](Settings&) {}},
    {"column_2_decides_com_or_config", "CXNxxxxabc\nCOX=2\n", [](Settings& s) { strcpy(s.config, "abc"); s.com = 2; s.port = 0x2F8; s.irq = 3; }},
    {"column_3_decides_d_keys", "DIXPxxxx-a\nDIXLx555\nDIXXxxxxxxx7\n",
     [](Settings& s) { strcpy(s.devparm, "-a"); strcpy(s.dial, "555"); s.deathmatch = 7; }},
    {"column_4_decides_init", "INXX1=one\nINXX9=two\nIXXX9\n",
     [](Settings& s) { strcpy(s.init1, "one"); strcpy(s.init2, "two"); s.irq = 9; }},
    {"column_1_decides_p_keys", "POXXX0x2f8\nPLXXXXX1\nPXXXXXXXXX1\n", [](Settings& s) { s.port = 0x2F8; s.player = 1; s.pulsedial = 1; }},
}), case_name);

// ---- Lines longer, shorter or stranger than a key and its value --------------------

std::string long_text(size_t n, char c) { return std::string(n, c); }

class OddLines : public LineTest {};
TEST_P(OddLines, DoNoHarm) { check(); }
INSTANTIATE_TEST_SUITE_P(Reader, OddLines, ::testing::ValuesIn(std::vector<LineCase>{
    // 300 characters: 255 of them, then the other 45 with the newline, each
    // piece a line of its own.
    {"long_line_in_two_pieces", "DEVPARM=" + long_text(247, 'a') + "COM=3" + long_text(40, ' ') + "\n",
     [](Settings& s) { memset(s.devparm, 'a', 247); s.devparm[247] = 0; s.com = 3; s.port = 0x3E8; }},
    {"second_piece_without_key", "DEVPARM=" + long_text(247, 'a') + "xyz\n",
     [](Settings& s) { memset(s.devparm, 'a', 247); s.devparm[247] = 0; }},
    {"init1_cut_to_64", "INIT1=" + long_text(100, 'A') + "\nINIT2=B\n",
     [](Settings& s) { memset(s.init1, 'A', 64); s.init1[64] = 0; strcpy(s.init2, "B"); }},
    {"dial_of_64_whole", "DIAL=" + long_text(64, '7') + "\n", [](Settings& s) { memset(s.dial, '7', 64); s.dial[64] = 0; }},
    {"dial_of_65_cut", "DIAL=" + long_text(65, '7') + "\n", [](Settings& s) { memset(s.dial, '7', 64); s.dial[64] = 0; }},
    {"dial_of_63_newline_removed", "DIAL=" + long_text(63, '7') + "\n", [](Settings& s) { memset(s.dial, '7', 63); s.dial[63] = 0; }},
    {"hangup_cut_before_config", "HANGUP=" + long_text(200, 'H') + "\nCONFIG=c\n",
     [](Settings& s) { memset(s.hangup, 'H', 64); s.hangup[64] = 0; strcpy(s.config, "c"); }},
    {"config_of_248_whole", "CONFIG=" + long_text(248, 'c') + "\n", [](Settings& s) { memset(s.config, 'c', 248); s.config[248] = 0; }},
    // A short line after a longer one: what the longer one left in the
    // buffer behind the end is not this line's value.
    {"number_key_ends_before_value", "SKILL=2\nNAME=x5\nS", [](Settings& s) { s.skill = 2; }},
    {"number_key_and_newline_only", "SKILL=2\nNAME=x5\nS\n", [](Settings& s) { s.skill = 2; }},
    {"text_key_ends_before_value", "DIAL=555\nNAME=abcdefgh\nDIAL", [](Settings&) {}},
    {"text_key_and_newline_only", "CONFIG=abc\nNAME=abcdefghij\nCONF\n", [](Settings&) {}},
    {"baud_with_nothing_after", "BAUD=19200\nNAME=38400\nBAUD", [](Settings& s) { s.baud = 19200; }},
    // A NUL ends the line for the reader; the rest up to the newline is gone.
    {"nul_inside_text", "INIT1=AT\0Z\nCOM=3\n"s, [](Settings& s) { strcpy(s.init1, "AT"); s.com = 3; s.port = 0x3E8; }},
    {"nul_at_line_start", "\0BAUD=19200\nSKILL=4\n"s, [](Settings& s) { s.skill = 4; }},
    {"nul_hides_value", "BAUD=\0" "19200\n"s, [](Settings&) {}},
    {"binary_bytes", "\xff\xfe\x80\x01\x02\n\x7f\x1b[2J\n\xc3\xa9\n"s, [](Settings&) {}},
    {"binary_value_copied", "DIAL=\x80\xff\x01\n"s, [](Settings& s) { strcpy(s.dial, "\x80\xff\x01"); }},
}), case_name);

// ---- The file as a whole ---------------------------------------------------------

TEST_F(ConfigTest, EmptyFileKeepsInitialValuesAndChoosesTheRest)
{
    write_config("");
    take_settings();
    std::string printed = output();
    EXPECT_EQ(describe(settings), describe(automatic()));
    EXPECT_EQ(net_control_block.interrupt_number, 0x60);
    EXPECT_EQ(printed, banner + "Looking for UART at port 0x3f8, irq 4...\r\n\r\n");
}

// With both given there is nothing to look for, so no message; the vector
// from the file is handed to the control block untested.
TEST_F(ConfigTest, FileGivesAddressIrqAndVector)
{
    set_machine_env("TARVE_IVT", "63:busy");
    start(uart_model());
    write_config("PORT=0x2e8\nIRQ=7\nVECTOR=0x63\n");
    take_settings();
    std::string printed = output();
    EXPECT_EQ(settings.port, 0x2E8);
    EXPECT_EQ(settings.irq, 7);
    EXPECT_EQ(settings.vector, 0x63);
    EXPECT_EQ(net_control_block.interrupt_number, 0x63);
    EXPECT_EQ(printed, banner);
}

// The order of COM=, IRQ= and PORT= lines does not matter: the tables are
// consulted after the last line.
TEST_F(ConfigTest, ComAfterIrqStillPicksItsAddress)
{
    write_config("IRQ=5\nCOM=2\n");
    take_settings();
    std::string printed = output();
    EXPECT_EQ(settings.port, 0x2F8);
    EXPECT_EQ(settings.irq, 5);
    EXPECT_EQ(printed, banner + "Looking for UART at port 0x2f8, irq 5...\r\n\r\n");
}

// The reader only reports the missing file; start-up ends the program.
TEST_F(ConfigTest, MissingFileIsReportedWithNothingPrintedOrChanged)
{
    EXPECT_FALSE(read_config());
    EXPECT_EQ(describe(settings), describe(program_start_settings()));
    EXPECT_EQ(output(), "");
}

TEST_F(ConfigTest, MissingFileEndsTheProgram)
{
    // The message goes to standard output; the death test reads standard
    // error, so the child sends one into the other.
    host::capture_console(false);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            take_settings();
        },
        ::testing::ExitedWithCode(1), "^Couldn't read MODEM\\.CFG file\\.\r?\n\r?\n$");
}

}  // namespace
