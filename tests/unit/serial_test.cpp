// The UART handlers and the UART's set-up and release, on the stepped
// emulated PC.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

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

extern uint32_t rx_queue_dropped;

namespace {

using test_support::pattern;

// The driver with its handler installed, on each UART model.
class DriverTest : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        settings_for_test_uart(115200);
        capture_on();
    }
    void TearDown() override
    {
        host::capture_console(false);
        ModelTest::TearDown();
    }
    bool fifo() const { return GetParam() == host::UartModel::uart_16550a; }
    bool far_end_has(size_t n)
    {
        return run_until([&] { return far_end_received().size() >= n; }, uint64_t(n + 40) * char_ns());
    }
};

// A 16550 handler fills the empty transmit FIFO in one step. An 8250 step
// sends one byte; THR hands it to the idle shift register at once and empties
// again, so the same invocation may take a second step for a second byte.
TEST_P(DriverTest, FirstTransmitInterruptTakesAFifoOrOneByte)
{
    struct Case {
        int16_t queued;
        int16_t left_on_16550a;
    };
    for (Case c : {Case{40, 24}, Case{3, 0}, Case{0, 0}}) {
        SCOPED_TRACE(c.queued);
        reset_core_state();
        settings_for_test_uart(115200);
        std::vector<uint8_t> bytes = pattern(size_t(c.queued));
        queue_put_bytes(bytes.data(), c.queued);
        // Enabling the interrupts with THR empty raises the first transmit
        // interrupt at once.
        init_port();
        if (fifo()) {
            EXPECT_EQ(link_stats.tx_interrupts, 1u);
            EXPECT_EQ(tx_queue.size, c.left_on_16550a);
        } else {
            uint32_t steps = link_stats.tx_interrupts;
            EXPECT_GE(steps, 1u);
            EXPECT_LE(steps, 2u);
            EXPECT_EQ(tx_queue.size, c.queued - std::min<int>(c.queued, int(steps)));
        }
        ASSERT_TRUE(far_end_has(size_t(c.queued)));
        EXPECT_EQ(far_end_received(), bytes);
        // Each change of DTR and RTS reaches the line in a step of its own,
        // also when nothing was queued and no time has passed yet.
        run_for_ns(char_ns());
        shutdown_port();
        run_for_ns(char_ns());
        far_end().clear_sent();
    }
}

TEST_P(DriverTest, FullQueueGoesOutWholeAndInOrder)
{
    init_port();
    std::vector<uint8_t> bytes = pattern(2000, 5);
    serial_write(bytes.data(), 2000);
    ASSERT_TRUE(far_end_has(2000));
    EXPECT_EQ(far_end_received(), bytes);
    // On a full queue the 16550 handler fills the whole transmit FIFO.
    double per_interrupt = 2000.0 / link_stats.tx_interrupts;
    if (fifo())
        EXPECT_GT(per_interrupt, 15.0);
    else
        EXPECT_LE(per_interrupt, 1.01);
}

// The queue's steps hold the handler off and leave the interrupt flag as
// they found it: on in the foreground; off inside NetISR, where no handler
// may run before its IRET.
TEST_P(DriverTest, QueueStepsLeaveTheInterruptFlagAsTheyFoundIt)
{
    init_port();
    ASSERT_TRUE(run_until([] { return load(tx_queue.size) == 0; }, 10 * char_ns()));
    std::vector<uint8_t> bytes = pattern(2, 9);
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "interrupts on" : "interrupts off");
        far_end().clear_sent();
        uint32_t before = link_stats.tx_interrupts;
        if (!on) disable_interrupts();
        send_pending_byte();            // the queue is empty: takes nothing
        serial_write(bytes.data(), 2);  // the first byte goes to the idle THR at once
        queue_discard(rx_queue);
        EXPECT_EQ(host::interrupts_enabled(), on);
        run_for_ns(10 * char_ns());
        if (on) {
            EXPECT_GT(link_stats.tx_interrupts, before);
        } else {
            EXPECT_EQ(link_stats.tx_interrupts, before) << "a handler ran with interrupts off";
            enable_interrupts();
            EXPECT_GT(link_stats.tx_interrupts, before) << "the transmit interrupt waits for the STI";
        }
    }
}

TEST_P(DriverTest, ReceivedBytesCollectInRxQueue)
{
    init_port();
    std::vector<uint8_t> bytes = pattern(300, 11);
    far_end_send(bytes.data(), bytes.size());
    ASSERT_TRUE(run_until([] { return rx_queue.size == 300; }, 400 * char_ns()));
    std::vector<uint8_t> got;
    for (int16_t c; (c = serial_get_byte()) != -1;) got.push_back(uint8_t(c));
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(link_stats.read_bytes, 0u);  // bytes are not packets
    if (fifo())
        EXPECT_LT(link_stats.rx_interrupts, 300u / 3);
    else
        EXPECT_EQ(link_stats.rx_interrupts, 300u);
}

// The moment the transmit chain stops: the last transmit interrupt has found
// tx_queue empty while the final byte is still in the shift register. A frame
// queued then goes out at once, with no kick.
TEST_P(DriverTest, FrameQueuedAsTheChainStopsGoesOutWithoutAKick)
{
    init_port();
    uint8_t first = 'A';
    serial_write(&first, 1);
    // THR empties at once into the shift register, and the transmit interrupt
    // finds the queue empty while 'A' is still leaving.
    ASSERT_TRUE(run_until([] { return link_stats.tx_interrupts >= 2; }, 2 * char_ns(), char_ns() / 20));
    ASSERT_EQ(in(UART_LSR) & (UART_LSR_THRE | UART_LSR_TEMT), UART_LSR_THRE);
    const uint8_t more[] = {'B', 'C', 'D'};
    serial_write(more, 3);
    ASSERT_TRUE(far_end_has(4));
    EXPECT_EQ(far_end_received(), (std::vector<uint8_t>{'A', 'B', 'C', 'D'}));
    EXPECT_EQ(tx_queue.size, 0);
}

// A second frame queued at any moment while the first is leaving, or after:
// THR full, THR empty with the shift register busy, the transmitter idle.
// Both frames reach the far end whole, in order, once each.
TEST_P(DriverTest, FrameQueuedAtAnyMomentFollowsTheLastWhole)
{
    init_port();
    const std::vector<uint8_t> one = pattern(3, 1), two = pattern(3, 100);
    std::vector<uint8_t> both = one;
    both.insert(both.end(), two.begin(), two.end());
    for (uint64_t tenths = 0; tenths <= 50; tenths++) {
        SCOPED_TRACE(tenths);
        far_end().clear_sent();
        serial_write(one.data(), 3);
        run_for_ns(tenths * char_ns() / 10);
        serial_write(two.data(), 3);
        ASSERT_TRUE(far_end_has(6)) << "got " << far_end_received().size() << " bytes";
        run_for_ns(4 * char_ns());
        EXPECT_EQ(far_end_received(), both);
        EXPECT_EQ(tx_queue.size, 0);
    }
}

TEST_P(DriverTest, LineErrorsAreCountedAndTheByteIsStillStored)
{
    init_port();
    disable_interrupts();
    // The errored byte first, then more than the receiver holds: the last
    // one overruns, and one LSR reading shows overrun and framing together.
    far_end_send_with('x', host::LINE_FRAMING);
    std::vector<uint8_t> rest = pattern(fifo() ? 16 : 1, 'a');
    far_end_send(rest.data(), rest.size());
    run_for_ns(uint64_t(rest.size() + 4) * char_ns());
    enable_interrupts();
    EXPECT_EQ(link_stats.framing_errors, 1u);
    EXPECT_EQ(link_stats.overrun_errors, 1u);
    EXPECT_EQ(link_stats.parity_errors, 0u);
    EXPECT_EQ(link_stats.breaks, 0u);
    ASSERT_GE(rx_queue.size, 1);
    EXPECT_EQ(serial_get_byte(), 'x');

    // Each condition alone at the head of the receiver. (Behind another byte
    // in the FIFO, the receive step's LSR readings would clear it unseen.)
    far_end_send_with('y', host::LINE_PARITY);
    run_for_ns(10 * char_ns());
    far_end_break();
    run_for_ns(10 * char_ns());
    EXPECT_EQ(link_stats.parity_errors, 1u);
    EXPECT_EQ(link_stats.breaks, 1u);
}

TEST_P(DriverTest, AByteFindingTheQueueFullIsDroppedNotStoredOverAnother)
{
    init_port();
    rx_queue.head = rx_queue.tail = 100;
    rx_queue.size = QUEUE_SIZE;
    rx_queue.data[100] = 0x55;
    far_end_send("z");
    run_for_ns(10 * char_ns());
    EXPECT_EQ(rx_queue.size, QUEUE_SIZE);
    EXPECT_EQ(rx_queue.head, 100);
    EXPECT_EQ(rx_queue.data[100], 0x55);
    EXPECT_EQ(rx_queue_dropped, 1u);
}

TEST_P(DriverTest, FewBytesArriveThroughTheCharacterTimeOut)
{
    if (!fifo()) GTEST_SKIP() << "only a FIFO waits for its trigger level";
    init_port();
    far_end_send("ab");
    run_for_ns(2 * char_ns() + char_ns() / 2);
    EXPECT_EQ(rx_queue.size, 0) << "below the trigger level of 4 the FIFO holds the bytes";
    run_for_ns(5 * char_ns());
    EXPECT_EQ(rx_queue.size, 2);
    EXPECT_EQ(link_stats.rx_interrupts, 1u);
}

INSTANTIATE_TEST_SUITE_P(Models, DriverTest,
                         ::testing::Values(host::UartModel::uart_16550a, host::UartModel::uart_8250),
                         model_param_name);

// init_port and shutdown_port, register by register.
class PortTest : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        settings_for_test_uart(9600);
        capture_on();
    }
    void TearDown() override
    {
        host::capture_console(false);
        ModelTest::TearDown();
    }
    uint16_t divisor()
    {
        uint8_t lcr = in(UART_LCR);
        out(UART_LCR, lcr | UART_LCR_DLAB);
        uint16_t value = uint16_t(in(UART_DLL) | in(UART_DLM) << 8);
        out(UART_LCR, lcr);
        return value;
    }
};

TEST_P(PortTest, FifoTestDecidesTheHandlerAndTheMessage)
{
    init_port();
    bool fifo = GetParam() == host::UartModel::uart_16550a;
    EXPECT_EQ(console_text(), fifo ? "UART is a 16550\r\n\r\n" : "UART is an 8250\r\n\r\n");
    EXPECT_EQ(uart_is_16550, fifo ? 1 : 0);
    EXPECT_EQ(get_vector(12), handler_address(fifo ? Handler::uart_16550 : Handler::uart_8250));
    // With the FIFO switched off again, IIR's FIFO bits read 00.
    EXPECT_EQ(in(UART_IIR) & UART_IIR_FIFO_BITS, fifo ? UART_IIR_FIFO_BITS : 0);
    EXPECT_EQ(in(UART_LCR), UART_LCR_WLEN8);
}

TEST_P(PortTest, EverySpeedProgramsItsDivisor)
{
    struct Case {
        uint32_t baud;
        uint16_t divisor;
    };
    for (Case c : {Case{9600, 12}, Case{14400, 6}, Case{19200, 6}, Case{38400, 3}, Case{57600, 2}, Case{115200, 1}}) {
        SCOPED_TRACE(c.baud);
        settings.baud = c.baud;
        init_port();
        EXPECT_EQ(divisor(), c.divisor);
        shutdown_port();
    }
}

TEST_P(PortTest, ModemControlKeepsOut1AndDropsLoopback)
{
    struct Case {
        uint8_t before;
        uint8_t after;
    };
    for (Case c : {Case{0x00, 0x0B}, Case{0x17, 0x0F}}) {
        SCOPED_TRACE(int(c.before));
        out(UART_MCR, c.before);
        init_port();
        run_for_ns(char_ns());
        EXPECT_EQ(in(UART_MCR) & 0x1F, c.after);
        EXPECT_TRUE(far_end().dtr());
        EXPECT_TRUE(far_end().rts());
        shutdown_port();
        run_for_ns(char_ns());
        EXPECT_EQ(in(UART_MCR) & 0x1F, 0);
        EXPECT_FALSE(far_end().dtr());
    }
}

TEST_P(PortTest, IrqChoosesVectorAndMaskBitAndShutdownGivesThemBack)
{
    for (int16_t irq : {int16_t(3), int16_t(4)}) {
        SCOPED_TRACE(irq);
        settings.irq = irq;
        uint8_t vector = uint8_t(irq + 8);
        FarPtr before = get_vector(vector);
        port_out(PIC_IMR, 0xFF);
        init_port();
        EXPECT_EQ(uart_vector_number, vector);
        EXPECT_EQ(saved_uart_vector, before);
        EXPECT_NE(get_vector(vector), before);
        EXPECT_EQ(port_in(PIC_IMR), uint8_t(0xFF & ~(1 << irq)));
        shutdown_port();
        EXPECT_EQ(get_vector(vector), before);
        EXPECT_EQ(port_in(PIC_IMR), 0xFF);
        EXPECT_EQ(in(UART_IER), 0);
    }
}

// OCW2 0xC2: IRQ 2 the lowest, so the serial lines 3 and 4 come first.
TEST_P(PortTest, SetUpPutsTheSerialLinesFirst)
{
    init_port();
    EXPECT_EQ(host::pic.lowest, 2);
}

// The look for a UART at the port gives the scratch register back.
TEST_P(PortTest, TheScratchRegisterIsPutBack)
{
    out(UART_SCR, 0x5A);
    init_port();
    EXPECT_EQ(in(UART_SCR), 0x5A);
}

TEST_P(PortTest, ShutdownWithoutSetUpTouchesNothing)
{
    out(UART_MCR, UART_MCR_DTR | UART_MCR_OUT2);
    out(UART_IER, UART_IER_RDI);
    uint8_t imr = port_in(PIC_IMR);
    FarPtr vector = get_vector(12);
    shutdown_port();
    EXPECT_EQ(in(UART_MCR), UART_MCR_DTR | UART_MCR_OUT2);
    EXPECT_EQ(in(UART_IER), UART_IER_RDI);
    EXPECT_EQ(port_in(PIC_IMR), imr);
    EXPECT_EQ(get_vector(12), vector);
}

INSTANTIATE_TEST_SUITE_P(Models, PortTest,
                         ::testing::Values(host::UartModel::uart_16550a, host::UartModel::uart_16550,
                                           host::UartModel::uart_8250),
                         model_param_name);

using PortDeathTest = PortTest;

// What the refused start-up must leave as it found it, checked on the way out.
uint16_t untouched_base;
uint8_t untouched_lcr;
uint8_t untouched_imr;
FarPtr untouched_vectors[16];

void exit_unless_untouched()
{
    bool same = port_in(uint16_t(untouched_base + UART_LCR)) == untouched_lcr && port_in(PIC_IMR) == untouched_imr;
    for (int v = 0; v < 16; v++) same = same && get_vector(uint8_t(v + 8)) == untouched_vectors[v];
    if (!same) _exit(2);
}

TEST_P(PortDeathTest, IrqOutsideTheFirstControllerIsRefusedBeforeAnyPortIsTouched)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int16_t irq : {int16_t(-1), int16_t(8), int16_t(12)}) {
        SCOPED_TRACE(irq);
        settings.irq = irq;
        EXPECT_EXIT(
            {
                host::capture_console(false);
                untouched_base = settings.port;
                untouched_lcr = in(UART_LCR);
                untouched_imr = port_in(PIC_IMR);
                for (int v = 0; v < 16; v++) untouched_vectors[v] = get_vector(uint8_t(v + 8));
                atexit(exit_unless_untouched);
                start_port();
            },
            ::testing::ExitedWithCode(1), "");
    }
}

// Another card, at eight ports, that keeps whatever is written to each of
// them: a scratch register passes, but the byte at base+2 has bits 5 and 4
// set, which no UART's IIR has.
class KeepsWhatIsWritten : public host::BusDevice {
public:
    explicit KeepsWhatIsWritten(uint16_t base) : base_(base) {}
    bool answers(uint16_t port) const override { return port >= base_ && port < base_ + UART_REGISTER_COUNT; }
    uint8_t read(uint16_t port) override { return kept_[port - base_]; }
    void write(uint16_t port, uint8_t value) override { kept_[port - base_] = value; }

private:
    uint16_t base_;
    uint8_t kept_[UART_REGISTER_COUNT] = {0x00, 0x00, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00};
};

// A base whose eight ports reach the PC's own chips is refused before any
// port is written; a base where no UART answers (the bus floats high there,
// or another card answers) is refused after the look, which writes only the
// scratch register and puts it back.
TEST_P(PortDeathTest, PortsOfThePcsChipsAndPortsWithoutAUartAreRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KeepsWhatIsWritten other_card(0x0300);
    host::plug_bus_device(&other_card);
    struct Case {
        uint16_t port;
        const char* message;
    };
    const Case cases[] = {
        {0x0020, "PORT=0x20 cannot be used: the UART's eight ports would reach the PC's own chips"},
        {0x0000, "PORT=0x0 cannot be used"},
        {0x00FF, "PORT=0xff cannot be used"},
        {0xFFF9, "PORT=0xfff9 cannot be used"},
        {0x1234, "No UART answers at port 0x1234: check COM=, PORT= and the serial card\\."},
        {0x0100, "No UART answers at port 0x100"},
        {0xFFF8, "No UART answers at port 0xfff8"},
        {0x0300, "No UART answers at port 0x300: check COM=, PORT= and the serial card\\."},
    };
    uint16_t uart_base = settings.port;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        settings.port = c.port;
        EXPECT_EXIT(
            {
                host::capture_console(false);
                dup2(2, 1);
                untouched_base = uart_base;
                untouched_lcr = in(UART_LCR);
                untouched_imr = port_in(PIC_IMR);
                for (int v = 0; v < 16; v++) untouched_vectors[v] = get_vector(uint8_t(v + 8));
                atexit(exit_unless_untouched);
                start_port();
            },
            ::testing::ExitedWithCode(1), c.message);
    }
    host::plug_bus_device(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Models, PortDeathTest, ::testing::Values(host::UartModel::uart_16550a), model_param_name);

}  // namespace
