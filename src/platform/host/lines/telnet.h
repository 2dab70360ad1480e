// Telnet (RFC 854) as a byte codec: application bytes in and out on one side,
// the socket's bytes on the other. No I/O and no allocation: the caller owns
// the socket and hands bytes across; replies to the far end's negotiation
// come back through Peer::telnet_send as they arise.
//
// Options are negotiated with the Q method of RFC 1143, so two ends that
// disagree, or a far end that keeps asking, can never set off a loop of
// replies: each option answers at most one reply per request it receives.
// An option nobody allowed is refused (DONT / WONT).
//
// While BINARY (RFC 856) is off in a direction, that direction follows the
// NVT's line-end rule: a CR not followed by LF goes as CR NUL, and CR NUL
// comes back as CR. With BINARY on only IAC (0xFF) is escaped, as IAC IAC.
// The direction counts as binary from the point in the stream where the far
// end reads that it is (our WILL or its WILL, until the WONT), so a byte sent
// while an answer is on its way is read as it was meant.
//
// IAC and a byte that is no command (below SE) is taken for a 0xFF the peer
// did not double, and both bytes are data.
//
// A subnegotiation is kept in a buffer of SUBNEGOTIATION_MAX bytes; a longer
// one is thrown away and reported. One the far end never closes with IAC SE
// ends at its next command (IAC and anything but SE or IAC).
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

namespace telnet {
constexpr uint8_t SE = 240;    // end of subnegotiation
constexpr uint8_t NOP = 241;   // no operation
constexpr uint8_t DM = 242;    // data mark
constexpr uint8_t BRK = 243;   // break
constexpr uint8_t IP = 244;    // interrupt process
constexpr uint8_t AO = 245;    // abort output
constexpr uint8_t AYT = 246;   // are you there
constexpr uint8_t EC = 247;    // erase character
constexpr uint8_t EL = 248;    // erase line
constexpr uint8_t GA = 249;    // go ahead
constexpr uint8_t SB = 250;    // subnegotiation begins
constexpr uint8_t WILL = 251;  // sender will use the option
constexpr uint8_t WONT = 252;  // sender will not
constexpr uint8_t DO = 253;    // sender asks the receiver to use it
constexpr uint8_t DONT = 254;  // sender asks it not to
constexpr uint8_t IAC = 255;   // interpret as command

constexpr uint8_t OPT_BINARY = 0;     // RFC 856
constexpr uint8_t OPT_ECHO = 1;       // RFC 857
constexpr uint8_t OPT_SGA = 3;        // suppress go ahead, RFC 858
constexpr uint8_t OPT_COM_PORT = 44;  // RFC 2217

// An option's name ("BINARY", "NAWS"), or null for one this program does
// not know by name.
const char* option_name(uint8_t option);
}  // namespace telnet

class Telnet {
public:
    // What the codec calls back, always from inside one of its own calls.
    // A callback may call send_data, send_subnegotiation or request.
    struct Peer {
        // Application bytes that arrived, IAC IAC and CR NUL undone.
        virtual void telnet_data(const uint8_t* bytes, size_t n) = 0;
        // Bytes for the socket, in order.
        virtual void telnet_send(const uint8_t* raw, size_t n) = 0;
        // A whole subnegotiation for an option that is on (or being turned
        // on) either way, IAC IAC undone, without IAC SB OPTION and IAC SE.
        virtual void telnet_subnegotiation(uint8_t option, const uint8_t* data, size_t n)
        {
            (void)option, (void)data, (void)n;
        }
        // An option went on or off: local for ours (WILL), else the far end's (DO).
        virtual void telnet_option(uint8_t option, bool local, bool enabled)
        {
            (void)option, (void)local, (void)enabled;
        }
        // A command other than negotiation (BRK, AYT, NOP, ...), in its place
        // in the data.
        virtual void telnet_command(uint8_t command) { (void)command; }
        // Something worth a line in the trace: a refused option, a dropped
        // subnegotiation. The text lives until the next call into the codec.
        virtual void telnet_event(const char* what) { (void)what; }

    protected:
        ~Peer() = default;
    };

    static constexpr size_t SUBNEGOTIATION_MAX = 256;

    explicit Telnet(Peer& peer);
    // What we agree to when the far end asks: local for WILL (it sent DO),
    // remote for DO (it sent WILL). Everything is refused until allowed.
    void allow(uint8_t option, bool local, bool remote);
    // Asks for an option on or off: WILL / WONT for local, DO / DONT for
    // remote. Also allows it (or no longer) that way.
    void request(uint8_t option, bool local, bool on);
    // Bytes from the socket.
    void receive(const uint8_t* raw, size_t n);
    // Application bytes for the far end.
    void send_data(const uint8_t* bytes, size_t n);
    // IAC SB OPTION data IAC SE, IAC in the data doubled.
    void send_subnegotiation(uint8_t option, const uint8_t* data, size_t n);
    // Sends a bare command (BRK, NOP, ...).
    void send_command(uint8_t command);
    // True once both ends have agreed on the option.
    bool enabled(uint8_t option, bool local) const;
    // Back to the state of a new connection, what is allowed kept.
    void reset();

private:
    // RFC 1143's states for one side of one option, and the queue bit.
    enum State : uint8_t { NO, YES, WANTNO, WANTYES };
    struct Side {
        State state = NO;
        bool opposite = false;  // the queue: the other answer wanted after this one
        bool allowed = false;
    };
    struct Option {
        Side us;   // ours: WILL / WONT we send
        Side him;  // the far end's: DO / DONT we send
    };
    enum Receiving : uint8_t { DATA, COMMAND, VERB, SB_OPTION, SB_DATA, SB_COMMAND };

    void negotiate(uint8_t verb, uint8_t option);
    void received_yes(uint8_t option, bool local);
    void received_no(uint8_t option, bool local);
    void set_state(uint8_t option, bool local, State state);
    void send_verb(uint8_t verb, uint8_t option);
    void command(uint8_t byte);
    void subnegotiation_byte(uint8_t byte);
    void subnegotiation_done();
    void data_byte(uint8_t byte);
    void flush_data();
    bool binary_in() const;
    bool binary_out() const;
    void event(const char* what, uint8_t verb, uint8_t option);

    Peer& peer_;
    Option options_[256];
    Receiving receiving_ = DATA;
    uint8_t verb_ = 0;
    bool cr_in_ = false;   // the last byte in was CR, with BINARY off
    bool cr_out_ = false;  // the last byte out was CR, its NUL or LF not yet sent
    uint8_t sb_option_ = 0;
    size_t sb_length_ = 0;
    bool sb_overlong_ = false;
    uint8_t sb_[SUBNEGOTIATION_MAX];
    uint8_t in_[256];  // application bytes gathered in receive()
    size_t in_length_ = 0;
    char event_[64];
};

}  // namespace host
