// The emulated modem's command state: the AT interpreter, its S registers,
// echo and result codes. It needs no socket: what a command asks of the call
// (answer, dial, back on-line, hang up) goes to the ModemCalls it is given.
//
// Echo (E), verbose or numeric results (V), quiet (Q), result set (X),
// ATZ / AT&F / AT&W, ATH, ATA, ATO, ATD[T|P]number, ATDL (the last number
// again), ATSn=v, ATSn?, &D (DTR: 0 ignore, 1 command state, 2 hang up,
// 3 hang up and reset) and &C (DCD: 0 always on, 1 the carrier); other &, %
// and \ settings are taken and ignored. S3 ends a command, S4 is ignored, S5
// deletes a character; "A/" repeats the last command.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace host {

// S registers with a meaning here.
constexpr int S_ANSWER_RINGS = 0;
constexpr int S_RING_COUNT = 1;
constexpr int S_ESCAPE = 2;
constexpr int S_END = 3;
constexpr int S_LINE_FEED = 4;
constexpr int S_BACKSPACE = 5;
constexpr int S_GUARD = 12;

struct ModemProfile {
    uint8_t s[256];
    bool echo;
    bool verbose;
    bool quiet;
    int result_set;  // X0..X4
    int dtr_mode;    // &D
    int dcd_mode;    // &C
};

ModemProfile factory_profile();

enum class ModemResult { ok, connect, ring, no_carrier, error, busy };

// The call, as far as the commands care.
enum class CallState {
    none,
    dialing,   // TCP connect under way
    settling,  // TCP up, waiting out the busy window
    ringing,   // a call came in, not answered
    up,        // carrier: on-line, or in command state after +++
};

// What the commands ask of the call side.
class ModemCalls {
public:
    virtual CallState call_state() const = 0;
    // On-line with the call: ATA on a ringing call, ATO on one that is up.
    virtual void go_online(uint64_t now) = 0;
    // ATD with no call: the number without its modifier.
    virtual void dial(const std::string& number, uint64_t now) = 0;
    // ATH and ATZ: the call ends, unless it is still ringing.
    virtual void end_call() = 0;

protected:
    ~ModemCalls() = default;
};

class AtInterpreter {
public:
    // Echo and results go to *to_dte, the bytes for the UART.
    AtInterpreter(std::deque<uint8_t>* to_dte, ModemCalls* calls);

    // A byte from the computer in command state.
    void command_byte(uint8_t c, uint64_t now);
    // A result code, as V, Q and X say.
    void result(ModemResult r);

    ModemProfile& profile() { return profile_; }
    const ModemProfile& profile() const { return profile_; }
    // The stored profile back (ATZ, or DTR dropped under &D3).
    void restore_stored() { profile_ = stored_; }

    // The speed CONNECT reports: a fixed one, else the UART's, else 57600.
    void set_fixed_speed(uint32_t speed) { fixed_speed_ = speed; }
    void set_uart_speed(uint32_t speed) { uart_speed_ = speed; }

private:
    enum class Prefix { none, a, at };

    void to_dte_text(const char* text);
    void information(const char* text);
    uint32_t reported_speed() const;
    void execute(const std::string& text, uint64_t now);
    void answer(uint64_t now);
    void dial_command(const std::string& rest, uint64_t now);

    std::deque<uint8_t>* to_dte_;
    ModemCalls* calls_;
    ModemProfile profile_;
    ModemProfile stored_;
    int register_ = 0;
    Prefix prefix_ = Prefix::none;
    std::string command_;
    std::string last_command_;
    bool overflow_ = false;
    std::string last_number_;
    uint32_t fixed_speed_ = 0;
    uint32_t uart_speed_ = 0;
};

}  // namespace host
