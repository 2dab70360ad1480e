// TCP lines: the null-modem cable of DOS emulators, raw or with their
// handshake bytes; also an already open socket (fd:N) and the default line.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/host/lines/line_internal.h"

namespace host {

namespace {

constexpr uint8_t ESCAPE = 0xFF;
constexpr uint8_t CONTROL_RTS = 0x01;
constexpr uint8_t CONTROL_DTR = 0x02;
constexpr uint8_t CONTROL_BREAK = 0x04;
constexpr uint64_t RETRY_NS = 500'000'000;
constexpr uint64_t CONNECT_CHECK_NS = 10'000'000;
constexpr uint64_t NEVER = UINT64_MAX;

enum class Mode { listen, connect, socket };

void set_nodelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on a non-TCP socket
}

class TcpLine : public Line {
public:
    TcpLine(Mode mode, bool handshake) : mode_(mode), handshake_(handshake) {}
    ~TcpLine() override
    {
        drop_connection();
        if (listen_fd_ >= 0) close(listen_fd_);
    }

    bool start_listening(const addrinfo* where, bool quiet_in_use);
    void set_target(const sockaddr_storage& address, socklen_t length)
    {
        target_ = address;
        target_length_ = length;
    }
    void adopt(int fd) { connected(fd); }

    int wait_fd() const override { return conn_fd_ >= 0 && !connecting_ ? conn_fd_ : listen_fd_; }

    size_t receive(LineByte* out, size_t max) override
    {
        if (conn_fd_ < 0 && mode_ == Mode::listen) accept_next();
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
        return handshake_ ? decode(buffer, size_t(n), out) : copy_raw(buffer, size_t(n), out);
    }

    void send(uint8_t byte) override
    {
        if (conn_fd_ < 0 || connecting_) return;  // unplugged: the byte goes nowhere
        output_.add(byte);
        if (handshake_ && byte == ESCAPE) output_.add(ESCAPE);
        if (!output_.flush(conn_fd_)) peer_gone();
    }

    // One write for the run: the far end paces it.
    void send_run(const uint8_t* bytes, const uint64_t* due_ns, size_t n) override
    {
        (void)due_ns;
        if (conn_fd_ < 0 || connecting_) return;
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

    void set_break(bool on) override
    {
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
        if (mode_ != Mode::connect || (conn_fd_ >= 0 && !connecting_)) return NEVER;
        return next_attempt_ns_;
    }

    void poll(uint64_t now) override
    {
        if (mode_ != Mode::connect) return;
        if (connecting_) {
            check_connect(now);
        } else if (conn_fd_ < 0 && now >= next_attempt_ns_) {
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
        send_control();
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
        drop_connection();
        next_attempt_ns_ = 0;
    }

    void accept_next()
    {
        if (listen_fd_ < 0) return;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) connected(fd);
    }

    void start_connect(uint64_t now)
    {
        next_attempt_ns_ = now + RETRY_NS;
        int fd = socket(target_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&target_), target_length_) == 0) {
            connected(fd);
        } else if (errno == EINPROGRESS) {
            conn_fd_ = fd;
            connecting_ = true;
            next_attempt_ns_ = now + CONNECT_CHECK_NS;
        } else {
            close(fd);
        }
    }

    void check_connect(uint64_t now)
    {
        pollfd p{conn_fd_, POLLOUT, 0};
        if (::poll(&p, 1, 0) == 0) {
            next_attempt_ns_ = now + CONNECT_CHECK_NS;
            return;
        }
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(conn_fd_, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error == 0) {
            connected(conn_fd_);
            return;
        }
        drop_connection();
        next_attempt_ns_ = now + RETRY_NS;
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
};

bool TcpLine::start_listening(const addrinfo* where, bool quiet_in_use)
{
    int fd = socket(where->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, where->ai_addr, where->ai_addrlen) != 0 || listen(fd, 4) != 0) {
        int error = errno;
        if (!(quiet_in_use && error == EADDRINUSE)) fprintf(stderr, "tarve: cannot listen: %s\n", strerror(error));
        close(fd);
        errno = error;
        return false;
    }
    listen_fd_ = fd;
    return true;
}

// HOST:PORT, or PORT alone with `default_host`.
addrinfo* resolve(const char* spec, const char* default_host, bool passive)
{
    char text[256];
    snprintf(text, sizeof text, "%s", spec);
    const char* host = default_host;
    char* port = text;
    if (char* colon = strrchr(text, ':')) {
        *colon = 0;
        host = text;
        port = colon + 1;
    }
    char* end = nullptr;
    long number = strtol(port, &end, 10);
    if (!*port || *end || number < 1 || number > 65535 || !host || !*host) {
        fprintf(stderr, "tarve: \"%s\" is not [HOST:]PORT\n", spec);
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (passive) hints.ai_flags = AI_PASSIVE;
    addrinfo* result = nullptr;
    int error = getaddrinfo(host, port, &hints, &result);
    if (error != 0) {
        fprintf(stderr, "tarve: cannot find %s: %s\n", host, gai_strerror(error));
        return nullptr;
    }
    return result;
}

bool parse_spec(const char* spec, char* rest, size_t size, bool* handshake)
{
    if (split_handshake(spec, rest, size, handshake)) return true;
    fprintf(stderr, "tarve: \"%s\": the only option after a comma is handshake\n", spec);
    return false;
}

}  // namespace

Line* make_tcp_listen_line(const char* spec)
{
    char rest[256];
    bool handshake;
    if (!parse_spec(spec, rest, sizeof rest, &handshake)) return nullptr;
    addrinfo* where = resolve(rest, "127.0.0.1", true);
    if (!where) return nullptr;
    TcpLine* line = new TcpLine(Mode::listen, handshake);
    bool ok = line->start_listening(where, false);
    freeaddrinfo(where);
    if (ok) return line;
    delete line;
    return nullptr;
}

Line* make_tcp_connect_line(const char* spec)
{
    char rest[256];
    bool handshake;
    if (!parse_spec(spec, rest, sizeof rest, &handshake)) return nullptr;
    if (!strchr(rest, ':')) {
        fprintf(stderr, "tarve: \"%s\" is not HOST:PORT\n", spec);
        return nullptr;
    }
    addrinfo* where = resolve(rest, nullptr, false);
    if (!where) return nullptr;
    TcpLine* line = new TcpLine(Mode::connect, handshake);
    sockaddr_storage address{};
    memcpy(&address, where->ai_addr, where->ai_addrlen);
    line->set_target(address, where->ai_addrlen);
    freeaddrinfo(where);
    return line;
}

Line* make_fd_line(const char* spec)
{
    char rest[256];
    bool handshake;
    if (!parse_spec(spec, rest, sizeof rest, &handshake)) return nullptr;
    char* end = nullptr;
    long fd = strtol(rest, &end, 10);
    if (!*rest || *end || fd < 0 || fcntl(int(fd), F_GETFD) < 0) {
        fprintf(stderr, "tarve: fd:%s is not an open descriptor\n", rest);
        return nullptr;
    }
    fcntl(int(fd), F_SETFL, fcntl(int(fd), F_GETFL) | O_NONBLOCK);
    TcpLine* line = new TcpLine(Mode::socket, handshake);
    line->adopt(int(fd));
    return line;
}

// Two instances on one machine find each other: the first to come listens on
// the fixed port, the next one calls it.
Line* make_default_line()
{
    char spec[32];
    snprintf(spec, sizeof spec, "127.0.0.1:%u", unsigned(DEFAULT_LINE_PORT));
    addrinfo* where = resolve(spec, nullptr, true);
    if (!where) return nullptr;
    TcpLine* line = new TcpLine(Mode::listen, false);
    bool listening = line->start_listening(where, true);
    freeaddrinfo(where);
    if (listening) return line;
    delete line;
    return make_tcp_connect_line(spec);
}

}  // namespace host
