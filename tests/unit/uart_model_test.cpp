// Register sequences on the emulated UART, as a driver would issue them.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "hw/pic.h"
#include "hw/uart.h"
#include "platform/host/machine/machine_internal.h"
#include "support/machine_fixture.h"

using host::UartModel;

namespace {

constexpr uint16_t DIVISOR_9600 = 12;
constexpr uint64_t CHAR_9600_NS = 1041666;  // 10 bits at 9600

uint8_t iir_id(uint8_t iir) { return iir & 0x0F; }

// ---- On every model, with the FIFOs off ------------------------------------------

class UartRegisters : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        program_uart(DIVISOR_9600);
    }
};

TEST_P(UartRegisters, FifoTestReadsAsTheChipDoes)
{
    out(UART_FCR, UART_FCR_ENABLE | UART_FCR_TRIGGER_4);
    uint8_t expected = GetParam() == UartModel::uart_16550a ? 0xC1 : GetParam() == UartModel::uart_16550 ? 0x81 : 0x01;
    EXPECT_EQ(in(UART_IIR), expected);
    out(UART_FCR, 0);
    EXPECT_EQ(in(UART_IIR), 0x01);
}

// The far end has CTS, DSR and DCD up from the start: their states show,
// but no change is pending.
TEST_P(UartRegisters, TheCableAtPowerOnIsNoChange)
{
    out(UART_IER, UART_IER_MSI);
    EXPECT_EQ(in(UART_IIR) & 0x0F, 0x01);
    EXPECT_EQ(in(UART_MSR), 0xB0);
}

// Every source at once: IIR shows them highest first, each until its own
// clearing access.
TEST_P(UartRegisters, InterruptIdentificationInPriorityOrder)
{
    out(UART_MCR, UART_MCR_OUT2);
    far_end_send_with('x', host::LINE_FRAMING);
    far_end_signals(false, true, false, true);  // CTS drops: DCTS
    run_for_ns(2 * CHAR_9600_NS);
    out(UART_IER, UART_IER_RDI | UART_IER_THRI | UART_IER_RLSI | UART_IER_MSI);

    EXPECT_EQ(iir_id(in(UART_IIR)), UART_IIR_RLSI);
    EXPECT_EQ(iir_id(in(UART_IIR)), UART_IIR_RLSI) << "reading IIR does not clear a line status";
    EXPECT_EQ(in(UART_LSR) & UART_LSR_FE, UART_LSR_FE);
    EXPECT_EQ(iir_id(in(UART_IIR)), UART_IIR_RDI);
    EXPECT_EQ(in(UART_RBR), 'x');
    EXPECT_EQ(iir_id(in(UART_IIR)), UART_IIR_THRI);
    EXPECT_EQ(iir_id(in(UART_IIR)), UART_IIR_MSI) << "the IIR read that reported THRE cleared it";
    EXPECT_EQ(in(UART_MSR) & UART_MSR_DCTS, UART_MSR_DCTS);
    EXPECT_EQ(iir_id(in(UART_IIR)), UART_IIR_NO_INT);
}

TEST_P(UartRegisters, ThreIsRaisedAgainOnEveryIerWriteWhileThrIsEmpty)
{
    out(UART_IER, UART_IER_THRI);
    EXPECT_EQ(iir_id(in(UART_IIR)), UART_IIR_THRI);
    EXPECT_EQ(iir_id(in(UART_IIR)), UART_IIR_NO_INT);
    out(UART_IER, UART_IER_THRI);  // the bit was already set: re-armed all the same
    EXPECT_EQ(iir_id(in(UART_IIR)), UART_IIR_THRI);
    out(UART_IER, 0);
    out(UART_IER, UART_IER_RDI | UART_IER_THRI | UART_IER_RLSI);
    EXPECT_EQ(iir_id(in(UART_IIR)), UART_IIR_THRI);
}

TEST_P(UartRegisters, ThrWriteClearsThreUntilTheHoldingRegisterEmptiesAgain)
{
    out(UART_IER, UART_IER_THRI);
    out(UART_THR, 'a');  // straight into the shift register: THR empty again at once
    EXPECT_EQ(iir_id(in(UART_IIR)), UART_IIR_THRI);
    out(UART_THR, 'b');  // waits in THR behind 'a'
    EXPECT_EQ(iir_id(in(UART_IIR)), UART_IIR_NO_INT);
    out(UART_IER, UART_IER_THRI);  // THR is not empty: no re-arm
    EXPECT_EQ(iir_id(in(UART_IIR)), UART_IIR_NO_INT);
    run_for_ns(CHAR_9600_NS);
    EXPECT_EQ(iir_id(in(UART_IIR)), UART_IIR_THRI);
}

// What the chip counts for measurements: bytes THR took and bytes it lost,
// bytes RBR gave, rises of the interrupt line and the sources IIR reported.
TEST_P(UartRegisters, CountersAreWhatTheChipDid)
{
    out(UART_MCR, UART_MCR_OUT2);
    out(UART_IER, UART_IER_RDI | UART_IER_THRI);
    EXPECT_EQ(iir_id(in(UART_IIR)), UART_IIR_THRI);
    out(UART_THR, 'a');  // into the shift register
    out(UART_THR, 'b');  // waits in THR
    out(UART_THR, 'c');  // THR is full: overwritten
    far_end_send("xy");
    run_for_ns(3 * CHAR_9600_NS);
    while (in(UART_LSR) & UART_LSR_DR) in(UART_RBR);
    in(UART_RBR);  // nothing held: not counted
    host::UartCounters c = host::uart_counters();
    EXPECT_EQ(c.thr_taken, 2u);
    EXPECT_EQ(c.thr_lost, 1u);
    EXPECT_EQ(c.rbr_given, 1u) << "one byte was lost to an overrun";
    EXPECT_EQ(c.served_thri, 1u);
    // THRE at the IER write, again when 'a' went on into the shift register,
    // and received data; THRE once THR emptied again found the line still up.
    EXPECT_EQ(c.raised, 3u);
}

TEST_P(UartRegisters, LineStatusErrorBitsClearOnRead)
{
    far_end_break();
    run_for_ns(CHAR_9600_NS);
    EXPECT_EQ(in(UART_LSR), UART_LSR_DR | UART_LSR_BI | UART_LSR_FE | UART_LSR_THRE | UART_LSR_TEMT);
    EXPECT_EQ(in(UART_LSR), UART_LSR_DR | UART_LSR_THRE | UART_LSR_TEMT);
    EXPECT_EQ(in(UART_RBR), 0x00);
    far_end_send_with('p', host::LINE_PARITY);
    run_for_ns(CHAR_9600_NS);
    EXPECT_EQ(in(UART_LSR) & (UART_LSR_PE | UART_LSR_FE), UART_LSR_PE);
}

TEST_P(UartRegisters, TransmitterEmptyComesOneCharacterAfterHoldingRegisterEmpty)
{
    out(UART_THR, 'a');
    EXPECT_EQ(in(UART_LSR) & (UART_LSR_THRE | UART_LSR_TEMT), UART_LSR_THRE);
    run_for_ns(CHAR_9600_NS - 1000);
    EXPECT_EQ(in(UART_LSR) & UART_LSR_TEMT, 0);
    EXPECT_TRUE(far_end_received().empty());
    run_for_ns(1000);
    EXPECT_EQ(in(UART_LSR) & UART_LSR_TEMT, UART_LSR_TEMT);
    EXPECT_EQ(far_end_received(), std::vector<uint8_t>{'a'});
}

// Only the 16550A's FIFO works: the 16550 and the 8250 still hold one byte
// with FCR's enable bit set, and a second overruns it.
TEST_P(UartRegisters, FcrEnableGivesAFifoOnlyOnThe16550A)
{
    bool fifo = GetParam() == UartModel::uart_16550a;
    out(UART_FCR, UART_FCR_ENABLE | UART_FCR_TRIGGER_4);
    far_end_send("12");
    run_for_ns(2 * CHAR_9600_NS);
    EXPECT_EQ(in(UART_LSR) & UART_LSR_OE, fifo ? 0 : UART_LSR_OE);
    std::string got;
    while (in(UART_LSR) & UART_LSR_DR) got += char(in(UART_RBR));
    EXPECT_EQ(got, fifo ? "12" : "1");
}

// A byte that finds the receiver full is lost; the one waiting is kept.
TEST_P(UartRegisters, OverrunKeepsTheOldByteAndSetsOe)
{
    far_end_send("12");
    run_for_ns(2 * CHAR_9600_NS);
    EXPECT_EQ(in(UART_LSR) & (UART_LSR_OE | UART_LSR_DR), UART_LSR_OE | UART_LSR_DR);
    EXPECT_EQ(in(UART_RBR), '1');
    EXPECT_EQ(in(UART_LSR) & UART_LSR_DR, 0);
}

TEST_P(UartRegisters, LoopbackWiresTransmitterAndControlLinesBack)
{
    out(UART_MCR, UART_MCR_LOOP | UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT1 | UART_MCR_OUT2);
    EXPECT_EQ(in(UART_MSR) & 0xF0, UART_MSR_CTS | UART_MSR_DSR | UART_MSR_RI | UART_MSR_DCD);
    far_end_send("z");  // the receiver does not hear the line in loopback
    out(UART_THR, 0x5A);
    run_for_ns(2 * CHAR_9600_NS);
    EXPECT_EQ(in(UART_RBR), 0x5A);
    EXPECT_EQ(in(UART_LSR) & UART_LSR_DR, 0);
    EXPECT_TRUE(far_end_received().empty());
    EXPECT_FALSE(far_end().dtr()) << "the output pins are inactive in loopback";
    out(UART_MCR, UART_MCR_LOOP | UART_MCR_DTR);  // RTS, OUT1 and OUT2 drop
    EXPECT_EQ(in(UART_MSR), UART_MSR_DSR | UART_MSR_DCTS | UART_MSR_TERI | UART_MSR_DDCD);
}

// OUT2 is the board's gate between the chip's interrupt and IRQ 4; the
// request shows in the 8259's IRR (IRQ 4 is masked, so nothing is delivered).
TEST_P(UartRegisters, Out2GatesTheInterruptLine)
{
    auto irq_requested = [&] { return (port_in(PIC_CMD) >> irq()) & 1; };
    out(UART_IER, UART_IER_THRI);
    EXPECT_EQ(irq_requested(), 0);
    out(UART_MCR, UART_MCR_OUT2);
    EXPECT_EQ(irq_requested(), 1);
    out(UART_MCR, UART_MCR_OUT2 | UART_MCR_LOOP);
    EXPECT_EQ(irq_requested(), 0);
    EXPECT_EQ(iir_id(in(UART_IIR)), UART_IIR_THRI) << "the chip still reports it";
}

TEST_P(UartRegisters, DivisorDtrRtsAndBreakReachTheLine)
{
    program_uart(1);
    out(UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
    out(UART_LCR, UART_LCR_WLEN8 | UART_LCR_SBC);
    run_for_ns(0);
    EXPECT_EQ(far_end().speed(), 115200u);
    EXPECT_TRUE(far_end().dtr());
    EXPECT_TRUE(far_end().rts());
    EXPECT_TRUE(far_end().breaking());
    out(UART_LCR, UART_LCR_DLAB);
    EXPECT_EQ(in(UART_DLL), 1);
    EXPECT_EQ(in(UART_DLM), 0);
}

// A line with a character format of its own (a remote serial port) hears
// what LCR programs, each change once.
struct FormatCase {
    uint8_t lcr;
    host::LineFormat format;
};

class LineFormats : public MachineTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(LineFormats, LcrGivesTheLineItsFormat)
{
    out(UART_LCR, GetParam().lcr);
    run_for_ns(0);
    host::LineFormat got = far_end().format();
    host::LineFormat want = GetParam().format;
    EXPECT_EQ(got.data_bits, want.data_bits);
    EXPECT_EQ(int(got.parity), int(want.parity));
    EXPECT_EQ(got.stop_halves, want.stop_halves);
}

using host::LineParity;
INSTANTIATE_TEST_SUITE_P(
    Lcr, LineFormats,
    ::testing::Values(FormatCase{0x03, {8, LineParity::none, 2}}, FormatCase{0x07, {8, LineParity::none, 4}},
                      FormatCase{0x04, {5, LineParity::none, 3}}, FormatCase{0x0A, {7, LineParity::odd, 2}},
                      FormatCase{0x1A, {7, LineParity::even, 2}}, FormatCase{0x2A, {7, LineParity::mark, 2}},
                      FormatCase{0x3A, {7, LineParity::space, 2}}, FormatCase{0x41, {6, LineParity::none, 2}}));

INSTANTIATE_TEST_SUITE_P(Models, UartRegisters,
                         ::testing::Values(UartModel::uart_16550a, UartModel::uart_16550, UartModel::uart_8250),
                         model_param_name);

// ---- TARVE_UART ---------------------------------------------------------------------

struct UartNameCase {
    const char* value;
    UartModel model;
    const char* complaint;  // what stderr gets, "" for nothing
};

class UartName : public ::testing::TestWithParam<UartNameCase> {
protected:
    void TearDown() override { unsetenv("TARVE_UART"); }
};

TEST_P(UartName, TarveUartChoosesTheVariant)
{
    setenv("TARVE_UART", GetParam().value, 1);
    ::testing::internal::CaptureStderr();
    host::MachineOptions options = host::options_from_environment();
    std::string complaint = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(options.uart, GetParam().model);
    EXPECT_EQ(complaint, GetParam().complaint);
}

INSTANTIATE_TEST_SUITE_P(
    Values, UartName,
    ::testing::Values(UartNameCase{"16550A", UartModel::uart_16550a, ""},
                      UartNameCase{"16550a", UartModel::uart_16550a, ""},
                      UartNameCase{"16550", UartModel::uart_16550, ""},
                      UartNameCase{"8250", UartModel::uart_8250, ""},
                      UartNameCase{"", UartModel::uart_16550a, ""},
                      UartNameCase{"16450", UartModel::uart_16550a,
                                   "tarve: TARVE_UART=16450 is not 16550A, 16550 or 8250; using 16550A\n"},
                      UartNameCase{"16550AF", UartModel::uart_16550a,
                                   "tarve: TARVE_UART=16550AF is not 16550A, 16550 or 8250; using 16550A\n"}));

// ---- Character timing from divisor and LCR ----------------------------------------

struct Framing {
    uint16_t divisor;
    uint8_t lcr;
    uint64_t char_ns;
};

class UartTiming : public MachineTest, public ::testing::WithParamInterface<Framing> {};

TEST_P(UartTiming, ByteTakesItsBitsAtTheProgrammedSpeed)
{
    program_uart(GetParam().divisor, GetParam().lcr);
    EXPECT_EQ(char_ns(), GetParam().char_ns);
    far_end_send({0xE1, 0xE2});
    run_for_ns(GetParam().char_ns - 1);
    EXPECT_EQ(in(UART_LSR) & UART_LSR_DR, 0);
    run_for_ns(1);
    uint8_t word = uint8_t((1u << (5 + (GetParam().lcr & 3))) - 1);
    EXPECT_EQ(in(UART_RBR), 0xE1 & word) << "only the word's bits cross the line";
    run_for_ns(GetParam().char_ns);
    EXPECT_EQ(in(UART_RBR), 0xE2 & word);
}

INSTANTIATE_TEST_SUITE_P(Framings, UartTiming,
                         ::testing::Values(Framing{1, 0x03, 86805},                  // 115200 8N1
                                           Framing{12, 0x03, 1041666},               // 9600 8N1
                                           Framing{12, 0x1B, 1145833},               // 9600 8E1
                                           Framing{12, 0x07, 1145833},               // 9600 8N2
                                           Framing{96, 0x04, 6250000}));             // 1200 5N1.5

// ---- The 16550A's FIFOs --------------------------------------------------------------

class Fifo : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        program_uart(DIVISOR_9600);
        out(UART_FCR, UART_FCR_ENABLE | UART_FCR_TRIGGER_4);
        out(UART_IER, UART_IER_RDI);
    }
};

TEST_F(Fifo, ReceiveInterruptWaitsForTheTriggerLevel)
{
    far_end_send("abcd");
    run_for_ns(3 * CHAR_9600_NS);
    EXPECT_EQ(in(UART_IIR), 0xC1);
    run_for_ns(CHAR_9600_NS);
    EXPECT_EQ(in(UART_IIR), 0xC4);
}

TEST_F(Fifo, CharacterTimeOutAfterFourQuietCharacterTimes)
{
    far_end_send("ab");
    run_for_ns(2 * CHAR_9600_NS + 4 * CHAR_9600_NS - 1000);
    EXPECT_EQ(in(UART_IIR), 0xC1);
    run_for_ns(1000);
    EXPECT_EQ(in(UART_IIR), 0xCC);
    EXPECT_EQ(in(UART_RBR), 'a');
    EXPECT_EQ(in(UART_IIR), 0xC1) << "a read clears the time-out and restarts its timer";
    run_for_ns(4 * CHAR_9600_NS);
    EXPECT_EQ(in(UART_IIR), 0xCC);
    EXPECT_EQ(in(UART_RBR), 'b');
    run_for_ns(8 * CHAR_9600_NS);
    EXPECT_EQ(in(UART_IIR), 0xC1) << "no time-out with the FIFO empty";
}

TEST_F(Fifo, SixteenBytesFitTheSeventeenthIsLost)
{
    far_end_send("0123456789ABCDEFG");
    run_for_ns(17 * CHAR_9600_NS);
    EXPECT_EQ(in(UART_LSR) & UART_LSR_OE, UART_LSR_OE);
    std::string got;
    while (in(UART_LSR) & UART_LSR_DR) got += char(in(UART_RBR));
    EXPECT_EQ(got, "0123456789ABCDEF");
}

TEST_F(Fifo, ErrorBitsShowWhenTheirByteIsNext)
{
    far_end_send("a");
    far_end_send_with('b', host::LINE_PARITY);
    run_for_ns(2 * CHAR_9600_NS);
    EXPECT_EQ(in(UART_LSR) & (UART_LSR_PE | UART_LSR_FIFOE), UART_LSR_FIFOE);
    EXPECT_EQ(in(UART_RBR), 'a');
    EXPECT_EQ(in(UART_LSR) & (UART_LSR_PE | UART_LSR_FIFOE), UART_LSR_PE | UART_LSR_FIFOE);
    EXPECT_EQ(in(UART_RBR), 'b');
    EXPECT_EQ(in(UART_LSR) & (UART_LSR_PE | UART_LSR_FIFOE), 0);
}

TEST_F(Fifo, TransmitFifoEmptiesOneByteAtATime)
{
    out(UART_THR, '1');
    out(UART_THR, '2');
    out(UART_THR, '3');
    EXPECT_EQ(in(UART_LSR) & (UART_LSR_THRE | UART_LSR_TEMT), 0);
    run_for_ns(2 * CHAR_9600_NS);  // '3' moves into the shift register
    EXPECT_EQ(in(UART_LSR) & (UART_LSR_THRE | UART_LSR_TEMT), UART_LSR_THRE);
    run_for_ns(CHAR_9600_NS);
    EXPECT_EQ(in(UART_LSR) & UART_LSR_TEMT, UART_LSR_TEMT);
    EXPECT_EQ(far_end_received(), (std::vector<uint8_t>{'1', '2', '3'}));
}

TEST_F(Fifo, ClearBitsEmptyTheFifos)
{
    far_end_send("xy");
    run_for_ns(2 * CHAR_9600_NS);
    out(UART_FCR, UART_FCR_ENABLE | UART_FCR_CLEAR_RCVR | UART_FCR_TRIGGER_4);
    EXPECT_EQ(in(UART_LSR) & UART_LSR_DR, 0);
}

// ---- What the device thread wakes for ---------------------------------------------------
//
// It sleeps until the UART raises its interrupt line or hands the line a
// byte; the bytes in between move in the model's own time.

// Each clear of a FIFO, and the FIFOs switched on or off (which empties
// both), reaches the line as a purge; a write that clears nothing does not.
TEST_F(Fifo, ClearsReachTheLineAsPurges)
{
    run_for_ns(0);
    std::vector<int> before = far_end().purges();
    out(UART_FCR, UART_FCR_ENABLE | UART_FCR_CLEAR_RCVR);
    run_for_ns(0);
    out(UART_FCR, UART_FCR_ENABLE | UART_FCR_TRIGGER_8);
    run_for_ns(0);
    out(UART_FCR, UART_FCR_ENABLE | UART_FCR_CLEAR_XMIT);
    run_for_ns(0);
    out(UART_FCR, 0);
    run_for_ns(0);
    std::vector<int> after = far_end().purges();
    after.erase(after.begin(), after.begin() + long(before.size()));
    EXPECT_EQ(after, (std::vector<int>{1, 2, 3}));
}

TEST_F(Fifo, DeviceWakesAtTheTriggerLevelAndTheTimeOutNotForEachByte)
{
    out(UART_MCR, UART_MCR_OUT2);
    far_end_send("abcdef");
    run_for_ns(0);  // in the hold, arriving one character after the other
    uint64_t t0 = host::now_ns();
    EXPECT_EQ(host::uart_next_wake_ns(false, 64), t0 + 4 * CHAR_9600_NS) << "the fourth byte reaches the trigger";
    run_for_ns(4 * CHAR_9600_NS);
    ASSERT_TRUE(host::uart_irq_line());
    EXPECT_EQ(host::uart_next_wake_ns(false, 64), UINT64_MAX) << "the line is high until a handler serves it";
    // Served now, the two bytes still to come end in the time-out.
    EXPECT_EQ(host::uart_next_wake_ns(true, 64), t0 + (6 + 4) * CHAR_9600_NS);
    EXPECT_EQ(iir_id(in(UART_IIR)), UART_IIR_RDI) << "looking ahead left the UART as it was";
    EXPECT_EQ(in(UART_RBR), 'a');
}

TEST_F(Fifo, FifoBytesGoToTheLineAtOnceAndArriveEachAtItsMoment)
{
    out(UART_MCR, UART_MCR_OUT2);
    out(UART_IER, UART_IER_THRI);
    EXPECT_EQ(iir_id(in(UART_IIR)), UART_IIR_THRI);
    uint64_t t0 = host::now_ns();
    for (char c : std::string("123")) out(UART_THR, uint8_t(c));
    EXPECT_EQ(host::uart_next_wake_ns(false, 64), t0 + 2 * CHAR_9600_NS) << "THRE once '3' is in the shift register";
    run_for_ns(0);
    EXPECT_EQ(far_end().handed_count(), 3u) << "one run for the line";
    EXPECT_TRUE(far_end_received().empty());
    run_for_ns(CHAR_9600_NS);
    EXPECT_EQ(far_end_received(), std::vector<uint8_t>{'1'});
    run_for_ns(2 * CHAR_9600_NS);
    EXPECT_EQ(far_end_received(), (std::vector<uint8_t>{'1', '2', '3'}));
}

// ---- The line may be slower than the UART, never lossy --------------------------------

TEST_F(MachineTest, BytesWaitWhileTheLineCannotTakeThem)
{
    program_uart(DIVISOR_9600);
    far_end().set_send_limit(1);
    out(UART_THR, 'a');
    out(UART_THR, 'b');
    run_for_ns(5 * CHAR_9600_NS);
    EXPECT_EQ(far_end_received(), std::vector<uint8_t>{'a'});
    far_end().set_send_limit(-1);
    run_for_ns(2 * CHAR_9600_NS);
    EXPECT_EQ(far_end_received(), (std::vector<uint8_t>{'a', 'b'}));
}

// ---- Fault injection -------------------------------------------------------------------

TEST_F(MachineTest, InjectedFaultsAreCountedAndReachTheReceiver)
{
    program_uart(1);
    out(UART_FCR, UART_FCR_ENABLE);
    ASSERT_TRUE(host::configure_faults("drop:0.1,framing:0.1", 7));
    std::string sent(2000, 'k');
    far_end_send(sent);
    size_t received = 0, framing = 0;
    for (int i = 0; i < 4000; i++) {
        run_for_ns(char_ns());
        for (uint8_t lsr = in(UART_LSR); lsr & UART_LSR_DR; lsr = in(UART_LSR)) {
            if (lsr & UART_LSR_FE) framing++;
            (void)in(UART_RBR);
            received++;
        }
    }
    host::FaultCounts counts = host::fault_counts();
    EXPECT_GT(counts.dropped, 100u);
    EXPECT_GT(counts.framing, 100u);
    EXPECT_EQ(received + counts.dropped, sent.size());
    EXPECT_EQ(counts.corrupted + counts.parity + counts.breaks + counts.overruns, 0u);
    EXPECT_GT(framing, 0u);
    EXPECT_FALSE(host::configure_faults("drop:2", 1));
    EXPECT_FALSE(host::configure_faults("melt:0.1", 1));
}

// TARVE_FAULTS of any length is read whole: its last item, far past 255
// characters, still counts.
TEST_F(MachineTest, ALongFaultListIsReadToItsEnd)
{
    program_uart(1);
    std::string spec;
    while (spec.size() < 1000) spec += "framing:0.0,parity:0.0,";
    spec += "drop:1";
    ASSERT_TRUE(host::configure_faults(spec.c_str(), 7));
    far_end_send(std::string(50, 'k'));
    run_for_ns(100 * char_ns());
    EXPECT_EQ(host::fault_counts().dropped, 50u);
    EXPECT_EQ(in(UART_LSR) & UART_LSR_DR, 0);
    EXPECT_FALSE(host::configure_faults((spec + ",melt:0.1").c_str(), 1));
}

}  // namespace
