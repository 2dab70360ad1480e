// The UART handlers' IIR loop against a chip that never stops reporting
// work, and the foreground's transmit step against the handler, on the
// stepped emulated PC. The emulated UART never gets stuck, so this test's
// link (CMakeLists.txt) wraps port_in and port_out: while `stuck` is set,
// IIR reads a pending condition whatever the chip says; while `watch` is
// set, every LSR and THR access is checked for interrupts held off.
#include <gtest/gtest.h>

#include <algorithm>

#include "control/startup.h"
#include "hw/pic.h"
#include "hw/uart.h"
#include "platform/host/host.h"
#include "platform/host/machine/machine_internal.h"
#include "serial/queue.h"
#include "serial/uart.h"
#include "settings/settings.h"
#include "support/core_state.h"
#include "support/machine_fixture.h"
#include "tools/stats.h"

namespace {

struct StuckChip {
    bool on = false;
    uint8_t iir = 0;          // what IIR reads while stuck
    long iir_reads = 0;       // while stuck
    long eois = 0;            // while stuck
    long reads_since_eoi = 0;
    long most_reads_per_eoi = 0;  // the longest run of IIR reads one invocation made
    long ier_off = 0;         // IER written 0 while stuck: the handler re-arming
};
StuckChip stuck;

// LSR and THR accesses while the interrupt flag was on: a handler could have
// come between the foreground's test of THRE and its write to THR.
struct OpenAccesses {
    bool on = false;
    long lsr_reads = 0;
    long thr_writes = 0;
};
OpenAccesses watch;

// Far past the pass limit: a handler without one, or a chip re-armed for
// ever, stops here instead of hanging the test.
constexpr long RUNAWAY_READS = 100000;

}  // namespace

// The platform's port_in and port_out, as the core calls them.
extern "C" uint8_t __real__Z7port_int(uint16_t port);
extern "C" void __real__Z8port_outth(uint16_t port, uint8_t value);

extern "C" uint8_t __wrap__Z7port_int(uint16_t port)
{
    if (watch.on && port == uint16_t(settings.port + UART_LSR) && host::interrupts_enabled()) watch.lsr_reads++;
    uint8_t value = __real__Z7port_int(port);
    if (stuck.on && port == uint16_t(settings.port + UART_IIR)) {
        if (++stuck.iir_reads >= RUNAWAY_READS) return UART_IIR_NO_INT;
        stuck.most_reads_per_eoi = std::max(stuck.most_reads_per_eoi, ++stuck.reads_since_eoi);
        return uint8_t((value & ~UART_IIR_ID & ~UART_IIR_NO_INT) | stuck.iir);
    }
    return value;
}

extern "C" void __wrap__Z8port_outth(uint16_t port, uint8_t value)
{
    if (stuck.on && port == PIC_CMD && value == PIC_EOI) {
        stuck.eois++;
        stuck.reads_since_eoi = 0;
    }
    if (stuck.on && port == uint16_t(settings.port + UART_IER) && value == 0) stuck.ier_off++;
    if (watch.on && port == uint16_t(settings.port + UART_THR) && host::interrupts_enabled()) watch.thr_writes++;
    __real__Z8port_outth(port, value);
}

namespace {

class StuckUartTest : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        settings_for_test_uart(115200);
        capture_on();
        stuck = StuckChip{};
    }
    void TearDown() override
    {
        stuck.on = false;
        watch.on = false;
        host::capture_console(false);
        ModelTest::TearDown();
    }
};

// Each kind of work a stuck chip can keep reporting: the handler takes its
// passes, sends its one EOI and gives the PC back; the driver works on once
// the chip does.
TEST_P(StuckUartTest, AChipThatAlwaysReportsWorkEndsTheHandlerAfterItsPasses)
{
    ASSERT_EQ(init_port(), PortStatus::ready);
    struct Case {
        uint8_t iir;
        const char* what;
    };
    for (Case c : {Case{UART_IIR_THRI, "transmitter empty"}, Case{UART_IIR_RDI, "data"},
                   Case{UART_IIR_RLSI, "line status"}}) {
        SCOPED_TRACE(c.what);
        stuck = StuckChip{};
        stuck.on = true;
        stuck.iir = c.iir;
        uint32_t tx_before = link_stats.tx_interrupts;
        // A transmit interrupt enters the handler, which then meets the stuck
        // IIR. Each invocation ends after its passes with one EOI and re-arms
        // the UART, so the next one comes after the EOI, not inside the loop.
        kick_transmitter();
        run_for_ns(char_ns());
        stuck.on = false;
        EXPECT_EQ(stuck.most_reads_per_eoi, 256);
        EXPECT_GE(stuck.eois, 2);
        EXPECT_GE(stuck.ier_off, stuck.eois - 1);
        if (c.iir == UART_IIR_THRI) {
            EXPECT_GE(link_stats.tx_interrupts - tx_before, 256u);
        }
    }
    const uint8_t bytes[] = {1, 2, 0x70, 3};
    serial_write(bytes, sizeof bytes);
    ASSERT_TRUE(run_until([&] { return far_end_received().size() >= sizeof bytes; }, 40 * char_ns()));
    EXPECT_EQ(far_end_received(), std::vector<uint8_t>(bytes, bytes + sizeof bytes));
}

// The foreground's test of THRE and the write that follows are one step for
// the handler, which could otherwise fill THR in between; and the step hands
// back the interrupt flag on.
class TransmitStepTest : public StuckUartTest {};

TEST_P(TransmitStepTest, TheForegroundTestsAndFillsThrWithInterruptsOff)
{
    ASSERT_EQ(init_port(), PortStatus::ready);
    ASSERT_TRUE(run_until([] { return load(tx_queue.size) == 0; }, 10 * char_ns()));
    watch = OpenAccesses{};
    watch.on = true;
    const uint8_t bytes[] = {4, 5, 6};
    for (int round = 0; round < 3; round++) {
        serial_write(bytes, sizeof bytes);
        send_pending_byte();
        EXPECT_TRUE(host::interrupts_enabled());
        run_for_ns(char_ns());
    }
    watch.on = false;
    EXPECT_EQ(watch.lsr_reads, 0);
    EXPECT_EQ(watch.thr_writes, 0);
}

INSTANTIATE_TEST_SUITE_P(Models, StuckUartTest,
                         ::testing::Values(host::UartModel::uart_16550a, host::UartModel::uart_8250),
                         model_param_name);

INSTANTIATE_TEST_SUITE_P(Models, TransmitStepTest,
                         ::testing::Values(host::UartModel::uart_16550a, host::UartModel::uart_8250),
                         model_param_name);

}  // namespace
