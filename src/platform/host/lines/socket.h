// TCP sockets for the lines: names and addresses through getaddrinfo, so
// IPv4 and IPv6 alike, every descriptor non-blocking and close-on-exec.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace host {

// Game packets are small and want to leave at once. Harmless on a socket
// that is not TCP.
void set_nodelay(int fd);

// "HOST:PORT" split at its last colon, so "::1:23410" is host ::1; a host in
// brackets ("[::1]:23410") loses them. The port must be 1 to 65535, digits
// only. False, leaving both alone, when the text is not of that form.
bool split_host_port(const std::string& text, std::string* host, std::string* port);

// The first address of host (a name or an address; brackets allowed) and a
// numeric port, for a listener when `passive`. False with the resolver's
// reason in *error when the name is unknown.
bool tcp_resolve(const std::string& host, const std::string& port, bool passive, sockaddr_storage* address,
                 socklen_t* length, std::string* error);

// A listening socket on an address. -1 when it cannot listen (errno says why).
int tcp_listen_at(const sockaddr* address, socklen_t length);

// A listening socket on a numeric address (IPv4 or IPv6, brackets allowed)
// and port, 0 for a free one; its port goes to *bound_port. -1 when the
// address is not numeric (errno EINVAL) or it cannot listen (errno says why).
int tcp_listen(const std::string& address, uint16_t port, uint16_t* bound_port);

// Starts a connection to host (a name or an address) and a numeric port: a
// descriptor that becomes writable once the connection is made or has
// failed (tcp_connect_result tells which); the first address the name has
// is the one called. -1 when the name is unknown or the call fails at once.
int tcp_connect_start(const std::string& host, const std::string& port);

// Starts a connection to an address: as tcp_connect_start, and *at_once
// says the connection was made before the call returned. -1 when no socket
// could be had, -2 when the call failed at once (errno says why in both).
int tcp_connect_at(const sockaddr* address, socklen_t length, bool* at_once);

// 0 once a started connection is up, else its error.
int tcp_connect_result(int fd);

// An address as the operator writes it: "127.0.0.1:5000", "[::1]:5000"
// (an IPv6 address in brackets, so that its port stands apart).
std::string address_text(const sockaddr* address, socklen_t length);
std::string address_text(const std::string& host, unsigned port);

// The next call waiting on a listener, with the caller's numeric
// "ADDRESS:PORT" (address_text) in `peer` ("?" where unknown); -1 when none
// waits.
int tcp_accept(int listen_fd, char* peer, size_t size);

}  // namespace host
