// Telnet on a line's connection: the codec (telnet.h) set up the way a
// serial cable needs it, BINARY and SUPPRESS-GO-AHEAD asked for both ways so
// that every byte passes as it is, and what the negotiation did noted in the
// trace. The owner moves bytes between it and the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/host/lines/line.h"
#include "platform/host/lines/telnet.h"

namespace host {

class TelnetLink final : private Telnet::Peer {
public:
    // Notes in the trace per connection; a peer that negotiates without end
    // gets this many and one that says the rest went unrecorded.
    static constexpr unsigned TRACED_EVENTS = 32;

    TelnetLink() : telnet_(*this) {}
    // A new connection: our requests go to raw().
    void start();
    // Bytes from the socket; the application bytes go to out, which has room
    // for n (Telnet never makes more than it reads), a BRK as a 0x00 with
    // LINE_BREAK. Answers go to raw(). Returns the units stored.
    size_t decode(const uint8_t* bytes, size_t n, LineByte* out);
    // Application bytes for the far end, into raw().
    void encode(const uint8_t* bytes, size_t n) { telnet_.send_data(bytes, n); }
    void send_break() { telnet_.send_command(telnet::BRK); }
    // Bytes for the socket, for the owner to take.
    std::vector<uint8_t>& raw() { return raw_; }
    // Answers to what the peer sent, when what is already waiting for the
    // peer has grown past `limit`: a peer that asks without end and never
    // reads gets no more of them (and a note in the trace), so its flood
    // costs a bounded buffer while its data still comes through.
    void take_answers(std::vector<uint8_t>* into, size_t waiting, size_t limit);
    Telnet& codec() { return telnet_; }

private:
    void telnet_data(const uint8_t* bytes, size_t n) override;
    void telnet_send(const uint8_t* bytes, size_t n) override { raw_.insert(raw_.end(), bytes, bytes + n); }
    void telnet_option(uint8_t option, bool local, bool enabled) override;
    void telnet_command(uint8_t command) override;
    void telnet_event(const char* what) override;
    // A note for the trace; past TRACED_EVENTS only those `always` go.
    void note(const char* text, bool always = false);

    Telnet telnet_;
    std::vector<uint8_t> raw_;
    LineByte* out_ = nullptr;
    size_t out_count_ = 0;
    unsigned events_ = 0;
    bool dropped_ = false;
};

}  // namespace host
