// The screen: DOS text mode on stdout, console_print's bytes as they are,
// clear_screen, and the capture the other tests read.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "platform/host/host.h"
#include "platform/host/services/services.h"
#include "platform/platform.h"
#include "support/console_capture.h"

namespace {

using test_support::take_console;

class Console : public ::testing::Test {
protected:
    void SetUp() override { host::capture_console(true); }
    void TearDown() override { host::capture_console(false); }
    std::string finish()
    {
        std::string text = take_console();
        host::capture_console(false);
        return text;
    }
};

struct TextCase {
    const char* name;
    std::function<void()> write;
    std::string expected;
};

TEST_F(Console, StdoutTurnsEveryLineFeedIntoCrLf)
{
    const TextCase cases[] = {
        {"one line feed", [] { printf("a\nb"); }, "a\r\nb"},
        {"two in a row", [] { printf("\n\n"); }, "\r\n\r\n"},
        {"a carriage return stays alone", [] { printf("x\ry"); }, "x\ry"},
        {"CR LF written by the program", [] { printf("x\r\n"); }, "x\r\r\n"},
        {"puts adds its own", [] { puts("p"); }, "p\r\n"},
        {"putchar", [] { putchar('\n'); }, "\r\n"},
        {"nothing", [] { printf("%s", ""); }, ""},
        {"a long text", [] { printf("%s\n", std::string(3000, 'z').c_str()); }, std::string(3000, 'z') + "\r\n"},
    };
    for (const TextCase& c : cases) {
        take_console();
        c.write();
        std::string got = take_console();
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST_F(Console, ConsolePrintWritesItsBytesUnchangedInOrderWithPrintf)
{
    printf("Press any key");
    console_print("                               Main Menu\r\n\n");
    printf("%d\n", 7);
    console_print("%s|%5d|\n", "x", 42);
    EXPECT_EQ(finish(), "Press any key                               Main Menu\r\n\n7\r\nx|   42|\n");
}

TEST_F(Console, ConsolePrintOfALongText)
{
    std::string long_text(2000, 'q');
    console_print("%s\n", long_text.c_str());
    EXPECT_EQ(finish(), long_text + "\n");
}

TEST_F(Console, ClearScreenIsHomeThenEraseAfterWhatCameBefore)
{
    printf("before\n");
    clear_screen();
    printf("after");
    EXPECT_EQ(finish(), "before\r\n\x1b[H\x1b[2Jafter");
}

TEST_F(Console, CapturedConsoleGivesWhatCameSinceTheLastCall)
{
    printf("one");
    EXPECT_EQ(take_console(), "one");
    printf("two");
    console_print("three");
    EXPECT_EQ(finish(), "twothree");
}

// The program's own screen: fd 1 itself, a pipe or a terminal. Run in a
// child process, since console_start keeps the text stream for good.
// print: what the child prints after console_start, with the locale lang.
std::string screen_bytes(bool terminal, const char* lang = "C.UTF-8", const std::function<void()>& print = [] {
    printf("a\nb");
    console_print("c\n");
    clear_screen();
    puts("d");
})
{
    int read_end = -1, write_end = -1;
    if (terminal) {
        if (openpty(&read_end, &write_end, nullptr, nullptr, nullptr) != 0)
            return "openpty failed";
        termios mode;
        tcgetattr(write_end, &mode);
        cfmakeraw(&mode);  // no ONLCR of the pty's own in the way
        tcsetattr(write_end, TCSANOW, &mode);
    } else {
        int ends[2];
        if (pipe(ends) != 0)
            return "pipe failed";
        read_end = ends[0];
        write_end = ends[1];
    }
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        dup2(write_end, 1);
        unsetenv("LC_ALL");
        unsetenv("LC_CTYPE");
        setenv("LANG", lang, 1);
        host::console_start();
        print();
        fflush(stdout);
        _exit(0);
    }
    close(write_end);
    int status = 0;
    waitpid(child, &status, 0);
    std::string bytes;
    char buffer[256];
    for (;;) {
        // A pty's master reads EIO once the slave is closed and drained.
        ssize_t n = read(read_end, buffer, sizeof buffer);
        if (n <= 0)
            break;
        bytes.append(buffer, size_t(n));
    }
    close(read_end);
    return bytes;
}

TEST(Screen, TextModeOnFdOneAndClearScreenOnlyOnATerminal)
{
    EXPECT_EQ(screen_bytes(false), "a\r\nbc\nd\r\n");
    EXPECT_EQ(screen_bytes(true), "a\r\nbc\n\x1b[H\x1b[2Jd\r\n");
}

// Bytes from the far end, printed the way sync's "read:" line and talk mode
// print them: a window title (OSC 2 ... BEL), a device status request (ESC [
// 6 n, which would make the terminal type its answer into TARVE's keyboard)
// and the rest of the controls reach the screen as glyphs. Only BEL, BS, TAB,
// LF and CR act; clear_screen's own sequence still clears.
TEST(Screen, LineBytesReachTheTerminalAsTheGlyphsOfAPcScreen)
{
    auto print = [] {
        printf("read: '%s'\n", "\x1b]2;owned\x07\x1b[6n");
        printf("%c%c%c", 0, 0x9b, 0x7f);
        console_print("\x1b[2J\x08\t\xff\r\n");
        clear_screen();
    };
    EXPECT_EQ(screen_bytes(true, "C.UTF-8", print),
              "read: '\u2190]2;owned\x07\u2190[6n'\r\n \u00a2\u2302\u2190[2J\x08\t\u00a0\r\n\x1b[H\x1b[2J");
    EXPECT_EQ(screen_bytes(false, "de_DE.ISO-8859-1", print),
              "read: '?]2;owned\x07?[6n'\r\n ???[2J\x08\t?\r\n");
}

// Every byte: the ASCII that TARVE prints itself is left byte for byte, the
// rest is one glyph each (0x80 to 0xFF checked against a few of the table).
TEST(Screen, EachByteIsOneGlyph)
{
    struct Case {
        std::string bytes;
        bool utf8;
        std::string shown;
    };
    const Case cases[] = {
        {"Main Menu [D] Play ~!@#$%^&*()_+{}|:\"<>?`-=[]\\;',./", true,
         "Main Menu [D] Play ~!@#$%^&*()_+{}|:\"<>?`-=[]\\;',./"},
        {std::string("\x07\x08\x09\x0a\x0d", 5), true, std::string("\x07\x08\x09\x0a\x0d", 5)},
        {std::string("\x00\x01\x0b\x0c\x1b\x1f", 6), true, " \u263a\u2642\u2640\u2190\u25bc"},
        {"\x80\xb0\xc4\xdb\xe1\xfe", true, "\u00c7\u2591\u2500\u2588\u00df\u25a0"},
        {std::string("\x00\x01\x1b\x7f\x80\xff", 6), false, " ?????"},
    };
    for (const Case& c : cases) {
        std::string shown;
        host::render_screen_bytes(c.bytes.data(), c.bytes.size(), c.utf8, &shown);
        EXPECT_EQ(shown, c.shown) << c.bytes;
    }
}

TEST(Screen, TheLocaleSaysWhetherGlyphsGoAsUtf8)
{
    struct Case {
        const char* lc_all;
        const char* lc_ctype;
        const char* lang;
        bool utf8;
    };
    const Case cases[] = {
        {nullptr, nullptr, "en_GB.UTF-8", true},
        {nullptr, nullptr, "C.utf8", true},
        {nullptr, nullptr, "sr_RS.UTF-8@latin", true},
        {"", "", "de_DE.UTF-8", true},
        {"C", nullptr, "en_GB.UTF-8", false},
        {nullptr, "en_US.ISO-8859-1", "en_US.UTF-8", false},
        {nullptr, nullptr, "POSIX", false},
        {nullptr, nullptr, "en_US.UTF-16", false},
        {nullptr, nullptr, nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host::locale_is_utf8(c.lc_all, c.lc_ctype, c.lang), c.utf8)
            << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_ctype ? c.lc_ctype : "-") << " " << (c.lang ? c.lang : "-");
}

}  // namespace
