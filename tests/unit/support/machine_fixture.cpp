/*
 * Plays the far end of an emulated serial cable and drives the machine plugged into it. What a
 * test pushes waits in an inbox until the machine calls receive(); what the machine hands over
 * through send() or send_run() is stored with a due time, and the test sees it once machine time
 * has reached that. One mutex guards both directions, so test and machine may run on different
 * threads. The fixture builds a new line at each start(), resets the core around each test and
 * stops the machine at teardown. Small helpers supply byte patterns, unused loopback ports and
 * model names.
 */
#include "support/machine_fixture.h"

#include <sys/socket.h>

#include <netinet/in.h>

#include <arpa/inet.h>

#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "platform/host/machine/machine_internal.h"
#include "platform/host/trace/trace.h"
#include "support/core_state.h"

// ---- TestLine ------------------------------------------------------------------

TestLine::TestLine() { event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

TestLine::~TestLine() { close(event_fd_); }

void TestLine::push(const uint8_t* bytes, size_t n, uint8_t condition)
{
    {
        // The lock covers only the inbox, so the bytes are already in place when the write below
        // makes event_fd_ readable, and a machine thread woken by it need not wait for this one.
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < n; i++) inbox_.push_back(host::LineByte{bytes[i], condition});
    }
    uint64_t one = 1;
    (void)!write(event_fd_, &one, sizeof one);
}

// Counts from the front and stops at the first byte still to come. That is enough because send()
// keeps due_ in ascending order: a byte due at 500 behind one due at 800 is stored as 800. The
// caller must hold mutex_.
size_t TestLine::arrived() const
{
    uint64_t now = host::now_ns();
    size_t n = 0;
    while (n < due_.size() && due_[n] <= now) n++;
    return n;
}

std::vector<uint8_t> TestLine::sent()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<uint8_t>(sent_.begin(), sent_.begin() + long(arrived()));
}

void TestLine::clear_sent()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Both lists go together, since due_[i] is the arrival time of sent_[i]. Bytes handed over but
    // not yet arrived are forgotten too.
    sent_.clear();
    due_.clear();
}

size_t TestLine::handed_count()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_.size();
}

size_t TestLine::sent_count()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return arrived();
}

// Only stores the levels. Unlike push() it does not write to event_fd_, so the machine learns of
// them when it next calls signals().
void TestLine::set_signals(host::LineSignals signals)
{
    std::lock_guard<std::mutex> lock(mutex_);
    signals_ = signals;
}

bool TestLine::dtr()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return dtr_;
}

bool TestLine::rts()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rts_;
}

bool TestLine::breaking()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return break_;
}

uint32_t TestLine::speed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return speed_;
}

void TestLine::set_echo(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    echo_ = on;
}

void TestLine::set_send_limit(long limit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    send_limit_ = limit;
}

bool TestLine::wait_sent(size_t n, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The count is tested before the deadline, so bytes that are already there give true even with
    // a timeout of 0. The timeout is wall-clock time, while arrival goes by machine time.
    std::unique_lock<std::mutex> lock(mutex_);
    // A byte handed over early arrives with time, not with a notification.
    while (arrived() < n) {
        if (std::chrono::steady_clock::now() >= end) return false;
        sent_changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
}

size_t TestLine::receive(host::LineByte* out, size_t max)
{
    // One read resets the event counter, however many pushes raised it, and with none the
    // non-blocking read simply fails. It comes before the inbox is emptied: a push in between
    // leaves the descriptor readable, so at worst there is one needless wake, not a lost one.
    uint64_t count;
    (void)!read(event_fd_, &count, sizeof count);
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    while (n < max && inbox_taken_ < inbox_.size()) out[n++] = inbox_[inbox_taken_++];
    // Taken bytes stay until the inbox is used up, then both are reset at once. With 5 bytes
    // waiting and max 3, the first call leaves inbox_taken_ at 3; the second returns 2 and clears.
    if (inbox_taken_ == inbox_.size()) {
        inbox_.clear();
        inbox_taken_ = 0;
    }
    return n;
}

// A far end that overrides send() still sees every byte of a run.
void TestLine::send_run(const uint8_t* bytes, const uint64_t* due_ns, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        run_due_ = due_ns[i];
        send(bytes[i]);
    }
    // Zero means "no run", so a later single send() is stamped with the current time again.
    run_due_ = 0;
}

void TestLine::send(uint8_t byte)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uint64_t due = run_due_ ? run_due_ : host::now_ns();
        sent_.push_back(byte);
        // In order: a byte does not arrive before the one ahead of it.
        due_.push_back(due_.empty() || due > due_.back() ? due : due_.back());
        // The echo is queued at hand-over, without waiting for the byte's due time, and carries no
        // line condition.
        if (echo_) inbox_.push_back(host::LineByte{byte, 0});
    }
    sent_changed_.notify_all();
}

bool TestLine::send_ready() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The limit counts bytes handed over, arrived or not. With a limit of 3 the third byte makes
    // this false, until the limit is raised or clear_sent() empties the list.
    return send_limit_ < 0 || long(sent_.size()) < send_limit_;
}

void TestLine::set_break(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    break_ = on;
}

void TestLine::set_control(bool dtr, bool rts)
{
    std::lock_guard<std::mutex> lock(mutex_);
    dtr_ = dtr;
    rts_ = rts;
}

host::LineSignals TestLine::signals() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return signals_;
}

void TestLine::set_speed(uint32_t bits_per_second)
{
    std::lock_guard<std::mutex> lock(mutex_);
    speed_ = bits_per_second;
}

host::LineFormat TestLine::format()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return format_;
}

std::vector<int> TestLine::purges()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return purges_;
}

void TestLine::set_format(host::LineFormat format)
{
    std::lock_guard<std::mutex> lock(mutex_);
    format_ = format;
}

void TestLine::purge(bool receive, bool transmit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the request is recorded; inbox_ and sent_ keep their bytes.
    purges_.push_back((receive ? 1 : 0) | (transmit ? 2 : 0));
}

// ---- MachineTest ------------------------------------------------------------------

void MachineTest::start(host::UartModel model, bool stepped, bool paced)
{
    host::MachineOptions options;
    options.stepped = stepped;
    options.uart = model;
    // The fixture never deletes the line; line_ is just the test's view of it and changes with
    // every start(), so a reference from far_end() must not be kept across a restart.
    line_ = new TestLine;
    line_->set_paced(paced);
    host::set_core_entries(&core_entries);
    // TARVE_TRACE (set_machine_env) records the line, as on the real machine.
    host::machine_start_on_line(options, host::trace_line(line_, "test"));
}

void MachineTest::SetUp()
{
    start(uart_model());
    reset_core_state();
}

void MachineTest::TearDown()
{
    // Counts, not times: stepped, each control change reaches the line in
    // the step it was made in; in real time no wake was left to a timeout.
    EXPECT_EQ(host::late_counts.control_change.load(), 0u) << "control changes that reached the line late";
    EXPECT_EQ(host::late_counts.line_look.load(), 0u) << "idle looks that found the CPU's work";
    EXPECT_EQ(host::late_counts.lent_cpu.load(), 0u) << "requests left waiting when the CPU was lent";
    // Done while the machine still runs, because the reset also hands back a UART vector and
    // handler that the test may have taken.
    reset_core_state();
    host::machine_stop();
    line_ = nullptr;
    host::configure_faults(nullptr, 0);
    // Tests share one process, so a variable left set would reach the next test's machine. It is
    // removed, not put back to an earlier value.
    for (const std::string& name : env_set_) unsetenv(name.c_str());
    env_set_.clear();
}

void MachineTest::far_end_send(std::string_view bytes)
{
    line_->push(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void MachineTest::far_end_send(std::initializer_list<uint8_t> bytes) { line_->push(bytes.begin(), bytes.size()); }

void MachineTest::far_end_send(const uint8_t* bytes, size_t n) { line_->push(bytes, n); }

void MachineTest::far_end_send_with(uint8_t byte, uint8_t condition) { line_->push(&byte, 1, condition); }

void MachineTest::far_end_break()
{
    uint8_t zero = 0;
    line_->push(&zero, 1, host::LINE_BREAK);
}

void MachineTest::far_end_signals(bool cts, bool dsr, bool ri, bool dcd)
{
    line_->set_signals(host::LineSignals{cts, dsr, ri, dcd});
    host::advance(0);
}

uint16_t MachineTest::base() const { return host::uart.base; }

int MachineTest::irq() const { return host::uart.irq; }

uint8_t MachineTest::in(uint16_t offset) { return port_in(uint16_t(base() + offset)); }

void MachineTest::out(uint16_t offset, uint8_t value) { port_out(uint16_t(base() + offset), value); }

void MachineTest::program_uart(uint16_t divisor, uint8_t lcr)
{
    // With bit 7 of the line control register set, offsets 0 and 1 address the divisor instead of
    // data and interrupt enable. Divisor 0x0180 goes out as 0x80, then 0x01. The lcr written last
    // needs bit 7 clear to bring the normal registers back.
    out(3, 0x80);
    out(0, uint8_t(divisor));
    out(1, uint8_t(divisor >> 8));
    out(3, lcr);
}

bool MachineTest::run_until(const std::function<bool()>& done, uint64_t limit_ns, uint64_t step_ns)
{
    uint64_t end = host::now_ns() + limit_ns;
    // The condition is checked once more after the last step, which may overshoot the limit: with
    // a limit of 25,000 and steps of 10,000 it is last tried at 30,000.
    while (!done()) {
        if (host::now_ns() >= end) return false;
        host::advance(step_ns);
    }
    return true;
}

uint64_t MachineTest::char_ns() const { return host::uart_char_ns(); }

void MachineTest::set_machine_env(const char* name, const char* value)
{
    setenv(name, value, 1);
    env_set_.push_back(name);
}

std::vector<uint8_t> test_support::pattern(size_t n, uint8_t start)
{
    std::vector<uint8_t> bytes(n);
    // Wraps at 256: from 250 the bytes run 250, 1, 8. As 7 is odd, all 256 values occur before one
    // repeats.
    for (size_t i = 0; i < n; i++) bytes[i] = uint8_t(start + i * 7);
    return bytes;
}

uint16_t free_loopback_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in address is still 0, which lets the kernel choose one; getsockname() then reads
    // back its choice.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

uint16_t free_ipv6_loopback_port()
{
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    // getsockname() runs only if the bind worked, and a failure of either gives 0, so callers can
    // tell that ::1 is not usable.
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    close(fd);
    return bound ? ntohs(address.sin6_port) : 0;
}

const char* model_name(host::UartModel model)
{
    switch (model) {
    case host::UartModel::uart_16550a: return "UART16550A";
    case host::UartModel::uart_16550: return "UART16550";
    case host::UartModel::uart_8250: return "UART8250";
    }
    return "?";
}

// GoogleTest accepts only letters, digits and underscores here, which the three model names
// satisfy and the "?" fallback would not.
std::string model_param_name(const ::testing::TestParamInfo<host::UartModel>& info) { return model_name(info.param); }
