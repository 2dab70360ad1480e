// Millions of bytes through both queues with the UART handler arriving
// asynchronously, as on a PC: the machine runs in real mode, its cable is a
// loopback plug with no speed limit, and the foreground writes and reads at
// its own uneven pace. Nothing may be lost, doubled or reordered.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "hw/uart.h"
#include "platform/host/machine/machine_internal.h"
#include "serial/queue.h"
#include "serial/uart.h"
#include "settings/settings.h"
#include "support/machine_fixture.h"
#include "tools/stats.h"

namespace {

constexpr uint32_t STREAM_BYTES = 1'000'000;
// What may be on its way at once: well inside rx_queue, so the only way to
// lose a byte is a fault in the queues, the handler or the machine.
constexpr int32_t IN_FLIGHT = 1500;

// Foreground work of uneven length between the queue calls.
void spin(uint32_t rounds)
{
    for (uint32_t i = 0; i < rounds; i++) asm volatile("" ::: "memory");
}

uint8_t pattern(uint32_t i) { return uint8_t(i * 131 + (i >> 8) * 7 + (i >> 16)); }

class QueueStress : public ModelTest {
protected:
    void SetUp() override
    {
        start(GetParam(), false, true);
        line_->set_echo(true);
        settings.port = base();
        settings.irq = int16_t(irq());
        settings.baud = 115200;
        queue_discard(rx_queue);
        queue_discard(tx_queue);
        reset_stats();
        init_port();
    }
    void TearDown() override
    {
        shutdown_port();
        MachineTest::TearDown();
    }
};

TEST_P(QueueStress, EveryByteArrivesOnceAndInOrder)
{
    std::mt19937 random(12345);
    uint32_t written = 0, received = 0, held_off_checks = 0;
    auto last_progress = std::chrono::steady_clock::now();
    auto deadline = last_progress + std::chrono::seconds(60);
    uint8_t chunk[64];

    while (received < STREAM_BYTES) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "stalled at " << received;
        // Write a chunk of uneven length when there is room in flight.
        uint16_t n = uint16_t(1 + random() % sizeof chunk);
        if (written + n > STREAM_BYTES) n = uint16_t(STREAM_BYTES - written);
        if (n > 0 && int32_t(written - received) + n <= IN_FLIGHT && load(tx_queue.size) + n <= QUEUE_SIZE) {
            for (uint16_t i = 0; i < n; i++) chunk[i] = pattern(written + i);
            serial_write(chunk, n);
            written += n;
        }
        // Take what has come back, a few bytes or all of it.
        int take = int(random() % 48);
        for (int16_t byte; take-- > 0 && (byte = serial_get_byte()) >= 0;) {
            ASSERT_EQ(byte, pattern(received)) << "at byte " << received;
            received++;
            last_progress = std::chrono::steady_clock::now();
        }
        // Now and then hold interrupts off: no handler may run meanwhile.
        if (random() % 64 == 0) {
            disable_interrupts();
            int16_t before = load(rx_queue.size);
            spin(random() % 2000);
            EXPECT_EQ(load(rx_queue.size), before);
            enable_interrupts();
            held_off_checks++;
        }
        spin(random() % 200);
        // Bytes queued with the transmitter idle and nothing moving for long:
        // the transmit chain has stopped, and nothing would restart it.
        if (load(tx_queue.size) > 0 && std::chrono::steady_clock::now() - last_progress > std::chrono::milliseconds(200)) {
            ASSERT_FALSE(port_in(uint16_t(settings.port + UART_LSR)) & UART_LSR_TEMT)
                << "the transmit chain stopped with " << load(tx_queue.size) << " bytes queued, at byte " << received;
        }
    }
    EXPECT_EQ(serial_get_byte(), -1) << "nothing extra";
    EXPECT_GT(load(link_stats.rx_interrupts), 0u);
    EXPECT_GT(load(link_stats.tx_interrupts), 0u);
    EXPECT_EQ(load(link_stats.write_overruns), 0u);
    EXPECT_EQ(load(link_stats.overrun_errors), 0u);
    EXPECT_GT(held_off_checks, 0u);
}

INSTANTIATE_TEST_SUITE_P(Models, QueueStress, ::testing::Values(host::UartModel::uart_16550a, host::UartModel::uart_8250),
                         model_param_name);

}  // namespace
