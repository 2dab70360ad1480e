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
};

// Builds the line named by a TARVE_LINE value (null: the default).
// Prints errors to standard error and returns null on a bad value.
Line* make_line(const char* spec);

}  // namespace host
