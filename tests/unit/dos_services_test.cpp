// Drives over host directories, DOS paths, the environment and the clock.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/host/host.h"
#include "platform/host/services/services.h"
#include "platform/platform.h"
#include "support/machine_fixture.h"
#include "support/scratch_dir.h"

namespace {

// Creates an empty file. ASSERT_NE needs a function returning void and leaves only this helper, so
// a test that calls it carries on after a failure here.
void make_file(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    fclose(file);
}

// C: holds Games/velt/velt.exe and MODEM.CFG; D: holds Tools; a file
// beside both roots is what ".." must never reach.
class Drives : public ::testing::Test {
protected:
    ScratchDir scratch;
    // The scratch directory itself is top; c and d below it become the drive roots. Tests compare
    // host paths as top plus a tail.
    std::string top, c, d;
    void SetUp() override
    {
        ASSERT_TRUE(scratch.make("drives"));
        top = scratch.path();
        c = top + "/c";
        d = top + "/d";
        // Parents come before their children in this list, because mkdir makes one level at a
        // time.
        for (const std::string& dir : {c, c + "/Games", c + "/Games/velt", d, d + "/Tools"})
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
        make_file(c + "/Games/velt/velt.exe");
        make_file(c + "/MODEM.CFG");
        make_file(top + "/secret");
        // The first argument maps further drives as LETTER=directory; the second is the directory
        // that C: stands for when the first does not name C:. Afterwards C: is current and the
        // process stands in its root.
        ASSERT_TRUE(host::drives_start(("D=" + d).c_str(), c.c_str()));
    }
    void TearDown() override
    {
        scratch.remove();
    }
    std::string cwd()
    {
        char here[4096];
        return getcwd(here, sizeof here) != nullptr ? here : "?";
    }
    // Drives are numbered here as DOS does for this call: 0 is the current one, 3 is C: and 4 is
    // D:. get_drive and set_drive count from A: as 0 instead, so there C: is 2. A refusal comes
    // back as text such as "error 15", so a test can compare either outcome with a string.
    std::string current_dir(int drive)
    {
        char buffer[64];
        // With the buffer filled beforehand, a result without its terminator would drag '#'
        // characters into the string.
        memset(buffer, '#', sizeof buffer);
        int result = get_current_dir(drive, buffer);
        return result == 0 ? std::string(buffer) : "error " + std::to_string(result);
    }
};

struct PathCase {
    const char* dos;
    // When false, the last name may be missing, as for a file about to be created. The directories
    // before it must still exist.
    bool must_exist;
    const char* host;  // below top, or null when error is expected
    // These are DOS error numbers: 2 for a missing file, 3 for a path that cannot be followed, 15
    // for a drive that is not there.
    int error;
};

void expect_paths(const std::string& top, const std::vector<PathCase>& cases)
{
    for (const PathCase& c : cases) {
        // The host path is compared only for cases that name one, so what a refused translation
        // leaves in it is not tested.
        std::string host_path = "untouched";
        int error = host::translate_path(c.dos, c.must_exist, &host_path);
        EXPECT_EQ(error, c.error) << c.dos;
        if (c.host != nullptr) {
            EXPECT_EQ(host_path, top + c.host) << c.dos;
        }
    }
}

TEST_F(Drives, PathsFromTheRootFindNamesWhateverTheirCase)
{
    // Existing names come back in the spelling on disk, and a new name keeps the spelling it was
    // given: NEW.EXE stays as typed below Games. ".." is allowed while it stays inside the drive,
    // as in \GAMES\..\modem.cfg, and gives error 3 once it would climb above the root.
    expect_paths(top, {
                          {"C:\\GAMES\\VELT\\VELT.EXE", true, "/c/Games/velt/velt.exe", 0},
                          {"c:/games/Velt/Velt.Exe", true, "/c/Games/velt/velt.exe", 0},
                          {"\\GAMES\\..\\modem.cfg", true, "/c/MODEM.CFG", 0},
                          {"games", true, "/c/Games", 0},
                          {".\\games\\.\\velt\\", true, "/c/Games/velt", 0},
                          {"C:\\", true, "/c", 0},
                          {"D:\\TOOLS", true, "/d/Tools", 0},
                          {"C:\\GAMES\\NEW.EXE", false, "/c/Games/NEW.EXE", 0},
                          {"C:\\GAMES\\NEW.EXE", true, nullptr, 2},
                          {"C:\\NOTHERE\\VELT.EXE", true, nullptr, 3},
                          {"C:\\MODEM.CFG\\X", false, nullptr, 3},
                          {"..\\secret", true, nullptr, 3},
                          {"C:\\GAMES\\..\\..\\secret", true, nullptr, 3},
                          {"D:\\..\\c", true, nullptr, 3},
                          {"E:\\X", true, nullptr, 15},
                      });
}

TEST_F(Drives, EachDriveKeepsItsOwnDirectoryAndTheProcessFollowsTheCurrentOne)
{
    EXPECT_EQ(get_drive(), 2);
    EXPECT_EQ(current_dir(0), "");
    EXPECT_EQ(cwd(), c);

    // The directory is reported in its spelling on disk, not as typed.
    EXPECT_EQ(change_dir("games\\VELT"), 0);
    EXPECT_EQ(current_dir(0), "Games\\velt");
    EXPECT_EQ(cwd(), c + "/Games/velt");
    // From C:\Games\velt two ".." reach the root; the third would leave the drive and is refused.
    expect_paths(top, {
                          {"VELT.EXE", true, "/c/Games/velt/velt.exe", 0},
                          {"..\\..\\MODEM.CFG", true, "/c/MODEM.CFG", 0},
                          {"..\\..\\..", true, nullptr, 3},
                      });

    // Another drive's letter changes that drive's directory only.
    EXPECT_EQ(change_dir("D:\\tools"), 0);
    EXPECT_EQ(get_drive(), 2);
    EXPECT_EQ(current_dir(4), "Tools");
    EXPECT_EQ(cwd(), c + "/Games/velt");

    // Selecting D: brings back the directory set for it above and moves the process there, while
    // C: keeps Games\velt.
    set_drive(3);
    EXPECT_EQ(get_drive(), 3);
    EXPECT_EQ(current_dir(0), "Tools");
    EXPECT_EQ(current_dir(3), "Games\\velt");
    EXPECT_EQ(cwd(), d + "/Tools");
    // Without a backslash after the colon the path starts from C:'s own directory, even though D:
    // is current.
    expect_paths(top, {{"C:VELT.EXE", true, "/c/Games/velt/velt.exe", 0}});

    set_drive(7);  // no H:
    EXPECT_EQ(get_drive(), 3);

    EXPECT_EQ(change_dir("C:\\"), 0);
    EXPECT_EQ(current_dir(3), "");
    EXPECT_EQ(current_dir(9), "error 15");
}

TEST_F(Drives, ChangeDirRefusals)
{
    // An empty path, a missing name, a step above the root and a plain file all give 3; only the
    // unknown drive gives 15.
    const struct {
        const char* path;
        int error;
    } cases[] = {
        {"", 3}, {"NOTHERE", 3}, {"\\..", 3}, {"MODEM.CFG", 3}, {"E:\\", 15},
    };
    for (const auto& c : cases)
        EXPECT_EQ(change_dir(c.path), c.error) << c.path;
    // After all the refusals neither the DOS directory nor that of the process may have moved.
    EXPECT_EQ(current_dir(0), "");
    EXPECT_EQ(cwd(), c);
}

// INT 21h AH=47h hands back at most 63 characters: a deeper directory is
// refused rather than written past the caller's 64 bytes.
TEST_F(Drives, ADirectoryTooLongForDosIsRefused)
{
    // Each level adds a name of 10 characters, and from the second on a backslash, so the lengths
    // run 10, 21, 32, 43, 54, 65, 76. The first five fit into 63 characters; the sixth and seventh
    // must give error 3.
    std::string dir = c, dos;
    for (int level = 0; level < 7; ++level) {
        dir += "/abcdefghi" + std::to_string(level);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        dos += (level ? "\\abcdefghi" : "abcdefghi") + std::to_string(level);
        int expected = dos.size() <= 63 ? 0 : 3;
        EXPECT_EQ(change_dir(("C:\\" + dos).c_str()), expected) << dos;
    }
    // The two refused changes leave the directory at the fifth level, 54 characters long.
    EXPECT_EQ(current_dir(0).size(), 54u);
}

// The core opens MODEM.CFG by a name that DOS matches without regard to case.
TEST_F(Drives, FopenFindsAFileUnderItsDosName)
{
    // These are plain fopen calls, so the DOS lookup has to take effect on that name itself. A
    // path that starts with a slash but has no drive letter begins at the root of the current
    // drive.
    for (const char* name : {"modem.cfg", "MODEM.CFG", "C:\\games\\VELT\\Velt.exe", "/games/velt/VELT.EXE"}) {
        FILE* file = fopen(name, "r");
        EXPECT_NE(file, nullptr) << name;
        if (file != nullptr)
            fclose(file);
    }
    // Cleared first, so that an ENOENT left by an earlier call cannot pass for this one.
    errno = 0;
    EXPECT_EQ(fopen("modem.cf", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fopen("..\\secret", "r"), nullptr);
}

// DOS cannot open a directory as a file; Linux would read it as empty.
TEST_F(Drives, FopenRefusesADirectoryUnderAnyName)
{
    for (const char* name : {"games", "GAMES", "C:\\Games\\velt", "/games"}) {
        errno = 0;
        EXPECT_EQ(fopen(name, "r"), nullptr) << name;
        EXPECT_EQ(errno, EISDIR) << name;
    }
}

TEST_F(Drives, BadDriveSettingsAreReported)
{
    const std::string file = c + "/MODEM.CFG";
    // One case for each kind of bad setting: no directory given, a drive that is not a letter, a
    // directory that does not exist, and a file in place of a directory.
    for (const std::string& spec : {std::string("C"), std::string("1=/tmp"), std::string("D=/no/such/dir"), "D=" + file}) {
        EXPECT_FALSE(host::drives_start(spec.c_str(), c.c_str())) << spec;
        // A refused setting must leave C: as the current drive.
        EXPECT_EQ(get_drive(), 2) << spec;
    }
    // C= in the list wins over the directory passed as second argument: the process ends up in d,
    // not top. The comma separates the entries, and E: now leads to what was C: before.
    EXPECT_TRUE(host::drives_start(("C=" + d + ",E=" + c).c_str(), top.c_str()));
    EXPECT_EQ(cwd(), d);
    expect_paths(top, {{"E:\\GAMES", true, "/c/Games", 0}});
}

TEST(Environment, PutEnvSetsReplacesAndRemoves)
{
    // Static storage keeps the text in place after the test returns, in case the environment goes
    // on pointing into this buffer.
    static char assignment[64];
    snprintf(assignment, sizeof assignment, "TARVE_TEST_PROMPT=Type 'EXIT' to return to tarve$_$p$g");
    put_env(assignment);
    ASSERT_NE(get_env("TARVE_TEST_PROMPT"), nullptr);
    EXPECT_STREQ(get_env("TARVE_TEST_PROMPT"), "Type 'EXIT' to return to tarve$_$p$g");
    // The same buffer again, as the DOS shell hands it over twice.
    snprintf(assignment, sizeof assignment, "TARVE_TEST_PROMPT=$p$g");
    put_env(assignment);
    EXPECT_STREQ(get_env("TARVE_TEST_PROMPT"), "$p$g");
    // An empty value removes the variable, so get_env gives null and not an empty string.
    snprintf(assignment, sizeof assignment, "TARVE_TEST_PROMPT=");
    put_env(assignment);
    EXPECT_EQ(get_env("TARVE_TEST_PROMPT"), nullptr);
    put_env(assignment);  // removing what is not there
    EXPECT_EQ(get_env("TARVE_TEST_PROMPT"), nullptr);
}

TEST(Clock, CalendarTextIsCtimesTwentySixBytes)
{
    // With the zone set to UTC, the expected texts hold on a machine in any time zone.
    setenv("TZ", "UTC0", 1);
    tzset();
    const char* text = calendar_text(0);
    EXPECT_STREQ(text, "Thu Jan  1 00:00:00 1970\n");
    EXPECT_EQ(strlen(text) + 1, 26u);
    EXPECT_STREQ(calendar_text(1000000000), "Sun Sep  9 01:46:40 2001\n");
    int32_t now = calendar_time();
    // One second of difference is allowed, since the second may change between the two readings.
    EXPECT_LE(std::abs(now - int32_t(time(nullptr))), 1);
}

// Counts hundredths of a second since midnight, so two times can be subtracted: 01:02:03.04 gives
// 3723 * 100 + 4 = 372304.
uint64_t hundredths_of(TimeOfDay t) { return ((t.hour * 60u + t.minute) * 60u + t.second) * 100u + t.hundredths; }

// In stepped mode the clock is exact: a delay moves it by what was asked.
class SteppedClock : public MachineTest {};

TEST_F(SteppedClock, DelaysMoveTheTimeOfDayExactly)
{
    host::clock_follow_wall_time(false);
    // The two delays of 5 ms show that the clock keeps what is below a hundredth. After 1250 and
    // 20 ms it has moved 127 hundredths; the first 5 ms makes 1275 ms, still 127, and the second
    // makes 1280 ms, which is 128.
    const struct {
        uint16_t delay_ms;
        uint64_t hundredths_later;
    } cases[] = {{1250, 125}, {20, 2}, {5, 0}, {5, 1}, {60000, 6000}};
    // A hundredth is 10,000,000 ns. Starting with a remainder would shift the points at which the
    // short delays become visible.
    ASSERT_EQ(host::now_ns() % 10'000'000, 0u) << "the cases below count from a whole hundredth";
    uint64_t expected = hundredths_of(time_of_day());
    for (const auto& c : cases) {
        delay_ms(c.delay_ms);
        expected += c.hundredths_later;
        EXPECT_EQ(hundredths_of(time_of_day()), expected) << c.delay_ms;
    }
    // A day has 8640000 hundredths, so the time of day must be the machine's nanosecond count
    // reduced to hundredths and taken modulo one day.
    EXPECT_EQ(host::now_ns() / 10'000'000 % 8640000, expected);
}

TEST(Clock, TimeOfDayOnTheWallClockIsLocalTime)
{
    host::clock_follow_wall_time(true);
    setenv("TZ", "UTC0", 1);
    tzset();
    time_t now = time(nullptr);
    TimeOfDay t = time_of_day();
    // Switched back straight after the reading and before the checks, so the tests that follow
    // find the stepped clock again.
    host::clock_follow_wall_time(false);
    tm local;
    localtime_r(&now, &local);
    int wall = (local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec;
    int seen = (t.hour * 60 + t.minute) * 60 + t.second;
    // Adding a day before the modulo handles midnight: a wall time of 86399 and a seen time of 0
    // differ by 1, not by -86399.
    EXPECT_LE((seen - wall + 86400) % 86400, 1);
    EXPECT_LT(t.hundredths, 100);
}

}  // namespace
