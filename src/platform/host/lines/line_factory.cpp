// TARVE_LINE: which cable the emulated UART is plugged into.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/host/lines/line_internal.h"
#include "platform/host/trace/trace.h"

namespace host {

// Counts in done what the descriptor has taken and drops those bytes only when it stops. With 10
// bytes pending, a write that takes 6 and then EAGAIN leave the last 4 queued in order, and the
// result is still true: a full descriptor is not a gone one.
bool OutBuffer::flush(int fd)
{
    size_t done = 0;
    while (done < pending_.size()) {
        ssize_t n = write(fd, pending_.data() + done, pending_.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        bool gone = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
        pending_.erase(pending_.begin(), pending_.begin() + long(done));
        return !gone;
    }
    pending_.clear();
    return true;
}

// Cuts at the first comma: "5000,telnet" gives "5000" and telnet, while a second comma makes the
// suffix unknown. On false, rest already holds the cut text and *framing is raw.
bool split_framing(const char* spec, char* rest, size_t size, Framing* framing)
{
    snprintf(rest, size, "%s", spec);
    *framing = Framing::raw;
    char* comma = strchr(rest, ',');
    if (!comma) return true;
    *comma = 0;
    if (strcmp(comma + 1, "handshake") == 0)
        *framing = Framing::handshake;
    else if (strcmp(comma + 1, "telnet") == 0)
        *framing = Framing::telnet;
    else
        return false;
    return true;
}

namespace {

bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

constexpr char RFC2217_SUFFIX[] = ",rfc2217";

bool ends_with(const char* s, const char* suffix)
{
    size_t n = strlen(s), k = strlen(suffix);
    // The length test comes first: with s shorter than the suffix, s + n - k would point before
    // its start.
    return n >= k && strcmp(s + n - k, suffix) == 0;
}

// listen:...,rfc2217: the emulated PC as a network serial port.
Line* make_listen_line(const char* spec)
{
    if (!ends_with(spec, RFC2217_SUFFIX)) return make_tcp_listen_line(spec);
    // Of "5000,rfc2217" the suffix's 8 characters go and "5000" is left.
    std::string address(spec, strlen(spec) - strlen(RFC2217_SUFFIX));
    return make_rfc2217_listen_line(address.c_str());
}

// The number added to spec is the prefix's length and must change with it. "pty" has to match
// whole, so "ptyx" ends at the message.
Line* make_untraced_line(const char* spec)
{
    if (!spec || !*spec) return make_default_line();
    if (starts_with(spec, "listen:")) return make_listen_line(spec + 7);
    if (starts_with(spec, "rfc2217:")) return make_rfc2217_line(spec + 8);
    if (starts_with(spec, "connect:")) return make_tcp_connect_line(spec + 8);
    if (starts_with(spec, "fd:")) return make_fd_line(spec + 3);
    if (starts_with(spec, "tty:")) return make_tty_line(spec + 4);
    if (!strcmp(spec, "pty")) return make_pty_line(nullptr);
    if (starts_with(spec, "pty:")) return make_pty_line(spec + 4);
    if (starts_with(spec, "modem:")) return make_modem_line(spec + 6);
    fprintf(stderr,
            "tarve: TARVE_LINE=%s is not listen:[ADDR:]PORT, connect:HOST:PORT, rfc2217:HOST:PORT, fd:N, tty:PATH, "
            "pty[:LINK] or modem:...\n",
            spec);
    return nullptr;
}

}  // namespace

Line* make_line(const char* spec)
{
    // Checked before the line is built, so a refused trace setting leaves no line to take down.
    if (!trace_setting_usable()) return nullptr;
    return trace_line(make_untraced_line(spec), spec);
}

}  // namespace host
