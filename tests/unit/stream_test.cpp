// Two emulated PCs cabled back to back, each in a process of its own and in
// real time, streaming bytes both ways at once through serial_write, the UART
// handlers and serial_get_byte: over a socket pair, over TCP and over a pair
// of ptys joined by socat, at 9600 and 115200 bit/s, on the 16550A and the
// 8250. Each side must get exactly the other's stream, and neither may count
// a line error or a lost byte.
//
// A PC is this test program again, started with --stream-side: real-mode
// memory is shared with forked children, so each PC must be a fresh program.
// The test walks both PCs through their steps over a pipe each way: both
// connected, go, both finished, stop and report.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hw/uart.h"
#include "platform/host/host.h"
#include "platform/host/machine/machine_internal.h"
#include "serial/queue.h"
#include "serial/uart.h"
#include "settings/settings.h"
#include "support/machine_fixture.h"
#include "support/scratch_dir.h"
#include "tools/stats.h"

extern uint32_t rx_queue_dropped;

namespace {

// One byte each way on the pipes between the test and a PC.
constexpr char CONNECTED = 'C';  // PC: the line reaches the other PC
constexpr char FINISHED = 'F';   // PC: all sent and gone, all of the other's received
constexpr char REPORT = 'R';     // PC: a Report and the bytes received follow
constexpr char GO = 'G';         // test: start streaming
constexpr char STOP = 'S';       // test: stop wherever you are and report

// How far a PC got.
enum Step : uint32_t { STEP_CONNECTING, STEP_WAITING, STEP_STREAMING, STEP_FINISHED };

struct Report {
    uint32_t step;
    uint32_t received;
    int32_t uart_is_16550;
    uint32_t overrun_errors, parity_errors, framing_errors, breaks;  // counted by the UART handler
    uint32_t raised[4];  // raised by the UART: overrun, parity, framing, break
    uint32_t write_overruns, rx_dropped;
    uint32_t stalled;  // bytes were still queued when the transmit chain stopped
    // The machine's late wakes: line look, lent CPU, control change.
    uint32_t late_line_look, late_lent_cpu, late_control;
};

// The stream side s sends. Consecutive bytes always differ, the sequence only
// repeats after 64 KiB and the two sides' streams differ in every byte: a byte
// lost, doubled or moved, or a side hearing its own stream, cannot match.
uint8_t stream_byte(int side, uint32_t i) { return uint8_t(i * 131 + (i >> 8) + (side ? 0x5A : 0)); }

uint64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

bool write_all(int fd, const void* data, size_t n)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t done = write(fd, p, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        p += done;
        n -= size_t(done);
    }
    return true;
}

// ---- One PC --------------------------------------------------------------------

class Pc {
public:
    Pc(int side, uint32_t baud, uint32_t length, int report_fd, int control_fd, uint64_t deadline_ns)
        : side_(side), baud_(baud), length_(length), report_(report_fd), control_(control_fd),
          deadline_ns_(deadline_ns)
    {
        got_.reserve(2 * length);
    }

    int run(const char* line, host::UartModel model)
    {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);  // init_port's "UART is a ..."
        host::MachineOptions options;
        options.uart = model;
        options.line = line;
        host::set_core_entries(&core_entries);
        host::machine_start(options);
        settings.port = host::uart.base;
        settings.irq = int16_t(host::uart.irq);
        settings.baud = baud_;
        init_port();

        if (connect() && tell(CONNECTED) && wait_for_go() && stream() && tell(FINISHED)) wait_for_stop();
        // A byte doubled at the very end arrives after the last one expected.
        linger(100'000'000);

        Report r{};
        r.step = step_;
        r.received = uint32_t(got_.size());
        r.uart_is_16550 = uart_is_16550;
        r.overrun_errors = load(link_stats.overrun_errors);
        r.parity_errors = load(link_stats.parity_errors);
        r.framing_errors = load(link_stats.framing_errors);
        r.breaks = load(link_stats.breaks);
        r.write_overruns = load(link_stats.write_overruns);
        r.rx_dropped = load(rx_queue_dropped);
        r.stalled = stalled_;
        // An error whose LSR bit a foreground read of LSR cleared first never
        // reaches the handler's count; the UART's own tally has it.
        host::LineErrorTally tally = host::line_error_tally();
        for (int i = 0; i < 4; i++) r.raised[i] = uint32_t(tally.raised[i]);
        r.late_line_look = uint32_t(host::late_counts.line_look.load());
        r.late_lent_cpu = uint32_t(host::late_counts.lent_cpu.load());
        r.late_control = uint32_t(host::late_counts.control_change.load());
        bool reported = tell(REPORT) && write_all(report_, &r, sizeof r) && write_all(report_, got_.data(), got_.size());
        shutdown_port();
        host::machine_stop();
        return reported ? 0 : 1;
    }

private:
    bool tell(char what) { return write_all(report_, &what, 1); }

    // The test's word, if it has sent one.
    char heard()
    {
        pollfd p{control_, POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, 0) == 1 && read(control_, &c, 1) != 1) c = STOP;  // the test is gone
        if (c == STOP) stopped_ = true;
        return c;
    }

    bool time_left() const { return !stopped_ && host::now_ns() < deadline_ns_; }

    void take()
    {
        for (int16_t byte; (byte = serial_get_byte()) >= 0;)
            if (got_.size() < 2 * size_t(length_)) got_.push_back(uint8_t(byte));
    }

    // A TCP line shows DCD once the peer is there; what is sent before is lost.
    bool connect()
    {
        while (!(port_in(uint16_t(settings.port + UART_MSR)) & UART_MSR_DCD)) {
            heard();
            if (!time_left()) return false;
            host::pass_time_ns(1'000'000);
        }
        step_ = STEP_WAITING;
        return true;
    }

    bool wait_for_go()
    {
        while (heard() != GO) {
            take();
            if (!time_left()) return false;
            host::pass_time_ns(1'000'000);
        }
        step_ = STEP_STREAMING;
        return true;
    }

    // Keeps tx_queue topped up without overfilling it (serial_write would
    // throw the queue away) and takes what arrives. Bytes queued while the
    // UART stands idle and nothing leaves the queue for 50 character times,
    // and at least half a second, mean the transmit chain has stopped: the
    // stream ends there. A stopped chain never starts again by itself, so the
    // half second loses nothing; it keeps a host that is busy elsewhere (the
    // interrupt that restarts the chain waits for a thread the host has not
    // run yet) from passing for a stop. Progress is what has left the queue,
    // not its size, which a refill can bring back to the same count.
    bool stream()
    {
        const uint64_t stall_ns = std::max(50 * 10 * 1'000'000'000ull / baud_, 500'000'000ull);
        uint8_t chunk[256];
        uint32_t written = 0;
        uint32_t left_queue = 0;  // bytes the UART has taken from tx_queue
        uint64_t since = host::now_ns();
        for (;;) {
            int16_t room = int16_t(QUEUE_SIZE - load(tx_queue.size));
            uint32_t n = std::min<uint32_t>({length_ - written, uint32_t(sizeof chunk), uint32_t(room)});
            if (n > 0) {
                for (uint32_t i = 0; i < n; i++) chunk[i] = stream_byte(side_, written + i);
                serial_write(chunk, uint16_t(n));
                written += n;
            }
            take();
            int16_t size = load(tx_queue.size);
            bool idle = port_in(uint16_t(settings.port + UART_LSR)) & UART_LSR_TEMT;
            if (size == 0 || !idle || written - uint32_t(size) != left_queue) {
                left_queue = written - uint32_t(size);
                since = host::now_ns();
            } else if (host::now_ns() - since > stall_ns) {
                stalled_ = uint32_t(size);
                return false;
            }
            bool sent = written == length_ && size == 0 && idle;
            if (sent && got_.size() >= length_) break;
            heard();
            if (!time_left()) return false;
            host::pass_time_ns(100'000);
        }
        step_ = STEP_FINISHED;
        return true;
    }

    void wait_for_stop()
    {
        while (time_left()) {
            take();
            heard();
            host::pass_time_ns(1'000'000);
        }
    }

    void linger(uint64_t ns)
    {
        uint64_t until = host::now_ns() + ns;
        while (host::now_ns() < until) {
            take();
            host::pass_time_ns(1'000'000);
        }
        take();
    }

    int side_;
    uint32_t baud_, length_;
    int report_, control_;
    uint64_t deadline_ns_;
    uint32_t step_ = STEP_CONNECTING;
    bool stopped_ = false;
    uint32_t stalled_ = 0;
    std::vector<uint8_t> got_;
};

// ---- The test's side -----------------------------------------------------------

enum class Cable { socket_pair, tcp, pty_pair };

struct Case {
    Cable cable;
    uint32_t baud;
    host::UartModel model;
    uint32_t length;  // bytes each way
};

const Case CASES[] = {
    {Cable::socket_pair, 9600, host::UartModel::uart_16550a, 1200},
    {Cable::socket_pair, 9600, host::UartModel::uart_8250, 1200},
    {Cable::socket_pair, 115200, host::UartModel::uart_16550a, 4000},
    {Cable::socket_pair, 115200, host::UartModel::uart_8250, 4000},
    {Cable::tcp, 9600, host::UartModel::uart_16550a, 1200},
    {Cable::tcp, 9600, host::UartModel::uart_8250, 1200},
    {Cable::tcp, 115200, host::UartModel::uart_16550a, 4000},
    {Cable::tcp, 115200, host::UartModel::uart_8250, 4000},
    {Cable::pty_pair, 9600, host::UartModel::uart_16550a, 1200},
    {Cable::pty_pair, 9600, host::UartModel::uart_8250, 1200},
    {Cable::pty_pair, 115200, host::UartModel::uart_16550a, 4000},
    {Cable::pty_pair, 115200, host::UartModel::uart_8250, 4000},
};

std::string case_name(const ::testing::TestParamInfo<Case>& info)
{
    const Case& c = info.param;
    const char* cable = c.cable == Cable::socket_pair ? "SocketPair" : c.cable == Cable::tcp ? "Tcp" : "PtyPair";
    return std::string(cable) + "_" + std::to_string(c.baud) + "_" + model_name(c.model);
}

// A PC's limit: ten times the stream's line time and ten seconds for the
// start (a TCP dialler retries every half second).
uint64_t pc_limit_ns(const Case& c) { return 10'000'000'000ull + 10ull * c.length * 10 * 1'000'000'000ull / c.baud; }

bool program_on_path(const char* name)
{
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

void keep_across_exec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) & ~FD_CLOEXEC); }

// Waits up to limit_ms for pid to end, then kills it; its wait status.
int reap(pid_t pid, int limit_ms)
{
    int status = 0;
    for (int waited = 0; waited < limit_ms; waited += 10) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        usleep(10'000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

std::string describe_status(int status)
{
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// A PC as the test holds it: its process and both ends of its pipes.
struct Side {
    pid_t pid = -1;
    int report = -1, control = -1;
    std::string in;  // read from report, not yet parsed
    bool connected = false, finished = false, reported = false, closed = false, garbled = false;
    Report r{};
    std::vector<uint8_t> got;
    int status = 0;

    // Takes the PC's messages out of what has been read.
    void parse()
    {
        while (!in.empty() && !reported && !garbled) {
            if (in[0] == CONNECTED) {
                connected = true;
                in.erase(0, 1);
            } else if (in[0] == FINISHED) {
                finished = true;
                in.erase(0, 1);
            } else if (in[0] == REPORT) {
                if (in.size() < 1 + sizeof r) return;
                memcpy(&r, in.data() + 1, sizeof r);
                size_t total = 1 + sizeof r + r.received;
                if (in.size() < total) return;
                got.assign(in.begin() + 1 + sizeof r, in.begin() + long(total));
                in.erase(0, total);
                reported = true;
            } else {
                garbled = true;
            }
        }
    }
};

::testing::AssertionResult same_stream(const std::vector<uint8_t>& got, int sender, uint32_t length)
{
    uint32_t i = 0;
    while (i < got.size() && i < length && got[i] == stream_byte(sender, i)) i++;
    if (i == length && got.size() == length) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "got " << got.size() << " bytes of the " << length << " sent; ";
    if (i < got.size() && i < length)
        return failure << "byte " << i << " is " << int(got[i]) << ", sent " << int(stream_byte(sender, i));
    return failure << "the first " << i << " match";
}

class StreamTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        old_pipe_ = signal(SIGPIPE, SIG_IGN);  // a PC that dies must not take the test with it
        ASSERT_TRUE(scratch_.make("stream"));
        lock_dir_ = scratch_.path();
    }

    void TearDown() override
    {
        for (Side& s : sides_)
            if (s.pid > 0) s.status = reap(s.pid, 0);
        for (Side& s : sides_) {
            if (s.report >= 0) close(s.report);
            if (s.control >= 0) close(s.control);
        }
        if (socat_ > 0) {
            kill(socat_, SIGTERM);
            reap(socat_, 2000);
        }
        if (socat_err_ >= 0) close(socat_err_);
        scratch_.remove();
        signal(SIGPIPE, old_pipe_);
    }

    // socat's two ptys, their names read from its log on standard error.
    void start_pty_pair(std::string names[2])
    {
        int err[2];
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        socat_ = fork();
        ASSERT_GE(socat_, 0);
        if (socat_ == 0) {
            signal(SIGPIPE, SIG_DFL);
            dup2(err[1], 2);
            execlp("socat", "socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0", nullptr);
            _exit(127);
        }
        close(err[1]);
        // socat keeps logging to this pipe: it stays open until the end.
        socat_err_ = err[0];
        std::string log;
        int found = 0;
        uint64_t deadline = monotonic_ns() + 10'000'000'000ull;
        while (found < 2) {
            int64_t left_ms = (int64_t(deadline) - int64_t(monotonic_ns())) / 1'000'000;
            ASSERT_GT(left_ms, 0) << "socat named " << found << " ptys in 10 s:\n" << log;
            pollfd p{socat_err_, POLLIN, 0};
            if (poll(&p, 1, int(left_ms)) != 1) continue;
            char buffer[512];
            ssize_t n = read(socat_err_, buffer, sizeof buffer);
            ASSERT_GT(n, 0) << "socat ended before naming its ptys:\n" << log;
            log.append(buffer, size_t(n));
            found = 0;
            for (size_t at = 0; found < 2 && (at = log.find("PTY is ", at)) != std::string::npos;) {
                size_t end = log.find('\n', at);
                if (end == std::string::npos) break;
                names[found++] = log.substr(at + 7, end - at - 7);
                at = end;
            }
        }
    }

    // Starts PC `side` on the line; line_fd, if not -1, is the PC's end of a
    // socket pair.
    void start_pc(int side, const std::string& line, int line_fd)
    {
        const Case& c = GetParam();
        int to_pc[2], from_pc[2];
        ASSERT_EQ(pipe2(to_pc, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(from_pc, O_CLOEXEC), 0);
        std::string arguments[] = {std::to_string(side),     line, std::to_string(c.baud), std::to_string(int(c.model)),
                                   std::to_string(c.length), std::to_string(from_pc[1]), std::to_string(to_pc[0]),
                                   std::to_string(pc_limit_ns(c))};
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            signal(SIGPIPE, SIG_DFL);
            // The machine's own settings from the environment would change it:
            // another COM port, injected faults, a report file.
            for (const char* name : {"TARVE_COM", "TARVE_BUS", "TARVE_FAULTS", "TARVE_EXIT_REPORT"}) unsetenv(name);
            setenv("TARVE_LOCK_DIR", lock_dir_.c_str(), 1);
            keep_across_exec(from_pc[1]);
            keep_across_exec(to_pc[0]);
            if (line_fd >= 0) keep_across_exec(line_fd);
            char name[] = "stream_test";
            char flag[] = "--stream-side";
            char* argv[11] = {name, flag};
            for (int i = 0; i < 8; i++) argv[2 + i] = arguments[i].data();
            argv[10] = nullptr;
            execv("/proc/self/exe", argv);
            _exit(127);
        }
        close(to_pc[0]);
        close(from_pc[1]);
        sides_[side].pid = pid;
        sides_[side].report = from_pc[0];
        sides_[side].control = to_pc[1];
    }

    void tell_both(char what)
    {
        for (Side& s : sides_)
            if (!s.closed) (void)write_all(s.control, &what, 1);
    }

    // Walks both PCs through their steps; false if the limit passed first.
    bool run_both(uint64_t limit_ns)
    {
        uint64_t deadline = monotonic_ns() + limit_ns;
        bool go_sent = false, stop_sent = false;
        for (;;) {
            bool all_in = true;
            for (Side& s : sides_) all_in = all_in && (s.reported || s.closed || s.garbled);
            if (all_in) return true;
            if (!go_sent && sides_[0].connected && sides_[1].connected) {
                tell_both(GO);
                go_sent = true;
            }
            bool ended = false;
            for (Side& s : sides_) ended = ended || s.reported || s.closed || s.garbled;
            if (!stop_sent && ((sides_[0].finished && sides_[1].finished) || ended)) {
                tell_both(STOP);
                stop_sent = true;
            }
            int64_t left_ms = (int64_t(deadline) - int64_t(monotonic_ns())) / 1'000'000;
            if (left_ms <= 0) return false;
            pollfd p[2];
            for (int i = 0; i < 2; i++) p[i] = pollfd{sides_[i].closed ? -1 : sides_[i].report, POLLIN, 0};
            if (poll(p, 2, int(std::min<int64_t>(left_ms, 100))) <= 0) continue;
            for (int i = 0; i < 2; i++) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buffer[16384];
                ssize_t n = read(sides_[i].report, buffer, sizeof buffer);
                if (n <= 0) {
                    sides_[i].closed = true;
                    continue;
                }
                sides_[i].in.append(buffer, size_t(n));
                sides_[i].parse();
            }
        }
    }

    Side sides_[2];
    pid_t socat_ = -1;
    int socat_err_ = -1;
    ScratchDir scratch_;
    std::string lock_dir_;
    void (*old_pipe_)(int) = SIG_DFL;
};

TEST_P(StreamTest, EachSideGetsExactlyTheOthersStream)
{
    const Case& c = GetParam();
    switch (c.cable) {
    case Cable::socket_pair: {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        for (int side = 0; side < 2; side++) {
            start_pc(side, "fd:" + std::to_string(pair[side]), pair[side]);
            if (HasFatalFailure()) break;
        }
        close(pair[0]);
        close(pair[1]);
        break;
    }
    case Cable::tcp: {
        std::string port = std::to_string(free_loopback_port());
        start_pc(0, "listen:127.0.0.1:" + port, -1);
        if (!HasFatalFailure()) start_pc(1, "connect:127.0.0.1:" + port, -1);
        break;
    }
    case Cable::pty_pair: {
        if (!program_on_path("socat")) GTEST_SKIP() << "socat is not installed";
        std::string names[2];
        start_pty_pair(names);
        if (HasFatalFailure()) return;
        for (int side = 0; side < 2 && !HasFatalFailure(); side++) start_pc(side, "tty:" + names[side], -1);
        break;
    }
    }
    if (HasFatalFailure()) return;

    bool in_time = run_both(pc_limit_ns(c) + 5'000'000'000ull);
    EXPECT_TRUE(in_time) << "the PCs were still running after " << pc_limit_ns(c) / 1'000'000'000 + 5
                         << " s and were killed";
    for (Side& s : sides_) {
        if (!in_time) kill(s.pid, SIGKILL);
        s.status = reap(s.pid, 5000);
        s.pid = -1;
    }

    for (int side = 0; side < 2; side++) {
        const Side& s = sides_[side];
        SCOPED_TRACE("PC " + std::to_string(side));
        EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) << describe_status(s.status);
        EXPECT_FALSE(s.garbled) << "unreadable report";
        ASSERT_TRUE(s.reported) << "no report";
        const Report& r = s.r;
        EXPECT_EQ(r.step, STEP_FINISHED) << "stopped at step " << r.step
                                         << " (0 connecting, 1 waiting to start, 2 streaming)";
        EXPECT_EQ(r.uart_is_16550, c.model == host::UartModel::uart_16550a ? 1 : 0);
        EXPECT_TRUE(same_stream(s.got, 1 - side, c.length));
        EXPECT_EQ(r.overrun_errors, 0u);
        EXPECT_EQ(r.parity_errors, 0u);
        EXPECT_EQ(r.framing_errors, 0u);
        EXPECT_EQ(r.breaks, 0u);
        const char* const raised_names[4] = {"overrun", "parity", "framing", "break"};
        for (int i = 0; i < 4; i++) EXPECT_EQ(r.raised[i], 0u) << raised_names[i] << " errors the UART raised";
        EXPECT_EQ(r.write_overruns, 0u) << "serial_write threw a queue away";
        EXPECT_EQ(r.rx_dropped, 0u) << "bytes found rx_queue full";
        EXPECT_EQ(r.stalled, 0u) << "the transmit chain stopped with bytes queued";
        // Counts, not times: a wake the machine lost shows however loaded it is.
        EXPECT_EQ(r.late_line_look, 0u) << "idle looks of the device thread that found the CPU's work";
        EXPECT_EQ(r.late_lent_cpu, 0u) << "requests left waiting when the CPU was lent";
        EXPECT_EQ(r.late_control, 0u) << "control changes that reached the line late";
    }
}

INSTANTIATE_TEST_SUITE_P(Cables, StreamTest, ::testing::ValuesIn(CASES), case_name);

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 10 && strcmp(argv[1], "--stream-side") == 0) {
        uint64_t limit_ns = strtoull(argv[9], nullptr, 10);
        Pc pc(atoi(argv[2]), uint32_t(atol(argv[4])), uint32_t(atol(argv[6])), atoi(argv[7]), atoi(argv[8]),
              monotonic_ns() + limit_ns);
        return pc.run(argv[3], host::UartModel(atoi(argv[5])));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
