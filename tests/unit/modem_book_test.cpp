// The emulated modem's phone book: where a dialled number goes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/host/lines/modem_book.h"

namespace {

TEST(PhoneBook, NumbersAsWrittenThenDigitForDigitElseThemselves)
{
    char path[] = "/tmp/tarve-book-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "# the club\n"
                             "555-0100 127.0.0.1:2001\n"
                             "  5550100=127.0.0.1:2002\r\n"
                             "*70 \t 127.0.0.1:2003  \n"
                             "lonely\n"
                             "empty=\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    host::PhoneBook book;
    ASSERT_TRUE(book.load(path));
    unlink(path);
    struct Case {
        const char* dialled;
        const char* target;
    };
    const Case cases[] = {
        {"555-0100", "127.0.0.1:2001"},  // as written: the first entry
        {"5550100", "127.0.0.1:2002"},   // as written: the second
        {"555 0100", "127.0.0.1:2001"},  // digit for digit: the first that matches
        {"*70", "127.0.0.1:2003"},
        {"#70", "#70"},
        {"lonely", "lonely"},  // an entry without a target is none
        {"empty", "empty"},
        {"localhost:23", "localhost:23"},
    };
    for (const Case& c : cases) EXPECT_EQ(book.target_for(c.dialled), c.target) << c.dialled;
}

TEST(PhoneBook, AnUnreadableFileIsRefused)
{
    host::PhoneBook book;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(book.load("/nonexistent/book"));
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
