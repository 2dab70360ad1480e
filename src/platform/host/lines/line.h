// What the emulated UART's cable is plugged into.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// One unit arriving from the far end: a data byte, or a byte with a line
// condition (a break arrives as 0x00 with LINE_BREAK).
constexpr uint8_t LINE_BREAK = 0x01;
constexpr uint8_t LINE_FRAMING = 0x02;
constexpr uint8_t LINE_PARITY = 0x04;

struct LineByte {
    uint8_t byte;
    uint8_t condition;  // 0 or LINE_* bits
};

// The state of the far end's control lines as the UART's MSR sees them.
struct LineSignals {
    bool cts, dsr, ri, dcd;
};

// The character format LCR programs: 5 to 8 data bits, the parity bit, and
// the stop bits in halves (2: one, 3: one and a half, 4: two).
enum class LineParity : uint8_t { none, odd, even, mark, space };
struct LineFormat {
    uint8_t data_bits;
    LineParity parity;
    uint8_t stop_halves;
    bool operator==(const LineFormat& o) const
    {
        return data_bits == o.data_bits && parity == o.parity && stop_halves == o.stop_halves;
    }
    bool operator!=(const LineFormat& o) const { return !(*this == o); }
};

// Every call comes from the device thread (or the test, in stepped mode);
// none blocks. A line not (yet) connected behaves like an unplugged cable:
// what is sent is lost, nothing arrives, the signals read low.
class Line {
public:
    virtual ~Line() = default;
    // File descriptor to wait on for readability, or -1.
    virtual int wait_fd() const = 0;
    // Takes bytes that have arrived; returns how many were stored.
    virtual size_t receive(LineByte* out, size_t max) = 0;
    // A byte has left the UART's shift register.
    virtual void send(uint8_t byte) = 0;
    // A run of bytes on their way out, in order, handed over as soon as
    // nothing can call them back (often before they have left the UART).
    // due_ns[i] is the moment byte i has left the shift register on the
    // machine's clock. A line to another emulation writes the run at once
    // (the far end paces what it receives); one that must show each byte
    // at its moment keeps it until then. By default each byte is send()
    // at once.
    virtual void send_run(const uint8_t* bytes, const uint64_t* due_ns, size_t n)
    {
        (void)due_ns;
        for (size_t i = 0; i < n; i++) send(bytes[i]);
    }
    // False while the line cannot take another byte now (its far end is
    // slower): the UART then holds the byte back instead of losing it.
    virtual bool send_ready() const { return true; }
    // Bytes taken that the far end has not had room for yet: the machine
    // then watches wait_fd() for room and calls receive(), which writes
    // them first.
    virtual bool output_pending() const { return false; }
    // The UART's break (LCR bit 6) went on or off.
    virtual void set_break(bool on) { (void)on; }
    // DTR / RTS from the UART's MCR.
    virtual void set_control(bool dtr, bool rts) = 0;
    virtual LineSignals signals() const = 0;
    // The line's own clock (modem guard times, rings): the next moment it
    // wants poll() called, in machine ns, or UINT64_MAX.
    virtual uint64_t next_event_ns() const { return UINT64_MAX; }
    virtual void poll(uint64_t now_ns) { (void)now_ns; }
    // True for a line with its own pacing (a real serial device): the
    // emulation then does not hold bytes back to the programmed speed.
    virtual bool paces_itself() const { return false; }
    // The programmed speed, for a line that has one of its own (a tty).
    virtual void set_speed(uint32_t bits_per_second) { (void)bits_per_second; }
    // The character format, for a line that has one of its own (a remote
    // serial port); the others carry whole bytes whatever LCR says.
    virtual void set_format(LineFormat format) { (void)format; }
    // The program cleared the UART's receive and/or transmit FIFO: a line
    // with buffers of its own at the far end (a remote serial port) clears
    // those too.
    virtual void purge(bool receive, bool transmit)
    {
        (void)receive;
        (void)transmit;
    }
};

// Builds the line named by a TARVE_LINE value (null: the default).
// Prints errors to standard error and returns null on a bad value.
//
//   listen:[ADDR:]PORT[,FRAMING]    accept one TCP peer at a time on ADDR
//                                   (default 127.0.0.1); when the peer goes,
//                                   the next one is accepted
//   connect:HOST:PORT[,FRAMING]     dial a TCP peer, retried every half
//                                   second while nobody answers or after the
//                                   peer has gone
//   rfc2217:HOST:PORT               a remote serial port (Telnet with the Com
//                                   Port Control option, RFC 2217), dialled
//                                   and redialled as connect: is: the port's
//                                   speed, format, DTR, RTS and break follow
//                                   the UART's, its flow control is switched
//                                   off, its CTS, DSR, RI and DCD are the
//                                   UART's (as on a raw line until it reports
//                                   them), a FIFO clear purges its buffers,
//                                   and what it answers it runs at shows in
//                                   the title and the trace
//   listen:[ADDR:]PORT,rfc2217      the emulated PC as such a port for one
//                                   client at a time: every setting is granted
//                                   (and shown), the client's RTS is the UART's
//                                   CTS, its DTR DSR and DCD, and the UART's
//                                   DTR and RTS are reported to it the same way
//   fd:N[,FRAMING]                  an already open stream socket
//   tty:PATH                        a serial device or a pty, raw, locked
//                                   (flock and LCK..NAME in TARVE_LOCK_DIR,
//                                   default /var/lock; NAME is PATH without
//                                   /dev/ and with / as _)
//   pty[:LINK]                      a new pseudo-terminal; its name is printed
//                                   on standard error as one line; with LINK,
//                                   a symbolic link LINK to it is made and
//                                   removed again when the line goes
//   modem:...                       the emulated Hayes modem
//   unset or empty                  the default line on 127.0.0.1 port
//                                   TARVE_DEFAULT_PORT (DEFAULT_LINE_PORT when
//                                   unset): listen when the port is free, call
//                                   it when another instance listens there.
//                                   A listener that has its peer stops
//                                   listening, so instances pair off in the
//                                   order they come (a third listens for a
//                                   fourth, it never waits in a pair's queue);
//                                   a line whose peer goes chooses again, and
//                                   so finds an instance that is waiting
//
// TCP lines (listen, connect, fd and the default line) say what they are
// doing (listening, calling, connected, who called, peer gone) in the
// terminal's title and, when standard error is not the terminal, as lines
// "tarve: line: ..." there; a pty shows its name and link in the title, a tty
// its device and speed, the modem its state (on-hook and where it answers,
// dialling, ringing, the carrier) with the far end of each call, in the
// title only.
//
// TCP lines carry raw bytes; with ",handshake" they speak the null-modem
// handshake of DOS emulators with transparent mode off: a data byte 0xFF goes
// as FF FF; FF and a control byte (bit 0 RTS, bit 1 DTR, bit 2 break) go at
// connect and on every change. A received RTS shows as CTS, DTR as DSR, a
// break as a 0x00 byte with BI.
//
// With ",telnet" they speak Telnet (RFC 854): at connect they ask for BINARY
// (RFC 856) and SUPPRESS-GO-AHEAD both ways and refuse every other option;
// 0xFF goes as IAC IAC, and while the peer refuses BINARY a direction keeps
// the NVT's line ends (a bare CR as CR NUL, CR NUL read back as CR), so every
// byte arrives as it was sent either way. The UART's break goes as IAC BRK,
// a received IAC BRK is a 0x00 byte with BI. What was agreed and refused goes
// in the trace (TARVE_TRACE) as "telnet=..." notes.
//
// Without handshake CTS, DSR and DCD are high while a peer is connected. DCD
// follows the connection in every form.
constexpr uint16_t DEFAULT_LINE_PORT = 23410;
Line* make_line(const char* spec);

// What a line said of itself last, as the title shows it (empty before).
void line_state(char* out, size_t size);

// The modem engineer's line (lines/modem_line.cpp).
Line* make_modem_line(const char* spec_after_colon);

}  // namespace host
