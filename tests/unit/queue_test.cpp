// The byte queues and serial_write, with no handler installed, on the
// stepped emulated PC.
#include <gtest/gtest.h>

#include <vector>

#include "serial/queue.h"
#include "serial/uart.h"
#include "support/core_state.h"
#include "support/machine_fixture.h"
#include "tools/stats.h"

namespace {

using test_support::pattern;

// A serial driver with no handler installed: what serial_write does by itself.
class QueueTest : public MachineTest {
protected:
    // init_port is not called here, so no transmit interrupt drains tx_queue while a test is
    // looking at it. Divisor 1 gives the 115200 baud named in the settings.
    void SetUp() override
    {
        MachineTest::SetUp();
        settings_for_test_uart(115200);
        program_uart(1);
    }
    void TearDown() override
    {
        MachineTest::TearDown();
    }
};

TEST_F(QueueTest, TakingFromAnEmptyQueueGivesMinusOneAndChangesNothing)
{
    // When head equals tail, size alone tells empty from full. A slot other than 0 would show up a
    // tail that had been reset.
    rx_queue.head = rx_queue.tail = 77;
    EXPECT_EQ(serial_get_byte(), -1);
    EXPECT_EQ(rx_queue.tail, 77);
    EXPECT_EQ(rx_queue.size, 0);
}

TEST_F(QueueTest, ReceivedFFIsReturnedAs255AndSlot2047WrapsToZero)
{
    // The two bytes straddle the wrap, which leaves head at 1. Sign extension would turn 0xFF into
    // -1, the answer for an empty queue.
    rx_queue.tail = 2047;
    rx_queue.data[2047] = 0xFF;
    rx_queue.data[0] = 0x01;
    rx_queue.head = 1;
    rx_queue.size = 2;
    EXPECT_EQ(serial_get_byte(), 255);
    EXPECT_EQ(rx_queue.tail, 0);
    EXPECT_EQ(serial_get_byte(), 1);
    EXPECT_EQ(rx_queue.tail, 1);
    EXPECT_EQ(rx_queue.size, 0);
}

TEST_F(QueueTest, BlockCopyOnlyWhenItEndsBeforeTheLastSlot)
{
    struct Case {
        int16_t length;
        int16_t head_after;
    };
    // From slot 2000, 47 bytes end in slot 2046 and leave head at 2047; 48 also fill slot 2047, so
    // head wraps to 0; 60 run on through slot 11, so head is 12.
    for (Case c : {Case{47, 2047}, Case{48, 0}, Case{60, 12}}) {
        SCOPED_TRACE(c.length);
        tx_queue.head = tx_queue.tail = 2000;
        tx_queue.size = 0;
        std::vector<uint8_t> bytes = pattern(size_t(c.length), 3);
        queue_put_bytes(bytes.data(), c.length);
        EXPECT_EQ(tx_queue.head, c.head_after);
        EXPECT_EQ(tx_queue.size, c.length);
        for (int i = 0; i < c.length; i++) ASSERT_EQ(tx_queue.data[(2000 + i) % QUEUE_SIZE], bytes[size_t(i)]) << i;
    }
}

TEST_F(QueueTest, WriteThatWouldOverfillDiscardsEverythingPendingFirst)
{
    struct Case {
        uint16_t length;
        uint32_t overruns;
        int16_t size_after;  // one byte goes straight into THR: the transmitter is idle
    };
    // The queue holds 2048: 1100 + 948 just fits, and 2047 remain once one byte is in THR. 1100 +
    // 949 is one too many, so the pending bytes go and 948 new ones remain.
    for (Case c : {Case{948, 0, 1100 + 948 - 1}, Case{949, 1, 949 - 1}}) {
        SCOPED_TRACE(c.length);
        // Lets the transmitter finish the pass before; it must be idle for the minus one in
        // size_after to hold.
        run_for_ns(40 * char_ns());
        far_end().clear_sent();
        reset_core_state();
        settings_for_test_uart(115200);
        std::vector<uint8_t> pending = pattern(1100, 1);
        queue_put_bytes(pending.data(), 1100);
        std::vector<uint8_t> bytes = pattern(c.length, 9);
        serial_write(bytes.data(), c.length);
        EXPECT_EQ(link_stats.write_overruns, c.overruns);
        EXPECT_EQ(tx_queue.size, c.size_after);
        // The byte that went out first is the oldest one still wanted.
        run_until([&] { return !far_end_received().empty(); }, 10 * char_ns());
        ASSERT_FALSE(far_end_received().empty());
        EXPECT_EQ(far_end_received()[0], c.overruns ? bytes[0] : pending[0]);
    }
}

TEST_F(QueueTest, WriteToAnIdleTransmitterSendsTheFirstByteAtOnce)
{
    std::vector<uint8_t> bytes = pattern(5);
    serial_write(bytes.data(), 5);
    EXPECT_EQ(tx_queue.size, 4);
    // Long enough for all five bytes, yet four stay queued because no handler fetches them.
    run_for_ns(20 * char_ns());
    EXPECT_EQ(far_end_received(), std::vector<uint8_t>{bytes[0]});
}

}  // namespace
