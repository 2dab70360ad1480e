// The settings summary: the screen after an empty and after the example
// MODEM.CFG, and how single values are shown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "control/startup.h"
#include "platform/host/host.h"
#include "settings/settings.h"
#include "support/config_dir.h"
#include "support/core_state.h"

namespace {

// What clear_screen leaves in a capture.
const std::string cleared = "\x1b[H\x1b[2J";

// take_settings writes this before it names the UART it looks for. show_settings adds nothing
// before its clear, so a test that skips take_settings expects neither text.
const std::string reading = "\r\n\r\n\r\n\r\nReading MODEM.CFG file...\r\n\r\n";

// The summary of an empty file on an ISA machine with vector 0x60 free.
const std::string empty_file_summary =
    "\r\n"
    "Using the following settings:\r\n"
    "  INIT1=\r\n"
    "  INIT2=\r\n"
    "  HANGUP=\r\n"
    "  CONFIG=\r\n"
    "  DEVPARM=\r\n"
    "  BAUD=9600\r\n"
    "  DIAL=\r\n"
    "  COM=1\r\n"
    "  IRQ=4\r\n"
    "  PORT=0x3f8\r\n"
    "  VECTOR=0x60\r\n"
    "  LOADGAME= \r\n"
    "  EPISODE=1\r\n"
    "  MAP=1\r\n"
    "  SKILL=3\r\n"
    "  PLAYER=0\r\n"
    "  PULSEDIAL=0\r\n"
    "  DEATHMATCH=0\r\n"
    "  NOMONSTERS=0\r\n"
    "  RESPAWN=0\r\n";

using SettingsTest = ConfigDirTest;

// With no line to read, the defaults decide: COM 1 leads to port 0x3f8 and IRQ 4, and these show
// up both in the search message and in the summary.
TEST_F(SettingsTest, EmptyFile)
{
    write_config("");
    take_settings();
    show_settings();
    EXPECT_EQ(output(), reading + "Looking for UART at port 0x3f8, irq 4...\r\n\r\n" + cleared + empty_file_summary);
}

// The file has no PORT or IRQ line, so COM=2 alone must bring port 0x2f8 and IRQ 3. The phone book
// must not leak into the settings: DIAL keeps 555-0100 although the last NUMBER is 555-0199. The
// summary keeps its own order, whatever the order in the file.
TEST_F(SettingsTest, ExampleFile)
{
    write_config(
        "COM=2\n"
        "BAUD=38400\n"
        "VECTOR=0x61\n"
        "INIT1=ATZ\n"
        "HANGUP=ATH0\n"
        "DIAL=555-0100\n"
        "PULSEDIAL=0\n"
        "PLAYER=1\n"
        "DEATHMATCH=1\n"
        "SKILL=4\n"
        "EPISODE=2\n"
        "MAP=5\n"
        "-- phone book\n"
        "NAME=office\n"
        "NUMBER=555-0100\n"
        "NAME=club\n"
        "NUMBER=555-0199\n");
    take_settings();
    show_settings();
    EXPECT_EQ(output(), reading + "Looking for UART at port 0x2f8, irq 3...\r\n\r\n" + cleared +
                            "\r\n"
                            "Using the following settings:\r\n"
                            "  INIT1=ATZ\r\n"
                            "  INIT2=\r\n"
                            "  HANGUP=ATH0\r\n"
                            "  CONFIG=\r\n"
                            "  DEVPARM=\r\n"
                            "  BAUD=38400\r\n"
                            "  DIAL=555-0100\r\n"
                            "  COM=2\r\n"
                            "  IRQ=3\r\n"
                            "  PORT=0x2f8\r\n"
                            "  VECTOR=0x61\r\n"
                            "  LOADGAME= \r\n"
                            "  EPISODE=2\r\n"
                            "  MAP=5\r\n"
                            "  SKILL=4\r\n"
                            "  PLAYER=1\r\n"
                            "  PULSEDIAL=0\r\n"
                            "  DEATHMATCH=1\r\n"
                            "  NOMONSTERS=0\r\n"
                            "  RESPAWN=0\r\n");
}

// One value changed from the empty file's record, and the one line of the
// summary that changes with it.
struct ShownCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*change)(Settings&);
    // Must occur in empty_file_summary. The leading blanks and the line end belong to it, so that
    // a whole line is matched and not the start of a longer value.
    std::string old_line;
    std::string new_line;
};

// googletest finds this by argument type; without it a failure would print the bytes of the
// struct.
void PrintTo(const ShownCase& c, std::ostream* os) { *os << c.name; }

class ShownValues : public SettingsTest, public ::testing::WithParamInterface<ShownCase> {};

// Sets the record directly instead of reading a file, so a value can be shown that need not be
// reachable through MODEM.CFG.
TEST_P(ShownValues, OneLineChanges)
{
    const ShownCase& c = GetParam();
    Settings s = program_start_settings();
    // take_settings does not run here, so the port, IRQ and vector that the empty file's summary
    // shows are filled in by hand. This comes before the change, which may replace one of them.
    s.irq = 4;
    s.port = 0x3F8;
    s.vector = 0x60;
    c.change(s);
    settings = s;
    show_settings();
    std::string expected = empty_file_summary;
    size_t at = expected.find(c.old_line);
    // Stops here when a case names a line that is not in the summary; replace at npos would throw.
    ASSERT_NE(at, std::string::npos) << c.old_line;
    expected.replace(at, c.old_line.size(), c.new_line);
    EXPECT_EQ(output(), cleared + expected);
}

// An unset LOADGAME shows as a blank, so a stored 0 must appear as the digit 0. The vector 0x8000
// is negative as int16_t and must not come out sign-extended. In the two same_as_unset cases old
// and new line are equal, which proves that the stored default leaves the whole summary as it was.
// The 256 characters of DEVPARM need element 256 for their terminator.
INSTANTIATE_TEST_SUITE_P(Summary, ShownValues, ::testing::ValuesIn(std::vector<ShownCase>{
    {"loadgame_0_as_digit", [](Settings& s) { s.loadgame = 0; }, "  LOADGAME= \r\n", "  LOADGAME=0\r\n"},
    {"loadgame_5_as_digit", [](Settings& s) { s.loadgame = 5; }, "  LOADGAME= \r\n", "  LOADGAME=5\r\n"},
    {"episode_stored_1_same_as_unset", [](Settings& s) { s.episode = 1; }, "  EPISODE=1\r\n", "  EPISODE=1\r\n"},
    {"episode_3", [](Settings& s) { s.episode = 3; }, "  EPISODE=1\r\n", "  EPISODE=3\r\n"},
    {"map_9", [](Settings& s) { s.map = 9; }, "  MAP=1\r\n", "  MAP=9\r\n"},
    {"skill_stored_3_same_as_unset", [](Settings& s) { s.skill = 3; }, "  SKILL=3\r\n", "  SKILL=3\r\n"},
    {"skill_5", [](Settings& s) { s.skill = 5; }, "  SKILL=3\r\n", "  SKILL=5\r\n"},
    {"port_lower_case_hex", [](Settings& s) { s.port = 0x2F8; }, "  PORT=0x3f8\r\n", "  PORT=0x2f8\r\n"},
    {"port_four_digits", [](Settings& s) { s.port = 0x3220; }, "  PORT=0x3f8\r\n", "  PORT=0x3220\r\n"},
    {"baud_115200_in_full", [](Settings& s) { s.baud = 115200; }, "  BAUD=9600\r\n", "  BAUD=115200\r\n"},
    {"vector_as_16_bits", [](Settings& s) { s.vector = int16_t(0x8000); }, "  VECTOR=0x60\r\n", "  VECTOR=0x8000\r\n"},
    {"irq_12_unchecked", [](Settings& s) { s.irq = 12; }, "  IRQ=4\r\n", "  IRQ=12\r\n"},
    {"switch_any_number", [](Settings& s) { s.deathmatch = -2; }, "  DEATHMATCH=0\r\n", "  DEATHMATCH=-2\r\n"},
    {"devparm_of_256_whole", [](Settings& s) { memset(s.devparm, 'd', 256); s.devparm[256] = 0; }, "  DEVPARM=\r\n",
     "  DEVPARM=" + std::string(256, 'd') + "\r\n"},
    {"text_with_blanks", [](Settings& s) { strcpy(s.dial, " 555 "); }, "  DIAL=\r\n", "  DIAL= 555 \r\n"},
}), [](const ::testing::TestParamInfo<ShownCase>& info) { return std::string(info.param.name); });

}  // namespace
