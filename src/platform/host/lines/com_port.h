// A serial port over Telnet: the Com Port Control option (RFC 2217), for
// both ends. The client sets the far port's speed, format and control lines
// and hears its modem lines; the server does what the client asks and reports
// its own lines. Pure, as the Telnet codec under it: bytes from the socket go
// in, bytes for the socket and the serial data come out through Owner.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/lines/line.h"
#include "platform/host/lines/telnet.h"

namespace host {

namespace com_port {
// The client's commands; the server answers each with the same code + 100.
constexpr uint8_t SIGNATURE = 0;
constexpr uint8_t SET_BAUDRATE = 1;
constexpr uint8_t SET_DATASIZE = 2;
constexpr uint8_t SET_PARITY = 3;
constexpr uint8_t SET_STOPSIZE = 4;
constexpr uint8_t SET_CONTROL = 5;
constexpr uint8_t NOTIFY_LINESTATE = 6;
constexpr uint8_t NOTIFY_MODEMSTATE = 7;
constexpr uint8_t FLOWCONTROL_SUSPEND = 8;
constexpr uint8_t FLOWCONTROL_RESUME = 9;
constexpr uint8_t SET_LINESTATE_MASK = 10;
constexpr uint8_t SET_MODEMSTATE_MASK = 11;
constexpr uint8_t PURGE_DATA = 12;
constexpr uint8_t SERVER = 100;

// SET-CONTROL's values: a request (REQ_*) asks for the state, answered with it.
constexpr uint8_t CONTROL_REQ_FLOW = 0;
constexpr uint8_t CONTROL_FLOW_NONE = 1;
constexpr uint8_t CONTROL_FLOW_XONXOFF = 2;
constexpr uint8_t CONTROL_FLOW_HARDWARE = 3;
constexpr uint8_t CONTROL_REQ_BREAK = 4;
constexpr uint8_t CONTROL_BREAK_ON = 5;
constexpr uint8_t CONTROL_BREAK_OFF = 6;
constexpr uint8_t CONTROL_REQ_DTR = 7;
constexpr uint8_t CONTROL_DTR_ON = 8;
constexpr uint8_t CONTROL_DTR_OFF = 9;
constexpr uint8_t CONTROL_REQ_RTS = 10;
constexpr uint8_t CONTROL_RTS_ON = 11;
constexpr uint8_t CONTROL_RTS_OFF = 12;
constexpr uint8_t CONTROL_REQ_FLOW_IN = 13;
constexpr uint8_t CONTROL_FLOW_IN_NONE = 14;
constexpr uint8_t CONTROL_FLOW_IN_LAST = 19;

// NOTIFY-MODEMSTATE's bits: the 16550's MSR.
constexpr uint8_t MODEM_DCD = 0x80, MODEM_RI = 0x40, MODEM_DSR = 0x20, MODEM_CTS = 0x10;
constexpr uint8_t MODEM_DELTA_DCD = 0x08, MODEM_TRAILING_RI = 0x04, MODEM_DELTA_DSR = 0x02, MODEM_DELTA_CTS = 0x01;
// NOTIFY-LINESTATE's break bit (the 16550's LSR).
constexpr uint8_t LINE_STATE_BREAK = 0x10;

// PURGE-DATA's values.
constexpr uint8_t PURGE_RECEIVE = 1, PURGE_TRANSMIT = 2, PURGE_BOTH = 3;
}  // namespace com_port

// One command or answer, as it stands between IAC SB 44 and IAC SE.
struct ComPortCommand {
    uint8_t code;
    uint32_t value;  // the speed, or the one-byte value; 0 for none
    bool has_value;
};

// False when the bytes are no command this option knows: an unknown code,
// a value of the wrong size. A signature's text is not kept.
bool parse_com_port(const uint8_t* data, size_t n, ComPortCommand* out);

// What one end knows of the port at the far end (client: what the server
// answered; server: what the client set). 0 or -1: not heard yet.
struct ComPortState {
    uint32_t speed = 0;
    uint8_t data_bits = 0;
    uint8_t parity = 0;  // RFC 2217's: 1 none, 2 odd, 3 even, 4 mark, 5 space
    uint8_t stop = 0;    // 1: one, 2: two, 3: one and a half
    int8_t dtr = -1, rts = -1, brk = -1;
    int8_t flow = -1;    // SET-CONTROL's outbound flow value (1 none)
    int16_t modem = -1;  // the last NOTIFY-MODEMSTATE (client)
    // Text for the title and the trace: "9600 8N1, DTR on, RTS on, ...".
    void describe(char* out, size_t size) const;
};

class ComPortEnd : private Telnet::Peer {
public:
    enum class Role : uint8_t { client, server };
    struct Owner {
        virtual void port_data(const uint8_t* bytes, size_t n) = 0;  // serial bytes from the far end
        virtual void port_send(const uint8_t* raw, size_t n) = 0;    // bytes for the socket
        // What the far end told changed (ComPortEnd::far()).
        virtual void port_changed() {}
        // The far port received a break (client).
        virtual void port_break() {}
        virtual void port_event(const char* what) { (void)what; }

    protected:
        ~Owner() = default;
    };

    ComPortEnd(Role role, Owner& owner);
    // A new connection: state forgotten, the options asked for.
    void start();
    void receive(const uint8_t* raw, size_t n) { telnet_.receive(raw, n); }
    void send_data(const uint8_t* bytes, size_t n) { telnet_.send_data(bytes, n); }
    // Both ends have agreed on the option.
    bool active() const;
    const ComPortState& far() const { return far_; }

    // Client: the UART's settings. Each is sent once the option is on, and
    // again when it changes.
    void set_speed(uint32_t bits_per_second);
    void set_format(LineFormat format);
    void set_control(bool dtr, bool rts);
    void set_break(bool on);
    void purge(bool receive, bool transmit);

    // Server: the emulated UART's lines (MSR bits of the client's view) and
    // its speed, which a client that asks without setting one hears.
    void set_modem_state(uint8_t state);
    void set_local_speed(uint32_t bits_per_second) { local_speed_ = bits_per_second; }

private:
    void telnet_data(const uint8_t* bytes, size_t n) override { owner_.port_data(bytes, n); }
    void telnet_send(const uint8_t* raw, size_t n) override { owner_.port_send(raw, n); }
    void telnet_subnegotiation(uint8_t option, const uint8_t* data, size_t n) override;
    void telnet_option(uint8_t option, bool local, bool enabled) override;
    void telnet_event(const char* what) override { owner_.port_event(what); }

    void send(uint8_t code, uint32_t value, int size);
    void send_settings();
    void client_heard(const ComPortCommand& c);
    void server_heard(const ComPortCommand& c);
    void notify_modem_state(bool forced);
    void send_flow_answer(uint8_t value);

    Role role_;
    Owner& owner_;
    Telnet telnet_;
    bool was_active_ = false;
    ComPortState far_;
    // Client: what the UART has, and what of it the server has been sent.
    uint32_t speed_ = 0;
    LineFormat format_{0, LineParity::none, 0};
    bool dtr_ = false, rts_ = false, brk_ = false;
    uint32_t sent_speed_ = 0;
    LineFormat sent_format_{0, LineParity::none, 0};
    int sent_dtr_ = -1, sent_rts_ = -1, sent_brk_ = -1;
    // Server: the modem state last reported and the client's mask.
    uint8_t modem_state_ = 0;
    int reported_modem_ = -1;
    uint8_t modem_mask_ = 0xFF;
    uint32_t local_speed_ = 0;
    size_t n_signature_text_ = 0;  // of the command being handled
};

}  // namespace host
