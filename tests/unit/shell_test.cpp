// The DOS shell with a real child: a script named by COMSPEC that reports the
// prompt it was given and, through its software interrupt, does what an
// operator does in the shell (change drive and directories).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/services/services.h"
#include "platform/platform.h"
#include "support/machine_fixture.h"
#include "support/scratch_dir.h"
#include "tools/tools.h"

namespace {

// The whole expected output, the same whether a shell ran or not. The script sends its own report
// to a file, so nothing of the child is mixed in.
const std::string shell_screen = "\n\nDos Shell......\n\n\x1b[H\x1b[2J";

// The vector the script raises: on a real PC the shell's own DOS calls.
constexpr uint8_t SHELL_CALL = 0x21;

// What the operator does inside the shell, run when the script raises its
// interrupt.
void (*inside_shell)() = nullptr;
// Tells a shell that ran from one that did not. It outlives a single test, so SetUp sets it back
// to 0.
int shell_calls = 0;

// Runs in the test's process while the child waits for its answer, so the drive and directory
// changes made here act on the state that dos_shell must put back.
void serve_shell_call(uint8_t vector)
{
    if (vector != SHELL_CALL) return;
    ++shell_calls;
    // Null means an operator who does nothing, as in the prompt tests.
    if (inside_shell) inside_shell();
}

// Gives each test drives C and D inside a scratch directory, script files to name in COMSPEC, and
// a captured console. A test sets the environment and inside_shell, calls dos_shell, then takes
// output() before it checks anything else.
class ShellTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        // Saved before the first assertion that can leave SetUp: googletest still calls TearDown
        // then, and that writes both values back.
        save("PROMPT", &saved_prompt_);
        save("COMSPEC", &saved_comspec_);
        ASSERT_TRUE(scratch_.make("shell"));
        top_ = scratch_.path();
        c_ = top_ + "/c";
        // mkdir makes one level at a time, so parents stand before their children in this list.
        for (const std::string& dir : {c_, c_ + "/GAMES", c_ + "/GAMES/VELT", c_ + "/SHELLS", top_ + "/d", top_ + "/d/WORK"})
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
        ASSERT_TRUE(host::drives_start(("D=" + top_ + "/d").c_str(), c_.c_str()));
        make_shell(c_ + "/SHELL.SH");
        make_shell(c_ + "/SHELLS/ABCDEFGHIJKLMNOP.SH");   // C:\SHELLS\ABCDEFGHIJKLMNOP.SH: 29 characters
        make_shell(c_ + "/SHELLS/ABCDEFGHIJKLMNOP.SHX");  // and one more
        shell_calls = 0;
        inside_shell = nullptr;
        host::set_interrupt_service(serve_shell_call);
        host::capture_console(true);
    }

    void TearDown() override
    {
        // Needed for a test that ended before output(), which otherwise has already stopped the
        // capture.
        host::capture_console(false);
        host::set_interrupt_service(nullptr);
        restore("PROMPT", saved_prompt_);
        restore("COMSPEC", saved_comspec_);
        scratch_.remove();
        MachineTest::TearDown();
    }

    // The child reports PROMPT as it sees it, raises its interrupt, waits for
    // the answer and ends.
    void make_shell(const std::string& path)
    {
        std::ofstream script(path);
        // ${PROMPT-(unset)} has no colon, so an empty PROMPT is reported as empty and not as
        // unset. Octal 041 is 0x21, the value of SHELL_CALL. The environment variable holds the
        // descriptor for interrupts, and reading one byte back from it keeps the script alive
        // until the handler is done.
        script << "#!/bin/bash\n"
               << "printf '%s' \"${PROMPT-(unset)}\" > '" << top_ << "/prompt.txt'\n"
               << "printf '\\041' >&\"$" << host::CHILD_INTERRUPT_ENV << "\"\n"
               << "head -c 1 <&\"$" << host::CHILD_INTERRUPT_ENV << "\" > /dev/null\n";
        // Closing writes out the buffered text before the script can be run.
        script.close();
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }

    // The prompt the child saw, or "(no child)" when none ran.
    std::string child_prompt()
    {
        std::ifstream report(top_ + "/prompt.txt");
        // The scratch directory is made anew for each test, so a missing report means that no
        // script got as far as writing one.
        if (!report) return "(no child)";
        std::stringstream text;
        text << report.rdbuf();
        return text.str();
    }

    // Here 0 is the current drive, 3 is C and 4 is D, while get_drive and set_drive count C as 2
    // and D as 3. The result has no drive letter and no leading backslash, so a root directory
    // gives an empty string.
    static std::string current_dir(int drive)
    {
        char buffer[64];
        return get_current_dir(drive, buffer) == 0 ? buffer : "(error)";
    }

    static std::string env(const char* name)
    {
        const char* value = get_env(name);
        return value ? value : "(unset)";
    }

    // Everything shown since SetUp; the capture ends so that failures show.
    static std::string output()
    {
        size_t length = 0;
        const char* text = host::captured_console(&length);
        // Copied by length before the capture is switched off, so the string no longer depends on
        // the capture buffer.
        std::string printed(text, length);
        host::capture_console(false);
        return printed;
    }

    static void set(const char* name, const char* value)
    {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }

private:
    // A variable that is not set is kept as a string of one NUL. No environment value can contain
    // a NUL, so this cannot be mistaken for a real value, not even for an empty one.
    static void save(const char* name, std::string* to)
    {
        const char* value = getenv(name);
        *to = value ? value : std::string(1, '\0');
    }
    static void restore(const char* name, const std::string& value)
    {
        if (value.size() == 1 && value[0] == '\0')
            unsetenv(name);
        else
            setenv(name, value.c_str(), 1);
    }

    std::string saved_prompt_, saved_comspec_;
    ScratchDir scratch_;
    std::string top_, c_;
};

// ---- Drive and directories -----------------------------------------------------------

TEST_F(ShellTest, DriveAndItsDirectoryComeBack)
{
    set("COMSPEC", "C:\\SHELL.SH");
    ASSERT_EQ(change_dir("C:\\GAMES\\VELT"), 0);
    // Naming another drive moves that drive's directory but not the current drive, so the test
    // still stands on C when the shell starts.
    ASSERT_EQ(change_dir("D:\\WORK"), 0);
    // Leaves all three things changed: C at its root, D current, and D at its root. Afterwards the
    // first two must be undone and the third must stay.
    inside_shell = [] {
        change_dir("C:\\");
        set_drive(3);
        change_dir("D:\\");
    };
    dos_shell();
    std::string printed = output();
    EXPECT_EQ(shell_calls, 1);
    EXPECT_EQ(get_drive(), 2);
    EXPECT_EQ(current_dir(0), "GAMES\\VELT");
    EXPECT_EQ(current_dir(4), "") << "another drive's directory is left as the shell left it";
    EXPECT_EQ(printed, shell_screen);
}

// The saved directory is the empty string here, and it must still lead back to the root and not be
// taken as nothing to restore.
TEST_F(ShellTest, RootDirectoryComesBack)
{
    set("COMSPEC", "C:\\SHELL.SH");
    inside_shell = [] { change_dir("C:\\GAMES\\VELT"); };
    dos_shell();
    std::string printed = output();
    EXPECT_EQ(shell_calls, 1);
    EXPECT_EQ(get_drive(), 2);
    EXPECT_EQ(current_dir(0), "");
    EXPECT_EQ(printed, shell_screen);
}

TEST_F(ShellTest, ShellOnAnotherDriveComesBackThere)
{
    set("COMSPEC", "C:\\SHELL.SH");
    set_drive(3);
    ASSERT_EQ(change_dir("WORK"), 0);
    // The path "\\" names no drive, so it acts on D and must come before the switch to C.
    inside_shell = [] {
        change_dir("\\");
        set_drive(2);
    };
    dos_shell();
    std::string printed = output();
    EXPECT_EQ(shell_calls, 1);
    EXPECT_EQ(get_drive(), 3);
    EXPECT_EQ(current_dir(0), "WORK");
    EXPECT_EQ(printed, shell_screen);
}

// ---- The prompt ---------------------------------------------------------------------------

struct PromptCase {
    const char* name;
    std::string prompt;  // "(unset)": not in the environment
    std::string seen;    // PROMPT in the shell
    // PROMPT in the parent once dos_shell has returned; for long prompts this is shorter than what
    // was set.
    std::string after;
};

void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

class Prompt : public ShellTest, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(Prompt, TemporaryThenPutBack)
{
    const PromptCase& c = GetParam();
    set("COMSPEC", "C:\\SHELL.SH");
    set("PROMPT", c.prompt == "(unset)" ? nullptr : c.prompt.c_str());
    dos_shell();
    std::string printed = output();
    EXPECT_EQ(child_prompt(), c.seen);
    EXPECT_EQ(env("PROMPT"), c.after);
    EXPECT_EQ(printed, shell_screen);
}

// Stands before the operator's own prompt, or alone when there is none. $_ is the DOS prompt code
// for a new line.
const std::string way_back = "Type 'EXIT' to return to tarve$_";

// Two limits apply to the operator's part. The shell sees at most 80 of its characters and at most
// 100 are put back, so 81 characters show as 80 yet return whole, while 101 return as 100.
INSTANTIATE_TEST_SUITE_P(Shell, Prompt, ::testing::ValuesIn(std::vector<PromptCase>{
    {"usual", "$p$g", way_back + "$p$g", "$p$g"},
    {"unset_stays_unset", "(unset)", way_back, "(unset)"},
    {"80_characters_whole", std::string(80, 'p'), way_back + std::string(80, 'p'), std::string(80, 'p')},
    {"81_shows_80", std::string(81, 'p'), way_back + std::string(80, 'p'), std::string(81, 'p')},
    {"101_comes_back_as_100", std::string(101, 'p'), way_back + std::string(80, 'p'), std::string(100, 'p')},
    {"longer_than_its_room", std::string(300, 'p'), way_back + std::string(80, 'p'), std::string(100, 'p')},
}), [](const ::testing::TestParamInfo<PromptCase>& info) { return std::string(info.param.name); });

// ---- The shell path --------------------------------------------------------------------------

struct ComspecCase {
    const char* name;
    const char* comspec;  // null: not set
    // Chooses the expected number of interrupts and the expected report of the child.
    bool runs;
};

void PrintTo(const ComspecCase& c, std::ostream* os) { *os << c.name; }

class Comspec : public ShellTest, public ::testing::WithParamInterface<ComspecCase> {};

// Whether a shell runs or not, nothing is reported and everything is put back.
TEST_P(Comspec, RunsOnlyAWholePath)
{
    const ComspecCase& c = GetParam();
    set("COMSPEC", c.comspec);
    set("PROMPT", "$p$g");
    ASSERT_EQ(change_dir("C:\\GAMES"), 0);
    // Moves away from C:\GAMES, so where a shell runs the directory check below proves a real
    // restore.
    inside_shell = [] { change_dir("C:\\"); };
    dos_shell();
    std::string printed = output();
    EXPECT_EQ(shell_calls, c.runs ? 1 : 0);
    EXPECT_EQ(child_prompt(), c.runs ? way_back + "$p$g" : "(no child)");
    EXPECT_EQ(current_dir(0), "GAMES");
    EXPECT_EQ(env("PROMPT"), "$p$g");
    EXPECT_EQ(printed, shell_screen);
}

// A path of 30 characters must be refused as a whole. An empty COMSPEC and one that is not set are
// separate cases with the same result.
INSTANTIATE_TEST_SUITE_P(Shell, Comspec, ::testing::ValuesIn(std::vector<ComspecCase>{
    {"found", "C:\\SHELL.SH", true},
    {"exactly_29_characters", "C:\\SHELLS\\ABCDEFGHIJKLMNOP.SH", true},
    // Cut to 29 it would name the program above: a different one.
    {"30_characters_not_cut", "C:\\SHELLS\\ABCDEFGHIJKLMNOP.SHX", false},
    {"missing_program", "C:\\NOSUCH.COM", false},
    {"empty", "", false},
    {"unset", nullptr, false},
}), [](const ::testing::TestParamInfo<ComspecCase>& info) { return std::string(info.param.name); });

}  // namespace
