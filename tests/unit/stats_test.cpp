// The statistics screen and the reset before a game.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "link/link.h"
#include "serial/queue.h"
#include "support/core_state.h"
#include "support/machine_fixture.h"
#include "tools/stats.h"

namespace {

// Pins the time zone and captures the console, so the screen can be compared as text, dates
// included.
class StatsTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        // The start time is shown as local time. tzset makes the C library take up the new TZ, and
        // 1000000000 then reads 01:46:40 on every host.
        setenv("TZ", "UTC", 1);
        tzset();
        capture_on();
    }
    void TearDown() override
    {
        // Ends the capture while the machine of the base fixture is still up.
        host::capture_console(false);
        MachineTest::TearDown();
    }
};

// What clear_screen leaves in the captured console.
const std::string CLEAR = "\x1b[H\x1b[2J";

// The three blocks with every counter at zero and no packet seen.
const std::string EMPTY_BLOCKS =
    "Read statistics:\r\n"
    "        0 Largest packet              0 Smallest packet\r\n"
    "        0 Oversize packets            0 Largest oversize packet\r\n"
    "        0 Total packets               0 Buffer overruns\r\n"
    "        0 Total bytes               0.0 Average bytes/minute\r\n"
    "        0 Receive interrupts        0.0 Average bytes/interrupt\r\n"
    "        0 NetISR Recovery invocations\r\n"
    "\r\n"
    "Write statistics:\r\n"
    "        0 Largest packet              0 Smallest packet\r\n"
    "        0 Oversize packets            0 Largest oversize packet\r\n"
    "        0 Total packets               0 Buffer overruns\r\n"
    "        0 Total bytes               0.0 Average bytes/minute\r\n"
    "        0 Transmit interrupts       0.0 Average bytes/interrupt\r\n"
    "\r\n"
    "UART line status\r\n"
    "        0 Breaks detected             0 Framing errors\r\n"
    "        0 Parity errors               0 Overrun errors\r\n"
    "\r\n";

// With no start time the two time lines are left out. Both smallest sizes show as 0 although the
// record holds NO_PACKET_YET.
TEST_F(StatsTest, BeforeAnyGameThereIsNoTimeAndNothingAveraged)
{
    show_stats();
    EXPECT_EQ(console_text(), CLEAR + EMPTY_BLOCKS);
}

// The 0 on the screen is for display. Were it stored, no later packet could be smaller and the
// smallest size would stay 0 for good.
TEST_F(StatsTest, ShowingTheScreenLeavesTheNoPacketMarkSoALaterPacketSetsTheSmallest)
{
    show_stats();
    EXPECT_EQ(link_stats.read_smallest, NO_PACKET_YET);
    EXPECT_EQ(link_stats.write_smallest, NO_PACKET_YET);
    rx_packet_len = 0;
    // Three bytes of data, then 0x70 0x00, which ends the packet and does not count towards its
    // length; hence the expected 3.
    const uint8_t wire[] = {'a', 'b', 'c', 0x70, 0x00};
    for (uint8_t b : wire) {
        // Puts the bytes straight into the queue, without the UART handler, so head and size must
        // be advanced together here.
        rx_queue.data[rx_queue.head++] = b;
        rx_queue.size++;
    }
    ASSERT_EQ(read_packet(), 1);
    EXPECT_EQ(link_stats.read_smallest, 3u);
}

TEST_F(StatsTest, PlayingTimeInHoursMinutesAndSeconds)
{
    struct Case {
        int32_t seconds;
        const char* shown;
        const char* per_minute;  // of 600 bytes
    };
    // The average is 600 * 60 / seconds: 36000 / 3725 = 9.66, shown as 9.7. A negative time
    // follows C division, which truncates towards zero: -65 gives -1 minute and -5 seconds, and
    // the average turns negative too. Zero seconds gives 0.0 instead of a division by zero.
    const Case cases[] = {
        {3725, "1:02:05", "      9.7"},
        {0, "0:00:00", "      0.0"},
        {-65, "0:-1:-5", "   -553.8"},
        {59, "0:00:59", "    610.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        // Starts each case from a fresh record, so nothing from the case before counts.
        reset_core_state();
        link_stats.start_time = 1000000000;  // Sun Sep  9 01:46:40 2001
        link_stats.end_time = 1000000000 + c.seconds;
        link_stats.read_bytes = 600;
        show_stats();
        std::string screen = console_text();
        std::string times = CLEAR + std::string("Start Time:    Sun Sep  9 01:46:40 2001\r\nPlaying Time:  ") + c.shown + "\r\n\r\n";
        EXPECT_EQ(screen.substr(0, times.size()), times);
        // 18 is the length of this heading with its line end; it must follow the times directly.
        EXPECT_EQ(screen.substr(times.size(), 18), "Read statistics:\r\n");
        EXPECT_NE(screen.find(std::string("      600 Total bytes         ") + c.per_minute + " Average bytes/minute"),
                  std::string::npos)
            << screen;
        // show_stats also stores the playing time it worked out.
        EXPECT_EQ(link_stats.playing_seconds, c.seconds);
    }
}

TEST_F(StatsTest, WideCountersWidenTheirColumnAndAveragesUseBothCounts)
{
    // Ten digits in a column of nine: the number is printed whole and pushes the rest of its line
    // to the right. The value is also above INT32_MAX, so it must be handled as unsigned. No time
    // is set, so the average per minute stays 0.0, while 4000000000 / 3 gives 1333333333.3 per
    // interrupt.
    link_stats.read_bytes = 4000000000u;
    link_stats.rx_interrupts = 3;
    link_stats.write_largest = 512;
    link_stats.write_smallest = 7;
    show_stats();
    std::string screen = console_text();
    EXPECT_NE(screen.find("4000000000 Total bytes               0.0 Average bytes/minute\r\n"), std::string::npos)
        << screen;
    EXPECT_NE(screen.find("        3 Receive interrupts  1333333333.3 Average bytes/interrupt\r\n"), std::string::npos)
        << screen;
    EXPECT_NE(screen.find("      512 Largest packet              7 Smallest packet\r\n"), std::string::npos) << screen;
}

TEST_F(StatsTest, ResetClearsEveryCounterButTheRecoveries)
{
    // Walks the counters as a row of uint32_t, from write_overruns up to and including
    // rx_interrupts. This relies on their order in the struct: a counter placed outside this range
    // is not checked.
    uint32_t* all = &link_stats.write_overruns;
    uint32_t* end = &link_stats.rx_interrupts + 1;
    // 77 differs from both reset values, so a counter that was left alone is noticed.
    for (uint32_t* c = all; c < end; c++) *c = 77;
    link_stats.start_time = 5;
    link_stats.end_time = 6;
    reset_stats();
    for (uint32_t* c = all; c < end; c++) {
        if (c == &link_stats.netisr_recoveries)
            EXPECT_EQ(*c, 77u);
        else if (c == &link_stats.read_smallest || c == &link_stats.write_smallest)
            EXPECT_EQ(*c, NO_PACKET_YET);
        else
            EXPECT_EQ(*c, 0u) << (c - all);
    }
    // The times lie outside the row and must survive the reset.
    EXPECT_EQ(link_stats.start_time, 5);
    EXPECT_EQ(link_stats.end_time, 6);
}

// The averages: integer arithmetic giving the digits that "%9.1f" prints
// for the exact quotient. Away from a tie the double that the host computes
// lies so close to the exact quotient that glibc's "%9.1f" of it is the
// reference; at a tie the double misses the exact value, so the reference is
// glibc rounding that exact half itself.
std::string ours(uint32_t numerator, uint32_t scale, uint32_t divisor, bool negative)
{
    char text[AVERAGE_TEXT_SIZE];
    average_text(text, numerator, scale, divisor, negative);
    return text;
}

bool exact_tie(uint32_t numerator, uint32_t scale, uint32_t divisor)
{
    // The quotient in tenths is n / divisor, and it is a tie when the remainder is half the
    // divisor. For 1 / 4, n is 10, the remainder 2, and 2 * 2 == 4. Two 32-bit factors times 10
    // can exceed 64 bits, hence the wide type.
    unsigned __int128 n = (unsigned __int128)numerator * scale * 10;
    return divisor != 0 && (n % divisor) * 2 == divisor;
}

TEST(Averages, AwayFromATieTheyMatchGlibcOnTheHostsDouble)
{
    const uint32_t edges[] = {0, 1, 2, 3, 5, 7, 9, 10, 19, 20, 59, 60, 61, 99, 100, 101, 599, 600, 601, 3599, 3600,
                              65535, 65536, 1000003, 2147483647u, 2147483648u, 4000000000u, 4294967294u, 4294967295u};
    std::vector<uint32_t> values(std::begin(edges), std::end(edges));
    uint64_t x = 88172645463325252ull;  // xorshift: the same spread of values every run
    for (int i = 0; i < 2000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        values.push_back(uint32_t(x >> (x % 29)));
    }
    int compared = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t bytes = values[i];
        // The step runs from 1 to 37 with i, which thins out the pairs yet still sets each
        // numerator against many divisors.
        for (size_t j = 0; j < values.size(); j += 1 + i % 37) {
            uint32_t interrupts = values[j];
            char expected[64];
            if (interrupts != 0 && !exact_tie(bytes, 1, interrupts)) {
                snprintf(expected, sizeof expected, "%9.1f", double(bytes) / double(interrupts));
                ASSERT_EQ(ours(bytes, 1, interrupts, false), expected) << bytes << " / " << interrupts;
                ++compared;
            }
            // Playing seconds are signed: both signs of the same magnitude.
            for (int64_t seconds : {int64_t(int32_t(interrupts)), -int64_t(int32_t(interrupts))}) {
                // Computed in 64 bits, where INT32_MIN can be negated. Its negation does not fit
                // the signed seconds and is skipped, as is 0.
                if (seconds == 0 || seconds < INT32_MIN || seconds > INT32_MAX) continue;
                uint32_t magnitude = uint32_t(seconds < 0 ? -seconds : seconds);
                if (exact_tie(bytes, 60, magnitude)) continue;
                snprintf(expected, sizeof expected, "%9.1f", double(bytes) / (double(int32_t(seconds)) / 60.0));
                // The sign travels apart from the magnitude, so the division itself is unsigned.
                ASSERT_EQ(ours(bytes, 60, magnitude, seconds < 0), expected) << bytes << " per " << seconds;
                ++compared;
            }
        }
    }
    // Guards against a test that passes because nearly all pairs were skipped.
    EXPECT_GT(compared, 100000);
}

// What glibc prints for an exact half number of tenths (exactly
// representable): "%.0f" of it, then the point put in front of the last digit.
std::string glibc_tenths(double tenths_half, bool negative)
{
    // Example: 2.5 tenths prints as "2", since halves round to even. That is padded to "02", split
    // into "0.2" and filled with blanks to nine characters. Longer numbers are not cut.
    char integer[64];
    snprintf(integer, sizeof integer, "%.0f", tenths_half);
    std::string digits = integer;
    if (digits.size() < 2) digits = "0" + digits;
    std::string text = (negative ? "-" : "") + digits.substr(0, digits.size() - 1) + "." + digits.substr(digits.size() - 1);
    return std::string(text.size() < 9 ? 9 - text.size() : 0, ' ') + text;
}

TEST(Averages, TiesRoundToTheEvenTenthAsGlibcDoesAnExactHalf)
{
    struct Case {
        uint32_t numerator, scale, divisor;
        bool negative;
        const char* shown;
    };
    // Ties go to the even tenth: 0.25 falls to 0.2 and 0.75 rises to 0.8. A negative value that
    // rounds to zero keeps its minus sign.
    const Case cases[] = {
        {1, 1, 4, false, "      0.2"},           // 0.25, exact in a double too
        {3, 1, 4, false, "      0.8"},           // 0.75
        {5, 1, 4, false, "      1.2"},           // 1.25
        {1, 1, 20, false, "      0.0"},          // 0.05: its double is above the tie and shows 0.1
        {3, 1, 20, false, "      0.2"},          // 0.15: its double is below and shows 0.1
        {7, 1, 20, false, "      0.4"},          // 0.35
        {1, 60, 400, false, "      0.2"},        // 0.15 bytes a minute, 400 seconds
        {1, 60, 400, true, "     -0.2"},
        {1, 60, 1200, true, "     -0.0"},        // -0.05
        {4294967295u, 1, 4, false, "1073741823.8"},  // .75
        {4294967295u, 1, 20, false, "214748364.8"},  // .75
        {4294967293u, 1, 20, false, "214748364.6"},  // .65
        {4294967291u, 60, 200, false, "1288490187.3"},  // .3 exactly: no tie, a plain figure
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        std::string shown = ours(c.numerator, c.scale, c.divisor, c.negative);
        EXPECT_EQ(shown, c.shown);
        if (exact_tie(c.numerator, c.scale, c.divisor)) {
            // Exact at a tie, where the quotient is a whole number of tenths and a half. For 1 / 4
            // it is 20 / 4 = 5, and half of that, 2.5, goes to glibc_tenths.
            unsigned __int128 twice = (unsigned __int128)c.numerator * c.scale * 20 / c.divisor;  // 2 * tenths, odd
            EXPECT_EQ(shown, glibc_tenths(double(twice) / 2.0, c.negative));
        }
    }
    // Where the tie is exact in a double, glibc's "%9.1f" of it agrees.
    EXPECT_EQ(ours(1, 1, 4, false), "      0.2");
    char expected[32];
    snprintf(expected, sizeof expected, "%9.1f", 0.25);
    EXPECT_EQ(ours(1, 1, 4, false), expected);
    // A multiple of a quarter of this size fits a double exactly, so glibc sees the true tie here
    // as well.
    snprintf(expected, sizeof expected, "%9.1f", 1073741823.75);
    EXPECT_EQ(ours(4294967295u, 1, 4, false), expected);
}

// A zero divisor gives 0.0, whatever the numerator. A zero numerator over a negative time keeps
// the sign, just as floating point yields a negative zero.
TEST(Averages, NothingToDivideShowsZero)
{
    EXPECT_EQ(ours(12345, 60, 0, false), "      0.0");
    EXPECT_EQ(ours(0, 60, 7, true), "     -0.0");  // as a double 0.0 / -7.0 would print
    char expected[32];
    snprintf(expected, sizeof expected, "%9.1f", 0.0 / (-7.0 / 60.0));
    EXPECT_EQ(ours(0, 60, 7, true), expected);
}

}  // namespace
