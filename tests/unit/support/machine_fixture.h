// A test's emulated PC: the machine in stepped mode, its UART plugged into a
// line whose far end the test holds.
//
//   class MyTest : public MachineTest {};
//   TEST_F(MyTest, Echo) {
//       far_end_send("AT\r");
//       run_for_ns(char_ns() * 3);
//       EXPECT_EQ(in(UART_RBR), 'A');
//   }
//
// The UART model comes from uart_model() (16550A unless overridden; the
// parameterised ModelTest takes it from the test parameter), its address
// from TARVE_COM (COM1, 0x3F8 IRQ 4, unless set).
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/lines/line.h"

// The far end of the cable, in the test's hands. Thread-safe, so it also
// serves a machine in real mode.
class TestLine : public host::Line {
public:
    TestLine();
    ~TestLine() override;

    // ---- the test's side
    void push(const uint8_t* bytes, size_t n, uint8_t condition = 0);
    // Everything the UART has sent, in order: each byte once it has left
    // the UART whole (the machine hands a run over sooner).
    std::vector<uint8_t> sent();
    void clear_sent();
    size_t sent_count();
    size_t handed_count();  // handed over by the machine, arrived or not
    void set_signals(host::LineSignals signals);
    bool dtr();
    bool rts();
    bool breaking();
    uint32_t speed();
    host::LineFormat format();
    // The purges the line was asked for, in order: 1 receive, 2 transmit, 3 both.
    std::vector<int> purges();
    // A cable whose far end sends back what it gets (a loopback plug).
    void set_echo(bool on);
    // A line with its own pacing: the UART does not hold bytes to its speed.
    void set_paced(bool on) { paced_ = on; }
    // Takes no more than `limit` bytes until released (-1: no limit).
    void set_send_limit(long limit);
    // Blocks until at least n bytes have been sent or the timeout passes.
    bool wait_sent(size_t n, int timeout_ms);

    // ---- the machine's side
    int wait_fd() const override { return event_fd_; }
    size_t receive(host::LineByte* out, size_t max) override;
    void send(uint8_t byte) override;
    void send_run(const uint8_t* bytes, const uint64_t* due_ns, size_t n) override;
    bool send_ready() const override;
    void set_break(bool on) override;
    void set_control(bool dtr, bool rts) override;
    host::LineSignals signals() const override;
    bool paces_itself() const override { return paced_; }
    void set_speed(uint32_t bits_per_second) override;
    void set_format(host::LineFormat format) override;
    void purge(bool receive, bool transmit) override;

private:
    mutable std::mutex mutex_;
    std::condition_variable sent_changed_;
    std::vector<host::LineByte> inbox_;
    size_t inbox_taken_ = 0;
    std::vector<uint8_t> sent_;
    std::vector<uint64_t> due_;  // machine time at which each byte of sent_ has arrived
    size_t arrived() const;      // how many of sent_ have, mutex held
    uint64_t run_due_ = 0;       // the due time of the byte send_run passes to send
    host::LineSignals signals_{true, true, false, true};
    bool dtr_ = false, rts_ = false, break_ = false, echo_ = false, paced_ = false;
    long send_limit_ = -1;
    uint32_t speed_ = 0;
    host::LineFormat format_{};
    std::vector<int> purges_;
    int event_fd_ = -1;
};

class MachineTest : public ::testing::Test {
protected:
    // The machine started, and the core's records as at program start
    // (reset_core_state) before and after each test.
    void SetUp() override;
    void TearDown() override;

    virtual host::UartModel uart_model() const { return host::UartModel::uart_16550a; }
    // Restarts the machine (fresh memory, 8259, UART and line). `paced`: the
    // line has its own pacing, so the UART does not hold bytes to its speed.
    void start(host::UartModel model, bool stepped = true, bool paced = false);

    // ---- the far end
    void far_end_send(std::string_view bytes);
    void far_end_send(std::initializer_list<uint8_t> bytes);
    void far_end_send(const uint8_t* bytes, size_t n);
    // One unit with a line condition (host::LINE_FRAMING, LINE_PARITY).
    void far_end_send_with(uint8_t byte, uint8_t condition);
    void far_end_break();
    std::vector<uint8_t> far_end_received() { return line_->sent(); }
    void far_end_signals(bool cts, bool dsr, bool ri, bool dcd);
    TestLine& far_end() { return *line_; }

    // ---- the UART's registers, by offset from its base
    uint16_t base() const;
    int irq() const;
    uint8_t in(uint16_t offset);
    void out(uint16_t offset, uint8_t value);
    // DLAB, divisor, then LCR (8N1 unless given).
    void program_uart(uint16_t divisor, uint8_t lcr = 0x03);

    // ---- time
    void run_for_ns(uint64_t ns) { host::advance(ns); }
    // Moves time in steps until `done` holds; false if `limit_ns` passed first.
    bool run_until(const std::function<bool()>& done, uint64_t limit_ns, uint64_t step_ns = 10'000);
    // One character at the programmed speed and framing.
    uint64_t char_ns() const;

    // Sets TARVE_<name> for the next start() and removes it at teardown.
    void set_machine_env(const char* name, const char* value);

    TestLine* line_ = nullptr;

private:
    std::vector<std::string> env_set_;
};

// The same tests on each UART model: INSTANTIATE_TEST_SUITE_P(..., ModelTest, ...).
class ModelTest : public MachineTest, public ::testing::WithParamInterface<host::UartModel> {
protected:
    host::UartModel uart_model() const override { return GetParam(); }
};

namespace test_support {
// n bytes from `start` on, each 7 more than the one before (mod 256).
std::vector<uint8_t> pattern(size_t n, uint8_t start = 0);
}  // namespace test_support

// A loopback TCP port that was free a moment ago: nothing listens on it.
uint16_t free_loopback_port();
// The same on the IPv6 loopback ::1; 0 when this machine has none.
uint16_t free_ipv6_loopback_port();

const char* model_name(host::UartModel model);
// For INSTANTIATE_TEST_SUITE_P's name generator.
std::string model_param_name(const ::testing::TestParamInfo<host::UartModel>& info);
