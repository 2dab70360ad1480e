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
#include "platform/host/services.h"
#include "platform/platform.h"
#include "support/console_capture.h"

namespace {

using test_support::take_console;

class Console : public ::testing::Test {
protected:
    void SetUp() override { host::capture_console(true); }
    void TearDown() override { host::capture_console(false); }
    std::string finish() {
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

TEST_F(Console, StdoutTurnsEveryLineFeedIntoCrLf) {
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

TEST_F(Console, ConsolePrintWritesItsBytesUnchangedInOrderWithPrintf) {
    printf("Press any key");
    console_print("                               Main Menu\r\n\n");
    printf("%d\n", 7);
    console_print("%s|%5d|\n", "x", 42);
    EXPECT_EQ(finish(), "Press any key                               Main Menu\r\n\n7\r\nx|   42|\n");
}

TEST_F(Console, ConsolePrintOfALongText) {
    std::string long_text(2000, 'q');
    console_print("%s\n", long_text.c_str());
    EXPECT_EQ(finish(), long_text + "\n");
}

TEST_F(Console, ClearScreenIsHomeThenEraseAfterWhatCameBefore) {
    printf("before\n");
    clear_screen();
    printf("after");
    EXPECT_EQ(finish(), "before\r\n\x1b[H\x1b[2Jafter");
}

TEST_F(Console, CapturedConsoleGivesWhatCameSinceTheLastCall) {
    printf("one");
    EXPECT_EQ(take_console(), "one");
    printf("two");
    console_print("three");
    EXPECT_EQ(finish(), "twothree");
}

// The program's own screen: fd 1 itself, a pipe or a terminal. Run in a
// child process, since console_start keeps the text stream for good.
std::string screen_bytes(bool terminal) {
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
        host::console_start();
        printf("a\nb");
        console_print("c\n");
        clear_screen();
        puts("d");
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

TEST(Screen, TextModeOnFdOneAndClearScreenOnlyOnATerminal) {
    EXPECT_EQ(screen_bytes(false), "a\r\nbc\nd\r\n");
    EXPECT_EQ(screen_bytes(true), "a\r\nbc\n\x1b[H\x1b[2Jd\r\n");
}

}  // namespace
