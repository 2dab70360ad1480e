// tarve-tap: sits on the TCP null-modem cable between two programs (two
// DOSBoxes, two TARVEs, or one of each), passes every byte on unchanged and
// at once, and records what crossed in the line trace format of
// src/platform/host/trace/trace_file.h, with times from the host's monotonic clock.
//
//   tarve-tap [-o TRACE] [--speed BPS] listen:[ADDR:]PORT[,handshake] connect:HOST:PORT[,handshake]
//
// One caller at a time is taken on the listening side; for each, the tap calls
// the other side. When a side closes, or shuts only its sending half, the tap
// writes everything that side sent to the other one and then shuts its own
// sending half there, so the other side reads every byte and then the end;
// the other way goes on until it ends too. Then the tap hangs up and waits for
// the next caller. A side whose socket fails (reset) gets nothing more, and
// what it sent before still reaches the other side. ",handshake" on either
// side says the cable carries the DOS emulators' handshake (0xFF doubled, FF
// and a control byte for RTS, DTR and break): the bytes still pass as they
// are, and the trace shows data and control changes apart. Without -o,
// TARVE_TRACE names the file; without either, nothing is recorded. Stopped
// (SIGINT, SIGTERM, SIGHUP), it says what it carried each way and where the
// trace is.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/host/trace/trace_file.h"
#include "tarve_version.h"

using host::TraceFile;
using host::TraceRecord;

namespace {

// The handshake doubles this byte when it is data, so a single one announces a control byte. Only
// the decoding in record looks at it; the forwarding never does.
constexpr uint8_t ESCAPE = 0xFF;
constexpr uint8_t WIRE_RTS = 0x01, WIRE_DTR = 0x02, WIRE_BREAK = 0x04;
// The trace keeps DTR in bit 0 and RTS in bit 1, the reverse of the wire, so a control byte has to
// be translated bit by bit and cannot be copied across; only break has the same bit in both.
constexpr uint8_t TRACE_DTR = 0x01, TRACE_RTS = 0x02, TRACE_BREAK = 0x04;
constexpr int CONNECT_TIMEOUT_MS = 5000;
// A side that does not take its bytes: stop reading from the other one.
constexpr size_t PENDING_LIMIT = 1 << 20;
// The flush interval in milliseconds, used as the poll timeout so that a quiet line still gets its
// trace flushed.
constexpr int TICK_MS = int(TraceFile::FLUSH_NS / 1000000);

// The only thing the signal handler touches. The loops in main and relay test it between polls, so
// sockets and trace are closed on the ordinary path and not inside the handler.
volatile sig_atomic_t stop_requested;

// snprintf that cuts a long text short on purpose (host names, reasons).
__attribute__((format(printf, 3, 4))) void put(char* out, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(out, size, format, args);
    va_end(args);
}

void on_stop(int) { stop_requested = 1; }

struct Address {
    char host[256];
    char port[16];
};

// "[ADDR:]PORT" or "HOST:PORT" (an IPv6 address in brackets), with an
// optional ",handshake" after it.
bool parse_side(const char* text, const char* prefix, bool host_required, Address* out, bool* handshake)
{
    // Returns false for text with another prefix, which lets main try one argument as either side.
    // On success host and port are filled; handshake is only ever set to true, so naming it on one
    // side turns decoding on for both directions.
    size_t n = strlen(prefix);
    if (strncmp(text, prefix, n) != 0) return false;
    char rest[300];
    put(rest, sizeof rest, "%s", text + n);
    if (char* comma = strchr(rest, ',')) {
        if (strcmp(comma + 1, "handshake") != 0) return false;
        *handshake = true;
        *comma = 0;
    }
    // The last colon splits host from port, so an IPv6 address keeps its own: "[::1]:5000" gives
    // "[::1]" and "5000", and the brackets come off below because getaddrinfo takes the bare
    // address. Without a colon the whole text is the port and the host becomes the loopback
    // address.
    char* colon = strrchr(rest, ':');
    const char* port = colon ? colon + 1 : rest;
    if (!colon && host_required) return false;
    put(out->host, sizeof out->host, "%s", colon ? rest : "127.0.0.1");
    if (colon) out->host[colon - rest] = 0;
    size_t h = strlen(out->host);
    if (h >= 2 && out->host[0] == '[' && out->host[h - 1] == ']') {
        memmove(out->host, out->host + 1, h - 2);
        out->host[h - 2] = 0;
    }
    // Only digits pass, so a service name such as "http" is turned down here. It also catches a
    // bracketed address without a port: "[::1]" splits into "[:" and "1]", and the bracket fails
    // the test.
    if (!*port || strlen(port) >= sizeof out->port || strspn(port, "0123456789") != strlen(port)) return false;
    put(out->port, sizeof out->port, "%s", port);
    return *out->host != 0;
}

// Returns a list the caller must release with freeaddrinfo, or null after printing the reason.
// Both address families are asked for, so callers walk the list until one entry works.
addrinfo* resolve(const Address& a, bool passive)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    addrinfo* found = nullptr;
    int status = getaddrinfo(a.host, a.port, &hints, &found);
    if (status != 0) {
        fprintf(stderr, "tarve-tap: %s:%s: %s\n", a.host, a.port, gai_strerror(status));
        return nullptr;
    }
    return found;
}

// Turns off the delay TCP applies to small writes. Without it a short packet could be held back
// until earlier data is acknowledged, and the tap would change the timing it is there to record.
void set_nodelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void peer_text(int fd, char* out, size_t size)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0)
        put(out, size, "%s:%s", host, port);
    else
        put(out, size, "?");
}

// Calls the far side; -1 (with the reason in why) when nobody answers in time.
int call(const Address& target, char* why, size_t size)
{
    // Tries each resolved address in turn, with the timeout applying to each one separately. The
    // socket returned is non-blocking, which drain and relay depend on, and belongs to the caller.
    // The reason left in why is that of the last address that failed, and has meaning only when
    // the result is -1.
    addrinfo* found = resolve(target, false);
    if (!found) {
        put(why, size, "cannot resolve %s", target.host);
        return -1;
    }
    int result = -1;
    put(why, size, "nobody answers");
    for (addrinfo* a = found; a && result < 0; a = a->ai_next) {
        int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            put(why, size, "%s", strerror(errno));
            close(fd);
            continue;
        }
        // A non-blocking connect reports its end by making the socket writable, whether it
        // succeeded or failed. SO_ERROR tells the two apart: 0 means connected, anything else is
        // the reason.
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (poll(&p, 1, CONNECT_TIMEOUT_MS) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
            error == 0) {
            result = fd;
        } else {
            put(why, size, "%s", error ? strerror(error) : "no answer in time");
            close(fd);
        }
    }
    freeaddrinfo(found);
    return result;
}

// One direction of the cable: what waits to be written, how it ends, what it
// carried and, for the trace, where the handshake decoding stands.
struct Direction {
    int from = -1, to = -1;
    uint8_t dir = 0;
    std::vector<uint8_t> pending;
    size_t head = 0;       // pending[0, head) has been written
    bool ended = false;    // its source sent its last byte (closed, shut its sending half, or went)
    bool done = false;     // the end was passed on, or its destination went: nothing more to carry
    uint64_t carried = 0;  // written to the destination
    uint64_t dropped = 0;  // read for a destination that had gone, or held when the tap stopped
    bool saw_escape = false;
    int control = -1;

    size_t held() const { return pending.size() - head; }
};

void record(TraceFile* trace, Direction& d, bool handshake, const uint8_t* data, size_t n, uint64_t at)
{
    if (!trace) return;
    if (!handshake) {
        trace->bytes(d.dir, at, data, n);
        return;
    }
    // Decodes for the trace only; the bytes were queued for sending as they came. FF FF becomes
    // one data byte FF. FF 01 is RTS on the wire and is traced as a control change with bits 02,
    // and a repeat of the same state adds no record.
    for (size_t i = 0; i < n; i++) {
        uint8_t b = data[i];
        if (d.saw_escape) {
            d.saw_escape = false;
            if (b != ESCAPE) {
                uint8_t bits = uint8_t(((b & WIRE_DTR) ? TRACE_DTR : 0) | ((b & WIRE_RTS) ? TRACE_RTS : 0) |
                                       ((b & WIRE_BREAK) ? TRACE_BREAK : 0));
                if (bits != d.control) {
                    d.control = bits;
                    const uint8_t payload[2] = {d.dir, bits};
                    trace->record(TraceRecord::control, at, payload, 2);
                }
                continue;
            }
        } else if (b == ESCAPE) {
            d.saw_escape = true;
            continue;
        }
        trace->bytes(d.dir, at, &b, 1);
    }
}

// Writes what the socket takes now; the error when the destination has gone,
// 0 otherwise.
int drain(Direction& d)
{
    while (d.head < d.pending.size()) {
        ssize_t n = send(d.to, d.pending.data() + d.head, d.held(), MSG_NOSIGNAL);
        if (n > 0) {
            d.head += size_t(n);
            d.carried += uint64_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            return n < 0 ? errno : EPIPE;
        }
    }
    if (d.head == d.pending.size()) {
        d.pending.clear();
        d.head = 0;
    } else if (d.head >= PENDING_LIMIT / 2) {
        d.pending.erase(d.pending.begin(), d.pending.begin() + long(d.head));
        d.head = 0;
    }
    return 0;
}

// How one call went: who ended first and how, for the operator and the trace.
struct CallEnd {
    int order[2] = {-1, -1};  // sides (0 the caller, 1 the called side) in the order they ended
    int error[2] = {0, 0};    // the error a side went with; 0 for a close
    int count = 0;
    bool stopped = false;
    int poll_error = 0;

    // Only a side's first end is told: a side that closed, and was then reset
    // by bytes sent to it after its close, closed.
    void ended(int side, int why)
    {
        if (count == 2 || (count == 1 && order[0] == side)) return;
        order[count++] = side;
        error[side] = why;
    }
};

// A side's socket failed: nothing more reaches it, and what it sent before
// still goes to the other side (its direction ends when the read says so).
void side_gone(Direction (&dirs)[2], int side, int why, CallEnd* end)
{
    Direction& toward = dirs[1 - side];
    toward.dropped += toward.held();
    toward.pending.clear();
    toward.head = 0;
    toward.done = true;
    end->ended(side, why);
}

// Carries bytes both ways. A side that closes or shuts its sending half ends
// its direction: what it sent is written to the other side, which is then told
// with a shutdown of its own, and the other direction goes on until it ends
// too. A side whose socket fails ends the direction towards it at once.
// Returns when both sides have ended and every direction is done, or the tap
// is stopped: the sockets are then closed with nothing unread, so that
// neither is reset while the kernel still has bytes to deliver on it.
CallEnd relay(Direction (&dirs)[2], bool handshake, TraceFile* trace)
{
    CallEnd end;
    uint8_t buffer[65536];
    while (!(dirs[0].ended && dirs[0].done && dirs[1].ended && dirs[1].done)) {
        if (stop_requested) {
            // One last write of what is held; what the sockets do not take now is lost.
            for (Direction& d : dirs) {
                if (d.done) continue;
                drain(d);
                d.dropped += d.held();
            }
            end.stopped = true;
            return end;
        }
        // fds[i] is the socket direction i reads from and direction 1 - i writes to.
        pollfd fds[2];
        for (int i = 0; i < 2; i++) {
            const Direction& in = dirs[i];
            const Direction& out = dirs[1 - i];
            // A direction whose destination went is still read, so that the
            // socket is closed with nothing unread (which would reset it).
            bool read = !in.ended && (in.done || in.held() < PENDING_LIMIT);
            bool write = !out.done && out.held() > 0;
            fds[i].events = short((read ? POLLIN : 0) | (write ? POLLOUT : 0));
            // A socket shut both ways reports POLLHUP whatever is asked: leave it out.
            fds[i].fd = fds[i].events ? in.from : -1;
            fds[i].revents = 0;
        }
        int ready = poll(fds, 2, trace ? TICK_MS : -1);
        if (trace) trace->flush_if_due(host::trace_monotonic_ns());
        if (ready < 0) {
            if (errno == EINTR) continue;
            // Nothing can be waited for any more: what is held is lost.
            end.poll_error = errno;
            for (Direction& d : dirs) d.dropped += d.held();
            return end;
        }
        for (int i = 0; i < 2; i++) {
            Direction& in = dirs[i];
            Direction& out = dirs[1 - i];
            short got = fds[i].revents;
            if ((got & (POLLOUT | POLLERR | POLLHUP)) && (fds[i].events & POLLOUT)) {
                if (int why = drain(out)) side_gone(dirs, i, why, &end);
            }
            if (!(got & (POLLIN | POLLERR | POLLHUP)) || !(fds[i].events & POLLIN)) continue;
            ssize_t n = recv(in.from, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) {
                in.ended = true;
                if (n < 0)
                    side_gone(dirs, i, errno, &end);
                else
                    end.ended(i, 0);
                continue;
            }
            uint64_t at = host::trace_monotonic_ns();
            if (in.done) {
                in.dropped += uint64_t(n);
            } else {
                in.pending.insert(in.pending.end(), buffer, buffer + n);
                if (int why = drain(in)) side_gone(dirs, 1 - i, why, &end);
            }
            record(trace, in, handshake, buffer, size_t(n), at);
        }
        for (Direction& d : dirs) {
            if (d.ended && !d.done && d.held() == 0) {
                // Everything the source sent has been written: the far side reads its end now.
                shutdown(d.to, SHUT_WR);
                d.done = true;
            }
        }
    }
    return end;
}

// "the caller closed, then the called side went (Connection reset by peer)".
void describe(const CallEnd& end, char* out, size_t size)
{
    static const char* const side[2] = {"the caller", "the called side"};
    if (end.stopped) {
        put(out, size, "the tap was stopped");
        return;
    }
    if (end.poll_error) {
        put(out, size, "poll failed (%s)", strerror(end.poll_error));
        return;
    }
    size_t at = 0;
    for (int k = 0; k < end.count && at < size; k++) {
        int s = end.order[k];
        if (end.error[s])
            put(out + at, size - at, "%s%s went (%s)", k ? ", then " : "", side[s], strerror(end.error[s]));
        else
            put(out + at, size - at, "%s%s closed", k ? ", then " : "", side[s]);
        at += strlen(out + at);
    }
    if (end.count == 0) put(out, size, "the call ended");
}

// What the tap carried since it started, for its last word.
struct Totals {
    unsigned calls = 0;
    uint64_t bytes[2] = {0, 0};  // caller to called side, and back
};

// One call, from the first byte to the last: the relay, then the hang-up,
// told to the operator and the trace.
void carry_call(int a, int b, const char* who, const char* far, bool handshake, TraceFile* trace, Totals* totals)
{
    Direction dirs[2];
    dirs[0].from = dirs[1].to = a;
    dirs[0].to = dirs[1].from = b;
    dirs[0].dir = 0;
    dirs[1].dir = 1;
    CallEnd end = relay(dirs, handshake, trace);
    close(a);
    close(b);
    char what[300], lost[200] = "";
    describe(end, what, sizeof what);
    for (int i = 0; i < 2; i++) {
        if (!dirs[i].dropped) continue;
        size_t at = strlen(lost);
        put(lost + at, sizeof lost - at, "; %llu bytes for the %s were not delivered",
            (unsigned long long)dirs[i].dropped, i == 0 ? "called side" : "caller");
    }
    fprintf(stderr,
            "tarve-tap: %s; carried %llu bytes from the caller (%s) to the called side (%s) and %llu bytes back%s\n",
            what, (unsigned long long)dirs[0].carried, who, far, (unsigned long long)dirs[1].carried, lost);
    totals->calls++;
    for (int i = 0; i < 2; i++) totals->bytes[i] += dirs[i].carried;
    if (trace) {
        trace->text(TraceRecord::disconnect, host::trace_monotonic_ns(), what);
        trace->flush();
    }
}

int listen_on(const Address& a, char* bound, size_t size)
{
    addrinfo* found = resolve(a, true);
    if (!found) return -1;
    int fd = -1;
    // The first address that can be bound and listened on wins. A failed one must set fd back to
    // -1, or the loop would stop with a closed descriptor.
    for (addrinfo* p = found; p && fd < 0; p = p->ai_next) {
        fd = socket(p->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        int one = 1;
        // Lets the tap be restarted on the same port while connections of the last run are still
        // in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, p->ai_addr, p->ai_addrlen) != 0 || listen(fd, 1) != 0) {
            fprintf(stderr, "tarve-tap: listen on %s:%s: %s\n", a.host, a.port, strerror(errno));
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd >= 0) {
        // The address is read back from the socket because with port 0 the system picks the
        // number, and the user needs the real one to call.
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        getnameinfo(reinterpret_cast<sockaddr*>(&local), length, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV);
        put(bound, size, "%s:%s", host, port);
    }
    return fd;
}

void usage(FILE* to)
{
    fprintf(to,
            "usage: tarve-tap [-o TRACE] [--speed BPS] listen:[ADDR:]PORT[,handshake] connect:HOST:PORT[,handshake]\n"
            "  passes the bytes between a caller on PORT and HOST:PORT unchanged, recording them in TRACE\n"
            "  (default: $TARVE_TRACE); ADDR defaults to 127.0.0.1, PORT 0 picks a free port;\n"
            "  a side's close or half-close reaches the other after every byte it sent\n"
            "       tarve-tap --help | -h | --version\n");
}

}  // namespace

int main(int argc, char** argv)
{
    const char* trace_path = getenv("TARVE_TRACE");
    unsigned long speed = 0;
    Address listen_at{}, target{};
    bool have_listen = false, have_target = false, handshake = false;
    if (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
        usage(stdout);
        return 0;
    }
    if (argc == 2 && !strcmp(argv[1], "--version")) {
        printf("tarve-tap %s\n", TARVE_VERSION);
        return 0;
    }
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (!strcmp(arg, "-o") && i + 1 < argc) {
            trace_path = argv[++i];
        } else if (!strcmp(arg, "--speed") && i + 1 < argc) {
            char* end = nullptr;
            speed = strtoul(argv[++i], &end, 10);
            if (!*argv[i] || *end || speed == 0 || speed > 10000000) {
                fprintf(stderr, "tarve-tap: --speed %s is not a speed in bit/s\n", argv[i]);
                return 2;
            }
        } else if (!have_listen && parse_side(arg, "listen:", false, &listen_at, &handshake)) {
            have_listen = true;
        } else if (!have_target && parse_side(arg, "connect:", true, &target, &handshake)) {
            have_target = true;
        } else {
            fprintf(stderr, "tarve-tap: %s: not understood\n", arg);
            usage(stderr);
            return 2;
        }
    }
    if (!have_listen || !have_target) {
        usage(stderr);
        return 2;
    }

    struct sigaction stop {};
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);  // a trace past the file size limit: a failed write, counted

    char bound[300];
    int listen_fd = listen_on(listen_at, bound, sizeof bound);
    if (listen_fd < 0) return 1;

    TraceFile* trace = nullptr;
    if (trace_path && *trace_path) {
        std::string why;
        trace = TraceFile::create(trace_path, host::TRACE_CLOCK_HOST_MONOTONIC, host::TRACE_BY_TAP, &why);
        if (!trace) {
            fprintf(stderr, "tarve-tap: trace file %s %s\n", trace_path, why.c_str());
            return 1;
        }
        uint64_t t = host::trace_monotonic_ns();
        char text[300];
        put(text, sizeof text, "listen=%s", bound);
        trace->text(TraceRecord::info, t, text);
        put(text, sizeof text, "connect=%s:%s", target.host, target.port);
        trace->text(TraceRecord::info, t, text);
        trace->text(TraceRecord::info, t, handshake ? "handshake=1" : "handshake=0");
        put(text, sizeof text, "to %s:%s", target.host, target.port);
        trace->text_with_dir(TraceRecord::direction, 0, t, text);
        put(text, sizeof text, "from %s:%s", target.host, target.port);
        trace->text_with_dir(TraceRecord::direction, 1, t, text);
        if (speed) {
            uint8_t payload[10];
            trace->record(TraceRecord::speed, t, payload, host::trace_uvarint(payload, speed));
        }
        trace->flush();
    }
    fprintf(stderr, "tarve-tap: listening on %s, calling %s:%s\n", bound, target.host, target.port);
    if (trace) {
        std::string replaced = host::trace_tally_text(trace_path, trace->tally());
        if (!replaced.empty()) fprintf(stderr, "tarve-tap: %s\n", replaced.c_str());
    }

    Totals carried;
    while (!stop_requested) {
        pollfd p{listen_fd, POLLIN, 0};
        if (poll(&p, 1, TICK_MS) <= 0) {
            if (trace) trace->flush_if_due(host::trace_monotonic_ns());
            continue;
        }
        int a = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (a < 0) continue;
        char who[300], why[200];
        peer_text(a, who, sizeof who);
        int b = call(target, why, sizeof why);
        uint64_t t = host::trace_monotonic_ns();
        if (b < 0) {
            fprintf(stderr, "tarve-tap: %s called, but %s:%s: %s\n", who, target.host, target.port, why);
            if (trace) {
                char text[600];
                put(text, sizeof text, "%s called; %s:%s: %s", who, target.host, target.port, why);
                trace->text(TraceRecord::disconnect, t, text);
            }
            close(a);
            continue;
        }
        set_nodelay(a);
        set_nodelay(b);
        char text[700], far[300];
        peer_text(b, far, sizeof far);
        put(text, sizeof text, "%s to %s", who, far);
        fprintf(stderr, "tarve-tap: %s\n", text);
        if (trace) trace->text(TraceRecord::connect, t, text);
        carry_call(a, b, who, far, handshake, trace, &carried);
    }
    if (trace) {
        host::TraceTally tally = trace->finish();
        tally.replaced = -1;  // said at the start
        std::string lost = host::trace_tally_text(trace_path, tally);
        if (!lost.empty()) fprintf(stderr, "tarve-tap: %s\n", lost.c_str());
    }
    char where[PATH_MAX + 40];
    if (trace)
        put(where, sizeof where, "the trace is in %s", trace_path);
    else
        put(where, sizeof where, "nothing was recorded (no -o, no TARVE_TRACE)");
    fprintf(stderr, "tarve-tap: stopped after %u call%s: %llu bytes from the caller%s to %s:%s, %llu bytes back; %s\n",
            carried.calls, carried.calls == 1 ? "" : "s", (unsigned long long)carried.bytes[0],
            carried.calls == 1 ? "" : "s", target.host, target.port, (unsigned long long)carried.bytes[1], where);
    delete trace;
    close(listen_fd);
    return 0;
}
