// The CPU's interrupt flag and entry, software interrupts, and port access.
#include <gtest/gtest.h>

#include "hw/pic.h"
#include "hw/uart.h"
#include "platform/host/machine/machine_internal.h"
#include "support/machine_fixture.h"

namespace {

using host::pic;
using host::pic_acknowledge;
using host::pic_set_line;

// IRQ 3 and 4 lead to the BIOS default handler, whose EOI shows that it ran.
class CpuEntry : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        port_out(PIC_IMR, 0xE7);
    }
};

TEST_F(CpuEntry, ClearedFlagHoldsRequestsOffAndOneEntryServesThemAll)
{
    disable_interrupts();
    pic_set_line(3, true);
    pic_set_line(4, true);
    run_for_ns(1000000);
    EXPECT_EQ(pic.irr, 0x18);
    enable_interrupts();
    EXPECT_EQ(pic.irr, 0);
    EXPECT_EQ(pic.isr, 0);
}

TEST_F(CpuEntry, RequestIsTakenAtOnceWhileTheFlagIsSet)
{
    pic_set_line(4, true);
    run_for_ns(0);
    EXPECT_EQ(pic.irr | pic.isr, 0);
}

TEST_F(CpuEntry, NullVectorLeavesTheLevelInService)
{
    set_vector(12, FarPtr{0, 0});
    pic_set_line(4, true);
    run_for_ns(0);
    EXPECT_EQ(pic.isr, 1 << 4) << "nobody sent the EOI";
}

TEST_F(CpuEntry, SoftwareInterruptRunsWhatTheVectorNames)
{
    disable_interrupts();
    pic_set_line(4, true);
    ASSERT_EQ(pic_acknowledge(), 12);
    enable_interrupts();
    host::software_interrupt(0x60);  // null: nothing
    EXPECT_EQ(pic.isr, 1 << 4);
    host::software_interrupt(12);  // the BIOS default: an EOI
    EXPECT_EQ(pic.isr, 0);
    EXPECT_TRUE(host::interrupts_enabled()) << "INT restores the flag";
}

TEST_F(MachineTest, PortsNobodyAnswersReadAllOnes)
{
    EXPECT_EQ(port_in(0x2F8 + UART_IIR), 0xFF);
    port_out(0x2F8 + UART_IER, 0x0F);
    EXPECT_EQ(in(UART_IER), 0);
}

}  // namespace
