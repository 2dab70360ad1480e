// The emulated Hayes modem: a line between the emulated UART and TCP, so that
// two TARVE instances reach each other by dialling.
//
//   TARVE_LINE=modem:[listen=[ADDR:]PORT][,book=FILE][,speed=BPS]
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
//
// A dial string that is in no book but has the form HOST:PORT is dialled as
// it stands. Dialling reaches the far end over TCP: nothing listening there
// gives NO CARRIER; a far modem that is already in a call takes the call and
// drops it at once, which the caller reports as BUSY. The caller reports
// CONNECT once the far end has kept the call for a moment; the far modem
// rings until it answers (ATA, or after S0 rings), and what the caller sends
// before that answer is lost, as it would be before a carrier.
//
// Command state: echo (E), verbose or numeric results (V), quiet (Q), result
// set (X), ATZ / AT&F / AT&W, ATH, ATA, ATO, ATD[T|P]number, ATDL (the last
// number again), ATSn=v, ATSn?, &D (DTR: 0 ignore, 1 command state,
// 2 hang up, 3 hang up and reset) and &C (DCD: 0 always on, 1 the carrier);
// other &, % and \ settings are taken and ignored. S3 ends a command, S4 is
// ignored, S5 deletes a character; "A/" repeats the last command. On-line,
// bytes pass unchanged in both directions; "+++" (S2) with S12 fiftieths of a
// second of silence before and after it, the three characters less than that
// apart, returns to command state with OK.
#include "platform/host/lines/modem_line.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/lines/modem_book.h"
#include "platform/host/lines/modem_escape.h"
#include "platform/host/lines/socket.h"
#include "platform/host/trace.h"

namespace host {
namespace {

constexpr uint64_t MS_NS = 1000000;
constexpr uint64_t NEVER = UINT64_MAX;
constexpr uint64_t RING_PERIOD_NS = 3000 * MS_NS;
constexpr uint64_t RING_PULSE_NS = 1000 * MS_NS;  // RI stays high this long after a ring
// How long a call must stay up before the caller believes it: a busy modem
// drops it sooner.
constexpr uint64_t BUSY_WINDOW_NS = 100 * MS_NS;
constexpr uint64_t GUARD_UNIT_NS = 20 * MS_NS;  // S12 counts fiftieths of a second
constexpr uint32_t DEFAULT_SPEED = 57600;
constexpr size_t COMMAND_MAX = 60;
// Bytes from the far end waiting for the UART; beyond this TCP holds them back.
constexpr size_t TO_DTE_LIMIT = 4096;
// Bytes for the far end that TCP has not taken; beyond this the UART waits.
constexpr size_t TO_REMOTE_LIMIT = 4096;

// S registers with a meaning here.
constexpr int S_ANSWER_RINGS = 0;
constexpr int S_RING_COUNT = 1;
constexpr int S_ESCAPE = 2;
constexpr int S_END = 3;
constexpr int S_LINE_FEED = 4;
constexpr int S_BACKSPACE = 5;
constexpr int S_GUARD = 12;

struct Profile {
    uint8_t s[256];
    bool echo;
    bool verbose;
    bool quiet;
    int result_set;  // X0..X4
    int dtr_mode;    // &D
    int dcd_mode;    // &C
};

Profile factory_profile()
{
    Profile p{};
    p.s[S_ESCAPE] = '+';
    p.s[S_END] = '\r';
    p.s[S_LINE_FEED] = '\n';
    p.s[S_BACKSPACE] = 8;
    p.s[6] = 2;    // wait for dial tone, s
    p.s[7] = 50;   // wait for carrier, s
    p.s[8] = 2;    // comma pause, s
    p.s[10] = 14;  // carrier loss, 1/10 s
    p.s[S_GUARD] = 50;
    p.echo = true;
    p.verbose = true;
    p.quiet = false;
    p.result_set = 4;
    p.dtr_mode = 2;
    p.dcd_mode = 1;
    return p;
}

enum class Result { ok, connect, ring, no_carrier, error, busy };

enum class Call {
    none,
    dialing,   // TCP connect under way
    settling,  // TCP up, waiting out the busy window
    ringing,   // a call came in, not answered
    up,        // carrier: on-line, or in command state after +++
};

class ModemLine final : public Line {
public:
    explicit ModemLine(ModemClock clock) : clock_(clock)
    {
        profile_ = factory_profile();
        stored_ = profile_;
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

    void set_reported_speed(uint32_t speed) { fixed_speed_ = speed; }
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
        if (call_ == Call::up && online_) {
            escape_.watch(byte, profile_.s[S_ESCAPE], profile_.s[S_GUARD] * GUARD_UNIT_NS, now);
            to_remote_.push_back(byte);
            flush_remote();
        } else if (call_ == Call::dialing || call_ == Call::settling) {
            // Any character from the computer abandons a dial.
            close_call();
            result(Result::no_carrier);
        } else {
            command_byte(byte, now);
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
        s.ri = call_ == Call::ringing && clock_() < ri_until_;
        s.dcd = profile_.dcd_mode == 0 || call_ == Call::up;
        return s;
    }

    uint64_t next_event_ns() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uint64_t next = NEVER;
        auto consider = [&next](uint64_t t) {
            if (t < next) next = t;
        };
        if (call_ == Call::ringing) {
            consider(next_ring_);
            if (ri_until_ > last_service_) consider(ri_until_);
        }
        if (call_ == Call::settling) consider(settle_deadline_);
        if (call_ == Call::up && online_ && escape_.waiting()) consider(escape_.deadline());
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
        uart_speed_ = bits_per_second;
    }

private:
    // ---- Time and sockets ----

    void service(uint64_t now)
    {
        if (now > last_service_) last_service_ = now;
        if (listen_fd_ >= 0) accept_calls(now);
        if (call_ == Call::dialing) check_dial();
        switch (call_) {
        case Call::none:
        case Call::dialing:
            break;
        case Call::settling:
            if (!read_far_end(&held_)) {
                close_call();
                result(Result::busy);
            } else if (now >= settle_deadline_) {
                go_online(now);
            }
            break;
        case Call::ringing: {
            std::deque<uint8_t> lost;  // nothing is carried before the answer
            if (!read_far_end(&lost)) {
                close_call();
                break;
            }
            if (now >= next_ring_) ring(now);
            break;
        }
        case Call::up:
            if (online_ && escape_.due(now)) {
                online_ = false;
                escape_.clear();
                result(Result::ok);
            }
            if (online_) {
                if (!read_far_end(&to_dte_)) {
                    close_call();
                    result(Result::no_carrier);
                }
            } else {
                std::deque<uint8_t> lost;  // the far end's bytes while in command state
                if (!read_far_end(&lost)) {
                    close_call();
                    result(Result::no_carrier);
                }
            }
            break;
        }
        if (call_ == Call::up) flush_remote();
    }

    void accept_calls(uint64_t now)
    {
        for (;;) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            if (call_ != Call::none) {
                close(fd);  // busy
                continue;
            }
            set_nodelay(fd);
            attach(fd, Call::ringing);
            profile_.s[S_RING_COUNT] = 0;
            ring(now);
        }
    }

    void check_dial()
    {
        pollfd p{call_fd_, POLLOUT, 0};
        if (::poll(&p, 1, 0) <= 0) return;
        if (tcp_connect_result(call_fd_) != 0) {
            close_call();
            result(Result::no_carrier);
            return;
        }
        call_ = Call::settling;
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

    void attach(int fd, Call state)
    {
        call_fd_ = fd;
        call_ = state;
        registered_ = 0;
        epoll_event ev{};
        ev.data.fd = fd;
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    }

    void close_call()
    {
        if (call_ == Call::up) trace_disconnect("call ended");
        if (call_fd_ >= 0) {
            epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, call_fd_, nullptr);
            close(call_fd_);
        }
        call_fd_ = -1;
        call_ = Call::none;
        online_ = false;
        escape_.clear();
        to_remote_.clear();
        held_.clear();
        profile_.s[S_RING_COUNT] = 0;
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
        bool full = call_ == Call::up && online_ && to_dte_.size() >= TO_DTE_LIMIT;
        if (call_ != Call::dialing && !full) events |= EPOLLIN | EPOLLRDHUP;
        if (call_ == Call::dialing || (call_ == Call::up && !to_remote_.empty())) events |= EPOLLOUT;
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
        profile_.s[S_RING_COUNT]++;
        next_ring_ = now + RING_PERIOD_NS;
        ri_until_ = now + RING_PULSE_NS;
        result(Result::ring);
        int rings = profile_.s[S_ANSWER_RINGS];
        if (rings > 0 && profile_.s[S_RING_COUNT] >= rings && (dtr_ || profile_.dtr_mode == 0)) go_online(now);
    }

    void go_online(uint64_t now)
    {
        call_ = Call::up;
        online_ = true;
        trace_connect("modem call up");
        escape_.start(now);
        result(Result::connect);
        to_dte_.insert(to_dte_.end(), held_.begin(), held_.end());
        held_.clear();
    }

    void dial(const std::string& number, uint64_t now)
    {
        std::string host_name, port;
        if (!split_host_port(book_.target_for(number), &host_name, &port)) {
            result(Result::no_carrier);
            return;
        }
        int fd = tcp_connect_start(host_name, port);
        if (fd < 0) {
            result(Result::no_carrier);
            return;
        }
        set_nodelay(fd);
        attach(fd, Call::dialing);
        dial_started_ = now;
    }

    void dtr_dropped()
    {
        switch (profile_.dtr_mode) {
        case 0:
            return;
        case 1:
            if (call_ == Call::up && online_) {
                online_ = false;
                escape_.clear();
                result(Result::ok);
            }
            return;
        default:
            if (call_ == Call::up || call_ == Call::dialing || call_ == Call::settling) {
                close_call();
                result(Result::no_carrier);
            }
            if (profile_.dtr_mode == 3) profile_ = stored_;
            return;
        }
    }

    // ---- Command state ----

    void to_dte_text(const char* text)
    {
        while (*text != '\0') to_dte_.push_back(static_cast<uint8_t>(*text++));
    }

    void result(Result r)
    {
        if (profile_.quiet) return;
        if (r == Result::busy && profile_.result_set < 3) r = Result::no_carrier;
        static const char* const words[] = {"OK", "CONNECT", "RING", "NO CARRIER", "ERROR", "BUSY"};
        static const int codes[] = {0, 1, 2, 3, 4, 7};
        int index = static_cast<int>(r);
        char text[40];
        if (profile_.verbose) {
            if (r == Result::connect && profile_.result_set > 0) {
                snprintf(text, sizeof text, "CONNECT %u", static_cast<unsigned>(reported_speed()));
            } else {
                snprintf(text, sizeof text, "%s", words[index]);
            }
            information(text);
        } else {
            snprintf(text, sizeof text, "%d", codes[index]);
            to_dte_text(text);
            to_dte_.push_back(profile_.s[S_END]);
        }
    }

    // Information text (ATSn?, ATI) is framed by CR LF on both sides in
    // verbose mode and ends with CR LF in numeric mode.
    void information(const char* text)
    {
        uint8_t cr = profile_.s[S_END], lf = profile_.s[S_LINE_FEED];
        if (profile_.verbose) {
            to_dte_.push_back(cr);
            to_dte_.push_back(lf);
        }
        to_dte_text(text);
        to_dte_.push_back(cr);
        to_dte_.push_back(lf);
    }

    uint32_t reported_speed() const
    {
        if (fixed_speed_ != 0) return fixed_speed_;
        if (uart_speed_ != 0) return uart_speed_;
        return DEFAULT_SPEED;
    }

    void command_byte(uint8_t c, uint64_t now)
    {
        if (profile_.echo) to_dte_.push_back(c);
        switch (prefix_) {
        case Prefix::none:
            if (c == 'A' || c == 'a') prefix_ = Prefix::a;
            return;
        case Prefix::a:
            if (c == 'T' || c == 't') {
                prefix_ = Prefix::at;
                command_.clear();
                overflow_ = false;
            } else if (c == '/') {
                prefix_ = Prefix::none;
                execute(last_command_, now);
            } else if (c != 'A' && c != 'a') {
                prefix_ = Prefix::none;
            }
            return;
        case Prefix::at:
            if (c == profile_.s[S_END]) {
                prefix_ = Prefix::none;
                if (overflow_) {
                    result(Result::error);
                    return;
                }
                last_command_ = command_;
                execute(command_, now);
            } else if (c == profile_.s[S_BACKSPACE]) {
                if (command_.empty()) {
                    prefix_ = Prefix::a;
                } else {
                    command_.pop_back();
                }
            } else if (c >= ' ' && c != 127) {
                if (command_.size() < COMMAND_MAX) {
                    command_ += static_cast<char>(c);
                } else {
                    overflow_ = true;
                }
            }
            return;
        }
    }

    // Reads the decimal number at text[*i] (none: 0); -1 when over 255.
    static int number_at(const std::string& text, size_t* i)
    {
        long value = 0;
        while (*i < text.size() && isdigit(static_cast<unsigned char>(text[*i]))) {
            if (value <= 255) value = value * 10 + (text[*i] - '0');
            (*i)++;
        }
        return value > 255 ? -1 : static_cast<int>(value);
    }

    void execute(const std::string& text, uint64_t now)
    {
        size_t i = 0;
        while (i < text.size()) {
            char c = static_cast<char>(toupper(static_cast<unsigned char>(text[i++])));
            if (c == ' ') continue;
            int n;
            switch (c) {
            case 'A':
                answer(now);
                return;
            case 'D':
                dial_command(text.substr(i), now);
                return;
            case 'O':
                number_at(text, &i);
                if (call_ != Call::up) {
                    result(Result::error);
                } else {
                    go_online(now);
                }
                return;
            case 'E':
            case 'V':
            case 'Q':
                n = number_at(text, &i);
                if (n < 0 || n > 1) return result(Result::error);
                if (c == 'E') profile_.echo = n == 1;
                if (c == 'V') profile_.verbose = n == 1;
                if (c == 'Q') profile_.quiet = n == 1;
                break;
            case 'X':
                n = number_at(text, &i);
                if (n < 0 || n > 4) return result(Result::error);
                profile_.result_set = n;
                break;
            case 'H':
                n = number_at(text, &i);
                if (n < 0 || n > 1) return result(Result::error);
                // On hook: an unanswered incoming call keeps ringing.
                if (call_ != Call::ringing) close_call();
                break;
            case 'Z':
                number_at(text, &i);
                if (call_ != Call::ringing) close_call();
                profile_ = stored_;
                break;
            case 'S':
                n = number_at(text, &i);
                if (n < 0) return result(Result::error);
                register_ = n;
                break;
            case '=':
                n = number_at(text, &i);
                if (n < 0) return result(Result::error);
                profile_.s[register_] = static_cast<uint8_t>(n);
                break;
            case '?': {
                char value[8];
                snprintf(value, sizeof value, "%03u", profile_.s[register_]);
                information(value);
                break;
            }
            case 'I':
                number_at(text, &i);
                information("TARVE emulated Hayes modem");
                break;
            case 'B':
            case 'C':
            case 'F':
            case 'L':
            case 'M':
            case 'N':
            case 'P':
            case 'T':
            case 'W':
            case 'Y':
                if (number_at(text, &i) < 0) return result(Result::error);
                break;
            case '&':
            case '%':
            case '\\': {
                if (i >= text.size() || !isalpha(static_cast<unsigned char>(text[i]))) return result(Result::error);
                char what = static_cast<char>(toupper(static_cast<unsigned char>(text[i++])));
                n = number_at(text, &i);
                if (n < 0) return result(Result::error);
                if (c != '&') break;
                if (what == 'F') {
                    profile_ = factory_profile();
                } else if (what == 'W') {
                    stored_ = profile_;
                } else if (what == 'D') {
                    if (n > 3) return result(Result::error);
                    profile_.dtr_mode = n;
                } else if (what == 'C') {
                    if (n > 1) return result(Result::error);
                    profile_.dcd_mode = n;
                }
                break;
            }
            default:
                return result(Result::error);
            }
        }
        result(Result::ok);
    }

    void answer(uint64_t now)
    {
        if (call_ == Call::ringing) {
            go_online(now);
        } else {
            result(Result::no_carrier);  // off hook, and no one there
        }
    }

    void dial_command(const std::string& rest, uint64_t now)
    {
        if (call_ != Call::none) return result(Result::error);
        std::string number = trimmed(rest);
        // One tone or pulse modifier; more letters belong to a host name.
        if (!number.empty() && strchr("TtPp", number[0]) != nullptr) number = trimmed(number.substr(1));
        if (number == "L" || number == "l") number = last_number_;
        while (!number.empty() && (number.back() == ';' || number.back() == ' ')) number.pop_back();
        if (number.empty()) return result(Result::no_carrier);
        last_number_ = number;
        dial(number, now);
    }

    enum class Prefix { none, a, at };

    ModemClock clock_;
    mutable std::mutex mutex_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    int listen_fd_ = -1;
    uint16_t listen_port_ = 0;
    int call_fd_ = -1;
    uint32_t registered_ = 0;
    PhoneBook book_;
    uint32_t fixed_speed_ = 0;
    uint32_t uart_speed_ = 0;

    Profile profile_;
    Profile stored_;
    int register_ = 0;
    Prefix prefix_ = Prefix::none;
    std::string command_;
    std::string last_command_;
    bool overflow_ = false;
    std::string last_number_;
    bool dtr_ = false;

    Call call_ = Call::none;
    bool online_ = false;
    uint64_t last_service_ = 0;
    uint64_t next_ring_ = NEVER;
    uint64_t ri_until_ = 0;
    uint64_t dial_started_ = 0;
    uint64_t settle_deadline_ = NEVER;
    EscapeGuard escape_;

    std::deque<uint8_t> to_dte_;     // echo, results and far-end data for the UART
    std::deque<uint8_t> held_;       // far-end data that came before CONNECT
    std::vector<uint8_t> to_remote_;  // data for the far end that TCP has not taken yet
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
        } else if (key == "speed") {
            good = parse_number(value, 4000000, &n) && n > 0;
            if (good) line->set_reported_speed(static_cast<uint32_t>(n));
        } else {
            good = false;
        }
        if (!good) {
            fprintf(stderr, "TARVE_LINE=modem:%s: bad option \"%s\" (modem:[listen=[ADDR:]PORT][,book=FILE][,speed=BPS])\n",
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
