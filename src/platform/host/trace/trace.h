// TARVE_TRACE=FILE: the emulated PC records everything on its line (the file
// format is in trace_file.h). The recorder sits around the line; the few
// things the line cannot see (faults injected, errors the UART raised, a peer
// coming or going) reach it through the calls below, which do nothing while
// no trace is being written.
#pragma once

#include <cstdint>

#include "platform/host/lines/line.h"
#include "platform/host/trace/trace_file.h"

namespace host {

// Wraps line in a recorder when TARVE_TRACE names a file; otherwise, or when
// the file cannot be made (said on standard error), gives line back as it is.
// setting is the TARVE_LINE value, kept in the file. Null stays null.
Line* trace_line(Line* line, const char* setting);

void trace_fault(TraceFault kind, uint8_t byte, uint8_t became);
void trace_line_errors(uint8_t lsr_bits, uint64_t at);
// A connection came up on descriptor fd (the peer's address goes in the file),
// or for a line without one, a text.
void trace_connect_fd(int fd);
void trace_connect(const char* peer);
void trace_disconnect(const char* why);

}  // namespace host
