// The Com Port Control option's two ends (com_port.h).
#include "platform/host/lines/com_port.h"

#include <stdio.h>
#include <string.h>

namespace host {

using namespace com_port;

namespace {

// Carries serial port settings and control line states between two ends of a telnet connection, as
// RFC 2217 subnegotiations. ComPortEnd plays either role: a client sends its wanted speed, format,
// DTR, RTS and break and records the answers, while a server records what the client sets, answers
// it and reports its modem lines. start() begins each connection, and commands flow once
// telnet_option sees the option come up; settings made earlier are kept and sent then. Incoming
// data passes through telnet_subnegotiation and parse_com_port to client_heard or server_heard,
// which update far_ and tell the owner.
constexpr uint8_t SIGNATURE_TEXT[] = "TARVE emulated PC";

// RFC 2217's numbers for LCR's parity and stop bits.
uint8_t parity_code(LineParity parity) { return uint8_t(int(parity) + 1); }
// Stop bits are counted in halves so that 1.5 fits in an integer: 2 gives code 1, 4 gives code 2,
// and 3 gives code 3.
uint8_t stop_code(uint8_t halves) { return halves == 2 ? 1 : halves == 4 ? 2 : 3; }

// How long each command's value is: -1 any (a text), -2 none or one byte.
int value_size(uint8_t code)
{
    switch (code) {
    case SIGNATURE: return -1;
    case SET_BAUDRATE: return 4;
    case NOTIFY_LINESTATE:
    case NOTIFY_MODEMSTATE: return -2;  // a client's bare request for the state
    case FLOWCONTROL_SUSPEND:
    case FLOWCONTROL_RESUME: return 0;
    default: return code <= PURGE_DATA ? 1 : -3;
    }
}

}  // namespace

// Returns false for an empty command, an unknown code or a value of the wrong length. From the
// length check on, *out may already be written when it returns false, so callers must look at the
// result first.
bool parse_com_port(const uint8_t* data, size_t n, ComPortCommand* out)
{
    if (n == 0) return false;
    uint8_t code = data[0];
    uint8_t base = code >= SERVER ? uint8_t(code - SERVER) : code;
    // Refuses the gap between the client's codes and the server's as well as whatever lies above
    // the server's range, so value_size sees only known commands.
    if (code > PURGE_DATA && (code < SERVER || base > PURGE_DATA)) return false;
    int size = value_size(base);
    // The server's notifications always carry their state.
    if (size == -2 && code >= SERVER) size = 1;
    size_t length = n - 1;
    *out = ComPortCommand{code, 0, false};
    // The text is not kept in the command; telnet_subnegotiation works out its length from n.
    if (size == -1) return true;
    if (size == -2) {
        if (length > 1) return false;
        size = int(length);
    }
    if (length != size_t(size)) return false;
    // Values travel with the high byte first: 00 00 25 80 after SET_BAUDRATE becomes 0x2580, a
    // speed of 9600.
    for (size_t i = 1; i < n; i++) out->value = out->value << 8 | data[i];
    out->has_value = size > 0;
    return true;
}

// Unknown values print as question marks: a zero speed, negative levels, and codes outside the
// tables. A port at 9600 with 8 data bits, parity 1 and stop 1 starts as "9600 8N1".
void ComPortState::describe(char* out, size_t size) const
{
    static const char PARITY[] = "?NOEMS";
    static const char* const STOP[] = {"?", "1", "2", "1.5"};
    auto level = [](int8_t v) { return v < 0 ? "?" : v ? "on" : "off"; };
    char speed_text[16] = "?";
    if (speed) snprintf(speed_text, sizeof speed_text, "%u", speed);
    char bits = data_bits >= 5 && data_bits <= 8 ? char('0' + data_bits) : '?';
    char modem_text[40] = "";
    // Each bit is reduced to 1 or 0 before level() sees it, because level() takes a signed byte,
    // in which a mask of 0x80 would turn negative and read as unknown.
    if (modem >= 0)
        snprintf(modem_text, sizeof modem_text, ", CTS %s DSR %s RI %s DCD %s", level(modem & MODEM_CTS ? 1 : 0),
                 level(modem & MODEM_DSR ? 1 : 0), level(modem & MODEM_RI ? 1 : 0), level(modem & MODEM_DCD ? 1 : 0));
    snprintf(out, size, "%s %c%c%s, DTR %s RTS %s break %s, flow %s%s", speed_text, bits,
             parity <= 5 ? PARITY[parity] : '?', stop <= 3 ? STOP[stop] : "?", level(dtr), level(rts), level(brk),
             flow < 0                           ? "?"
                 : flow == CONTROL_FLOW_NONE    ? "none"
                 : flow == CONTROL_FLOW_XONXOFF ? "XON/XOFF"
                                                : "RTS/CTS",
             modem_text);
}

// The owner is held by reference and must outlive this object. Here the options are only allowed;
// start() makes the requests.
ComPortEnd::ComPortEnd(Role role, Owner& owner) : role_(role), owner_(owner), telnet_(*this)
{
    // A client sends WILL COM-PORT-OPTION and a server DO; some peers ask
    // the other way round as well, which costs nothing to grant.
    telnet_.allow(telnet::OPT_COM_PORT, true, true);
    telnet_.allow(telnet::OPT_BINARY, true, true);
    telnet_.allow(telnet::OPT_SGA, true, true);
}

// Forgets what the previous connection negotiated, sent and heard, but keeps the wanted settings
// and the modem state, so that a new peer gets them again in full.
void ComPortEnd::start()
{
    telnet_.reset();
    far_ = ComPortState{};
    was_active_ = false;
    sent_speed_ = 0;
    sent_format_ = LineFormat{0, LineParity::none, 0};
    // -1 equals neither on nor off, so the first send_settings sends these three even when they
    // are off.
    sent_dtr_ = sent_rts_ = sent_brk_ = -1;
    reported_modem_ = -1;
    modem_mask_ = 0xFF;
    telnet_.request(telnet::OPT_BINARY, true, true);
    telnet_.request(telnet::OPT_BINARY, false, true);
    telnet_.request(telnet::OPT_SGA, true, true);
    telnet_.request(telnet::OPT_SGA, false, true);
    telnet_.request(telnet::OPT_COM_PORT, role_ == Role::client, true);
}

// Either direction is enough, since peers differ in which side offers the option.
bool ComPortEnd::active() const
{
    return telnet_.enabled(telnet::OPT_COM_PORT, true) || telnet_.enabled(telnet::OPT_COM_PORT, false);
}

void ComPortEnd::telnet_option(uint8_t option, bool local, bool enabled)
{
    (void)local, (void)enabled;
    // Only the first activation after start() acts; when the second direction comes up later,
    // nothing is sent twice.
    if (option != telnet::OPT_COM_PORT || was_active_ || !active()) return;
    // Must be set before the calls below, because send_settings and notify_modem_state do nothing
    // while it is false.
    was_active_ = true;
    if (role_ == Role::client) {
        send(SIGNATURE, 0, 0);
        // The far port's own flow control would hold bytes back on lines the
        // game does not drive for it.
        send(SET_CONTROL, CONTROL_FLOW_NONE, 1);
        send(SET_CONTROL, CONTROL_FLOW_IN_NONE, 1);
        send(SET_MODEMSTATE_MASK, 0xFF, 1);
        // Breaks are the only line state client_heard acts on, so no others are asked for.
        send(SET_LINESTATE_MASK, LINE_STATE_BREAK, 1);
        send_settings();
    } else {
        // Forced, so that the client learns the state even if no line has changed.
        notify_modem_state(true);
    }
}

// Writes the value high byte first after the code, which a server shifts by SERVER. The buffer
// limits size to 4; with size 0 the code goes alone.
void ComPortEnd::send(uint8_t code, uint32_t value, int size)
{
    uint8_t data[5] = {uint8_t(role_ == Role::server ? code + SERVER : code)};
    for (int i = 0; i < size; i++) data[1 + i] = uint8_t(value >> (8 * (size - 1 - i)));
    telnet_.send_subnegotiation(telnet::OPT_COM_PORT, data, size_t(1 + size));
}

// ---- Client -------------------------------------------------------------------

void ComPortEnd::send_settings()
{
    // Sends only what differs from the last values sent. Before the option is up nothing is marked
    // as sent, so the wanted values wait for telnet_option.
    if (role_ != Role::client || !was_active_) return;
    if (speed_ && speed_ != sent_speed_) {
        sent_speed_ = speed_;
        send(SET_BAUDRATE, speed_, 4);
    }
    // Zero data bits means that no format has been set yet.
    if (format_.data_bits && format_ != sent_format_) {
        if (format_.data_bits != sent_format_.data_bits) send(SET_DATASIZE, format_.data_bits, 1);
        // The reset value of the sent parity is already "none", so a first "none" would look
        // unchanged; zero sent data bits reveal that nothing has gone out. Going from 8N1 to 7E1
        // later sends data size and parity, but no stop size.
        if (format_.parity != sent_format_.parity || !sent_format_.data_bits)
            send(SET_PARITY, parity_code(format_.parity), 1);
        if (format_.stop_halves != sent_format_.stop_halves) send(SET_STOPSIZE, stop_code(format_.stop_halves), 1);
        sent_format_ = format_;
    }
    if (sent_dtr_ != int(dtr_)) {
        sent_dtr_ = dtr_;
        send(SET_CONTROL, dtr_ ? CONTROL_DTR_ON : CONTROL_DTR_OFF, 1);
    }
    if (sent_rts_ != int(rts_)) {
        sent_rts_ = rts_;
        send(SET_CONTROL, rts_ ? CONTROL_RTS_ON : CONTROL_RTS_OFF, 1);
    }
    if (sent_brk_ != int(brk_)) {
        sent_brk_ = brk_;
        send(SET_CONTROL, brk_ ? CONTROL_BREAK_ON : CONTROL_BREAK_OFF, 1);
    }
}

void ComPortEnd::set_speed(uint32_t bits_per_second)
{
    speed_ = bits_per_second;
    send_settings();
}

void ComPortEnd::set_format(LineFormat format)
{
    format_ = format;
    send_settings();
}

void ComPortEnd::set_control(bool dtr, bool rts)
{
    dtr_ = dtr;
    rts_ = rts;
    send_settings();
}

void ComPortEnd::set_break(bool on)
{
    brk_ = on;
    send_settings();
}

// Unlike the settings, a purge is not remembered: asked for before the option is up, it is
// dropped.
void ComPortEnd::purge(bool receive, bool transmit)
{
    if (role_ != Role::client || !was_active_ || !(receive || transmit)) return;
    send(PURGE_DATA, receive && transmit ? PURGE_BOTH : receive ? PURGE_RECEIVE : PURGE_TRANSMIT, 1);
}

void ComPortEnd::client_heard(const ComPortCommand& c)
{
    uint8_t v = uint8_t(c.value);
    // The subtraction cannot go below zero, because telnet_subnegotiation lets a client hear
    // server codes only.
    switch (c.code - SERVER) {
    case SET_BAUDRATE: far_.speed = c.value; break;
    case SET_DATASIZE: far_.data_bits = v; break;
    case SET_PARITY: far_.parity = v; break;
    case SET_STOPSIZE: far_.stop = v; break;
    case SET_CONTROL:
        if (v >= CONTROL_FLOW_NONE && v <= CONTROL_FLOW_HARDWARE)
            far_.flow = int8_t(v);
        else if (v == CONTROL_BREAK_ON || v == CONTROL_BREAK_OFF)
            far_.brk = v == CONTROL_BREAK_ON;
        else if (v == CONTROL_DTR_ON || v == CONTROL_DTR_OFF)
            far_.dtr = v == CONTROL_DTR_ON;
        else if (v == CONTROL_RTS_ON || v == CONTROL_RTS_OFF)
            far_.rts = v == CONTROL_RTS_ON;
        else
            return;
        break;
    case NOTIFY_MODEMSTATE: far_.modem = v; break;
    case NOTIFY_LINESTATE:
        // A break is passed on as an event and leaves far_ as it was, hence no port_changed.
        if (v & LINE_STATE_BREAK) owner_.port_break();
        return;
    default: return;  // acknowledgements that change nothing known
    }
    owner_.port_changed();
}

// ---- Server -------------------------------------------------------------------

void ComPortEnd::set_modem_state(uint8_t state)
{
    // Only the four levels are stored; notify_modem_state derives the change bits itself.
    modem_state_ = state & (MODEM_CTS | MODEM_DSR | MODEM_RI | MODEM_DCD);
    notify_modem_state(false);
}

void ComPortEnd::notify_modem_state(bool forced)
{
    if (role_ != Role::server || !was_active_) return;
    if (!forced && reported_modem_ == modem_state_) return;
    // Before the first report all lines count as low, so a line that is already up is reported
    // with its delta bit.
    uint8_t was = reported_modem_ < 0 ? 0 : uint8_t(reported_modem_);
    uint8_t changed = was ^ modem_state_;
    // RI is marked only when it falls, the others on both edges. From CTS and RI to CTS and DSR,
    // the bits added are delta DSR and trailing RI.
    uint8_t deltas =
        uint8_t(((changed & MODEM_CTS) ? MODEM_DELTA_CTS : 0) | ((changed & MODEM_DSR) ? MODEM_DELTA_DSR : 0) |
                ((changed & MODEM_DCD) ? MODEM_DELTA_DCD : 0) |
                ((was & MODEM_RI) && !(modem_state_ & MODEM_RI) ? MODEM_TRAILING_RI : 0));
    reported_modem_ = modem_state_;
    send(NOTIFY_MODEMSTATE, uint8_t((modem_state_ | deltas) & modem_mask_), 1);
}

void ComPortEnd::send_flow_answer(uint8_t value)
{
    far_.flow = int8_t(value);
    send(SET_CONTROL, value, 1);
}

// Every setting is granted as asked: the emulated PC's cable has no speed or
// format of its own, what the client sets is kept for the operator to see.
void ComPortEnd::server_heard(const ComPortCommand& c)
{
    uint8_t v = uint8_t(c.value);
    switch (c.code) {
    case SIGNATURE:
        // An empty signature asks for ours; one with text is the client's.
        if (n_signature_text_ == 0) {
            // The code byte takes the room of the text's terminating zero, so the array's size is
            // exactly the message's length.
            uint8_t data[sizeof SIGNATURE_TEXT] = {SIGNATURE + SERVER};
            memcpy(data + 1, SIGNATURE_TEXT, sizeof SIGNATURE_TEXT - 1);
            telnet_.send_subnegotiation(telnet::OPT_COM_PORT, data, sizeof data);
        }
        return;
    case SET_BAUDRATE:
        // Zero asks for the current speed and changes nothing; the answer falls back to
        // local_speed_ until a client has set one.
        if (c.value) far_.speed = c.value;
        send(SET_BAUDRATE, far_.speed ? far_.speed : local_speed_, 4);
        break;
    case SET_DATASIZE:
        // Values out of range, zero included, leave the setting alone and get the current one
        // back: 8 at first, 7 once 7 has been set. Parity and stop size work the same way.
        if (v >= 5 && v <= 8) far_.data_bits = v;
        send(SET_DATASIZE, far_.data_bits ? far_.data_bits : 8, 1);
        break;
    case SET_PARITY:
        if (v >= 1 && v <= 5) far_.parity = v;
        send(SET_PARITY, far_.parity ? far_.parity : 1, 1);
        break;
    case SET_STOPSIZE:
        if (v >= 1 && v <= 3) far_.stop = v;
        send(SET_STOPSIZE, far_.stop ? far_.stop : 1, 1);
        break;
    case SET_CONTROL:
        if (v == CONTROL_REQ_FLOW || (v >= CONTROL_FLOW_NONE && v <= CONTROL_FLOW_HARDWARE)) {
            // No flow control of the port's own: the program drives RTS itself.
            send_flow_answer(CONTROL_FLOW_NONE);
        } else if (v == CONTROL_REQ_BREAK) {
            // A state not yet set is negative and is answered as off, as for DTR and RTS below.
            send(SET_CONTROL, far_.brk > 0 ? CONTROL_BREAK_ON : CONTROL_BREAK_OFF, 1);
        } else if (v == CONTROL_BREAK_ON || v == CONTROL_BREAK_OFF) {
            far_.brk = v == CONTROL_BREAK_ON;
            send(SET_CONTROL, v, 1);
        } else if (v == CONTROL_REQ_DTR) {
            send(SET_CONTROL, far_.dtr > 0 ? CONTROL_DTR_ON : CONTROL_DTR_OFF, 1);
        } else if (v == CONTROL_DTR_ON || v == CONTROL_DTR_OFF) {
            far_.dtr = v == CONTROL_DTR_ON;
            send(SET_CONTROL, v, 1);
        } else if (v == CONTROL_REQ_RTS) {
            send(SET_CONTROL, far_.rts > 0 ? CONTROL_RTS_ON : CONTROL_RTS_OFF, 1);
        } else if (v == CONTROL_RTS_ON || v == CONTROL_RTS_OFF) {
            far_.rts = v == CONTROL_RTS_ON;
            send(SET_CONTROL, v, 1);
        } else if (v >= CONTROL_REQ_FLOW_IN && v <= CONTROL_FLOW_IN_LAST) {
            send(SET_CONTROL, CONTROL_FLOW_IN_NONE, 1);
            return;
        } else {
            return;
        }
        break;
    case NOTIFY_LINESTATE: send(NOTIFY_LINESTATE, 0, 1); return;
    case NOTIFY_MODEMSTATE: notify_modem_state(true); return;
    case SET_LINESTATE_MASK: send(SET_LINESTATE_MASK, v, 1); return;
    case SET_MODEMSTATE_MASK:
        modem_mask_ = v;
        send(SET_MODEMSTATE_MASK, v, 1);
        return;
    case PURGE_DATA:
        if (v >= PURGE_RECEIVE && v <= PURGE_BOTH) send(PURGE_DATA, v, 1);
        return;
    default: return;  // flow suspend and resume: the socket's own window paces the data
    }
    owner_.port_changed();
}

void ComPortEnd::telnet_subnegotiation(uint8_t option, const uint8_t* data, size_t n)
{
    if (option != telnet::OPT_COM_PORT) return;
    ComPortCommand c;
    if (!parse_com_port(data, n, &c)) {
        owner_.port_event("com port: a command not understood, ignored");
        return;
    }
    bool from_server = c.code >= SERVER;
    // Each role accepts only the other's codes; client_heard relies on this for its subtraction.
    if (from_server != (role_ == Role::client)) {
        owner_.port_event("com port: a command for the other end, ignored");
        return;
    }
    // Must be set before server_heard, which tells a request for the signature from an
    // announcement by this length. The code byte is not counted.
    n_signature_text_ = c.code == SIGNATURE ? n - 1 : 0;
    if (role_ == Role::client)
        client_heard(c);
    else
        server_heard(c);
}

}  // namespace host
