// The vector table, BIOS and TARVE's image the machine starts with.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "abi/control_block.h"
#include "hw/pic.h"
#include "platform/host/machine/machine_internal.h"
#include "support/machine_fixture.h"

namespace {

TEST_F(MachineTest, VectorsAndMaskStartAsAfterBoot)
{
    for (uint8_t v = 0x60; v <= 0x66; v++) EXPECT_TRUE(far_is_null(read_ivt_entry(v))) << int(v);
    // These are the vectors of the two interrupt controllers, IRQ 0 to 7 at 8 to 15 and IRQ 8 to
    // 15 at 0x70 to 0x77. Their BIOS handlers must not begin with 0xCF, the IRET opcode.
    for (uint8_t v : {8, 9, 10, 11, 12, 13, 14, 15, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77}) {
        FarPtr p = get_vector(v);
        EXPECT_TRUE(host::is_bios_irq_default(p)) << int(v);
        EXPECT_NE(read_far_byte(p), 0xCF);
    }
    // 0xB8 is binary 10111000, and a clear bit lets its IRQ through: 0, 1, 2 and 6.
    EXPECT_EQ(port_in(PIC_IMR), 0xB8) << "timer, keyboard, cascade and floppy unmasked";
}

TEST_F(MachineTest, OtherProgramsVectorsFromTarveIvt)
{
    // Each entry pairs a hex vector with what it should hold, and start then builds the table from
    // it. Busy means a handler whose first byte isn't IRET, and two busy vectors get different
    // addresses.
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
    // The entry for 0x61 is at 0x61 * 4 = 0x184. Each word is stored low byte first, so offset
    // 0x1234 becomes 0x34 0x12, with the segment two bytes further on.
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

// feature_bit is the expected value of byte 5 of the table masked with 0x02, so it is 0 or 2, and
// it isn't checked when the call fails.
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
    // Checked even when the call fails: without a configuration table COM3 keeps the ISA address
    // 0x3E8.
    EXPECT_EQ(base(), GetParam().com3_base);
}

INSTANTIATE_TEST_SUITE_P(Buses, Bus,
                         ::testing::Values(BusCase{"isa", true, 0, 0x3E8}, BusCase{"mca", true, 2, 0x3220},
                                           BusCase{"none", false, 0, 0x3E8}));

// The control block's address follows TARVE_LOAD_SEGMENT, which is fixed for
// the life of a process: a child run of this test program reports it.
uint32_t control_block_address_in_child(const char* segment)
{
    // The path uses this process's id because popen runs a shell, where /proc/self would no longer
    // mean the test program.
    std::string command = std::string("TARVE_LOAD_SEGMENT=") + segment + " TARVE_REPORT_BLOCK=1 /proc/" +
                          std::to_string(getpid()) + "/exe --gtest_filter=MachineTest.ReportsControlBlock 2>/dev/null";
    FILE* child = popen(command.c_str(), "r");
    char line[256];
    uint32_t address = 0;
    // Skips the test framework's own output until the report line matches. If the child can't
    // start or reports nothing, the address stays 0 and the caller's check against 0xB000 fails.
    while (child && fgets(line, sizeof line, child))
        if (sscanf(line, "control block at %u", &address) == 1) break;
    if (child) pclose(child);
    return address;
}

TEST_F(MachineTest, ReportsControlBlock)
{
    if (!getenv("TARVE_REPORT_BLOCK")) GTEST_SKIP() << "run by ControlBlockFollowsTheLoadSegment";
    // The wording must match the sscanf pattern in control_block_address_in_child.
    printf("control block at %u\n", linear_address(&net_control_block));
}

TEST_F(MachineTest, ControlBlockFollowsTheLoadSegment)
{
    uint32_t low = control_block_address_in_child("0B00");
    uint32_t high = control_block_address_in_child("0B01");
    // Segment 0x0B00 begins at 0x0B00 * 16 = 0xB000, and the block lies beyond that start.
    EXPECT_GT(low, 0xB000u);
    EXPECT_EQ(high, low + 16);
    // Moving the segment shifts addresses by multiples of 16, so the remainder agrees for any load
    // segment.
    EXPECT_EQ(linear_address(&net_control_block) % 16, low % 16);
    net_control_block.id = NET_BLOCK_ID;
    EXPECT_EQ(host::linear(linear_address(&net_control_block))[0], 0x78) << "the block lives in real-mode memory";
}

}  // namespace
