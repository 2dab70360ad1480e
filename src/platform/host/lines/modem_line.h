// The emulated Hayes modem, for the line dispatcher and the tests.
#pragma once

#include <cstdint>

#include "platform/host/lines/line.h"

namespace host {

using ModemClock = uint64_t (*)();

// make_modem_line with the clock the modem keeps its times by (guard times,
// rings): host::now_ns for the machine, a test's own clock otherwise.
Line* make_modem_line_with_clock(const char* options, ModemClock clock);

// The TCP port a modem line answers calls on, or 0 when it does not listen.
uint16_t modem_listen_port(const Line* line);

}  // namespace host
