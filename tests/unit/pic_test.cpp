// The 8259, the CPU's interrupt flag and entry, and the vector table and BIOS
// the machine starts with.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "link/control_block.h"
#include "platform/host/machine/machine_internal.h"
#include "serial/uart_regs.h"
#include "support/machine_fixture.h"

namespace {

using host::pic;
using host::pic_acknowledge;
using host::pic_pending;
using host::pic_set_line;

class Pic8259 : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        disable_interrupts();  // the test plays the CPU's INTA itself
        port_out(PIC_IMR, 0x00);
    }
    void TearDown() override
    {
        enable_interrupts();
        MachineTest::TearDown();
    }
    // Acknowledges and ends requests one by one; the IRQs in the order served.
    std::string serve_all()
    {
        std::string order;
        for (int vector; (vector = pic_acknowledge()) >= 0;) {
            order += char('0' + vector - PIC_IRQ_BASE_VECTOR);
            port_out(PIC_CMD, PIC_EOI);
        }
        return order;
    }
};

TEST_F(Pic8259, OnlyARisingEdgeRequests)
{
    pic_set_line(4, true);
    EXPECT_EQ(pic_acknowledge(), 12);
    port_out(PIC_CMD, PIC_EOI);
    EXPECT_EQ(pic_pending(), -1) << "a line that stays high gives no new edge";
    pic_set_line(4, false);
    pic_set_line(4, true);
    EXPECT_EQ(pic_pending(), 4);
}

TEST_F(Pic8259, RequestRisingDuringServiceIsDeliveredAfterEoi)
{
    pic_set_line(4, true);
    ASSERT_EQ(pic_acknowledge(), 12);
    pic_set_line(4, false);
    pic_set_line(4, true);
    EXPECT_EQ(pic_pending(), -1) << "its level is in service";
    port_out(PIC_CMD, PIC_EOI);
    EXPECT_EQ(pic_acknowledge(), 12);
}

TEST_F(Pic8259, RequestThatFallsBeforeAcknowledgeIsGone)
{
    pic_set_line(3, true);
    pic_set_line(3, false);
    EXPECT_EQ(pic_pending(), -1);
}

struct PriorityCase {
    uint8_t command;  // written to port 0x20 first, 0 for none
    const char* order;
};

class PicPriority : public Pic8259, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(PicPriority, ServesRequestsInPriorityOrder)
{
    if (GetParam().command) port_out(PIC_CMD, GetParam().command);
    for (int irq = 0; irq < 8; irq++) pic_set_line(irq, true);
    EXPECT_EQ(serve_all(), GetParam().order);
}

INSTANTIATE_TEST_SUITE_P(Commands, PicPriority,
                         ::testing::Values(PriorityCase{0, "01234567"},
                                           PriorityCase{PIC_SET_PRIORITY | 2, "34567012"},
                                           PriorityCase{PIC_SET_PRIORITY | 7, "01234567"},
                                           PriorityCase{PIC_SET_PRIORITY | 0, "12345670"}));

TEST_F(Pic8259, LowerLevelsWaitWhileAHigherOneIsInService)
{
    pic_set_line(4, true);
    ASSERT_EQ(pic_acknowledge(), 12);
    pic_set_line(6, true);
    EXPECT_EQ(pic_pending(), -1);
    pic_set_line(1, true);
    EXPECT_EQ(pic_acknowledge(), 9) << "a higher level nests";
    port_out(PIC_CMD, PIC_EOI);  // ends IRQ 1, the highest in service
    EXPECT_EQ(pic.isr, 1 << 4);
    port_out(PIC_CMD, PIC_SPECIFIC_EOI | 4);
    EXPECT_EQ(pic_acknowledge(), 14);
}

TEST_F(Pic8259, MaskedRequestWaitsInIrrUntilUnmasked)
{
    port_out(PIC_IMR, 1 << 4);
    pic_set_line(4, true);
    EXPECT_EQ(pic_pending(), -1);
    EXPECT_EQ(port_in(PIC_CMD), 1 << 4) << "IRR reads at port 0x20";
    EXPECT_EQ(port_in(PIC_IMR), 1 << 4);
    port_out(PIC_IMR, 0);
    EXPECT_EQ(pic_acknowledge(), 12);
    port_out(PIC_CMD, 0x0B);  // OCW3: read ISR
    EXPECT_EQ(port_in(PIC_CMD), 1 << 4);
}

// ---- The CPU: flag and entry -----------------------------------------------------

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

// ---- Vectors, BIOS and TARVE's image ---------------------------------------------------

TEST_F(MachineTest, VectorsStartAsAfterBoot)
{
    for (uint8_t v = 0x60; v <= 0x66; v++) EXPECT_TRUE(far_is_null(read_ivt_entry(v))) << int(v);
    for (uint8_t v = 8; v < 16; v++) {
        FarPtr p = get_vector(v);
        EXPECT_TRUE(host::is_bios_irq_default(p));
        EXPECT_NE(read_far_byte(p), 0xCF);
    }
}

TEST_F(MachineTest, OtherProgramsVectorsFromTarveIvt)
{
    set_machine_env("TARVE_IVT", "60:busy,61:iret,62:null,63:busy");
    start(host::UartModel::uart_16550a);
    EXPECT_FALSE(far_is_null(read_ivt_entry(0x60)));
    EXPECT_NE(read_far_byte(read_ivt_entry(0x60)), 0xCF);
    EXPECT_EQ(read_far_byte(read_ivt_entry(0x61)), 0xCF);
    EXPECT_TRUE(far_is_null(read_ivt_entry(0x62)));
    EXPECT_NE(read_far_byte(read_ivt_entry(0x63)), 0xCF);
    EXPECT_FALSE(read_ivt_entry(0x60) == read_ivt_entry(0x63));
}

TEST_F(MachineTest, SetVectorWritesTheTableOffsetFirst)
{
    set_vector(0x61, FarPtr{0x1234, 0xABCD});
    EXPECT_EQ(host::linear(0x61 * 4)[0], 0x34);
    EXPECT_EQ(host::linear(0x61 * 4)[1], 0x12);
    EXPECT_EQ(host::linear(0x61 * 4)[2], 0xCD);
    EXPECT_EQ(host::linear(0x61 * 4)[3], 0xAB);
    EXPECT_TRUE(get_vector(0x61) == (FarPtr{0x1234, 0xABCD}));
}

TEST_F(MachineTest, HandlersLieInTarvesCodeSegment)
{
    FarPtr a = handler_address(Handler::uart_8250), b = handler_address(Handler::uart_16550),
           c = handler_address(Handler::net_isr);
    EXPECT_EQ(a.segment, host::load_segment());
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(b == c);
    EXPECT_NE(read_far_byte(c), 0xCF) << "a hooked vector must not look free";
}

struct BusCase {
    const char* bus;
    bool call_succeeds;
    uint8_t feature_bit;
    uint16_t com3_base;
};

class Bus : public MachineTest, public ::testing::WithParamInterface<BusCase> {};

TEST_P(Bus, ConfigurationTableAndPortsFollowTarveBus)
{
    set_machine_env("TARVE_BUS", GetParam().bus);
    set_machine_env("TARVE_COM", "3");
    start(host::UartModel::uart_16550a);
    FarPtr table{};
    ASSERT_EQ(system_config(&table), GetParam().call_succeeds);
    if (GetParam().call_succeeds) {
        EXPECT_EQ(read_far_byte(FarPtr{uint16_t(table.offset + 5), table.segment}) & 0x02, GetParam().feature_bit);
    }
    EXPECT_EQ(base(), GetParam().com3_base);
}

INSTANTIATE_TEST_SUITE_P(Buses, Bus,
                         ::testing::Values(BusCase{"isa", true, 0, 0x3E8}, BusCase{"mca", true, 2, 0x3220},
                                           BusCase{"none", false, 0, 0x3E8}));

TEST_F(MachineTest, PortsNobodyAnswersReadAllOnes)
{
    EXPECT_EQ(port_in(0x2F8 + UART_IIR), 0xFF);
    port_out(0x2F8 + UART_IER, 0x0F);
    EXPECT_EQ(in(UART_IER), 0);
}

// The control block's address follows TARVE_LOAD_SEGMENT, which is fixed for
// the life of a process: a child run of this test program reports it.
uint32_t control_block_address_in_child(const char* segment)
{
    std::string command = std::string("TARVE_LOAD_SEGMENT=") + segment + " TARVE_REPORT_BLOCK=1 /proc/" +
                          std::to_string(getpid()) + "/exe --gtest_filter=MachineTest.ReportsControlBlock 2>/dev/null";
    FILE* child = popen(command.c_str(), "r");
    char line[256];
    uint32_t address = 0;
    while (child && fgets(line, sizeof line, child))
        if (sscanf(line, "control block at %u", &address) == 1) break;
    if (child) pclose(child);
    return address;
}

TEST_F(MachineTest, ReportsControlBlock)
{
    if (!getenv("TARVE_REPORT_BLOCK")) GTEST_SKIP() << "run by ControlBlockFollowsTheLoadSegment";
    printf("control block at %u\n", linear_address(&net_control_block));
}

TEST_F(MachineTest, ControlBlockFollowsTheLoadSegment)
{
    uint32_t low = control_block_address_in_child("0B00");
    uint32_t high = control_block_address_in_child("0B01");
    EXPECT_GT(low, 0xB000u);
    EXPECT_EQ(high, low + 16);
    EXPECT_EQ(linear_address(&net_control_block) % 16, low % 16);
    net_control_block.id = NET_BLOCK_ID;
    EXPECT_EQ(host::linear(linear_address(&net_control_block))[0], 0x78) << "the block lives in real-mode memory";
}

}  // namespace
