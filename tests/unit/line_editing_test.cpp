// The line editor both platforms' read_line use, fed keys directly: what
// each key does to the line and to the echo, whatever the platform's keys
// look like before they get here (on DOS Ctrl-Backspace gives 127 and an
// extended key 0; the host's terminal decoder turns DEL into backspace).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/line_editing.h"

namespace {

struct Case {
    const char* name;
    std::vector<int> keys;
    int size;
    std::string line;
    std::string echo;
};

TEST(LineEditing, EachKeyAsTheRulesSay)
{
    const Case cases[] = {
        {"printable and Tab stored", {'a', '\t', '~', '\r'}, 16, "a\t~", "a\t~\n"},
        {"DEL and other control keys do nothing", {'a', 127, 1, 27, 0, 'b', '\n'}, 16, "ab", "ab\n"},
        {"backspace takes one back, and nothing from nothing", {8, 'x', 'y', 8, 'z', '\r'}, 16, "xz", "xy\b \bz\n"},
        {"no room: neither stored nor shown", {'a', 'b', 'c', 'd', '\r'}, 3, "ab", "ab\n"},
        {"the end of input ends the line", {'q', -1}, 16, "q", "q\n"},
    };
    for (const Case& c : cases) {
        char buffer[32];
        memset(buffer, '#', sizeof buffer);
        size_t next = 0;
        testing::internal::CaptureStdout();
        edit_line(buffer, c.size, [&] { return next < c.keys.size() ? c.keys[next++] : -1; });
        fflush(stdout);
        std::string echo = testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::string(buffer), c.line) << c.name;
        EXPECT_EQ(buffer[c.size], '#') << c.name << ": written past the size";
        EXPECT_EQ(echo, c.echo) << c.name;
        EXPECT_EQ(next, c.keys.size()) << c.name << ": keys left unread";
    }
}

}  // namespace
