// The emulated Hayes modem: a line between the emulated UART and TCP, so that
// two TARVE instances reach each other by dialling.
//
//   TARVE_LINE=modem:[listen=[ADDR:]PORT][,book=FILE][,speed=BPS][,telnet]
//
//   listen=PORT   answer calls that arrive on this TCP port; the listener
//                 binds 127.0.0.1 unless ADDR, an IPv4 or IPv6 address
//                 (::1:PORT or [::1]:PORT), is given. Port 0 takes a free
//                 port and names it on standard error. Without listen= the
//                 modem only dials out.
//   book=FILE     the phone numbers ATD knows: one entry a line,
//                 "NUMBER HOST:PORT" (a blank or '=' between the two); lines
//                 starting with '#' are comments. A dialled number matches an
//                 entry as written or digit for digit (555-0100 is 5550100).
//   speed=BPS     the speed CONNECT reports; by default the UART's speed when
//                 the machine tells it, else 57600.
//   telnet        every call, dialled or answered, speaks Telnet (BINARY and
//                 SUPPRESS-GO-AHEAD asked for both ways, as the TCP lines'
//                 ",telnet"): the far end is a Telnet server, a Wi-Fi modem
//                 or an emulator's modem that negotiates. One setting for
//                 all calls, as such a modem has: an answered call has no
//                 number to mark, and a caller cannot tell which it reached.
//
// A dial string that is in no book but has the form HOST:PORT is dialled as
// it stands. Dialling reaches the far end over TCP: nothing listening there
// gives NO CARRIER; a far modem that is already in a call takes the call and
// drops it at once, which the caller reports as BUSY. The caller reports
// CONNECT once the far end has kept the call for a moment; the far modem
// rings until it answers (ATA, or after S0 rings), and what the caller sends
// before that answer is lost, as it would be before a carrier.
//
// This file is the call: TCP dial, answer, rings, carrier and DTR, and the
// line the UART sees. The commands are modem_at.h's (AT interpreter and S
// registers), the numbers modem_book.h's, and on-line the "+++" escape (S2
// with S12 fiftieths of a second of silence before and after it, the three
// characters less than that apart, back to command state with OK) is
// modem_escape.h's; bytes pass unchanged in both directions (with telnet,
// unchanged once Telnet's escaping is undone).
#include "platform/host/lines/modem_line.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/lines/modem_at.h"
#include "platform/host/lines/modem_book.h"
#include "platform/host/lines/modem_escape.h"
#include "platform/host/lines/socket.h"
#include "platform/host/lines/telnet_link.h"
#include "platform/host/machine/machine_time.h"
#include "platform/host/trace/trace.h"

namespace host {
namespace {

constexpr uint64_t MS_NS = 1000000;
constexpr uint64_t RING_PERIOD_NS = 3000 * MS_NS;
constexpr uint64_t RING_PULSE_NS = 1000 * MS_NS;  // RI stays high this long after a ring
// How long a call must stay up before the caller believes it: a busy modem
// drops it sooner.
constexpr uint64_t BUSY_WINDOW_NS = 100 * MS_NS;
constexpr uint64_t GUARD_UNIT_NS = 20 * MS_NS;  // S12 counts fiftieths of a second
// Bytes from the far end waiting for the UART; beyond this TCP holds them back.
constexpr size_t TO_DTE_LIMIT = 4096;
// Bytes for the far end that TCP has not taken; beyond this the UART waits.
constexpr size_t TO_REMOTE_LIMIT = 4096;

class ModemLine final : public Line, private ModemCalls {
public:
    explicit ModemLine(ModemClock clock) : clock_(clock), at_(&to_dte_, this)
    {
        epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
        wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake_fd_;
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    }

    ~ModemLine() override
    {
        close_call();
        if (listen_fd_ >= 0) close(listen_fd_);
        if (wake_fd_ >= 0) close(wake_fd_);
        if (epoll_fd_ >= 0) close(epoll_fd_);
    }

    bool ready() const { return epoll_fd_ >= 0 && wake_fd_ >= 0; }

    bool listen_on(const std::string& address, uint16_t port)
    {
        listen_fd_ = tcp_listen(address, port, &listen_port_);
        if (listen_fd_ < 0) {
            if (errno == EINVAL) {
                fprintf(stderr, "modem: not an IP address: %s\n", address.c_str());
            } else {
                fprintf(stderr, "modem: cannot answer on %s:%u: %s\n", address.c_str(), port, strerror(errno));
            }
            return false;
        }
        if (port == 0) fprintf(stderr, "modem: answering on %s:%u\n", address.c_str(), listen_port_);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = listen_fd_;
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
        return true;
    }

    bool load_book(const char* path) { return book_.load(path); }
    void set_reported_speed(uint32_t speed) { at_.set_fixed_speed(speed); }
    void speak_telnet() { telnet_ = true; }
    uint16_t listen_port() const { return listen_port_; }

    // ---- Line ----

    int wait_fd() const override { return epoll_fd_; }

    size_t receive(LineByte* out, size_t max) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        service(clock_());
        size_t n = 0;
        while (n < max && !to_dte_.empty()) {
            out[n].byte = to_dte_.front();
            out[n].condition = 0;
            to_dte_.pop_front();
            n++;
        }
        update_interest();
        return n;
    }

    void send(uint8_t byte) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uint64_t now = clock_();
        service(now);
        if (call_ == CallState::up && online_) {
            const ModemProfile& p = at_.profile();
            escape_.watch(byte, p.s[S_ESCAPE], p.s[S_GUARD] * GUARD_UNIT_NS, now);
            if (telnet_) {
                link_.encode(&byte, 1);
                take_telnet_output();
            } else {
                to_remote_.push_back(byte);
            }
            flush_remote();
        } else if (call_ == CallState::dialing || call_ == CallState::settling) {
            // Any character from the computer abandons a dial.
            close_call();
            at_.result(ModemResult::no_carrier);
        } else {
            at_.command_byte(byte, now);
        }
        update_interest();
    }

    // TCP not taking more: the UART holds its bytes back until it does.
    bool send_ready() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return to_remote_.size() < TO_REMOTE_LIMIT;
    }

    void set_control(bool dtr, bool rts) override
    {
        (void)rts;
        std::lock_guard<std::mutex> lock(mutex_);
        service(clock_());
        bool dropped = dtr_ && !dtr;
        dtr_ = dtr;
        if (dropped) dtr_dropped();
        update_interest();
    }

    LineSignals signals() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        LineSignals s{};
        s.cts = true;
        s.dsr = true;
        s.ri = call_ == CallState::ringing && clock_() < ri_until_;
        s.dcd = at_.profile().dcd_mode == 0 || call_ == CallState::up;
        return s;
    }

    uint64_t next_event_ns() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uint64_t next = NEVER;
        auto consider = [&next](uint64_t t) {
            if (t < next) next = t;
        };
        if (call_ == CallState::ringing) {
            consider(next_ring_);
            if (ri_until_ > last_service_) consider(ri_until_);
        }
        if (call_ == CallState::settling) consider(settle_deadline_);
        if (call_ == CallState::up && online_ && escape_.waiting()) consider(escape_.deadline());
        return next;
    }

    void poll(uint64_t now_ns) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        service(now_ns);
        update_interest();
    }

    void set_speed(uint32_t bits_per_second) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        at_.set_uart_speed(bits_per_second);
    }

private:
    // ---- ModemCalls: what the commands ask ----

    CallState call_state() const override { return call_; }

    void go_online(uint64_t now) override
    {
        call_ = CallState::up;
        online_ = true;
        trace_connect("modem call up");
        escape_.start(now);
        at_.result(ModemResult::connect);
        to_dte_.insert(to_dte_.end(), held_.begin(), held_.end());
        held_.clear();
    }

    void dial(const std::string& number, uint64_t now) override
    {
        std::string host_name, port;
        if (!split_host_port(book_.target_for(number), &host_name, &port)) {
            at_.result(ModemResult::no_carrier);
            return;
        }
        int fd = tcp_connect_start(host_name, port);
        if (fd < 0) {
            at_.result(ModemResult::no_carrier);
            return;
        }
        set_nodelay(fd);
        attach(fd, CallState::dialing);
        dial_started_ = now;
    }

    void end_call() override { close_call(); }

    // ---- Time and sockets ----

    void service(uint64_t now)
    {
        if (now > last_service_) last_service_ = now;
        if (listen_fd_ >= 0) accept_calls(now);
        if (call_ == CallState::dialing) check_dial();
        switch (call_) {
        case CallState::none:
        case CallState::dialing:
            break;
        case CallState::settling:
            if (!read_far_end(&held_)) {
                close_call();
                at_.result(ModemResult::busy);
            } else if (now >= settle_deadline_) {
                go_online(now);
            }
            break;
        case CallState::ringing: {
            std::deque<uint8_t> lost;  // nothing is carried before the answer
            if (!read_far_end(&lost)) {
                close_call();
                break;
            }
            if (now >= next_ring_) ring(now);
            break;
        }
        case CallState::up:
            if (online_ && escape_.due(now)) {
                online_ = false;
                escape_.clear();
                at_.result(ModemResult::ok);
            }
            if (online_) {
                if (!read_far_end(&to_dte_)) {
                    close_call();
                    at_.result(ModemResult::no_carrier);
                }
            } else {
                std::deque<uint8_t> lost;  // the far end's bytes while in command state
                if (!read_far_end(&lost)) {
                    close_call();
                    at_.result(ModemResult::no_carrier);
                }
            }
            break;
        }
        if (call_ == CallState::up) flush_remote();
    }

    void accept_calls(uint64_t now)
    {
        for (;;) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            if (call_ != CallState::none) {
                close(fd);  // busy
                continue;
            }
            set_nodelay(fd);
            attach(fd, CallState::ringing);
            at_.profile().s[S_RING_COUNT] = 0;
            ring(now);
        }
    }

    void check_dial()
    {
        pollfd p{call_fd_, POLLOUT, 0};
        if (::poll(&p, 1, 0) <= 0) return;
        if (tcp_connect_result(call_fd_) != 0) {
            close_call();
            at_.result(ModemResult::no_carrier);
            return;
        }
        call_ = CallState::settling;
        settle_deadline_ = dial_started_ + BUSY_WINDOW_NS;
    }

    // Reads what the far end sent into sink, as far as room allows. False
    // when the far end has gone.
    bool read_far_end(std::deque<uint8_t>* sink)
    {
        uint8_t buffer[1024];
        for (;;) {
            size_t room = sink == &to_dte_ ? (to_dte_.size() < TO_DTE_LIMIT ? TO_DTE_LIMIT - to_dte_.size() : 0)
                                           : sizeof buffer;
            if (room == 0) return true;
            if (room > sizeof buffer) room = sizeof buffer;
            ssize_t n = recv(call_fd_, buffer, room, MSG_DONTWAIT);
            if (n > 0 && telnet_) {
                LineByte units[sizeof buffer];
                size_t count = link_.decode(buffer, size_t(n), units);
                for (size_t i = 0; i < count; i++) sink->push_back(units[i].byte);
                link_.take_answers(&to_remote_, to_remote_.size(), 2 * TO_REMOTE_LIMIT);
                continue;
            }
            if (n > 0) {
                sink->insert(sink->end(), buffer, buffer + n);
                continue;
            }
            if (n == 0) return false;
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
    }

    void flush_remote()
    {
        while (!to_remote_.empty()) {
            ssize_t n = ::send(call_fd_, to_remote_.data(), to_remote_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) return;  // full: epoll tells when there is room; gone: the next read sees it
            to_remote_.erase(to_remote_.begin(), to_remote_.begin() + n);
        }
    }

    // The answers and requests Telnet made, for the far end. They go out
    // once the call is up: a modem says nothing before its carrier.
    void take_telnet_output()
    {
        std::vector<uint8_t>& raw = link_.raw();
        to_remote_.insert(to_remote_.end(), raw.begin(), raw.end());
        raw.clear();
    }

    void attach(int fd, CallState state)
    {
        call_fd_ = fd;
        call_ = state;
        registered_ = 0;
        if (telnet_) {
            link_.start();
            take_telnet_output();
        }
        epoll_event ev{};
        ev.data.fd = fd;
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    }

    void close_call()
    {
        if (call_ == CallState::up) trace_disconnect("call ended");
        if (call_fd_ >= 0) {
            epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, call_fd_, nullptr);
            close(call_fd_);
        }
        call_fd_ = -1;
        call_ = CallState::none;
        online_ = false;
        escape_.clear();
        to_remote_.clear();
        held_.clear();
        at_.profile().s[S_RING_COUNT] = 0;
    }

    // Keeps the epoll descriptor readable exactly while there is something for
    // receive() or poll() to do.
    void update_interest()
    {
        uint64_t counter;
        if (to_dte_.empty()) {
            ssize_t ignored = read(wake_fd_, &counter, sizeof counter);
            (void)ignored;
        } else {
            counter = 1;
            ssize_t ignored = write(wake_fd_, &counter, sizeof counter);
            (void)ignored;
        }
        if (call_fd_ < 0) return;
        uint32_t events = 0;
        bool full = call_ == CallState::up && online_ && to_dte_.size() >= TO_DTE_LIMIT;
        if (call_ != CallState::dialing && !full) events |= EPOLLIN | EPOLLRDHUP;
        if (call_ == CallState::dialing || (call_ == CallState::up && !to_remote_.empty())) events |= EPOLLOUT;
        if (events == registered_) return;
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = call_fd_;
        epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, call_fd_, &ev);
        registered_ = events;
    }

    // ---- Calls ----

    void ring(uint64_t now)
    {
        ModemProfile& p = at_.profile();
        p.s[S_RING_COUNT]++;
        next_ring_ = now + RING_PERIOD_NS;
        ri_until_ = now + RING_PULSE_NS;
        at_.result(ModemResult::ring);
        int rings = p.s[S_ANSWER_RINGS];
        if (rings > 0 && p.s[S_RING_COUNT] >= rings && (dtr_ || p.dtr_mode == 0)) go_online(now);
    }

    void dtr_dropped()
    {
        switch (at_.profile().dtr_mode) {
        case 0:
            return;
        case 1:
            if (call_ == CallState::up && online_) {
                online_ = false;
                escape_.clear();
                at_.result(ModemResult::ok);
            }
            return;
        default:
            if (call_ == CallState::up || call_ == CallState::dialing || call_ == CallState::settling) {
                close_call();
                at_.result(ModemResult::no_carrier);
            }
            if (at_.profile().dtr_mode == 3) at_.restore_stored();
            return;
        }
    }

    ModemClock clock_;
    mutable std::mutex mutex_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    int listen_fd_ = -1;
    uint16_t listen_port_ = 0;
    int call_fd_ = -1;
    uint32_t registered_ = 0;
    PhoneBook book_;
    bool dtr_ = false;
    bool telnet_ = false;
    TelnetLink link_;

    CallState call_ = CallState::none;
    bool online_ = false;
    uint64_t last_service_ = 0;
    uint64_t next_ring_ = NEVER;
    uint64_t ri_until_ = 0;
    uint64_t dial_started_ = 0;
    uint64_t settle_deadline_ = NEVER;
    EscapeGuard escape_;

    std::deque<uint8_t> to_dte_;      // echo, results and far-end data for the UART
    std::deque<uint8_t> held_;        // far-end data that came before CONNECT
    std::vector<uint8_t> to_remote_;  // data for the far end that TCP has not taken yet
    AtInterpreter at_;                // after to_dte_, which it writes to
};

// Reads one "key=value" option off the front of *options.
bool next_option(const char** options, std::string* key, std::string* value)
{
    const char* p = *options;
    if (*p == '\0') return false;
    const char* end = strchr(p, ',');
    if (end == nullptr) end = p + strlen(p);
    std::string option(p, end);
    *options = *end == ',' ? end + 1 : end;
    size_t equals = option.find('=');
    *key = option.substr(0, equals);
    *value = equals == std::string::npos ? std::string() : option.substr(equals + 1);
    return true;
}

bool parse_number(const std::string& text, unsigned long max, unsigned long* value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *value = strtoul(text.c_str(), nullptr, 10);
    return *value <= max;
}

}  // namespace

Line* make_modem_line_with_clock(const char* options, ModemClock clock)
{
    auto* line = new ModemLine(clock);
    if (!line->ready()) {
        fprintf(stderr, "modem: %s\n", strerror(errno));
        delete line;
        return nullptr;
    }
    std::string key, value;
    const char* rest = options == nullptr ? "" : options;
    while (next_option(&rest, &key, &value)) {
        bool good = true;
        unsigned long n = 0;
        if (key == "listen") {
            std::string address = "127.0.0.1", port = value;
            size_t colon = value.rfind(':');
            if (colon != std::string::npos) {
                address = value.substr(0, colon);
                port = value.substr(colon + 1);
            }
            good = parse_number(port, 65535, &n) && line->listen_on(address, static_cast<uint16_t>(n));
        } else if (key == "book") {
            good = !value.empty() && line->load_book(value.c_str());
        } else if (key == "telnet") {
            good = value.empty();
            line->speak_telnet();
        } else if (key == "speed") {
            good = parse_number(value, 4000000, &n) && n > 0;
            if (good) line->set_reported_speed(static_cast<uint32_t>(n));
        } else {
            good = false;
        }
        if (!good) {
            fprintf(stderr,
                    "TARVE_LINE=modem:%s: bad option \"%s\" "
                    "(modem:[listen=[ADDR:]PORT][,book=FILE][,speed=BPS][,telnet])\n",
                    options, key.c_str());
            delete line;
            return nullptr;
        }
    }
    return line;
}

Line* make_modem_line(const char* options) { return make_modem_line_with_clock(options, now_ns); }

uint16_t modem_listen_port(const Line* line)
{
    const auto* modem = dynamic_cast<const ModemLine*>(line);
    return modem == nullptr ? 0 : modem->listen_port();
}

}  // namespace host
