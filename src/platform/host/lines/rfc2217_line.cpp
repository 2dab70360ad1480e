// A serial port on the network (Telnet with the Com Port Control option):
// rfc2217:HOST:PORT plugs the emulated UART's cable into a remote serial
// port, its speed, format and control lines set as the program sets the
// UART's and its modem lines in the UART's MSR; listen:...,rfc2217 makes
// the emulated PC such a port for a client.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/host/lines/com_port.h"
#include "platform/host/lines/line_internal.h"
#include "platform/host/lines/socket.h"
#include "platform/host/machine/machine_time.h"
#include "platform/host/trace/trace.h"

namespace host {

namespace {

// Carries one serial connection over TCP, dialled out in the client role or accepted in the server
// role. Bytes and settings from the UART go into end_, which hands raw bytes back through
// port_send() to output_, and flush() writes those to the socket. In the other direction receive()
// feeds socket bytes to end_, whose callbacks fill the caller's buffer. A client makes its
// connection from poll(), at the times next_event_ns() names, while a server accepts inside
// receive(). Both meet in connected(), and peer_gone() puts the line back to calling or listening.
constexpr uint64_t RETRY_NS = 500'000'000;
constexpr uint64_t CONNECT_CHECK_NS = 10'000'000;
constexpr unsigned TRACED_EVENTS = 32;

using namespace com_port;

class ComPortLine : public Line, private ComPortEnd::Owner {
public:
    ComPortLine(ComPortEnd::Role role, const char* label) : role_(role), end_(role, *this)
    {
        snprintf(label_, sizeof label_, "%s", label);
    }
    ~ComPortLine() override
    {
        // The trace has to come before drop_connection(), which makes up() false.
        if (up()) trace_disconnect("line closed");
        drop_connection();
        if (listen_fd_ >= 0) close(listen_fd_);
    }

    bool listen_at(const sockaddr* address, socklen_t length)
    {
        listen_fd_ = tcp_listen_at(address, length);
        if (listen_fd_ < 0) fprintf(stderr, "tarve: cannot listen: %s\n", strerror(errno));
        return listen_fd_ >= 0;
    }
    void set_target(const sockaddr_storage& address, socklen_t length)
    {
        target_ = address;
        target_length_ = length;
    }
    void report();

    // While a connect is pending this gives listen_fd_, which is -1 for a client, so the attempt
    // moves on by timed poll() calls and not by readiness. A server waits on the listener until a
    // client is accepted, then on that client alone.
    int wait_fd() const override { return up() ? conn_fd_ : listen_fd_; }

    // Accepts a waiting client if there is none, pushes out pending output, then reads once.
    // Decoded units arrive through port_data() and port_break() while end_.receive() runs, so in_
    // and in_count_ are valid only for that call.
    size_t receive(LineByte* out, size_t max) override
    {
        // Only with no connection is another accepted, so the line serves one client at a time.
        if (conn_fd_ < 0 && listen_fd_ >= 0) accept_next();
        if (!up()) return 0;
        if (!output_.empty() && !output_.flush(conn_fd_)) {
            peer_gone();
            return 0;
        }
        if (max == 0) return 0;
        // Each byte read gives at most one unit (a break is reported in a
        // subnegotiation longer than its unit), so `out` holds what comes.
        uint8_t buffer[512];
        // The read is capped by the caller's room as well as by the buffer: with max 300 at most
        // 300 raw bytes are read, and with max 4096 at most 512, the rest staying in the socket
        // for the next call.
        if (max > sizeof buffer) max = sizeof buffer;
        ssize_t n = read(conn_fd_, buffer, max);
        // Zero is the peer's orderly close. EAGAIN and EINTR mean only that nothing came this time
        // and leave the connection up.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            peer_gone();
            return 0;
        }
        if (n < 0) return 0;
        in_ = out;
        in_count_ = 0;
        // Marks what end_ sends from here on as answers to the peer, which port_send() may drop
        // when output_ is full. Data from the UART is sent with this off and is not dropped there.
        answering_ = true;
        end_.receive(buffer, size_t(n));
        answering_ = false;
        in_ = nullptr;
        flush();
        return in_count_;
    }

    void send(uint8_t byte) override { send_run(&byte, nullptr, 1); }

    void send_run(const uint8_t* bytes, const uint64_t* due_ns, size_t n) override
    {
        (void)due_ns;
        if (!up()) return;  // unplugged: the bytes go nowhere
        end_.send_data(bytes, n);
        flush();
    }

    bool send_ready() const override { return output_.ready(); }
    bool output_pending() const override { return !output_.empty(); }

    void set_control(bool dtr, bool rts) override
    {
        // Kept in both roles, because a server derives modem_state() from them, also for a client
        // that connects later.
        dtr_ = dtr;
        rts_ = rts;
        if (role_ == ComPortEnd::Role::client)
            end_.set_control(dtr, rts);
        else
            end_.set_modem_state(modem_state());
        flush();
    }
    void set_break(bool on) override
    {
        if (role_ == ComPortEnd::Role::client) end_.set_break(on);
        flush();
    }
    void set_speed(uint32_t bits_per_second) override
    {
        if (role_ == ComPortEnd::Role::client)
            end_.set_speed(bits_per_second);
        else
            end_.set_local_speed(bits_per_second);
        flush();
    }
    void set_format(LineFormat format) override
    {
        if (role_ == ComPortEnd::Role::client) end_.set_format(format);
        flush();
    }
    void purge(bool receive, bool transmit) override
    {
        if (role_ == ComPortEnd::Role::client) end_.purge(receive, transmit);
        flush();
    }

    LineSignals signals() const override
    {
        // With no connection all four lines read off, as with the cable unplugged.
        if (!up()) return LineSignals{false, false, false, false};
        const ComPortState& far = end_.far();
        if (role_ == ComPortEnd::Role::server) {
            // A null-modem cable: the client's RTS is our CTS, its DTR our
            // DSR and DCD. A client that never set them (a plain Telnet
            // client) is taken to hold them on.
            bool dtr = far.dtr != 0, rts = far.rts != 0;
            return LineSignals{rts, dtr, false, dtr};
        }
        // Until the port reports its lines they read as on a raw TCP line.
        if (far.modem < 0) return LineSignals{true, true, false, true};
        return LineSignals{bool(far.modem & MODEM_CTS), bool(far.modem & MODEM_DSR), bool(far.modem & MODEM_RI),
                           bool(far.modem & MODEM_DCD)};
    }

    // A client starts with next_attempt_ns_ at 0, so its first poll() dials at once. Later the
    // value is the next retry, or the next look at a pending connect. A server needs no timer, as
    // its listener wakes it through wait_fd().
    uint64_t next_event_ns() const override
    {
        if (role_ == ComPortEnd::Role::server || up()) return NEVER;
        return next_attempt_ns_;
    }

    void poll(uint64_t now) override
    {
        if (role_ == ComPortEnd::Role::server) return;
        if (connecting_)
            check_connect(now);
        else if (conn_fd_ < 0 && now >= next_attempt_ns_)
            start_connect(now);
    }

private:
    // conn_fd_ also holds a socket whose connect is still pending, so a valid descriptor alone
    // does not mean data can flow.
    bool up() const { return conn_fd_ >= 0 && !connecting_; }

    uint8_t modem_state() const
    {
        // Our DTR is the client's DSR and DCD, our RTS its CTS.
        return uint8_t((dtr_ ? MODEM_DSR | MODEM_DCD : 0) | (rts_ ? MODEM_CTS : 0));
    }

    void port_data(const uint8_t* bytes, size_t n) override
    {
        // Outside receive() in_ is null and the data is discarded, as there is no caller's buffer
        // to put it in.
        for (size_t i = 0; i < n && in_; i++) in_[in_count_++] = LineByte{bytes[i], 0};
    }
    // An answer that finds the buffer full is dropped: a peer that keeps
    // asking and never reads costs a bounded buffer, and its data still
    // comes through.
    void port_send(const uint8_t* raw, size_t n) override
    {
        if (answering_ && !output_.ready()) {
            if (!answers_dropped_) note("answers dropped: the peer asks and does not read", true);
            answers_dropped_ = true;
            return;
        }
        output_.add(raw, n);
    }
    void port_event(const char* what) override { note(what); }
    // A line in the trace; a peer that keeps misbehaving gets TRACED_EVENTS
    // of them, past which only those `always` go.
    void note(const char* what, bool always = false)
    {
        char info[128];
        if (always) {
            snprintf(info, sizeof info, "rfc2217=%s", what);
            trace_info(info);
            return;
        }
        if (events_ > TRACED_EVENTS) return;
        // The test sees the count before the increment: events 0 to 31 are recorded as they are,
        // the next one writes the closing notice and leaves events_ at 33, and the check above
        // then silences the rest until connected() sets it back to 0.
        if (events_++ == TRACED_EVENTS)
            snprintf(info, sizeof info, "rfc2217=more trouble; no more of it recorded on this connection");
        else
            snprintf(info, sizeof info, "rfc2217=%s", what);
        trace_info(info);
    }
    void port_break() override
    {
        if (in_) in_[in_count_++] = LineByte{0x00, LINE_BREAK};
    }
    void port_changed() override
    {
        char text[160];
        end_.far().describe(text, sizeof text);
        trace_port(text);
        report();
    }

    // May end in peer_gone(), so code that runs after a flush must not assume the line is still
    // up.
    void flush()
    {
        if (up() && !output_.empty() && !output_.flush(conn_fd_)) peer_gone();
    }

    // Takes ownership of fd, which may already be conn_fd_ when a pending connect completes.
    // output_ must be emptied before end_.start(), or bytes end_ queues for the new peer would be
    // lost with the old ones.
    void connected(int fd)
    {
        conn_fd_ = fd;
        connecting_ = false;
        unanswered_ = false;
        set_nodelay(fd);
        output_.clear();
        events_ = 0;
        answers_dropped_ = false;
        trace_connect_fd(fd);
        end_.start();
        // Gives a new client the DTR and RTS the program set before it called.
        if (role_ == ComPortEnd::Role::server) end_.set_modem_state(modem_state());
        flush();
        report();
    }

    void drop_connection()
    {
        if (conn_fd_ >= 0) close(conn_fd_);
        conn_fd_ = -1;
        connecting_ = false;
        output_.clear();
    }

    void peer_gone()
    {
        trace_disconnect("peer gone");
        drop_connection();
        // Zero lets a client redial on its next poll(). The 500 ms wait applies only from that new
        // attempt on.
        next_attempt_ns_ = 0;
        peer_lost_ = true;
        report();
    }

    void accept_next()
    {
        // peer_ is passed in before connected() runs, because the report made there prints it.
        int fd = tcp_accept(listen_fd_, peer_, sizeof peer_);
        if (fd >= 0) connected(fd);
    }

    void start_connect(uint64_t now)
    {
        // Set before the attempt, so each way of failing below already has its retry time: an
        // attempt at 2.0 s is repeated at 2.5 s.
        next_attempt_ns_ = now + RETRY_NS;
        bool at_once = false;
        int fd = tcp_connect_at(reinterpret_cast<const sockaddr*>(&target_), target_length_, &at_once);
        if (fd == -1) return;
        if (fd < 0) {
            unanswered_ = true;
            report();
            return;
        }
        if (at_once) {
            connected(fd);
            return;
        }
        conn_fd_ = fd;
        connecting_ = true;
        // Replaces the retry time with a short one, so that poll() looks at the pending socket
        // every 10 ms.
        next_attempt_ns_ = now + CONNECT_CHECK_NS;
    }

    void check_connect(uint64_t now)
    {
        pollfd p{conn_fd_, POLLOUT, 0};
        // A zero timeout keeps the emulator from blocking. Zero means still pending; otherwise the
        // connect has settled, and tcp_connect_result() tells success from failure.
        if (::poll(&p, 1, 0) == 0) {
            next_attempt_ns_ = now + CONNECT_CHECK_NS;
            return;
        }
        if (tcp_connect_result(conn_fd_) == 0) {
            connected(conn_fd_);
            return;
        }
        drop_connection();
        next_attempt_ns_ = now + RETRY_NS;
        unanswered_ = true;
        report();
    }

    ComPortEnd::Role role_;
    // Built before the members declared below it, so its constructor may keep the owner reference
    // but must not call back through it.
    ComPortEnd end_;
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    bool connecting_ = false;
    sockaddr_storage target_{};
    socklen_t target_length_ = 0;
    uint64_t next_attempt_ns_ = 0;
    OutBuffer output_;
    bool dtr_ = false, rts_ = false;
    LineByte* in_ = nullptr;  // where receive() gathers what the codec gives
    size_t in_count_ = 0;
    bool answering_ = false;  // the codec is handling what the peer sent
    bool answers_dropped_ = false;
    unsigned events_ = 0;
    char label_[280];
    char peer_[96] = "";
    bool peer_lost_ = false;
    bool unanswered_ = false;
};

// Words the state from up(), end_.active() and the role. It must run after the flags are changed,
// which is why callers make it their last step.
void ComPortLine::report()
{
    const char* again = peer_lost_ ? "peer gone; " : "";
    char port[160] = "";
    if (up() && end_.active()) {
        end_.far().describe(port, sizeof port);
        if (role_ == ComPortEnd::Role::client)
            report_line_state("rfc2217: connected to %s, port %s", label_, port);
        else
            report_line_state("rfc2217: %s called %s, it set %s", peer_, label_, port);
    } else if (up()) {
        if (role_ == ComPortEnd::Role::client)
            report_line_state("rfc2217: connected to %s, waiting for the port", label_);
        else
            report_line_state("rfc2217: %s called %s", peer_, label_);
    } else if (role_ == ComPortEnd::Role::server) {
        report_line_state("%slistening on %s for an RFC 2217 client", again, label_);
    } else {
        report_line_state("%scalling port %s%s", again, label_, unanswered_ ? ", nobody answers yet" : "");
    }
}

// Prints its own message on failure, so callers need not. An empty host is refused, so ":5000"
// fails even for listening.
bool resolve(const std::string& text, bool passive, sockaddr_storage* address, socklen_t* length)
{
    std::string host, port, error;
    if (!split_host_port(text, &host, &port) || host.empty()) {
        fprintf(stderr, "tarve: \"%s\" is not HOST:PORT\n", text.c_str());
        return false;
    }
    if (!tcp_resolve(host, port, passive, address, length, &error)) {
        fprintf(stderr, "tarve: cannot find %s: %s\n", host.c_str(), error.c_str());
        return false;
    }
    return true;
}

}  // namespace

Line* make_rfc2217_line(const char* spec)
{
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!strchr(spec, ':') || !resolve(spec, false, &address, &length)) {
        // Only the missing colon is reported here; resolve() has already explained its own
        // failures.
        if (!strchr(spec, ':')) fprintf(stderr, "tarve: rfc2217:%s is not rfc2217:HOST:PORT\n", spec);
        return nullptr;
    }
    ComPortLine* line = new ComPortLine(ComPortEnd::Role::client, spec);
    line->set_target(address, length);
    // No connection is tried yet: the state shown is "calling port", and the first poll() dials.
    line->report();
    return line;
}

Line* make_rfc2217_listen_line(const char* spec)
{
    std::string text = spec;
    if (!strchr(spec, ':')) text = "127.0.0.1:" + text;
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!resolve(text, true, &address, &length)) return nullptr;
    ComPortLine* line = new ComPortLine(ComPortEnd::Role::server, text.c_str());
    if (!line->listen_at(reinterpret_cast<const sockaddr*>(&address), length)) {
        delete line;
        return nullptr;
    }
    line->report();
    return line;
}

}  // namespace host
