// The DOS runtime's printf and sscanf, compiled for Linux and compared byte
// for byte with glibc.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <ctime>

#include "../../src/platform/dos/libc/calendar.cpp"
#include "../../src/platform/dos/libc/format.cpp"

namespace {

// Wraps the runtime's va_list formatter in the same argument shape as snprintf, so a test can hand
// both formatters identical arguments. The result is the runtime's own return value, passed on
// unchanged.
int dos_snprintf(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = tarve_vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

// Does the same for the scanner. The variable arguments are the pointers that receive the
// converted values, so each test passes its own set of them to this and to glibc's sscanf.
int dos_sscanf(const char* input, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = tarve_vsscanf(input, format, args);
    va_end(args);
    return n;
}

// Formats one value both ways; returns a readable difference or "".
template <typename T>
std::string compare(const char* format, T value)
{
    char expected[1024];
    char actual[1024];
    // The two buffers get different fill, so bytes that one side fails to write cannot match the
    // other side's by accident.
    memset(expected, 'E', sizeof expected);
    memset(actual, 'A', sizeof actual);
    int expected_n = snprintf(expected, sizeof expected, format, value);
    int actual_n = dos_snprintf(actual, sizeof actual, format, value);
    // Length and text must both agree. strcmp stops at the terminator, so bytes behind it are not
    // looked at here; the truncation test below checks those.
    if (expected_n == actual_n && strcmp(expected, actual) == 0) return "";
    return std::string(format) + ": glibc \"" + expected + "\" (" + std::to_string(expected_n) + "), ours \"" +
           actual + "\" (" + std::to_string(actual_n) + ")";
}

// Runs each format with each value. The value type is named at the call, because it cannot be
// deduced from a braced list.
template <typename T>
void compare_table(const std::vector<const char*>& formats, const std::vector<T>& values)
{
    for (const char* format : formats)
        for (T value : values) {
            // An empty string stands for agreement, so a mismatch prints the whole difference as
            // the failure text and the loop goes on to the next pair.
            std::string difference = compare(format, value);
            EXPECT_EQ(difference, "");
        }
}

TEST(DosFormat, IntegersMatchGlibc)
{
    // INT_MIN is in the list because its magnitude does not fit an int. 70000 does not fit the
    // short forms: %hd must give 4464 (70000 - 65536) and %hhd 112 (70000 mod 256). Zero matters
    // for %.0d, which prints no digit at all, and for %#.0o, which still prints one.
    compare_table<int>({"%d", "%i", "%5d", "%-5d|", "%05d", "%02d", "%+d", "% d", "%.3d", "%8.3d", "%-08d|",
                        "%.0d", "%u", "%x", "%#x", "%X", "%#X", "%08x", "%o", "%#o", "%#.0o", "%hd", "%hu",
                        "%hhd", "%hhu", "[%3d]"},
                       {0, 1, -1, 7, 42, -42, 100, 255, 70000, -70000, INT_MAX, INT_MIN});
}

TEST(DosFormat, LongsMatchGlibc)
{
    // 4294967295 is the largest 32-bit value; ULONG_MAX goes beyond it where long has 64 bits, so
    // a conversion that keeps only 32 bits shows up.
    compare_table<unsigned long>({"%lu", "%9lu", "%-9lu|", "%lx", "%08lX", "%lo", "%.12lu"},
                                 {0UL, 1UL, 4294967295UL, 123456789UL, ULONG_MAX});
    compare_table<long>({"%ld", "%li", "%+ld", "%12ld"}, {0L, -1L, 2147483647L, -2147483647L - 1, LONG_MIN});
}

TEST(DosFormat, StringsAndCharactersMatchGlibc)
{
    // The long text has 153 characters. %.80s and %.100s cut it inside the run of x, while plain
    // %s must go on to the final END.
    std::string long_text(150, 'x');
    long_text += "END";
    compare_table<const char*>({"%s", "%10s", "%-10s|", "%.3s", "%.80s", "%.100s", "%5.2s", "%.0s", "<%s>"},
                               {"", "abc", "hello world", "Dialing 555-1234", long_text.c_str()});
    // 0xE9 is negative when held in a signed char, so it checks that %c passes the byte through
    // whatever its sign.
    compare_table<int>({"%c", "%3c", "%-3c|", "[%c]"}, {'a', ' ', 0x7F, 0xE9});
}

TEST(DosFormat, SeveralConversionsAndPercentMatchGlibc)
{
    char expected[256];
    char actual[256];
    // Arguments of several types share one call: each conversion must take the one that belongs to
    // it, and %% must take none. The three %02d turn 7, 5 and 59 into 07:05:59.
    const char* format = "%s%%: %d of %u (%02d:%02d:%02d) %9lu %c%-4s|";
    int expected_n = snprintf(expected, sizeof expected, format, "rx", -3, 40000u, 7, 5, 59, 14ul, 'Q', "ab");
    int actual_n = dos_snprintf(actual, sizeof actual, format, "rx", -3, 40000u, 7, 5, 59, 14ul, 'Q', "ab");
    EXPECT_EQ(actual_n, expected_n);
    EXPECT_STREQ(actual, expected);
}

TEST(DosFormat, TruncationKeepsTerminatorAndFullLength)
{
    // "BAUD=19200" has 10 characters, so 11 is the first size that holds it whole. Size 5 leaves
    // "BAUD" and its terminator, size 1 only the terminator, and size 0 must write nothing. The
    // returned length is 10 in all these cases.
    for (size_t size : {0, 1, 2, 5, 11, 12, 13}) {
        char expected[16];
        char actual[16];
        // Here both buffers get the same fill, because all 16 bytes are compared afterwards: a
        // write at or beyond the given size replaces a '#' and is seen.
        memset(expected, '#', sizeof expected);
        memset(actual, '#', sizeof actual);
        int expected_n = snprintf(expected, size, "%s=%d", "BAUD", 19200);
        int actual_n = dos_snprintf(actual, size, "%s=%d", "BAUD", 19200);
        EXPECT_EQ(actual_n, expected_n) << "size " << size;
        EXPECT_EQ(memcmp(actual, expected, sizeof actual), 0) << "size " << size;
    }
}

TEST(DosScan, OneIntegerMatchesGlibc)
{
    struct Case {
        const char* format;
        const char* input;
    };
    // %i picks the base from the prefix, so 0x1F is 31 and 017 is 15. %2d stops after two digits
    // and reads 12 from 12345. "COM= 2" still matches, since %d skips blanks before the number.
    const Case cases[] = {
        {"%d", "42"},        {"%d", "  -17 rest"}, {"%d", "+8"},         {"%d", "abc"},     {"%d", ""},
        {"%d", "   "},       {"%2d", "12345"},     {"%i", "0x1F"},       {"%i", "017"},     {"%i", "-9"},
        {"x%d", "x5"},       {"x%d", "y5"},        {"x%d", ""},          {"0x%x", "0x3F8"}, {"0x%x", "3F8"},
        {"%x", "0x2f8"},     {"%x", "ff"},         {"%x", "zz"},         {"COM=%d", "COM=2"}, {"COM=%d", "COM= 2"},
        {"%d%%", "50%"},     {"%o", "777"},        {"%u", "65535"},      {"%hd", "70000"},  {"%hhd", "300"},
    };
    for (const Case& c : cases) {
        // The start value shows what was stored. A failed match must leave it alone, and %hd and
        // %hhd may replace only the low bytes of the int: a conversion that writes the full int
        // gives a different result.
        int expected_value = -12345;
        int actual_value = -12345;
        // The return value separates two kinds of failure: "abc" gives 0 for a mismatch, while
        // empty or blank input gives EOF.
        int expected_n = sscanf(c.input, c.format, &expected_value);
        int actual_n = dos_sscanf(c.input, c.format, &actual_value);
        EXPECT_EQ(actual_n, expected_n) << c.format << " on \"" << c.input << "\"";
        EXPECT_EQ(actual_value, expected_value) << c.format << " on \"" << c.input << "\"";
    }
}

TEST(DosScan, LongAndStringMatchGlibc)
{
    struct Case {
        const char* format;
        const char* input;
    };
    // "-1" read as unsigned wraps to ULONG_MAX, and "x" must leave the 7 that both variables start
    // with.
    const Case long_cases[] = {{"%lu", "115200"}, {"%lu", "4294967295"}, {"BAUD=%lu", "BAUD=9600"},
                               {"%lu", "-1"},     {"%lu", "x"},          {"%lx", "DEADBEEF"}};
    for (const Case& c : long_cases) {
        unsigned long expected_value = 7;
        unsigned long actual_value = 7;
        int expected_n = sscanf(c.input, c.format, &expected_value);
        int actual_n = dos_sscanf(c.input, c.format, &actual_value);
        EXPECT_EQ(actual_n, expected_n) << c.format << " on \"" << c.input << "\"";
        EXPECT_EQ(actual_value, expected_value) << c.format << " on \"" << c.input << "\"";
    }
    // %*s reads "skip" without storing or counting it, so that case returns 2. "%d %c" skips the
    // blanks and finds z, while "%d%c" takes the blank itself. "%d%s" splits 12abc at the first
    // character that is no digit.
    const Case mixed_cases[] = {{"%d %s", "3 abc"},    {"%d%s", "12abc"},     {"%d,%s", "1, x"},
                                {"%d %s", "3"},        {"%d %5s", "9 abcdefgh"}, {"%d %s", "- x"},
                                {"%d:%[^:]", "4:ab cd:e"}, {"%d %c", "5   z"},  {"%d%c", "5 z"},
                                {"%d %*s %s", "1 skip keep"}};
    for (const Case& c : mixed_cases) {
        int expected_value = -1;
        int actual_value = -1;
        // The bytes after "unset" are zero in both arrays, so the whole 32 bytes can be compared
        // below. That shows whether a terminator was added: %c must add none, and "5 z" read with
        // "%d%c" leaves " nset".
        char expected_text[32] = "unset";
        char actual_text[32] = "unset";
        int expected_n = sscanf(c.input, c.format, &expected_value, expected_text);
        int actual_n = dos_sscanf(c.input, c.format, &actual_value, actual_text);
        EXPECT_EQ(actual_n, expected_n) << c.format << " on \"" << c.input << "\"";
        EXPECT_EQ(actual_value, expected_value) << c.format << " on \"" << c.input << "\"";
        EXPECT_EQ(memcmp(actual_text, expected_text, sizeof actual_text), 0) << c.format << " on \"" << c.input << "\"";
    }
}

// DOS keeps local time without a zone: the runtime's seconds and ctime text
// must agree with glibc's UTC arithmetic, up to the end of a signed 32-bit
// count in 2038.
TEST(DosCalendar, SecondsAndTextMatchGlibc)
{
    struct Case {
        int year, month, day, hour, minute, second;
    };
    const Case cases[] = {
        {1970, 1, 1, 0, 0, 0},    {1980, 1, 1, 0, 0, 0},     {1999, 12, 31, 23, 59, 59}, {2000, 2, 29, 12, 0, 0},
        {2000, 3, 1, 0, 0, 1},    {2024, 2, 29, 7, 5, 9},    {2025, 6, 9, 18, 30, 0},    {2038, 1, 19, 3, 14, 7},
        {1969, 12, 31, 23, 59, 59},
    };
    for (const Case& c : cases) {
        std::tm tm{};
        // struct tm counts years from 1900 and months from 0, while the runtime's function takes
        // both as written in the table.
        tm.tm_year = c.year - 1900;
        tm.tm_mon = c.month - 1;
        tm.tm_mday = c.day;
        tm.tm_hour = c.hour;
        tm.tm_min = c.minute;
        tm.tm_sec = c.second;
        // timegm reads the fields as UTC, so the time zone of the machine running the test has no
        // influence.
        time_t expected = timegm(&tm);
        int32_t seconds = tarve_calendar_seconds(c.year, c.month, c.day, c.hour, c.minute, c.second);
        // 2038-01-19 03:14:07 is 2147483647, the highest int32_t, and 1969-12-31 23:59:59 is -1,
        // which makes the day arithmetic work below zero.
        EXPECT_EQ(seconds, expected) << c.year << "-" << c.month << "-" << c.day;
        // The text takes exactly 26 bytes: 24 characters, the newline and the terminator. The fill
        // and the comparison over the full size make a missing terminator count as a difference.
        char text[26];
        memset(text, '#', sizeof text);
        tarve_calendar_text(seconds, text);
        char glibc_text[26];
        strftime(glibc_text, sizeof glibc_text, "%a %b %e %H:%M:%S %Y\n", gmtime(&expected));
        // The message builds its string from a length of 25, because text may lack its terminator
        // when this check fails.
        EXPECT_EQ(memcmp(text, glibc_text, sizeof text), 0) << std::string(text, 25) << " vs " << glibc_text;
    }
}

}  // namespace

