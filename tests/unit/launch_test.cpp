// The game launch: the argument list the game gets, the prompt, the VELT /
// VELT2 fall-back, and the game's vector hooked once and given back at the
// end. The game is a small script in a scratch C: drive.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/control.h"
#include "link/link.h"
#include "platform/host/host.h"
#include "platform/host/machine/machine_internal.h"
#include "platform/host/services/services.h"
#include "serial/uart.h"
#include "settings/settings.h"
#include "support/core_state.h"
#include "support/machine_fixture.h"
#include "support/scratch_dir.h"

namespace {

// TARVE's own path as the platform passes it; the launch puts it first.
constexpr const char* OWN_PATH = "C:\\TARVE.EXE";

constexpr uint8_t GAME_VECTOR = 0x61;

// Turns a scratch directory into drive C: and puts a shell script there in place of the game, so a
// test can compare what launch_game prints with what the game was really given.
class LaunchTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        ASSERT_TRUE(scratch_.make("launch"));
        dir_ = scratch_.path();
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        // Kept before the drives move to the scratch directory, since TearDown has to leave that
        // directory again before removing it.
        start_dir_ = here;
        ASSERT_TRUE(host::drives_start(nullptr, dir_.c_str()));
        net_control_block.interrupt_number = GAME_VECTOR;
        net_control_block.extratics = 1;
        capture_on();
    }
    void TearDown() override
    {
        host::capture_console(false);
        host::drives_start(nullptr, start_dir_.c_str());
        scratch_.remove();
        MachineTest::TearDown();
    }
    // A game that writes down the arguments it was given.
    void install_game(const char* name)
    {
        std::string path = dir_ + "/" + name;
        // Each argument is written in brackets, so that word boundaries and empty words stay
        // visible: a, nothing, b becomes "[a][][b]".
        std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > " << dir_ << "/ran-" << name
                            << "\n";
        chmod(path.c_str(), 0755);
    }
    std::string ran(const char* name)
    {
        std::ifstream in(dir_ + "/ran-" + name);
        std::stringstream text;
        text << in.rdbuf();
        // A game run without arguments leaves an empty file and gives "", so the stream's state,
        // not the text, decides whether it ran.
        return in ? text.str() : "(did not run)";
    }
    std::string address() { return std::to_string(linear_address(&net_control_block)); }
    // entries holds the program path at index 0. The text stops at the prompt without a line end;
    // callers append what follows the key press.
    std::string listing(const std::vector<std::string>& entries)
    {
        std::string text = "About to launch velt.exe -- Passing these arguments:\r\n";
        for (size_t i = 0; i < entries.size(); i++) text += "  arg " + std::to_string(i) + " = " + entries[i] + "\r\n";
        return text + "  player = 0\r\n  extratics = 1\r\n\r\nPress ESC to abort, or any other key to continue...";
    }
    ScratchDir scratch_;
    std::string dir_, start_dir_;
};

TEST_F(LaunchTest, ArgumentListFollowsTheGameOptions)
{
    struct Case {
        const char* name;
        void (*set)();
        std::vector<std::string> middle;  // between the program path and "-net"
    };
    // A map without an episode warps to episode 1. -devparm comes before -warp when no words were
    // given for it, but after it, followed by the words, when there are some. A loadgame of 0
    // still counts as given, so zero cannot stand for an unset option there.
    const Case cases[] = {
        {"deathmatch, map and skill",
         [] {
             settings.deathmatch = 1;
             settings.map = 3;
             settings.skill = 4;
         },
         {"-deathmatch", "-devparm", "-warp", "1", "3", "-skill", "4"}},
        {"map alone", [] { settings.map = 5; }, {"-devparm", "-warp", "1", "5"}},
        {"map with devparm words",
         [] {
             settings.map = 5;
             strcpy(settings.devparm, "-file a.wad");
         },
         {"-warp", "1", "5", "-devparm", "-file", "a.wad"}},
        {"episode without a map", [] { settings.episode = 2; }, {"-episode", "2"}},
        {"nothing given", [] {}, {}},
        {"the switches, a saved game and a config",
         [] {
             settings.nomonsters = 1;
             settings.respawn = 2;
             settings.loadgame = 0;
             settings.episode = 3;
             settings.map = 9;
             strcpy(settings.config, "my.cfg");
         },
         {"-nomonsters", "-respawn", "-devparm", "-warp", "3", "9", "-loadgame", "0", "-config", "my.cfg"}},
        {"two spaces give an empty word",
         [] { strcpy(settings.devparm, "a  b"); },
         {"-devparm", "a", "", "b"}},
    };
    install_game("VELT.EXE");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_core_state();
        net_control_block.interrupt_number = GAME_VECTOR;
        net_control_block.extratics = 1;
        c.set();
        // Answers the prompt. With nothing queued, waiting for a key would abort the test.
        host::push_keys(" ", 1);
        launch_game(OWN_PATH);
        std::vector<std::string> entries{"C:\\TARVE.EXE"};
        entries.insert(entries.end(), c.middle.begin(), c.middle.end());
        entries.push_back("-net");
        entries.push_back(address());
        EXPECT_EQ(console_text(), listing(entries) + "\r\nReturned from VELT\r\n\r\n");
        std::string given;
        for (size_t i = 1; i < entries.size(); i++) given += "[" + entries[i] + "]";
        EXPECT_EQ(ran("VELT.EXE"), given);
    }
}

TEST_F(LaunchTest, DevparmWordsBeyondTheVectorsRoomAreLeftOff)
{
    std::string words;
    for (int i = 0; i < 120; i++) words += "w ";
    words.pop_back();
    strcpy(settings.devparm, words.c_str());
    install_game("VELT.EXE");
    host::push_keys(" ", 1);
    launch_game(OWN_PATH);
    std::string given = ran("VELT.EXE");
    // 99 entries with the closing null: the program path, then 97 more.
    size_t count = 0;
    for (char c : given) count += c == '[';
    // The 97 are -devparm, 94 of the 120 words, -net and the address: words are dropped so that
    // the last two still fit.
    EXPECT_EQ(count, 97u);
    EXPECT_NE(given.find("[-net][" + address() + "]"), std::string::npos);
    // The closing pair is as long as the address plus 8: six for "[-net]" and two for the brackets
    // around the address. So it stands at the very end.
    EXPECT_EQ(given.rfind("[-net]"), given.size() - address().size() - 8);
}

TEST_F(LaunchTest, EscapeAtThePromptLaunchesNothingButTheVectorStaysHooked)
{
    install_game("VELT.EXE");
    FarPtr before = get_vector(GAME_VECTOR);
    host::push_keys("\x1b", 1);
    launch_game(OWN_PATH);
    EXPECT_EQ(console_text(), listing({"C:\\TARVE.EXE", "-net", address()}) + "\r\n\r\n");
    EXPECT_EQ(ran("VELT.EXE"), "(did not run)");
    EXPECT_EQ(get_vector(GAME_VECTOR), handler_address(Handler::net_isr));
    EXPECT_EQ(saved_net_vector, before);
    // A second launch keeps what the vector held before the first.
    host::push_keys("\x1b", 1);
    launch_game(OWN_PATH);
    // By now the vector holds net_isr. Saving it again would lose the original, and quitting would
    // then restore the program's own handler.
    EXPECT_EQ(saved_net_vector, before);
}

TEST_F(LaunchTest, MissingGamesAreReportedAndVelt2IsTheFallBack)
{
    host::push_keys(" ", 1);
    launch_game(OWN_PATH);
    // Error 2 means file not found. The closing "Returned from VELT" is printed even when neither
    // game could be started.
    EXPECT_EQ(console_text(), listing({"C:\\TARVE.EXE", "-net", address()}) +
                                  "\r\nReturned error of 2 trying to run VELT. Trying VELT2."
                                  "Returned error of 2 from VELT2\r\n"
                                  "\r\nReturned from VELT\r\n\r\n");
    install_game("VELT2.EXE");
    host::push_keys(" ", 1);
    launch_game(OWN_PATH);
    EXPECT_EQ(ran("VELT2.EXE"), "[-net][" + address() + "]");
}

TEST_F(LaunchTest, GameStartsFromTheCurrentDirectoryOfTheCurrentDrive)
{
    mkdir((dir_ + "/GAMES").c_str(), 0755);
    ASSERT_EQ(change_dir("C:\\GAMES"), 0);
    std::string saved = dir_;
    // install_game and ran both work in dir_, so it moves along with the current directory; the
    // root holds no game that could be started by mistake.
    dir_ += "/GAMES";
    install_game("VELT.EXE");
    host::push_keys(" ", 1);
    launch_game(OWN_PATH);
    EXPECT_EQ(ran("VELT.EXE"), "[-net][" + address() + "]");
    dir_ = saved;
}

// Checked on the way out of the quitting process.
FarPtr vector_before_games;

void exit_unless_vector_restored()
{
    // _exit ends the process at once with 3, which EXPECT_EXIT reports because it wants 0. Calling
    // exit again from an exit handler would be undefined.
    if (!(get_vector(GAME_VECTOR) == vector_before_games)) _exit(3);
}

using LaunchDeathTest = LaunchTest;

TEST_F(LaunchDeathTest, QuitGivesTheGameVectorBackAsItWasBeforeTheFirstGame)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    install_game("VELT.EXE");
    // The whole block runs in a child process. Exit handlers run in reverse order of registration,
    // so this check, registered last, comes before those registered earlier: the vector must be
    // back by the time error_exit starts them. Two launches are made because the second must not
    // replace the saved value.
    EXPECT_EXIT(
        {
            set_vector(GAME_VECTOR, FarPtr{0x1234, 0x0070});
            vector_before_games = get_vector(GAME_VECTOR);
            host::push_keys("  ", 2);
            launch_game(OWN_PATH);
            launch_game(OWN_PATH);
            atexit(exit_unless_vector_restored);
            error_exit(nullptr);
        },
        ::testing::ExitedWithCode(0), "");
}

// The UART's vector and the game's are put back in the reverse order of
// their taking, so even one vector taken twice ends as it was found.
uint8_t shared_vector;
FarPtr shared_vector_before;

void exit_unless_shared_vector_restored()
{
    if (!(get_vector(shared_vector) == shared_vector_before)) _exit(3);
}

// Say the vector holds A. init_port saves A and installs the UART's handler U; launch_game saves U
// and installs net_isr. Giving back the game's first restores U, then the UART's restores A. The
// other way round would end with U still in place.
TEST_F(LaunchDeathTest, QuitGivesBackAVectorTakenByTheUartAndTheGame)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    install_game("VELT.EXE");
    EXPECT_EXIT(
        {
            settings_for_test_uart(115200);
            shared_vector = uint8_t(settings.irq + 8);
            shared_vector_before = get_vector(shared_vector);
            init_port();
            net_control_block.interrupt_number = shared_vector;
            host::push_keys(" ", 1);
            launch_game(OWN_PATH);
            atexit(exit_unless_shared_vector_restored);
            error_exit(nullptr);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
