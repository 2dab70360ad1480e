// Pieces the line kinds share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/host/lines/line.h"

namespace host {

// Bytes for a non-blocking descriptor that would not take them yet. Bounded:
// when full the line says it is not ready and the UART holds its byte back.
class OutBuffer {
public:
    static constexpr size_t LIMIT = 4096;
    bool ready() const { return pending_.size() < LIMIT; }
    void add(uint8_t byte) { pending_.push_back(byte); }
    void add(const uint8_t* bytes, size_t n) { pending_.insert(pending_.end(), bytes, bytes + n); }
    // Writes what the descriptor takes; false when it is gone.
    bool flush(int fd);
    void clear() { pending_.clear(); }
    bool empty() const { return pending_.empty(); }
    size_t size() const { return pending_.size(); }

private:
    std::vector<uint8_t> pending_;
};

Line* make_tcp_listen_line(const char* spec);
Line* make_tcp_connect_line(const char* spec);
Line* make_fd_line(const char* spec);
Line* make_default_line();
Line* make_tty_line(const char* path);
Line* make_pty_line(const char* link);
// rfc2217:HOST:PORT, and listen:[ADDR:]PORT,rfc2217 (given what follows
// listen:, without the suffix).
Line* make_rfc2217_line(const char* spec);
Line* make_rfc2217_listen_line(const char* spec);

// Says what the line is doing now (lines/line_state.cpp): printf-style,
// TARVE's own words; a text equal to the last one is not said again.
void report_line_state(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same in the title only, for a line that says it on standard error itself.
void report_line_title(const char* format, ...) __attribute__((format(printf, 1, 2)));

// How a TCP line frames its bytes: raw, the DOS emulators' null-modem
// handshake, or Telnet.
enum class Framing { raw, handshake, telnet };

// Splits ",handshake" or ",telnet" off the end of a TCP spec into *framing;
// the rest goes to `rest`. False if another suffix is given.
bool split_framing(const char* spec, char* rest, size_t size, Framing* framing);

}  // namespace host
