// TARVE_EXIT_REPORT: at its stop the machine lists what differs from
// power-on, and nothing when everything was given back.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hw/pic.h"
#include "hw/uart.h"
#include "platform/host/machine/machine_internal.h"
#include "support/machine_fixture.h"
#include "support/scratch_dir.h"

namespace {

class ExitReport : public MachineTest {
protected:
    // The machine is started again after the base class has set it up, because the report's path
    // must be in its environment before the start whose stop is examined.
    void SetUp() override
    {
        MachineTest::SetUp();
        ASSERT_TRUE(scratch_.make("exit-report"));
        report_ = scratch_ / "report";
        set_machine_env("TARVE_EXIT_REPORT", report_.c_str());
        start(host::UartModel::uart_16550a);
    }
    // Stops the machine and gives what it wrote.
    std::string report_at_stop()
    {
        // The stop comes first because it writes the report. A file that cannot be opened gives
        // "(no report)", so it cannot be taken for an empty report.
        host::machine_stop();
        std::ifstream file(report_);
        std::stringstream text;
        text << file.rdbuf();
        return file ? text.str() : "(no report)";
    }
    ScratchDir scratch_;
    std::string report_;
};

TEST_F(ExitReport, ListsEveryVectorMaskBitAndUartRegisterLeftChanged)
{
    // FarPtr takes the offset first: {0x0010, 0x1234} is reported as 1234:0010.
    set_vector(0x0C, FarPtr{0x0010, 0x1234});
    // A set bit masks its IRQ, so clearing bit 4 unmasks it and setting bit 0 masks that one.
    port_out(PIC_IMR, uint8_t((port_in(PIC_IMR) & ~pic_irq_bit(4)) | pic_irq_bit(0)));
    out(UART_IER, UART_IER_RDI);
    out(UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    EXPECT_EQ(report_at_stop(),
              "vector 0C: F000:E000 at power-on, 1234:0010 now\n"
              "IMR bit 0: unmasked at power-on, masked now\n"
              "IMR bit 4: masked at power-on, unmasked now\n"
              "UART IER: 00 at power-on, 01 now\n"
              "UART MCR: 00 at power-on, 0B now\n");
}

TEST_F(ExitReport, IsEmptyWhenEverythingWasGivenBack)
{
    // The old values are read before any change and put back below, since the report compares
    // states and not writes.
    FarPtr was = get_vector(0x0C);
    uint8_t imr = port_in(PIC_IMR);
    set_vector(0x0C, FarPtr{0x0010, 0x1234});
    port_out(PIC_IMR, 0);
    out(UART_IER, UART_IER_RDI);
    out(UART_MCR, UART_MCR_OUT2);
    set_vector(0x0C, was);
    port_out(PIC_IMR, imr);
    out(UART_IER, 0);
    out(UART_MCR, 0);
    EXPECT_EQ(report_at_stop(), "");
}

// DTR raised and dropped again before any step: the raise never reached the
// line. Each change that does not is a late one, and the report says so.
TEST_F(ExitReport, CountsAControlChangeOvertakenBeforeItReachedTheLine)
{
    out(UART_MCR, UART_MCR_DTR);
    run_for_ns(char_ns());
    EXPECT_TRUE(far_end().dtr());
    out(UART_MCR, 0);
    out(UART_MCR, UART_MCR_DTR);
    out(UART_MCR, 0);
    run_for_ns(char_ns());
    EXPECT_FALSE(far_end().dtr());
    EXPECT_EQ(report_at_stop(), "late control change: 2\n");
    // A fresh machine for the fixture's own look at the counts.
    start(host::UartModel::uart_16550a);
}

}  // namespace

// A program that never found the UART is told at the machine's stop where
// it looked and where the UART sits; one that found it hears nothing, even
// when it read an empty port before or after.
struct UartLook {
    const char* tarve_com;
    std::vector<uint16_t> reads;
    const char* said;
};

class MissingUart : public MachineTest, public testing::WithParamInterface<UartLook> {};

TEST_P(MissingUart, SaysWhereTheUartSits)
{
    if (GetParam().tarve_com) set_machine_env("TARVE_COM", GetParam().tarve_com);
    start(host::UartModel::uart_16550a);
    for (uint16_t port : GetParam().reads) (void)port_in(port);
    testing::internal::CaptureStderr();
    host::machine_stop();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), GetParam().said);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, MissingUart,
    testing::Values(
        UartLook{nullptr,
                 {0x2FA, 0x2FC},
                 "tarve: nothing answers at 0x2F8 (COM2): the emulated UART sits at 0x3F8 (COM1); TARVE_COM=2 puts it "
                 "there\n"},
        UartLook{"3",
                 {0x3FE},
                 "tarve: nothing answers at 0x3F8 (COM1): the emulated UART sits at 0x3E8 (COM3); "
                 "TARVE_COM=1 puts it there\n"},
        UartLook{nullptr,
                 {0x301},
                 "tarve: nothing answers at port 0x301: the emulated UART sits at 0x3F8 (COM1); TARVE_COM=1 to 4 "
                 "moves it to COM1 to COM4\n"},
        UartLook{nullptr, {0x3FA, 0x2FA}, ""}, UartLook{nullptr, {0x2FA, 0x3FA}, ""}, UartLook{nullptr, {}, ""}));
