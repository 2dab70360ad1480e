// The statistics screen and the reset before a game.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "link/link.h"
#include "serial/queue.h"
#include "support/core_state.h"
#include "support/machine_fixture.h"
#include "tools/stats.h"

namespace {

class StatsTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        reset_core_state();
        setenv("TZ", "UTC", 1);
        tzset();
        capture_on();
    }
    void TearDown() override
    {
        host::capture_console(false);
        reset_core_state();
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

TEST_F(StatsTest, BeforeAnyGameThereIsNoTimeAndNothingAveraged)
{
    show_stats();
    EXPECT_EQ(console_text(), CLEAR + EMPTY_BLOCKS);
}

TEST_F(StatsTest, ShowingTheScreenLeavesTheNoPacketMarkSoALaterPacketSetsTheSmallest)
{
    show_stats();
    EXPECT_EQ(link_stats.read_smallest, NO_PACKET_YET);
    EXPECT_EQ(link_stats.write_smallest, NO_PACKET_YET);
    rx_packet_len = 0;
    const uint8_t wire[] = {'a', 'b', 'c', 0x70, 0x00};
    for (uint8_t b : wire) {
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
    const Case cases[] = {
        {3725, "1:02:05", "      9.7"},
        {0, "0:00:00", "      0.0"},
        {-65, "0:-1:-5", "   -553.8"},
        {59, "0:00:59", "    610.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        reset_core_state();
        link_stats.start_time = 1000000000;  // Sun Sep  9 01:46:40 2001
        link_stats.end_time = 1000000000 + c.seconds;
        link_stats.read_bytes = 600;
        show_stats();
        std::string screen = console_text();
        std::string times = CLEAR + std::string("Start Time:    Sun Sep  9 01:46:40 2001\r\nPlaying Time:  ") + c.shown + "\r\n\r\n";
        EXPECT_EQ(screen.substr(0, times.size()), times);
        EXPECT_EQ(screen.substr(times.size(), 18), "Read statistics:\r\n");
        EXPECT_NE(screen.find(std::string("      600 Total bytes         ") + c.per_minute + " Average bytes/minute"),
                  std::string::npos)
            << screen;
        EXPECT_EQ(link_stats.playing_seconds, c.seconds);
    }
}

TEST_F(StatsTest, WideCountersWidenTheirColumnAndAveragesUseBothCounts)
{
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
    uint32_t* all = &link_stats.write_overruns;
    uint32_t* end = &link_stats.rx_interrupts + 1;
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
    EXPECT_EQ(link_stats.start_time, 5);
    EXPECT_EQ(link_stats.end_time, 6);
}

}  // namespace
