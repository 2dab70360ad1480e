// What every fuzz target shares: a fresh stepped machine per input, its UART
// plugged into a scripted far end, the console swallowed, and MODEM.CFG in a
// scratch directory that is drive C:.
//
// Nothing here may reach error_exit, which ends the process: every target
// sets up what the core would otherwise die on (the file exists, the IRQ is
// one the UART can use) before it calls in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "platform/host/lines/line.h"

// The far end of the cable: hands over what the target queued, answers a
// command line (the bytes up to a CR) with `reply` when one is set, and, once
// it has nothing left to say and rx_queue is empty, presses ESC once, so that
// every wait of the modem code ends.
class FuzzLine final : public host::Line {
public:
    std::deque<uint8_t> pending;
    std::string sent;
    std::string reply;           // said after every CR received; empty: silence
    bool escape_when_quiet = false;

    void say(const uint8_t* bytes, size_t n) { pending.insert(pending.end(), bytes, bytes + n); }
    void say(const std::string& text) { pending.insert(pending.end(), text.begin(), text.end()); }

    int wait_fd() const override { return -1; }
    size_t receive(host::LineByte* out, size_t max) override;
    void send(uint8_t byte) override;
    void set_control(bool, bool) override {}
    host::LineSignals signals() const override { return {true, true, false, true}; }

private:
    bool escaped_ = false;
};

// Restarts the machine on a new FuzzLine (the machine owns it), puts the
// core's globals back to program start and swallows the console; the keys
// come from the test queue, empty.
FuzzLine* fresh_machine();

// fresh_machine, then the UART taken at 115200 bps as init_port leaves it.
FuzzLine* fresh_machine_with_port();

// Writes bytes as MODEM.CFG (upper case: the core asks for modem.cfg, so the
// host's DOS-style name lookup is on the road) in the scratch directory,
// which is drive C: and the working directory.
void write_modem_cfg(const uint8_t* bytes, size_t n);

// Aborts with the message, so that libFuzzer records the input.
[[noreturn]] void fuzz_fail(const char* what);
#define FUZZ_CHECK(condition) \
    do { if (!(condition)) fuzz_fail(#condition " at " __FILE__ ":" FUZZ_LINE_TEXT(__LINE__)); } while (0)
#define FUZZ_LINE_TEXT(n) FUZZ_LINE_TEXT2(n)
#define FUZZ_LINE_TEXT2(n) #n
