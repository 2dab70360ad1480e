// TCP sockets for the lines.
#include "platform/host/lines/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host {
namespace {

// Wraps the socket calls beneath the TCP lines: text is split into host and port, getaddrinfo
// turns those into an address, and the listen and connect functions turn an address into a
// descriptor. Connecting takes two steps, since the sockets do not block: the call is started, and
// once the descriptor is writable tcp_connect_result reads how it ended. Nothing is kept between
// calls, and a descriptor that is returned belongs to the caller.
std::string without_brackets(const std::string& host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

void set_nodelay(int fd)
{
    int one = 1;
    // The result is ignored, so a descriptor that is not TCP, as an adopted one may be, simply
    // stays as it was.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool split_host_port(const std::string& text, std::string* host, std::string* port)
{
    size_t colon = text.rfind(':');
    // "host:" fails here, but ":5000" passes with an empty host, which callers must check for
    // themselves.
    if (colon == std::string::npos || colon + 1 >= text.size()) return false;
    std::string p = text.substr(colon + 1);
    for (char c : p) {
        // strtol alone would accept a sign or leading spaces. The cast matters because isdigit is
        // undefined for negative char values.
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    }
    // A digit string too long for a long saturates at LONG_MAX, so the range check still rejects
    // it.
    long value = strtol(p.c_str(), nullptr, 10);
    if (value < 1 || value > 65535) return false;
    *host = without_brackets(text.substr(0, colon));
    *port = p;
    return true;
}

bool tcp_resolve(const std::string& host, const std::string& port, bool passive, sockaddr_storage* address,
                 socklen_t* length, std::string* error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* found = nullptr;
    int status = getaddrinfo(without_brackets(host).c_str(), port.c_str(), &hints, &found);
    if (status != 0 || found == nullptr) {
        *error = status != 0 ? gai_strerror(status) : "no address";
        return false;
    }
    // Copied out because freeaddrinfo releases the list that holds the address.
    memcpy(address, found->ai_addr, found->ai_addrlen);
    *length = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

int tcp_listen_at(const sockaddr* address, socklen_t length)
{
    int fd = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Lets a restarted listener bind while connections of the previous one linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, address, length) != 0 || listen(fd, 4) != 0) {
        // close may overwrite errno, and start_listening compares it with EADDRINUSE.
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int tcp_listen(const std::string& address, uint16_t port, uint16_t* bound_port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(without_brackets(address).c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        // getaddrinfo reports through its own codes, so errno is set by hand.
        errno = EINVAL;
        return -1;
    }
    int fd = tcp_listen_at(found->ai_addr, found->ai_addrlen);
    int error = errno;
    freeaddrinfo(found);
    if (fd < 0) {
        errno = error;
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // With port 0 the kernel picks the port, and only the bound socket can tell which.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    *bound_port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return fd;
}

int tcp_connect_at(const sockaddr* address, socklen_t length, bool* at_once)
{
    int fd = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int status = connect(fd, address, length);
    int error = errno;
    // EINPROGRESS is the normal answer of a non-blocking connect, not a failure.
    if (status != 0 && error != EINPROGRESS) {
        close(fd);
        errno = error;
        // Kept apart from -1 because TcpLine counts -2 as an unanswered call, but just waits for
        // its next attempt after -1.
        return -2;
    }
    *at_once = status == 0;
    return fd;
}

int tcp_connect_start(const std::string& host, const std::string& port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return -1;
    bool at_once = false;
    int fd = tcp_connect_at(found->ai_addr, found->ai_addrlen, &at_once);
    int error = errno;
    freeaddrinfo(found);
    errno = error;
    // Folds the -2 of tcp_connect_at into the single failure value promised here.
    return fd < 0 ? -1 : fd;
}

int tcp_connect_result(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so a failure is seen once. It is 0 while the call is still
    // pending too, hence check_connect polls for POLLOUT first.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

std::string address_text(const std::string& host, unsigned port)
{
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string address_text(const sockaddr* address, socklen_t length)
{
    char host[64] = "?", port[16] = "?";
    getnameinfo(address, length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    bool v6 = strchr(host, ':') != nullptr;
    return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + port;
}

int tcp_accept(int listen_fd, char* peer, size_t size)
{
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    // The flags are given again because on Linux an accepted socket does not inherit them from its
    // listener.
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return -1;
    snprintf(peer, size, "%s", address_text(reinterpret_cast<sockaddr*>(&from), length).c_str());
    return fd;
}

}  // namespace host
