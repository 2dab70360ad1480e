// The emulated modem's AT interpreter.
#include "platform/host/lines/modem_at.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/host/lines/modem_book.h"

namespace host {
namespace {

// Bytes typed in command state pass a small prefix matcher that gathers the text after AT, and
// execute then walks that text letter by letter. Settings change the active profile at once, call
// actions go to ModemCalls, and echo, information and results are queued on to_dte_ in the order
// they arise. There is no lock here: ModemLine feeds in bytes and results under its own mutex.
constexpr uint32_t DEFAULT_SPEED = 57600;
constexpr size_t COMMAND_MAX = 60;

// Reads the decimal number at text[*i] (none: 0); -1 when over 255.
int number_at(const std::string& text, size_t* i)
{
    long value = 0;
    while (*i < text.size() && isdigit(static_cast<unsigned char>(text[*i]))) {
        // Once past 255 the value stops growing but the digits are still consumed, so a long
        // number cannot overflow and its tail is not read as commands. "2561" stops at 256 and
        // gives -1.
        if (value <= 255) value = value * 10 + (text[*i] - '0');
        (*i)++;
    }
    return value > 255 ? -1 : static_cast<int>(value);
}

}  // namespace

ModemProfile factory_profile()
{
    // Registers not set below stay 0; for S0 that means ModemLine does not answer by itself.
    ModemProfile p{};
    p.s[S_ESCAPE] = '+';
    p.s[S_END] = '\r';
    p.s[S_LINE_FEED] = '\n';
    p.s[S_BACKSPACE] = 8;
    p.s[6] = 2;    // wait for dial tone, s
    p.s[7] = 50;   // wait for carrier, s
    p.s[8] = 2;    // comma pause, s
    p.s[10] = 14;  // carrier loss, 1/10 s
    // ModemLine counts this in 20 ms units, so 50 is one second.
    p.s[S_GUARD] = 50;
    p.echo = true;
    p.verbose = true;
    p.quiet = false;
    p.result_set = 4;
    p.dtr_mode = 2;
    p.dcd_mode = 1;
    return p;
}

AtInterpreter::AtInterpreter(std::deque<uint8_t>* to_dte, ModemCalls* calls) : to_dte_(to_dte), calls_(calls)
{
    profile_ = factory_profile();
    // Until the first AT&W, ATZ therefore brings back the factory settings.
    stored_ = profile_;
}

void AtInterpreter::to_dte_text(const char* text)
{
    while (*text != '\0') to_dte_->push_back(static_cast<uint8_t>(*text++));
}

void AtInterpreter::result(ModemResult r)
{
    if (profile_.quiet) return;
    // Below X3 the caller is not told busy from no carrier.
    if (r == ModemResult::busy && profile_.result_set < 3) r = ModemResult::no_carrier;
    // Both tables are indexed by the enum's value and must keep its order; the codes are not the
    // index, as BUSY is entry 5 but sends 7.
    static const char* const words[] = {"OK", "CONNECT", "RING", "NO CARRIER", "ERROR", "BUSY"};
    static const int codes[] = {0, 1, 2, 3, 4, 7};
    int index = static_cast<int>(r);
    char text[40];
    if (profile_.verbose) {
        if (r == ModemResult::connect && profile_.result_set > 0) {
            snprintf(text, sizeof text, "CONNECT %u", static_cast<unsigned>(reported_speed()));
        } else {
            snprintf(text, sizeof text, "%s", words[index]);
        }
        information(text);
    } else {
        snprintf(text, sizeof text, "%d", codes[index]);
        to_dte_text(text);
        // A numeric result ends with S3 alone, without the line feed that information text gets.
        to_dte_->push_back(profile_.s[S_END]);
    }
}

// Information text (ATSn?, ATI) is framed by CR LF on both sides in
// verbose mode and ends with CR LF in numeric mode.
void AtInterpreter::information(const char* text)
{
    // Read at sending time, so ATS3=n already frames the OK of its own command line.
    uint8_t cr = profile_.s[S_END], lf = profile_.s[S_LINE_FEED];
    if (profile_.verbose) {
        to_dte_->push_back(cr);
        to_dte_->push_back(lf);
    }
    to_dte_text(text);
    to_dte_->push_back(cr);
    to_dte_->push_back(lf);
}

uint32_t AtInterpreter::reported_speed() const
{
    if (fixed_speed_ != 0) return fixed_speed_;
    if (uart_speed_ != 0) return uart_speed_;
    return DEFAULT_SPEED;
}

void AtInterpreter::command_byte(uint8_t c, uint64_t now)
{
    // Echo comes before the byte is acted on, so the whole ATE0 line, its end character included,
    // is still echoed.
    if (profile_.echo) to_dte_->push_back(c);
    switch (prefix_) {
    case Prefix::none:
        if (c == 'A' || c == 'a') prefix_ = Prefix::a;
        return;
    case Prefix::a:
        if (c == 'T' || c == 't') {
            prefix_ = Prefix::at;
            command_.clear();
            overflow_ = false;
        } else if (c == '/') {
            prefix_ = Prefix::none;
            // "A/" runs at once without waiting for S3, and leaves the remembered command as it
            // was.
            execute(last_command_, now);
        } else if (c != 'A' && c != 'a') {
            // A repeated A keeps the match alive, so "AAT" still opens a command.
            prefix_ = Prefix::none;
        }
        return;
    case Prefix::at:
        if (c == profile_.s[S_END]) {
            prefix_ = Prefix::none;
            if (overflow_) {
                // An overlong line is refused whole: nothing in it runs, and "A/" still repeats
                // the command before it.
                result(ModemResult::error);
                return;
            }
            last_command_ = command_;
            execute(command_, now);
        } else if (c == profile_.s[S_BACKSPACE]) {
            if (command_.empty()) {
                // With no text left, the backspace takes back the T, so typing T again reopens the
                // command.
                prefix_ = Prefix::a;
            } else {
                command_.pop_back();
            }
        } else if (c >= ' ' && c != 127) {
            if (command_.size() < COMMAND_MAX) {
                command_ += static_cast<char>(c);
            } else {
                // The 61st character marks the line instead of being dropped quietly, so a
                // shortened number is not dialled.
                overflow_ = true;
            }
        }
        return;
    }
}

void AtInterpreter::execute(const std::string& text, uint64_t now)
{
    // Commands act as they are read, and an error stops the walk without undoing earlier ones:
    // "E0X9" answers ERROR but leaves echo off.
    size_t i = 0;
    while (i < text.size()) {
        char c = static_cast<char>(toupper(static_cast<unsigned char>(text[i++])));
        if (c == ' ') continue;
        int n;
        switch (c) {
        case 'A':
            // A, D and O end the line: what follows is not run as commands, and the result comes
            // from the call side or the branch itself, not from the OK at the end.
            answer(now);
            return;
        case 'D':
            dial_command(text.substr(i), now);
            return;
        case 'O':
            number_at(text, &i);
            if (calls_->call_state() != CallState::up) {
                result(ModemResult::error);
            } else {
                calls_->go_online(now);
            }
            return;
        case 'E':
        case 'V':
        case 'Q':
            n = number_at(text, &i);
            if (n < 0 || n > 1) return result(ModemResult::error);
            if (c == 'E') profile_.echo = n == 1;
            if (c == 'V') profile_.verbose = n == 1;
            if (c == 'Q') profile_.quiet = n == 1;
            break;
        case 'X':
            n = number_at(text, &i);
            if (n < 0 || n > 4) return result(ModemResult::error);
            profile_.result_set = n;
            break;
        case 'H':
            n = number_at(text, &i);
            if (n < 0 || n > 1) return result(ModemResult::error);
            // On hook: an unanswered incoming call keeps ringing.
            if (calls_->call_state() != CallState::ringing) calls_->end_call();
            break;
        case 'Z':
            number_at(text, &i);
            if (calls_->call_state() != CallState::ringing) calls_->end_call();
            // The walk goes on under the restored profile, so ATZE0 resets and then turns echo
            // off.
            profile_ = stored_;
            break;
        case 'S':
            n = number_at(text, &i);
            if (n < 0) return result(ModemResult::error);
            // The choice outlasts the line, so a later "AT?" reads the same register. number_at
            // keeps it within 0 to 255, which fits the array.
            register_ = n;
            break;
        case '=':
            n = number_at(text, &i);
            if (n < 0) return result(ModemResult::error);
            // A missing number counts as 0, so "S0=" writes 0.
            profile_.s[register_] = static_cast<uint8_t>(n);
            break;
        case '?': {
            char value[8];
            snprintf(value, sizeof value, "%03u", profile_.s[register_]);
            information(value);
            break;
        }
        case 'I':
            number_at(text, &i);
            information("TARVE emulated Hayes modem");
            break;
        case 'B':
        case 'C':
        case 'F':
        case 'L':
        case 'M':
        case 'N':
        case 'P':
        case 'T':
        case 'W':
        case 'Y':
            if (number_at(text, &i) < 0) return result(ModemResult::error);
            break;
        case '&':
        case '%':
        case '\\': {
            if (i >= text.size() || !isalpha(static_cast<unsigned char>(text[i]))) return result(ModemResult::error);
            char what = static_cast<char>(toupper(static_cast<unsigned char>(text[i++])));
            n = number_at(text, &i);
            if (n < 0) return result(ModemResult::error);
            if (c != '&') break;
            if (what == 'F') {
                // Only the active profile changes; the stored one keeps its values until &W.
                profile_ = factory_profile();
            } else if (what == 'W') {
                stored_ = profile_;
            } else if (what == 'D') {
                if (n > 3) return result(ModemResult::error);
                profile_.dtr_mode = n;
            } else if (what == 'C') {
                if (n > 1) return result(ModemResult::error);
                profile_.dcd_mode = n;
            }
            break;
        }
        default:
            return result(ModemResult::error);
        }
    }
    // Sent under the settings just made: ATQ1 gets no answer, and ATV0 is answered with "0".
    result(ModemResult::ok);
}

void AtInterpreter::answer(uint64_t now)
{
    if (calls_->call_state() == CallState::ringing) {
        // No result is sent here, because go_online reports CONNECT itself.
        calls_->go_online(now);
    } else {
        result(ModemResult::no_carrier);  // off hook, and no one there
    }
}

void AtInterpreter::dial_command(const std::string& rest, uint64_t now)
{
    // A call that is up in command state or still ringing also refuses a new dial.
    if (calls_->call_state() != CallState::none) return result(ModemResult::error);
    std::string number = trimmed(rest);
    // One tone or pulse modifier; more letters belong to a host name.
    if (!number.empty() && strchr("TtPp", number[0]) != nullptr) number = trimmed(number.substr(1));
    // Tested after the modifier is gone, so ATDTL redials too. With nothing dialled before, the
    // number is empty and ends as NO CARRIER below.
    if (number == "L" || number == "l") number = last_number_;
    while (!number.empty() && (number.back() == ';' || number.back() == ' ')) number.pop_back();
    if (number.empty()) return result(ModemResult::no_carrier);
    // Kept before the attempt, so ATDL can retry a dial that failed.
    last_number_ = number;
    calls_->dial(number, now);
}

}  // namespace host
