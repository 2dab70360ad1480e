// The game options dialog: the prompts with their shown values, and what each
// entry leaves in the settings.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "settings/settings.h"
#include "support/core_state.h"
#include "support/machine_fixture.h"

namespace {

// ESC [H homes the cursor and ESC [2J erases the display, so both screen tests require the dialog
// to clear the screen before its first line.
const std::string cleared = "\x1b[H\x1b[2J";

// Puts the eight fields the dialog edits into one text, so that a failed comparison shows which
// field differs. Fields of Settings outside the dialog are not covered here;
// OtherSettingsUntouched compares those.
std::string describe_options(const Settings& s)
{
    // The labels take 75 characters, seven ints at most 11 each and the longest devparm used here
    // 255. That makes 407, so nothing is cut and no difference can hide behind the end of the
    // buffer.
    char text[512];
    snprintf(text, sizeof text,
             "deathmatch=%d\nnomonsters=%d\nrespawn=%d\nepisode=%d\nmap=%d\nskill=%d\nloadgame=%d\ndevparm=[%s]\n",
             s.deathmatch, s.nomonsters, s.respawn, s.episode, s.map, s.skill, s.loadgame, s.devparm);
    return text;
}

// Values that ENTER keeps as they are.
Settings kept_values()
{
    Settings s = program_start_settings();
    s.deathmatch = 1;
    s.nomonsters = 0;
    s.respawn = 1;
    // Episode, map and skill must stay clear of 1, 1 and 3. ENTER on those values stores -1, and
    // the cases that expect no change would then fail.
    s.episode = 2;
    s.map = 5;
    s.skill = 4;
    s.loadgame = 3;
    strcpy(s.devparm, "abc");
    return s;
}

// Captures the console from SetUp on, so that run() can return what the dialog printed. The base
// fixture is set up before capturing starts and torn down after it has ended.
class OptionsTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        host::capture_console(true);
    }

    void TearDown() override
    {
        host::capture_console(false);
        MachineTest::TearDown();
    }

    // One line typed for each of the eight prompts, then the dialog.
    static std::string run(const std::vector<std::string>& lines)
    {
        // The lines are queued before the dialog starts, because nothing else can type while
        // configure_game() runs on this thread. An empty string stands for ENTER alone.
        for (const std::string& line : lines) host::push_line(line.c_str());
        configure_game();
        // Looked at straight after the dialog: input still waiting means that it read fewer lines
        // than it was given.
        bool keys_left = key_ready() != 0;
        size_t length = 0;
        const char* text = host::captured_console(&length);
        // Copied by pointer and length while capturing is still on, so the result does not depend
        // on the host's buffer afterwards.
        std::string printed(text, length);
        host::capture_console(false);
        // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void and
        // this one returns the text.
        EXPECT_FALSE(keys_left) << "the dialog did not read all eight lines";
        return printed;
    }
};

// Tests copy this list and replace a single line, so it must keep one element for each prompt.
const std::vector<std::string> enter_everywhere(8, "");

// ---- The screen --------------------------------------------------------------------

TEST_F(OptionsTest, ScreenWithNothingGiven)
{
    settings = program_start_settings();
    // Episode, map and skill show 1, 1 and 3 when nothing was given, while loadgame and devparm
    // show a blank. The devparm prompt takes two lines, its value on the first and the input on
    // the second.
    EXPECT_EQ(run(enter_everywhere), cleared +
                                         "Configure...  Press ENTER to keep current value shown in [].\r\n\r\n"
                                         "  deathmatch (0/1)     [0]: \r\n"
                                         "  nomonsters (0/1)     [0]: \r\n"
                                         "  respawn (0/1)        [0]: \r\n"
                                         "  episode (1-3)        [1]: \r\n"
                                         "  map (1-9)            [1]: \r\n"
                                         "  skill (1-5)          [3]: \r\n"
                                         "  loadgame (0-5 or -1) [ ]: \r\n"
                                         "  devparm (args or -1) [ ]\r\n"
                                         "    new devparm string: \r\n"
                                         "\r\n");
}

// The typed text is echoed by the line input; the values shown are those
// before each entry.
TEST_F(OptionsTest, ScreenWithValuesAndEntries)
{
    settings = kept_values();
    // Only the screen is checked here. Even "x", which is no number, appears after its prompt, and
    // an empty entry leaves the line ending right after the colon.
    EXPECT_EQ(run({"2", "", "0", "3", "", "x", "0", "-nosound"}),
              cleared +
                  "Configure...  Press ENTER to keep current value shown in [].\r\n\r\n"
                  "  deathmatch (0/1)     [1]: 2\r\n"
                  "  nomonsters (0/1)     [0]: \r\n"
                  "  respawn (0/1)        [1]: 0\r\n"
                  "  episode (1-3)        [2]: 3\r\n"
                  "  map (1-9)            [5]: \r\n"
                  "  skill (1-5)          [4]: x\r\n"
                  "  loadgame (0-5 or -1) [3]: 0\r\n"
                  "  devparm (args or -1) [abc]\r\n"
                  "    new devparm string: -nosound\r\n"
                  "\r\n");
}

// ---- What each entry stores ------------------------------------------------------------

enum Prompt { DEATHMATCH, NOMONSTERS, RESPAWN, EPISODE, MAP, SKILL, LOADGAME, DEVPARM };

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The lambdas in the table must capture nothing, or they would not convert to the
// plain function pointer.
struct EntryCase {
    const char* name;
    Prompt prompt;
    std::string entry;           // typed at that prompt, ENTER at the others
    void (*expect)(Settings&);   // the change from kept_values()
};

// GoogleTest finds this through the namespace of EntryCase, so it has to stay beside that type.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class Entries : public OptionsTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(Entries, StoreOneField)
{
    const EntryCase& c = GetParam();
    settings = kept_values();
    std::vector<std::string> lines = enter_everywhere;
    // The enumerators double as indexes, so their order must be the order in which the dialog
    // asks.
    lines[c.prompt] = c.entry;
    run(lines);
    Settings expected = kept_values();
    // The change is applied to a fresh copy of the same starting values, so an entry that also
    // alters one of the other seven fields fails the comparison.
    c.expect(expected);
    EXPECT_EQ(describe_options(settings), describe_options(expected));
}

// For episode, map and skill, a number that is out of range or equal to the default stores -1,
// while deathmatch takes 2 as typed. Text that does not begin with a number keeps the old value;
// blanks before it are skipped and anything after it is ignored. Only exactly "-1" empties
// devparm. At the cut, 254 blanks and "9" make 255 characters and the digit counts; with 255
// blanks it is lost and map stays 5.
INSTANTIATE_TEST_SUITE_P(Dialog, Entries, ::testing::ValuesIn(std::vector<EntryCase>{
    {"enter_keeps_everything", DEATHMATCH, "", [](Settings&) {}},
    {"deathmatch_2_stored", DEATHMATCH, "2", [](Settings& s) { s.deathmatch = 2; }},
    {"deathmatch_0", DEATHMATCH, "0", [](Settings& s) { s.deathmatch = 0; }},
    {"deathmatch_abc_keeps", DEATHMATCH, "abc", [](Settings&) {}},
    {"nomonsters_1", NOMONSTERS, "1", [](Settings& s) { s.nomonsters = 1; }},
    {"respawn_0", RESPAWN, "0", [](Settings& s) { s.respawn = 0; }},
    {"episode_1_is_not_given", EPISODE, "1", [](Settings& s) { s.episode = -1; }},
    {"episode_3", EPISODE, "3", [](Settings& s) { s.episode = 3; }},
    {"episode_0", EPISODE, "0", [](Settings& s) { s.episode = -1; }},
    {"episode_4", EPISODE, "4", [](Settings& s) { s.episode = -1; }},
    {"episode_abc_keeps", EPISODE, "abc", [](Settings&) {}},
    {"episode_leading_blanks", EPISODE, "   3", [](Settings& s) { s.episode = 3; }},
    {"episode_first_number_of_two", EPISODE, "3 5", [](Settings& s) { s.episode = 3; }},
    {"episode_number_then_letter", EPISODE, "3x", [](Settings& s) { s.episode = 3; }},
    {"map_1_is_not_given", MAP, "1", [](Settings& s) { s.map = -1; }},
    {"map_9", MAP, "9", [](Settings& s) { s.map = 9; }},
    {"map_10", MAP, "10", [](Settings& s) { s.map = -1; }},
    {"skill_3_is_not_given", SKILL, "3", [](Settings& s) { s.skill = -1; }},
    {"skill_1", SKILL, "1", [](Settings& s) { s.skill = 1; }},
    {"skill_5", SKILL, "5", [](Settings& s) { s.skill = 5; }},
    {"skill_0", SKILL, "0", [](Settings& s) { s.skill = -1; }},
    {"skill_6", SKILL, "6", [](Settings& s) { s.skill = -1; }},
    {"loadgame_minus_1_is_none", LOADGAME, "-1", [](Settings& s) { s.loadgame = -1; }},
    {"loadgame_0", LOADGAME, "0", [](Settings& s) { s.loadgame = 0; }},
    {"loadgame_6", LOADGAME, "6", [](Settings& s) { s.loadgame = -1; }},
    {"loadgame_abc_keeps", LOADGAME, "abc", [](Settings&) {}},
    {"devparm_minus_1_empties", DEVPARM, "-1", [](Settings& s) { s.devparm[0] = 0; }},
    {"devparm_blank_minus_1_is_text", DEVPARM, " -1", [](Settings& s) { strcpy(s.devparm, " -1"); }},
    {"devparm_words_with_blanks", DEVPARM, " -timer  1 ", [](Settings& s) { strcpy(s.devparm, " -timer  1 "); }},
    {"devparm_minus_1_and_more_is_text", DEVPARM, "-1x", [](Settings& s) { strcpy(s.devparm, "-1x"); }},
    // Lines longer than the 255 characters the input holds are cut there.
    {"devparm_long_line_cut", DEVPARM, std::string(300, 'w'),
     [](Settings& s) { memset(s.devparm, 'w', 255); s.devparm[255] = 0; }},
    {"number_after_long_blanks", MAP, std::string(254, ' ') + "9",
     [](Settings& s) { s.map = 9; }},
    {"number_beyond_the_cut", MAP, std::string(255, ' ') + "9", [](Settings&) {}},
}), [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

// ---- ENTER everywhere ---------------------------------------------------------------------

// The game's defaults (1, 1, 3 as MODEM.CFG may give them) become "not
// given"; a second run changes nothing more.
TEST_F(OptionsTest, EnterTurnsDefaultsIntoNotGivenOnce)
{
    Settings s = kept_values();
    s.episode = 1;
    s.map = 1;
    s.skill = 3;
    // A loadgame of -1 already means none, so ENTER has to leave it alone.
    s.loadgame = -1;
    settings = s;
    run(enter_everywhere);
    Settings expected = s;
    expected.episode = -1;
    expected.map = -1;
    expected.skill = -1;
    EXPECT_EQ(describe_options(settings), describe_options(expected));

    // run() switched capturing off, so it must be on again before a second run. This one starts
    // from -1 in episode, map and skill.
    host::capture_console(true);
    run(enter_everywhere);
    EXPECT_EQ(describe_options(settings), describe_options(expected));
}

// Only the game options are touched, and no entry runs past a field.
TEST_F(OptionsTest, OtherSettingsUntouched)
{
    Settings s = kept_values();
    s.baud = 57600;
    s.com = 2;
    s.irq = 3;
    s.port = 0x2F8;
    s.vector = 0x61;
    s.player = 1;
    s.pulsedial = 1;
    strcpy(s.init1, "ATZ");
    strcpy(s.config, "velt.cfg");
    strcpy(s.dial, "555");
    settings = s;
    // The numbers are the highest that each prompt offers, and the 400 letters are far more than
    // the input holds.
    run({"1", "1", "1", "3", "9", "5", "5", std::string(400, 'z')});
    Settings expected = s;
    expected.deathmatch = expected.nomonsters = expected.respawn = 1;
    expected.episode = 3;
    expected.map = 9;
    expected.skill = 5;
    expected.loadgame = 5;
    memset(expected.devparm, 'z', 255);
    expected.devparm[255] = 0;
    // Raw bytes are compared, so a write past the end of devparm into a neighbouring field shows
    // up. Expected has to start as a copy of s, because bytes behind the string terminators count
    // too.
    EXPECT_EQ(memcmp(&settings, &expected, sizeof settings), 0);
}

}  // namespace
