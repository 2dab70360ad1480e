// The automatic choices: UART address and IRQ by bus and port number, and
// the first free game vector from 0x60 to 0x66.
#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "control/startup.h"
#include "platform/host/host.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "support/core_state.h"
#include "support/machine_fixture.h"

namespace {

// The fixture does no set-up of its own: a test calls machine() with the bus and vector table it
// wants, changes settings, runs the search, then takes the console text with output(). The death
// test below uses the same fixture without either call.
class SelectTest : public MachineTest {
protected:
    // The machine laid out afresh with TARVE_BUS / TARVE_IVT as given.
    void machine(const char* bus, const char* ivt)
    {
        // A null argument leaves its variable alone. Both are set before start(), which lays the
        // machine out from them.
        if (bus) set_machine_env("TARVE_BUS", bus);
        if (ivt) set_machine_env("TARVE_IVT", ivt);
        start(uart_model());
        // This replaces the whole of settings, so a test assigns its own fields only after
        // machine() returns.
        settings = program_start_settings();
        host::capture_console(true);
    }

    void TearDown() override
    {
        // Repeats what output() does, for a test that ends before reaching it.
        host::capture_console(false);
        MachineTest::TearDown();
    }

    static std::string output()
    {
        // The text is copied by its length while capture is still on, and only then is capture
        // switched off. Call this once for each machine(), after the code under test has printed.
        size_t length = 0;
        const char* text = host::captured_console(&length);
        std::string printed(text, length);
        host::capture_console(false);
        return printed;
    }
};

// ---- find_uart ----------------------------------------------------------------------

struct UartCase {
    const char* name;
    const char* bus;  // isa, mca, none: the BIOS call fails
    int16_t com;
    // -1 leaves the IRQ open for find_uart to fill; any other value must survive.
    int16_t irq;      // as the file left them
    uint16_t port;
    int16_t want_irq;
    uint16_t want_port;
    // The whole console text, compared exactly; an empty string means nothing may be printed.
    const char* message;
};

// GoogleTest calls this to show a parameter, so a failure names the case and not its raw bytes.
void PrintTo(const UartCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds the parameter to a fixture that also has to serve a plain TEST_F.
class FindUart : public SelectTest, public ::testing::WithParamInterface<UartCase> {};

TEST_P(FindUart, FillsWhatIsLeftOpen)
{
    const UartCase& c = GetParam();
    machine(c.bus, nullptr);
    settings.com = c.com;
    settings.irq = c.irq;
    settings.port = c.port;
    find_uart();
    std::string printed = output();
    EXPECT_EQ(settings.irq, c.want_irq);
    EXPECT_EQ(settings.port, c.want_port);
    EXPECT_EQ(printed, c.message);
}

constexpr uint16_t AUTO = AUTOMATIC_PORT;

// IRQ and port are filled independently. COM2 on ISA with IRQ 5 given keeps 5 and still gets
// 0x2F8; COM3 on MCA with port 0x2E8 given keeps it and gets IRQ 3, where ISA's COM3 has 4. When
// the BIOS call fails, COM3 gets ISA's 4 and 0x3E8.
INSTANTIATE_TEST_SUITE_P(Select, FindUart, ::testing::ValuesIn(std::vector<UartCase>{
    {"isa_com1", "isa", 1, -1, AUTO, 4, 0x3F8, "Looking for UART at port 0x3f8, irq 4...\r\n\r\n"},
    {"isa_com2", "isa", 2, -1, AUTO, 3, 0x2F8, "Looking for UART at port 0x2f8, irq 3...\r\n\r\n"},
    {"isa_com3", "isa", 3, -1, AUTO, 4, 0x3E8, "Looking for UART at port 0x3e8, irq 4...\r\n\r\n"},
    {"isa_com4", "isa", 4, -1, AUTO, 3, 0x2E8, "Looking for UART at port 0x2e8, irq 3...\r\n\r\n"},
    {"mca_com1", "mca", 1, -1, AUTO, 4, 0x3F8, "Looking for UART at port 0x3f8, irq 4...\r\n\r\n"},
    {"mca_com3", "mca", 3, -1, AUTO, 3, 0x3220, "Looking for UART at port 0x3220, irq 3...\r\n\r\n"},
    {"mca_com4", "mca", 4, -1, AUTO, 3, 0x3228, "Looking for UART at port 0x3228, irq 3...\r\n\r\n"},
    {"irq_from_file_kept", "isa", 2, 5, AUTO, 5, 0x2F8, "Looking for UART at port 0x2f8, irq 5...\r\n\r\n"},
    {"port_from_file_kept", "mca", 3, -1, 0x2E8, 3, 0x2E8, "Looking for UART at port 0x2e8, irq 3...\r\n\r\n"},
    {"bios_fails_isa_tables_silently", "none", 3, -1, AUTO, 4, 0x3E8, ""},
    {"bios_fails_irq_from_file_kept", "none", 2, 5, AUTO, 5, 0x2F8, ""},
}), [](const ::testing::TestParamInfo<UartCase>& info) { return std::string(info.param.name); });

// ---- find_net_vector ------------------------------------------------------------------

const char* const none_free_warning =
    "Warning: no NULL or iret interrupt vectors were found in the 0x60 to 0x66\r\n"
    "range.  You can specify a vector with the VECTOR=0x<num> line in modem.cfg.\r\n"
    "Press a key to continue...\r\n";

struct VectorCase {
    const char* name;
    // Pairs of hex vector and state, split by commas. A vector not listed counts as free, so
    // "60:busy" alone gives 0x61.
    const char* ivt;  // TARVE_IVT: what other programs hold
    int16_t want;
    const char* message;
};

void PrintTo(const VectorCase& c, std::ostream* os) { *os << c.name; }

class FindNetVector : public SelectTest, public ::testing::WithParamInterface<VectorCase> {};

// A key is typed ahead in every case: only the warning may take it.
TEST_P(FindNetVector, TakesFirstFree)
{
    const VectorCase& c = GetParam();
    machine(nullptr, c.ivt);
    FarPtr before[7];
    for (int v = 0; v < 7; ++v) before[v] = read_ivt_entry(uint8_t(0x60 + v));
    // The waiting key also lets the warning's key prompt return at once, so the test cannot hang
    // there.
    host::push_keys("k", 1);
    find_net_vector();
    bool key_left = key_ready() != 0;
    std::string printed = output();
    EXPECT_EQ(settings.vector, c.want);
    EXPECT_EQ(printed, c.message);
    // With no message expected the key must still be waiting; with the warning it must be gone.
    EXPECT_EQ(key_left, *c.message == '\0');
    // The search only looks.
    for (int v = 0; v < 7; ++v) EXPECT_TRUE(read_ivt_entry(uint8_t(0x60 + v)) == before[v]) << v;
}

// The lowest free vector wins, whether null or iret. With all seven busy the setting still ends at
// 0x66, so only the warning tells that case from "only_the_last_free".
INSTANTIATE_TEST_SUITE_P(Select, FindNetVector, ::testing::ValuesIn(std::vector<VectorCase>{
    {"all_null", nullptr, 0x60, ""},
    {"first_busy", "60:busy", 0x61, ""},
    {"two_busy_then_null", "60:busy,61:busy,62:null", 0x62, ""},
    {"iret_handler_is_free", "60:busy,61:iret", 0x61, ""},
    {"only_the_last_free", "60:busy,61:busy,62:busy,63:busy,64:busy,65:busy", 0x66, ""},
    {"last_one_iret", "60:busy,61:busy,62:busy,63:busy,64:busy,65:busy,66:iret", 0x66, ""},
    {"all_seven_busy", "60:busy,61:busy,62:busy,63:busy,64:busy,65:busy,66:busy", 0x66, none_free_warning},
}), [](const ::testing::TestParamInfo<VectorCase>& info) { return std::string(info.param.name); });

// ---- refuse_reserved_vector ------------------------------------------------------------

// A vector the PC lives on ends the program before anything is touched, with
// a message saying whose it is; any other vector is left to the operator,
// untested. The message goes to fd 2 here so that the death test sees it.
using RefuseVectorDeathTest = SelectTest;

TEST_F(RefuseVectorDeathTest, VectorsOfThePcAreRefusedOthersAreNotTested)
{
    // In this style the child process starts the test program again and runs this test up to the
    // statement being checked, rather than carrying on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Refused {
        // Wider than a vector number on purpose: the low byte decides, so 0x10C is refused as 0x0c
        // while the message still quotes the value as set.
        int16_t vector;
        // A regular expression searched for within the error output, hence the escaped full stops;
        // it may cover just part of the message.
        const char* message;
    };
    // Each range at both ends; the vector past an end is refused by its
    // neighbour or, after 0x5F and 0x77, left to the operator below.
    const Refused refused[] = {
        {0x00, "VECTOR=0x0 cannot be used: vector 0x00 belongs to the processor\\."},
        {0x07, "vector 0x07 belongs to the processor\\."},
        {0x08, "vector 0x08 belongs to the first interrupt controller\\."},
        {0x0C, "VECTOR=0xc cannot be used: vector 0x0c belongs to the first interrupt controller\\."},
        {0x10C, "VECTOR=0x10c cannot be used: vector 0x0c belongs to the first interrupt controller\\."},
        {0x0F, "vector 0x0f belongs to the first interrupt controller\\."},
        {0x10, "vector 0x10 belongs to the BIOS\\."},
        {0x1F, "vector 0x1f belongs to the BIOS\\."},
        {0x20, "vector 0x20 belongs to DOS\\."},
        {0x21, "vector 0x21 belongs to DOS\\."},
        {0x3F, "vector 0x3f belongs to DOS\\."},
        {0x40, "vector 0x40 belongs to the BIOS\\."},
        {0x4A, "vector 0x4a belongs to the BIOS\\."},
        {0x5F, "vector 0x5f belongs to the BIOS\\."},
        {0x70, "vector 0x70 belongs to the second interrupt controller\\."},
        {0x74, "vector 0x74 belongs to the second interrupt controller\\."},
        {0x77, "vector 0x77 belongs to the second interrupt controller\\."},
        {0x177, "VECTOR=0x177 cannot be used: vector 0x77 belongs to the second interrupt controller\\."},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.vector);
        settings.vector = r.vector;
        // GoogleTest matches only what the child writes to stderr, so capture goes off and fd 1 is
        // pointed at fd 2. Returning from refuse_reserved_vector() would fail the check, as would
        // an exit code other than 1.
        EXPECT_EXIT(
            {
                host::capture_console(false);
                dup2(2, 1);
                refuse_reserved_vector();
            },
            ::testing::ExitedWithCode(1), r.message);
    }
    // These calls run in the test process itself, so a wrong refusal would end the whole run.
    // 0x160, 0x16F and 0x178 pass because their low bytes 0x60, 0x6F and 0x78 are outside the
    // refused ranges.
    for (int16_t vector : {0x60, 0x66, 0x67, 0x6F, 0x78, 0x80, 0xFF, 0x160, 0x16F, 0x178}) {
        SCOPED_TRACE(vector);
        settings.vector = vector;
        refuse_reserved_vector();
        // The setting is kept in full: 0x160 is not cut down to 0x60.
        EXPECT_EQ(settings.vector, vector);
    }
}

}  // namespace
