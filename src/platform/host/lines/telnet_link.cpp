// Telnet on a line's connection: see telnet_link.h.
#include "platform/host/lines/telnet_link.h"

#include <cstdio>

#include "platform/host/trace/trace.h"

namespace host {

using namespace telnet;

void TelnetLink::start()
{
    telnet_.reset();
    // Cleared before the requests below, since the bytes they produce land in raw_ through
    // telnet_send.
    raw_.clear();
    events_ = 0;
    dropped_ = false;
    for (uint8_t option : {OPT_BINARY, OPT_SGA}) {
        telnet_.request(option, true, true);
        telnet_.request(option, false, true);
    }
}

// The callbacks store through out_ while receive() runs, so it is set only for that call.
size_t TelnetLink::decode(const uint8_t* bytes, size_t n, LineByte* out)
{
    out_ = out;
    out_count_ = 0;
    telnet_.receive(bytes, n);
    out_ = nullptr;
    return out_count_;
}

// Answers go over whole or not at all, so no command is cut in half: with 4090 waiting, 9 answer
// bytes and a limit of 4096, all 9 are dropped.
void TelnetLink::take_answers(std::vector<uint8_t>* into, size_t waiting, size_t limit)
{
    if (waiting + raw_.size() <= limit) {
        into->insert(into->end(), raw_.begin(), raw_.end());
    } else if (!dropped_) {
        // Stays set until start(), so a connection gets this note once.
        dropped_ = true;
        note("answers dropped: the peer asks and does not read", true);
    }
    raw_.clear();
}

void TelnetLink::telnet_data(const uint8_t* bytes, size_t n)
{
    for (size_t i = 0; i < n; i++) out_[out_count_++] = LineByte{bytes[i], 0};
}

// Other commands leave no trace in the data.
void TelnetLink::telnet_command(uint8_t command)
{
    if (command == BRK) out_[out_count_++] = LineByte{0x00, LINE_BREAK};
}

void TelnetLink::telnet_option(uint8_t option, bool local, bool enabled)
{
    char text[96];
    const char* name = option_name(option);
    char number[8];
    snprintf(number, sizeof number, "%u", unsigned(option));
    snprintf(text, sizeof text, "%s %s, %s", name ? name : number, enabled ? "on" : "off",
             local ? "from us" : "from the peer");
    note(text);
}

void TelnetLink::telnet_event(const char* what) { note(what); }

void TelnetLink::note(const char* text, bool always)
{
    char info[128];
    if (always) {
        snprintf(info, sizeof info, "telnet=%s", text);
        trace_info(info);
        return;
    }
    // Counts 0 to 31 record their text, 32 writes the closing note, and at 33 this returns, so the
    // counter stops there.
    if (events_ > TRACED_EVENTS) return;
    if (events_++ == TRACED_EVENTS)
        snprintf(info, sizeof info, "telnet=more negotiation; no more of it recorded on this connection");
    else
        snprintf(info, sizeof info, "telnet=%s", text);
    trace_info(info);
}

}  // namespace host
