// TCP lines: the null-modem cable of DOS emulators, raw, with their
// handshake bytes or over Telnet; also an already open socket (fd:N) and the
// default line.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/host/lines/line_internal.h"
#include "platform/host/lines/socket.h"
#include "platform/host/lines/telnet_link.h"
#include "platform/host/machine/machine_time.h"
#include "platform/host/trace/trace.h"

namespace host {

namespace {

constexpr uint8_t ESCAPE = 0xFF;
constexpr uint8_t CONTROL_RTS = 0x01;
constexpr uint8_t CONTROL_DTR = 0x02;
constexpr uint8_t CONTROL_BREAK = 0x04;
constexpr uint64_t RETRY_NS = 500'000'000;
constexpr uint64_t CONNECT_CHECK_NS = 10'000'000;
// Telnet answers are not queued behind more than this: the UART's own bytes
// stop at OutBuffer::LIMIT, so only a peer that floods and does not read
// gets here.
constexpr size_t ANSWER_LIMIT = 2 * OutBuffer::LIMIT;

// `either` is the default line: it listens when the port is free and calls
// it when another instance listens there, and chooses again whenever its peer
// goes. Once it has a peer it stops listening, so that the next instance to
// come finds the port free and listens itself instead of waiting, unanswered,
// in this one's queue of calls: instances on one machine pair off, and a
// stale pair never catches a new one.
enum class Mode { listen, connect, socket, either };

class TcpLine : public Line {
public:
    TcpLine(Mode mode, Framing framing, const char* label)
        : mode_(mode), handshake_(framing == Framing::handshake), telnet_(framing == Framing::telnet)
    {
        snprintf(label_, sizeof label_, "%s", label);
    }
    ~TcpLine() override
    {
        if (conn_fd_ >= 0 && !connecting_) trace_disconnect("line closed");
        drop_connection();
        if (listen_fd_ >= 0) close(listen_fd_);
    }

    bool start_listening(const sockaddr* address, socklen_t length, bool quiet_in_use);
    void set_target(const sockaddr_storage& address, socklen_t length)
    {
        target_ = address;
        target_length_ = length;
    }
    void adopt(int fd) { connected(fd); }
    // The default line's choice, made again whenever it has no peer.
    bool listen_on_target()
    {
        return start_listening(reinterpret_cast<const sockaddr*>(&target_), target_length_, true);
    }
    // Tells the operator what the line does now.
    void report() const;

    int wait_fd() const override { return conn_fd_ >= 0 && !connecting_ ? conn_fd_ : listen_fd_; }

    size_t receive(LineByte* out, size_t max) override
    {
        if (conn_fd_ < 0 && listen_fd_ >= 0) accept_next();
        if (conn_fd_ < 0 || connecting_) return 0;
        if (!output_.empty() && !output_.flush(conn_fd_)) {
            peer_gone();
            return 0;
        }
        if (max == 0) return 0;  // a read of nothing would look like the peer leaving
        uint8_t buffer[512];
        if (max > sizeof buffer) max = sizeof buffer;
        ssize_t n = read(conn_fd_, buffer, max);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            peer_gone();
            return 0;
        }
        if (n < 0) return 0;
        if (telnet_) {
            size_t count = link_.decode(buffer, size_t(n), out);
            std::vector<uint8_t> answers;
            link_.take_answers(&answers, output_.size(), ANSWER_LIMIT);
            output_.add(answers.data(), answers.size());
            if (!output_.flush(conn_fd_)) peer_gone();
            return count;
        }
        return handshake_ ? decode(buffer, size_t(n), out) : copy_raw(buffer, size_t(n), out);
    }

    void send(uint8_t byte) override
    {
        if (conn_fd_ < 0 || connecting_) return;  // unplugged: the byte goes nowhere
        if (telnet_) {
            link_.encode(&byte, 1);
            flush_telnet();
            return;
        }
        output_.add(byte);
        if (handshake_ && byte == ESCAPE) output_.add(ESCAPE);
        if (!output_.flush(conn_fd_)) peer_gone();
    }

    // One write for the run: the far end paces it.
    void send_run(const uint8_t* bytes, const uint64_t* due_ns, size_t n) override
    {
        (void)due_ns;
        if (conn_fd_ < 0 || connecting_) return;
        if (telnet_) {
            link_.encode(bytes, n);
            flush_telnet();
            return;
        }
        if (!handshake_) {
            output_.add(bytes, n);
        } else {
            for (size_t i = 0; i < n; i++) {
                output_.add(bytes[i]);
                if (bytes[i] == ESCAPE) output_.add(ESCAPE);
            }
        }
        if (!output_.flush(conn_fd_)) peer_gone();
    }

    bool send_ready() const override { return output_.ready(); }
    bool output_pending() const override { return !output_.empty(); }

    void set_control(bool dtr, bool rts) override
    {
        dtr_ = dtr;
        rts_ = rts;
        send_control();
    }

    // Telnet has no lasting break: its BRK goes when the break begins.
    void set_break(bool on) override
    {
        if (telnet_ && on && !break_ && conn_fd_ >= 0 && !connecting_) {
            link_.send_break();
            flush_telnet();
        }
        break_ = on;
        send_control();
    }

    LineSignals signals() const override
    {
        bool up = conn_fd_ >= 0 && !connecting_;
        if (!up) return LineSignals{false, false, false, false};
        if (handshake_) return LineSignals{peer_rts_, peer_dtr_, false, true};
        return LineSignals{true, true, false, true};
    }

    uint64_t next_event_ns() const override
    {
        if (conn_fd_ >= 0 && !connecting_) return NEVER;
        if (mode_ == Mode::connect || (mode_ == Mode::either && listen_fd_ < 0)) return next_attempt_ns_;
        return NEVER;
    }

    void poll(uint64_t now) override
    {
        if (mode_ != Mode::connect && mode_ != Mode::either) return;
        if (connecting_) {
            check_connect(now);
        } else if (conn_fd_ < 0 && listen_fd_ < 0 && now >= next_attempt_ns_) {
            if (mode_ == Mode::either && listen_on_target()) {
                report();
                return;
            }
            start_connect(now);
        }
    }

private:
    void connected(int fd)
    {
        conn_fd_ = fd;
        connecting_ = false;
        set_nodelay(fd);
        peer_rts_ = peer_dtr_ = peer_break_ = false;
        saw_escape_ = false;
        sent_control_ = -1;
        output_.clear();
        peer_lost_ = false;
        unanswered_ = false;
        trace_connect_fd(fd);
        send_control();
        if (telnet_) {
            link_.start();
            flush_telnet();
        }
        report();
    }

    void flush_telnet()
    {
        std::vector<uint8_t>& raw = link_.raw();
        output_.add(raw.data(), raw.size());
        raw.clear();
        if (!output_.flush(conn_fd_)) peer_gone();
    }

    void drop_connection()
    {
        if (conn_fd_ >= 0) close(conn_fd_);
        conn_fd_ = -1;
        connecting_ = false;
        output_.clear();
    }

    // The UART keeps running: what it sends meanwhile is lost, as on an
    // unplugged cable. A listener takes the next caller, a dialler redials.
    void peer_gone()
    {
        trace_disconnect("peer gone");
        drop_connection();
        next_attempt_ns_ = 0;
        peer_lost_ = true;
        accepted_ = false;
        if (mode_ == Mode::either) listen_on_target();
        report();
    }

    void accept_next()
    {
        if (listen_fd_ < 0) return;
        int fd = tcp_accept(listen_fd_, peer_, sizeof peer_);
        if (fd < 0) return;
        accepted_ = true;
        if (mode_ == Mode::either) {
            close(listen_fd_);  // calls that queue behind this one are refused, and their callers listen
            listen_fd_ = -1;
        }
        connected(fd);
    }

    // A call to a port on this machine that nobody listens on can meet
    // itself (TCP's simultaneous open, when the port is one the kernel hands
    // out to callers): that is no peer.
    static bool talks_to_itself(int fd)
    {
        sockaddr_storage own{}, peer{};
        socklen_t own_length = sizeof own, peer_length = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_length) != 0) return false;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) return false;
        return own_length == peer_length && memcmp(&own, &peer, own_length) == 0;
    }

    void call_answered(int fd)
    {
        if (mode_ == Mode::either && talks_to_itself(fd)) {
            close(fd);
            conn_fd_ = -1;
            connecting_ = false;
            call_unanswered();
            return;
        }
        connected(fd);
    }

    void call_unanswered()
    {
        unanswered_ = true;
        if (mode_ == Mode::either) listen_on_target();
        report();
    }

    void start_connect(uint64_t now)
    {
        next_attempt_ns_ = now + RETRY_NS;
        bool at_once = false;
        int fd = tcp_connect_at(reinterpret_cast<const sockaddr*>(&target_), target_length_, &at_once);
        if (fd == -1) return;  // no socket now: the next attempt tries again
        if (fd < 0) {
            call_unanswered();
            return;
        }
        if (at_once) {
            call_answered(fd);
        } else {
            conn_fd_ = fd;
            connecting_ = true;
            next_attempt_ns_ = now + CONNECT_CHECK_NS;
        }
    }

    void check_connect(uint64_t now)
    {
        pollfd p{conn_fd_, POLLOUT, 0};
        if (::poll(&p, 1, 0) == 0) {
            next_attempt_ns_ = now + CONNECT_CHECK_NS;
            return;
        }
        if (tcp_connect_result(conn_fd_) == 0) {
            call_answered(conn_fd_);
            return;
        }
        drop_connection();
        next_attempt_ns_ = now + RETRY_NS;
        call_unanswered();
    }

    void send_control()
    {
        if (!handshake_ || conn_fd_ < 0 || connecting_) return;
        int control = (rts_ ? CONTROL_RTS : 0) | (dtr_ ? CONTROL_DTR : 0) | (break_ ? CONTROL_BREAK : 0);
        if (control == sent_control_) return;
        sent_control_ = control;
        output_.add(ESCAPE);
        output_.add(uint8_t(control));
        if (!output_.flush(conn_fd_)) peer_gone();
    }

    size_t copy_raw(const uint8_t* in, size_t n, LineByte* out)
    {
        for (size_t i = 0; i < n; i++) out[i] = LineByte{in[i], 0};
        return n;
    }

    // Each byte read gives at most one unit, so `out` holds what `in` yields.
    size_t decode(const uint8_t* in, size_t n, LineByte* out)
    {
        size_t count = 0;
        for (size_t i = 0; i < n; i++) {
            uint8_t byte = in[i];
            if (!saw_escape_) {
                if (byte == ESCAPE)
                    saw_escape_ = true;
                else
                    out[count++] = LineByte{byte, 0};
                continue;
            }
            saw_escape_ = false;
            if (byte == ESCAPE) {
                out[count++] = LineByte{ESCAPE, 0};
                continue;
            }
            peer_rts_ = byte & CONTROL_RTS;
            peer_dtr_ = byte & CONTROL_DTR;
            bool brk = byte & CONTROL_BREAK;
            if (brk && !peer_break_) out[count++] = LineByte{0x00, LINE_BREAK};
            peer_break_ = brk;
        }
        return count;
    }

    Mode mode_;
    bool handshake_;
    bool telnet_;
    TelnetLink link_;
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    bool connecting_ = false;
    sockaddr_storage target_{};
    socklen_t target_length_ = 0;
    uint64_t next_attempt_ns_ = 0;
    OutBuffer output_;
    bool dtr_ = false, rts_ = false, break_ = false;
    int sent_control_ = -1;
    bool peer_rts_ = false, peer_dtr_ = false, peer_break_ = false;
    bool saw_escape_ = false;
    // For the operator: what the line is plugged into, who called.
    char label_[320];
    char peer_[96] = "";
    bool accepted_ = false;    // the peer called this line's listener
    bool peer_lost_ = false;   // a peer was there and went
    bool unanswered_ = false;  // the last call found nobody listening
};

void TcpLine::report() const
{
    const char* again = peer_lost_ ? "peer gone; " : "";
    if (conn_fd_ >= 0 && !connecting_) {
        if (mode_ == Mode::socket)
            report_line_state("connected on %s", label_);
        else if (accepted_)
            report_line_state("connected: %s called %s", peer_, label_);
        else
            report_line_state("connected to %s", label_);
    } else if (listen_fd_ >= 0) {
        report_line_state("%slistening on %s, waiting for a peer", again, label_);
    } else if (mode_ == Mode::socket) {
        report_line_state("peer gone; %s is closed", label_);
    } else {
        report_line_state("%scalling %s%s", again, label_, unanswered_ ? ", nobody answers yet" : "");
    }
}

bool TcpLine::start_listening(const sockaddr* address, socklen_t length, bool quiet_in_use)
{
    int fd = tcp_listen_at(address, length);
    if (fd < 0) {
        int error = errno;
        if (!(quiet_in_use && error == EADDRINUSE)) fprintf(stderr, "tarve: cannot listen: %s\n", strerror(error));
        errno = error;
        return false;
    }
    listen_fd_ = fd;
    return true;
}

// HOST:PORT, or PORT alone with `default_host`: its first address.
struct Where {
    sockaddr_storage address{};
    socklen_t length = 0;
};

bool resolve(const char* spec, const char* default_host, bool passive, Where* where)
{
    std::string text = spec;
    if (!strchr(spec, ':') && default_host) text = std::string(default_host) + ":" + text;
    std::string host, port;
    if (!split_host_port(text, &host, &port) || host.empty()) {
        fprintf(stderr, "tarve: \"%s\" is not [HOST:]PORT\n", spec);
        return false;
    }
    std::string error;
    if (!tcp_resolve(host, port, passive, &where->address, &where->length, &error)) {
        fprintf(stderr, "tarve: cannot find %s: %s\n", host.c_str(), error.c_str());
        return false;
    }
    return true;
}

bool parse_spec(const char* spec, char* rest, size_t size, Framing* framing)
{
    if (split_framing(spec, rest, size, framing)) return true;
    fprintf(stderr, "tarve: \"%s\": the options after a comma are handshake and telnet\n", spec);
    return false;
}

}  // namespace

Line* make_tcp_listen_line(const char* spec)
{
    char rest[256];
    Framing framing;
    if (!parse_spec(spec, rest, sizeof rest, &framing)) return nullptr;
    Where where;
    if (!resolve(rest, "127.0.0.1", true, &where)) return nullptr;
    char label[280];
    snprintf(label, sizeof label, "%s%s", strchr(rest, ':') ? "" : "127.0.0.1:", rest);
    TcpLine* line = new TcpLine(Mode::listen, framing, label);
    if (line->start_listening(reinterpret_cast<const sockaddr*>(&where.address), where.length, false)) {
        line->report();
        return line;
    }
    delete line;
    return nullptr;
}

Line* make_tcp_connect_line(const char* spec)
{
    char rest[256];
    Framing framing;
    if (!parse_spec(spec, rest, sizeof rest, &framing)) return nullptr;
    if (!strchr(rest, ':')) {
        fprintf(stderr, "tarve: \"%s\" is not HOST:PORT\n", spec);
        return nullptr;
    }
    Where where;
    if (!resolve(rest, nullptr, false, &where)) return nullptr;
    TcpLine* line = new TcpLine(Mode::connect, framing, rest);
    line->set_target(where.address, where.length);
    line->report();
    return line;
}

Line* make_fd_line(const char* spec)
{
    char rest[256];
    Framing framing;
    if (!parse_spec(spec, rest, sizeof rest, &framing)) return nullptr;
    char* end = nullptr;
    long fd = strtol(rest, &end, 10);
    if (!*rest || *end || fd < 0 || fcntl(int(fd), F_GETFD) < 0) {
        fprintf(stderr, "tarve: fd:%s is not an open descriptor\n", rest);
        return nullptr;
    }
    fcntl(int(fd), F_SETFL, fcntl(int(fd), F_GETFL) | O_NONBLOCK);
    char label[32];
    snprintf(label, sizeof label, "fd:%ld", fd);
    TcpLine* line = new TcpLine(Mode::socket, framing, label);
    line->adopt(int(fd));
    return line;
}

// Instances on one machine find each other on one port (TARVE_DEFAULT_PORT,
// or DEFAULT_LINE_PORT): the first to come listens, the next one calls it, and
// the two are a pair; a third listens again for a fourth.
Line* make_default_line()
{
    unsigned port = DEFAULT_LINE_PORT;
    if (const char* knob = getenv("TARVE_DEFAULT_PORT"); knob && *knob) {
        char* end = nullptr;
        long number = strtol(knob, &end, 10);
        if (*end || number < 1 || number > 65535)
            fprintf(stderr, "tarve: TARVE_DEFAULT_PORT=%s is not a port from 1 to 65535; using %u\n", knob, port);
        else
            port = unsigned(number);
    }
    char spec[32];
    snprintf(spec, sizeof spec, "127.0.0.1:%u", port);
    Where where;
    if (!resolve(spec, nullptr, true, &where)) return nullptr;
    TcpLine* line = new TcpLine(Mode::either, Framing::raw, spec);
    line->set_target(where.address, where.length);
    line->listen_on_target();
    line->report();
    return line;
}

}  // namespace host
