// Telnet as a byte codec: see telnet.h.
#include "platform/host/lines/telnet.h"

#include <cstdio>

namespace host {

using namespace telnet;

const char* telnet::option_name(uint8_t option)
{
    switch (option) {
    case OPT_BINARY: return "BINARY";
    case OPT_ECHO: return "ECHO";
    case OPT_SGA: return "SUPPRESS-GO-AHEAD";
    case 5: return "STATUS";
    case 6: return "TIMING-MARK";
    case 24: return "TERMINAL-TYPE";
    case 31: return "NAWS";
    case 32: return "TERMINAL-SPEED";
    case 33: return "LFLOW";
    case 34: return "LINEMODE";
    case 35: return "X-DISPLAY-LOCATION";
    case 36: return "OLD-ENVIRON";
    case 37: return "AUTHENTICATION";
    case 38: return "ENCRYPT";
    case 39: return "NEW-ENVIRON";
    case OPT_COM_PORT: return "COM-PORT-OPTION";
    default: return nullptr;
    }
}

namespace {

constexpr uint8_t CR = '\r';
constexpr uint8_t LF = '\n';

const char* verb_name(uint8_t verb)
{
    switch (verb) {
    case WILL: return "WILL";
    case WONT: return "WONT";
    case DO: return "DO";
    case DONT: return "DONT";
    case SB: return "SB";
    default: return "";
    }
}

// Gathers raw bytes for the socket and hands them over in runs.
class Output {
public:
    explicit Output(Telnet::Peer& peer) : peer_(peer) {}
    ~Output() { flush(); }
    void put(uint8_t byte)
    {
        if (length_ == sizeof bytes_) flush();
        bytes_[length_++] = byte;
    }
    // A byte of data or subnegotiation: IAC goes twice.
    void put_escaped(uint8_t byte)
    {
        put(byte);
        if (byte == IAC) put(IAC);
    }
    void flush()
    {
        if (length_ > 0) peer_.telnet_send(bytes_, length_);
        length_ = 0;
    }

private:
    Telnet::Peer& peer_;
    uint8_t bytes_[512];
    size_t length_ = 0;
};

}  // namespace

Telnet::Telnet(Peer& peer) : peer_(peer) {}

void Telnet::reset()
{
    for (Option& o : options_) {
        o.us.state = o.him.state = NO;
        o.us.opposite = o.him.opposite = false;
    }
    receiving_ = DATA;
    cr_in_ = cr_out_ = false;
    sb_length_ = 0;
    sb_overlong_ = false;
    in_length_ = 0;
}

void Telnet::allow(uint8_t option, bool local, bool remote)
{
    options_[option].us.allowed = local;
    options_[option].him.allowed = remote;
}

bool Telnet::enabled(uint8_t option, bool local) const
{
    const Option& o = options_[option];
    return (local ? o.us : o.him).state == YES;
}

// RFC 1143: asking while an answer is awaited only sets the queue bit, so
// each side has at most one request in flight.
void Telnet::request(uint8_t option, bool local, bool on)
{
    Side& side = local ? options_[option].us : options_[option].him;
    side.allowed = on;
    const uint8_t yes = local ? WILL : DO;
    const uint8_t no = local ? WONT : DONT;
    switch (side.state) {
    case NO:
        if (on) {
            set_state(option, local, WANTYES);
            send_verb(yes, option);
        }
        break;
    case YES:
        if (!on) {
            set_state(option, local, WANTNO);
            send_verb(no, option);
        }
        break;
    case WANTNO: side.opposite = on; break;
    case WANTYES: side.opposite = !on; break;
    }
}

void Telnet::set_state(uint8_t option, bool local, State state)
{
    Side& side = local ? options_[option].us : options_[option].him;
    const bool was = side.state == YES;
    side.state = state;
    if (was != (state == YES)) {
        flush_data();
        peer_.telnet_option(option, local, state == YES);
    }
}

void Telnet::send_verb(uint8_t verb, uint8_t option)
{
    const uint8_t bytes[3] = {IAC, verb, option};
    peer_.telnet_send(bytes, sizeof bytes);
}

void Telnet::send_command(uint8_t command)
{
    const uint8_t bytes[2] = {IAC, command};
    peer_.telnet_send(bytes, sizeof bytes);
}

void Telnet::event(const char* what, uint8_t verb, uint8_t option)
{
    flush_data();
    const char* name = option_name(option);
    snprintf(event_, sizeof event_, "%s %s %u%s%s%s", what, verb_name(verb), unsigned(option), name ? " (" : "",
             name ? name : "", name ? ")" : "");
    peer_.telnet_event(event_);
}

void Telnet::negotiate(uint8_t verb, uint8_t option)
{
    if (verb == WILL || verb == DO)
        received_yes(option, verb == DO);
    else
        received_no(option, verb == DONT);
}

// WILL (remote) or DO (local) arrived.
void Telnet::received_yes(uint8_t option, bool local)
{
    Side& side = local ? options_[option].us : options_[option].him;
    const uint8_t yes = local ? WILL : DO;
    const uint8_t no = local ? WONT : DONT;
    const uint8_t verb = local ? DO : WILL;
    switch (side.state) {
    case NO:
        if (side.allowed) {
            set_state(option, local, YES);
            send_verb(yes, option);
        } else {
            send_verb(no, option);
            event("refused", verb, option);
        }
        break;
    case YES: break;  // already on: no answer, or two ends would echo forever
    case WANTNO:
        // An answer to our refusal that says yes: the far end is wrong, but
        // it is off on our side and one more refusal would start a loop.
        if (side.opposite) {
            side.opposite = false;
            set_state(option, local, YES);
        } else {
            set_state(option, local, NO);
            event("answered a refusal with", verb, option);
        }
        break;
    case WANTYES:
        if (side.opposite) {
            side.opposite = false;
            set_state(option, local, WANTNO);
            send_verb(no, option);
        } else {
            set_state(option, local, YES);
        }
        break;
    }
}

// WONT (remote) or DONT (local) arrived.
void Telnet::received_no(uint8_t option, bool local)
{
    Side& side = local ? options_[option].us : options_[option].him;
    const uint8_t yes = local ? WILL : DO;
    const uint8_t no = local ? WONT : DONT;
    const uint8_t verb = local ? DONT : WONT;
    switch (side.state) {
    case NO: break;
    case YES:
        set_state(option, local, NO);
        send_verb(no, option);
        break;
    case WANTNO:
        if (side.opposite) {
            side.opposite = false;
            set_state(option, local, WANTYES);
            send_verb(yes, option);
        } else {
            set_state(option, local, NO);
        }
        break;
    case WANTYES:
        side.opposite = false;
        set_state(option, local, NO);
        event("far end refused", verb, option);
        break;
    }
}

bool Telnet::binary_in() const
{
    const State s = options_[OPT_BINARY].him.state;
    return s == YES || s == WANTNO;
}

bool Telnet::binary_out() const
{
    const State s = options_[OPT_BINARY].us.state;
    return s == YES || s == WANTYES;
}

void Telnet::data_byte(uint8_t byte)
{
    if (binary_in()) {
        cr_in_ = false;
    } else {
        // NVT: CR NUL is a bare CR; CR LF and CR with anything else stay.
        const bool padding = cr_in_ && byte == 0;
        cr_in_ = byte == CR;
        if (padding) return;
    }
    if (in_length_ == sizeof in_) flush_data();
    in_[in_length_++] = byte;
}

void Telnet::flush_data()
{
    if (in_length_ == 0) return;
    const size_t n = in_length_;
    in_length_ = 0;
    peer_.telnet_data(in_, n);
}

void Telnet::command(uint8_t byte)
{
    switch (byte) {
    case IAC: data_byte(IAC); break;
    case WILL:
    case WONT:
    case DO:
    case DONT:
        verb_ = byte;
        receiving_ = VERB;
        return;
    case SB: receiving_ = SB_OPTION; return;
    case SE: break;  // no subnegotiation open: nothing to end
    default:
        if (byte < SE) {
            // No command: a peer that sends 0xFF without doubling it (a DOS
            // emulator's cable does). Both bytes are its data.
            data_byte(IAC);
            data_byte(byte);
            flush_data();
            snprintf(event_, sizeof event_, "a 0xFF not doubled, taken as data");
            peer_.telnet_event(event_);
            break;
        }
        flush_data();
        peer_.telnet_command(byte);
        break;
    }
    receiving_ = DATA;
}

void Telnet::subnegotiation_done()
{
    const Option& o = options_[sb_option_];
    if (sb_overlong_)
        event("overlong subnegotiation dropped:", SB, sb_option_);
    else if (o.us.state == NO && o.him.state == NO)
        event("subnegotiation for an option that is off:", SB, sb_option_);
    else {
        flush_data();
        peer_.telnet_subnegotiation(sb_option_, sb_, sb_length_);
    }
    sb_length_ = 0;
    sb_overlong_ = false;
}

void Telnet::subnegotiation_byte(uint8_t byte)
{
    if (sb_length_ < sizeof sb_)
        sb_[sb_length_++] = byte;
    else
        sb_overlong_ = true;
}

void Telnet::receive(const uint8_t* raw, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const uint8_t byte = raw[i];
        switch (receiving_) {
        case DATA:
            if (byte == IAC)
                receiving_ = COMMAND;
            else
                data_byte(byte);
            break;
        case COMMAND: command(byte); break;
        case VERB:
            receiving_ = DATA;
            negotiate(verb_, byte);
            break;
        case SB_OPTION:
            sb_option_ = byte;
            sb_length_ = 0;
            sb_overlong_ = false;
            receiving_ = SB_DATA;
            break;
        case SB_DATA:
            if (byte == IAC)
                receiving_ = SB_COMMAND;
            else
                subnegotiation_byte(byte);
            break;
        case SB_COMMAND:
            if (byte == IAC || byte < SE) {
                // IAC IAC, or a 0xFF not doubled: data of the subnegotiation.
                receiving_ = SB_DATA;
                subnegotiation_byte(IAC);
                if (byte != IAC) subnegotiation_byte(byte);
            } else if (byte == SE) {
                receiving_ = DATA;
                subnegotiation_done();
            } else {
                // IAC and a command inside a subnegotiation: the far end
                // never closed it. Drop it and take the command.
                sb_length_ = 0;
                sb_overlong_ = false;
                event("unclosed subnegotiation dropped:", SB, sb_option_);
                command(byte);
            }
            break;
        }
    }
    flush_data();
}

void Telnet::send_data(const uint8_t* bytes, size_t n)
{
    Output out(peer_);
    const bool binary = binary_out();
    if (binary) cr_out_ = false;
    for (size_t i = 0; i < n; i++) {
        const uint8_t byte = bytes[i];
        if (!binary) {
            // NVT: a CR not followed by LF goes as CR NUL. The CR goes at
            // once; its NUL waits for the next byte, so CR LF stays CR LF.
            if (cr_out_ && byte != LF) out.put(0);
            cr_out_ = byte == CR;
        }
        out.put_escaped(byte);
    }
}

void Telnet::send_subnegotiation(uint8_t option, const uint8_t* data, size_t n)
{
    Output out(peer_);
    out.put(IAC);
    out.put(SB);
    out.put_escaped(option);
    for (size_t i = 0; i < n; i++) out.put_escaped(data[i]);
    out.put(IAC);
    out.put(SE);
}

}  // namespace host
