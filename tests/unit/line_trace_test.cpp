// TARVE_TRACE on the emulated PC, mostly in stepped mode: the times the
// trace gives the received and the sent bytes and the order of what the
// program set, read back from the file.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "hw/uart.h"
#include "platform/host/host.h"
#include "platform/host/machine/machine_internal.h"
#include "platform/host/trace/trace.h"
#include "platform/host/trace/trace_file.h"
#include "support/machine_fixture.h"
#include "support/scratch_dir.h"

using host::TraceRecord;
using host::UartModel;

namespace {

// ---- A small reader of the file (the format is in trace_file.h) ----------------------

struct Record {
    TraceRecord type;
    uint64_t at;
    std::vector<uint8_t> payload;
};

// A unit of one direction's stream: a byte of BYTES or CONDITION.
struct Unit {
    uint64_t at;
    uint8_t byte;
    uint8_t condition;
    bool operator==(const Unit&) const = default;
};

uint64_t uvarint(const std::vector<uint8_t>& data, size_t& at)
{
    uint64_t v = 0;
    for (int shift = 0; at < data.size(); shift += 7) {
        uint8_t b = data[at++];
        v |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) break;
    }
    return v;
}

std::vector<Record> read_trace(const std::string& path)
{
    std::vector<uint8_t> data;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        for (int c; (c = fgetc(f)) != EOF;) data.push_back(uint8_t(c));
        fclose(f);
    }
    std::vector<Record> out;
    if (data.size() < 12 || std::string(data.begin(), data.begin() + 8) != "TARVETRC") {
        ADD_FAILURE() << "no trace header in " << path;
        return out;
    }
    uint64_t time = 0;
    for (size_t at = 12; at < data.size();) {
        auto type = TraceRecord(data[at++]);
        uint64_t zigzag = uvarint(data, at);
        time += uint64_t(int64_t(zigzag >> 1) ^ -int64_t(zigzag & 1));
        uint64_t length = uvarint(data, at);
        if (at + length > data.size()) break;
        out.push_back({type, time, std::vector<uint8_t>(data.begin() + long(at), data.begin() + long(at + length))});
        at += length;
    }
    return out;
}

std::vector<Unit> stream(const std::vector<Record>& records, uint8_t dir)
{
    std::vector<Unit> out;
    for (const Record& r : records) {
        if (r.payload.empty() || r.payload[0] != dir) continue;
        if (r.type == TraceRecord::condition && r.payload.size() == 3) {
            out.push_back({r.at, r.payload[1], r.payload[2]});
        } else if (r.type == TraceRecord::bytes) {
            size_t at = 1;
            size_t n = size_t(uvarint(r.payload, at));
            size_t gaps = at + n;
            uint64_t t = r.at;
            for (size_t i = 0; i < n; i++) {
                if (i > 0) t += uvarint(r.payload, gaps);
                out.push_back({t, r.payload[at + i], 0});
            }
        }
    }
    return out;
}

constexpr uint8_t SENT = 0, RECEIVED = 1;
constexpr uint16_t ON = UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2;

class TracedMachine : public MachineTest {
protected:
    // The machine started again, recording into a file of the test's own.
    void start_traced(UartModel model)
    {
        ASSERT_TRUE(scratch_.make("trace"));
        path_ = scratch_ / "line.trc";
        set_machine_env("TARVE_TRACE", path_.c_str());
        start(model);
    }
    // Switched off, which closes the file, and read back.
    std::vector<Record> stop_and_read()
    {
        host::machine_stop();
        line_ = nullptr;
        return read_trace(path_);
    }

    ScratchDir scratch_;
    std::string path_;
};

// ---- Received bytes: each at the moment the receiver has it ------------------------

struct ReceiveCase {
    UartModel model;
    uint16_t divisor;
};

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << model_name(c.model) << " divisor " << c.divisor; }

class ReceivedTimes : public TracedMachine, public ::testing::WithParamInterface<ReceiveCase> {};

// A burst the far end writes at once, a byte with a framing error and a
// break among it: the trace keeps them in the order they came, each at the
// moment the program can first see it in LSR, one character after the one
// before, not at the moment of the read that brought them all.
TEST_P(ReceivedTimes, EachByteAtItsMomentInTheReceiver)
{
    start_traced(GetParam().model);
    program_uart(GetParam().divisor);
    out(UART_FCR, UART_FCR_ENABLE);  // the 8250 has no FCR: the write goes nowhere
    const uint64_t c = char_ns();
    run_for_ns(3 * c + 12345);  // the burst starts between two characters' moments
    std::vector<Unit> sent;
    for (uint8_t b : test_support::pattern(20)) sent.push_back({0, b, 0});
    sent.push_back({0, 'x', host::LINE_FRAMING});
    sent.push_back({0, 0x00, host::LINE_BREAK});
    for (uint8_t b : test_support::pattern(3, 200)) sent.push_back({0, b, 0});
    const uint64_t t0 = host::now_ns();
    for (const Unit& u : sent) far_end_send_with(u.byte, u.condition);

    // Read as soon as LSR shows a byte: in steps shorter than a character,
    // so the byte a step brings arrived within it.
    const uint64_t step = c / 4;
    std::vector<uint64_t> seen;
    for (int i = 0; i < 4 * 40 && seen.size() < sent.size(); i++) {
        run_for_ns(step);
        for (uint8_t lsr = in(UART_LSR); lsr & UART_LSR_DR; lsr = in(UART_LSR)) {
            (void)in(UART_RBR);
            seen.push_back(host::now_ns());
        }
    }
    ASSERT_EQ(seen.size(), sent.size());

    std::vector<Unit> got = stream(stop_and_read(), RECEIVED);
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE("unit " + std::to_string(i));
        EXPECT_EQ(got[i].byte, sent[i].byte);
        EXPECT_EQ(got[i].condition, sent[i].condition);
        EXPECT_EQ(got[i].at, t0 + (i + 1) * c);
        EXPECT_GT(got[i].at + step, seen[i]);
        EXPECT_LE(got[i].at, seen[i]);
        if (i > 0) {
            EXPECT_GE(got[i].at - got[i - 1].at, c);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ModelsAndSpeeds, ReceivedTimes,
                         ::testing::Values(ReceiveCase{UartModel::uart_16550a, 1},
                                           ReceiveCase{UartModel::uart_16550a, 12},
                                           ReceiveCase{UartModel::uart_8250, 1}, ReceiveCase{UartModel::uart_8250, 12}),
                         [](const ::testing::TestParamInfo<ReceiveCase>& info) {
                             return std::string(model_name(info.param.model)) + "_" +
                                 std::to_string(115200 / info.param.divisor);
                         });

// A byte lost on the way is still a byte of the line: it keeps its place and
// its character time in the trace, with its fault beside it, and the bytes
// behind it come no sooner.
TEST_F(TracedMachine, ADroppedByteKeepsItsPlaceAndItsTime)
{
    start_traced(UartModel::uart_16550a);
    program_uart(1);
    out(UART_FCR, UART_FCR_ENABLE);
    ASSERT_TRUE(host::configure_faults("after:2,drop:1", 1));
    const uint64_t c = char_ns();
    const uint64_t t0 = host::now_ns();
    far_end_send("abcde");
    run_for_ns(10 * c);
    EXPECT_EQ(in(UART_RBR), 'a');
    EXPECT_EQ(in(UART_RBR), 'b');
    EXPECT_EQ(in(UART_LSR)&UART_LSR_DR, 0);

    std::vector<Record> records = stop_and_read();
    std::vector<Unit> got = stream(records, RECEIVED);
    std::vector<Unit> want;
    for (int i = 0; i < 5; i++) want.push_back({t0 + uint64_t(i + 1) * c, uint8_t('a' + i), 0});
    EXPECT_EQ(got, want);
    std::vector<Unit> drops;  // as (time, byte)
    for (const Record& r : records)
        if (r.type == TraceRecord::fault && r.payload.at(0) == uint8_t(host::TraceFault::drop))
            drops.push_back({r.at, r.payload.at(1), 0});
    EXPECT_EQ(drops, std::vector<Unit>(want.begin() + 2, want.end()));
}

// A far end that is slow to read, on the real clock: the read right after
// the one that brought the first bytes takes a while, and a byte the far end
// writes meanwhile comes with it.
class SlowSecondRead : public TestLine {
public:
    size_t receive(host::LineByte* out, size_t max) override
    {
        if (armed_) {
            armed_ = false;
            const uint64_t until = host::now_ns() + delay_ns;
            while (host::now_ns() < until) {
            }
            push(&late, 1);
            late_at = host::now_ns();
        }
        size_t n = TestLine::receive(out, max);
        if (n > 0 && !late_at) {
            armed_ = true;
            push(nullptr, 0);  // read again at once
        }
        return n;
    }
    uint64_t delay_ns = 0;
    uint8_t late = 'x';
    std::atomic<uint64_t> late_at{0};  // when it was written, at the latest

private:
    bool armed_ = false;
};

// The step that reads began before the first bytes' moments in the receiver
// had passed, and the late byte is read after them: it is received a
// character after it came, not right behind the bytes that were there.
TEST_F(TracedMachine, AByteReadLateStartsWhenItCame)
{
    ASSERT_TRUE(scratch_.make("trace"));
    path_ = scratch_ / "line.trc";
    set_machine_env("TARVE_TRACE", path_.c_str());
    host::machine_stop();
    auto* line = new SlowSecondRead;
    line_ = line;
    host::MachineOptions options;
    options.stepped = false;
    host::machine_start_on_line(options, host::trace_line(line, "test"));
    program_uart(1);
    out(UART_FCR, UART_FCR_ENABLE);
    const uint64_t c = char_ns();
    line->delay_ns = 5 * c / 2;
    far_end_send("ab");
    // Not a look at the UART meanwhile: a register access brings the
    // receiver up to the moment, which would take the first bytes in
    // before the late one is read.
    const uint64_t give_up = host::now_ns() + 5'000'000'000;
    while (!line->late_at && host::now_ns() < give_up) usleep(100);
    usleep(useconds_t(10 * c / 1000));
    std::string got;
    while (in(UART_LSR)&UART_LSR_DR) got += char(in(UART_RBR));
    ASSERT_EQ(got, "abx");

    // The machine's stop deletes the line.
    const uint64_t late_at = line->late_at;
    std::vector<Unit> units = stream(stop_and_read(), RECEIVED);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_GE(units[2].at, late_at + c);
    EXPECT_GE(units[2].at - units[1].at, c);
}

// ---- Sent bytes: each at the moment its last bit left the UART -----------------------

struct SendCase {
    UartModel model;
    uint16_t divisor;
    int depth;              // the FIFO's, or the 8250's one holding register
    uint64_t step_eighths;  // the machine's step, in eighths of a character
};

void PrintTo(const SendCase& c, std::ostream* os)
{
    *os << model_name(c.model) << " divisor " << c.divisor << " step " << c.step_eighths << "/8";
}

class SentTimes : public TracedMachine, public ::testing::WithParamInterface<SendCase> {};

// Bursts written while the transmitter is idle, as soon as it has room and
// while its last byte is still going: a byte leaves a character after the
// later of its write and the end of the byte ahead of it. The trace has
// each at that moment exactly, whatever the step that handed it to the
// line; with steps of several characters, a step hands over several.
TEST_P(SentTimes, EachByteAtTheEndOfItsCharacter)
{
    const SendCase& p = GetParam();
    start_traced(p.model);
    program_uart(p.divisor);
    out(UART_FCR, UART_FCR_ENABLE);
    out(UART_MCR, ON);
    const uint64_t c = char_ns();
    const uint64_t step = c * p.step_eighths / 8;
    run_for_ns(2 * c + 12345);  // the first burst starts between two steps' moments

    std::vector<Unit> want;
    uint64_t free_at = 0;  // when the byte last written is through
    uint8_t next = 0x20;
    auto write_burst = [&](int n) {
        for (int i = 0; i < n; i++, next += 7) {
            out(UART_THR, next);
            free_at = std::max(free_at, host::now_ns()) + c;
            want.push_back({free_at, next, 0});
        }
    };
    auto run_until_lsr = [&](uint8_t bit) { return run_until([&] { return (in(UART_LSR)&bit) != 0; }, 40 * c, step); };
    write_burst(p.depth + 1);  // idle: the shift register takes one at once
    ASSERT_TRUE(run_until_lsr(UART_LSR_THRE));
    write_burst(p.depth);  // behind a byte still in the shift register
    ASSERT_TRUE(run_until_lsr(UART_LSR_TEMT));
    run_for_ns(3 * c + 777);
    write_burst(p.depth + 1);  // idle again, at a moment of its own
    ASSERT_TRUE(run_until_lsr(UART_LSR_TEMT));
    run_for_ns(2 * c);
    ASSERT_EQ(line_->sent().size(), want.size());

    EXPECT_EQ(stream(stop_and_read(), SENT), want);
}

INSTANTIATE_TEST_SUITE_P(ModelsSpeedsSteps, SentTimes,
                         ::testing::Values(SendCase{UartModel::uart_16550a, 1, 16, 2},
                                           SendCase{UartModel::uart_16550a, 1, 16, 29},
                                           SendCase{UartModel::uart_16550a, 12, 16, 11},
                                           SendCase{UartModel::uart_8250, 1, 1, 3},
                                           SendCase{UartModel::uart_8250, 12, 1, 21}),
                         [](const ::testing::TestParamInfo<SendCase>& info) {
                             return std::string(model_name(info.param.model)) + "_" +
                                 std::to_string(115200 / info.param.divisor) + "_step" +
                                 std::to_string(info.param.step_eighths);
                         });

// ---- What the program set, in its order ------------------------------------------------

struct Write {
    enum What { divisor, mcr, lcr } what;
    uint16_t value;
};

struct Expect {
    TraceRecord type;
    uint32_t value;  // bit/s, or the control bits (1 DTR, 2 RTS, 4 break)
    int step;        // the step whose moment it has; -1: switched off
};

struct ProgramCase {
    const char* name;
    std::vector<std::vector<Write>> steps;  // the writes of one moment each
    std::vector<Expect> want;
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class ProgramOrder : public TracedMachine, public ::testing::WithParamInterface<ProgramCase> {};

constexpr TraceRecord SPEED = TraceRecord::speed, CONTROL = TraceRecord::control;

TEST_P(ProgramOrder, SpeedAndControlLinesAsTheProgramSetThem)
{
    start_traced(UartModel::uart_16550a);
    std::vector<uint64_t> moments;
    for (const std::vector<Write>& writes : GetParam().steps) {
        moments.push_back(host::now_ns());
        for (const Write& w : writes) {
            if (w.what == Write::divisor) program_uart(w.value);
            if (w.what == Write::mcr) out(UART_MCR, uint8_t(w.value));
            if (w.what == Write::lcr) out(UART_LCR, uint8_t(w.value));
        }
        run_for_ns(1'000'000);
    }
    const uint64_t off = host::now_ns();
    std::vector<std::string> got, want;
    for (const Record& r : stop_and_read()) {
        if (r.type == SPEED) {
            size_t at = 0;
            got.push_back("speed " + std::to_string(uvarint(r.payload, at)) + " at " + std::to_string(r.at));
        } else if (r.type == CONTROL) {
            got.push_back("control " + std::to_string(r.payload.at(1)) + " at " + std::to_string(r.at));
        }
    }
    for (const Expect& e : GetParam().want)
        want.push_back(std::string(e.type == SPEED ? "speed " : "control ") + std::to_string(e.value) + " at " +
                       std::to_string(e.step < 0 ? off : moments.at(size_t(e.step))));
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramOrder,
    ::testing::Values(
        ProgramCase{"speed_then_lines_at_once",
                    {{{Write::divisor, 1}, {Write::mcr, ON}}},
                    {{SPEED, 115200, 0}, {CONTROL, 3, 0}, {CONTROL, 0, -1}}},
        ProgramCase{"lines_then_speed",
                    {{{Write::mcr, ON}}, {{Write::divisor, 12}}},
                    {{CONTROL, 3, 0}, {SPEED, 9600, 1}, {CONTROL, 0, -1}}},
        // The power-on divisor is not a speed anyone set.
        ProgramCase{"speed_never_set", {{{Write::mcr, ON}}}, {{CONTROL, 3, 0}, {CONTROL, 0, -1}}},
        // 300 bit/s from 9600 passes through 900 while its two bytes are
        // written; only the whole divisor counts.
        ProgramCase{"divisor_of_two_bytes", {{{Write::divisor, 384}}}, {{SPEED, 300, 0}}},
        ProgramCase{"same_speed_again_and_a_new_one",
                    {{{Write::divisor, 1}}, {{Write::divisor, 1}}, {{Write::divisor, 12}}},
                    {{SPEED, 115200, 0}, {SPEED, 9600, 2}}},
        ProgramCase{"break_on_and_off",
                    {{{Write::divisor, 1}, {Write::mcr, ON}}, {{Write::lcr, 0x43}}, {{Write::lcr, 0x03}}},
                    {{SPEED, 115200, 0}, {CONTROL, 3, 0}, {CONTROL, 7, 1}, {CONTROL, 3, 2}, {CONTROL, 0, -1}}},
        // Each line on its own, then both, then one dropped: DTR is bit 1 of
        // the record, RTS bit 2, never the one for the other.
        ProgramCase{"dtr_and_rts_apart",
                    {{{Write::mcr, UART_MCR_DTR | UART_MCR_OUT2}},
                     {{Write::mcr, UART_MCR_RTS | UART_MCR_OUT2}},
                     {{Write::mcr, ON}},
                     {{Write::mcr, UART_MCR_DTR | UART_MCR_OUT2}}},
                    {{CONTROL, 1, 0}, {CONTROL, 2, 1}, {CONTROL, 3, 2}, {CONTROL, 1, 3}, {CONTROL, 0, -1}}},
        // Loopback keeps DTR and RTS off the line.
        ProgramCase{
            "loopback", {{{Write::mcr, ON}}, {{Write::mcr, ON | UART_MCR_LOOP}}}, {{CONTROL, 3, 0}, {CONTROL, 0, 1}}}),
    [](const ::testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.name); });

}  // namespace
