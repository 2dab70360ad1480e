// The 8259: edges, priorities, end of interrupt and the mask.
#include <gtest/gtest.h>

#include <string>

#include "hw/pic.h"
#include "platform/host/machine/machine_internal.h"
#include "support/machine_fixture.h"

namespace {

using host::pic;
using host::pic_acknowledge;
using host::pic_pending;
using host::pic_set_line;

// Drives the chip directly through its lines and ports, with the CPU's interrupts off so that no
// request is taken before the test acknowledges it.
class Pic8259 : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        disable_interrupts();  // the test plays the CPU's INTA itself
        // Unmasks all eight levels, so a request is held back only by priority or by a mask the
        // test sets.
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
        // Each request is ended before the next acknowledge, or its level would hold back the
        // lower ones. Lines left high give no new edge, so the loop runs dry and pic_acknowledge()
        // returns a negative number.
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
    // The vectors start at 8, so IRQ 4 arrives as 12.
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
    // The new edge is remembered while level 4 is in service, but a level cannot interrupt itself,
    // so it waits for the EOI.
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
    // All lines rise before the first acknowledge, so the order served comes from priority and not
    // from arrival.
    for (int irq = 0; irq < 8; irq++) pic_set_line(irq, true);
    EXPECT_EQ(serve_all(), GetParam().order);
}

// The low three bits name the level that becomes lowest, and the one after it becomes highest:
// with 2 the order starts at 3 and wraps round to end at 2. Naming 7 gives the same order as no
// command.
INSTANTIATE_TEST_SUITE_P(Commands, PicPriority,
                         ::testing::Values(PriorityCase{0, "01234567"},
                                           PriorityCase{PIC_SET_PRIORITY | 2, "34567012"},
                                           PriorityCase{PIC_SET_PRIORITY | 7, "01234567"},
                                           PriorityCase{PIC_SET_PRIORITY | 0, "12345670"}));

// OCW2 by the datasheet's numbers, with IRQ 1 and IRQ 4 in service.
struct EndCase {
    uint8_t command;
    uint8_t isr_after;
    uint8_t lowest_after;
};

class PicEnd : public Pic8259, public ::testing::WithParamInterface<EndCase> {};

TEST_P(PicEnd, Ocw2EndsAndRotates)
{
    // IRQ 4 must be acknowledged first. IRQ 1 can nest above it, but the other way round IRQ 4
    // would have to wait. Both in service make the ISR 0x12.
    pic_set_line(4, true);
    ASSERT_EQ(pic_acknowledge(), 12);
    pic_set_line(1, true);
    ASSERT_EQ(pic_acknowledge(), 9);
    port_out(PIC_CMD, GetParam().command);
    EXPECT_EQ(pic.isr, GetParam().isr_after);
    EXPECT_EQ(pic.lowest, GetParam().lowest_after);
}

// From 0x12, ending IRQ 1 leaves 0x10 and ending IRQ 4 leaves 0x02. The rotating forms also make
// the ended level the lowest; otherwise it stays 7, unless set priority names another.
INSTANTIATE_TEST_SUITE_P(Commands, PicEnd,
                         ::testing::Values(EndCase{0x20, 0x10, 7},    // non-specific EOI: the highest, IRQ 1
                                           EndCase{0x64, 0x02, 7},    // specific EOI of level 4
                                           EndCase{0xA0, 0x10, 1},    // rotate on non-specific EOI
                                           EndCase{0xE4, 0x02, 4},    // rotate on specific EOI of level 4
                                           EndCase{0xC2, 0x12, 2},    // set priority: ends nothing
                                           EndCase{0x40, 0x12, 7}));  // no operation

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
    // IRQ 6 has been waiting since its edge and gets through, as vector 14, only when level 4 has
    // ended as well.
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
    // The acknowledge moved the bit from IRR to ISR, so the same value now comes from the other
    // register.
    EXPECT_EQ(port_in(PIC_CMD), 1 << 4);
}

}  // namespace
