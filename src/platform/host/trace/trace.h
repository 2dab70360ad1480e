// TARVE_TRACE=FILE: the emulated PC records everything on its line (the file
// format is in trace_file.h). The recorder sits around the line; what only
// the UART knows (when a byte is in its receiver, what the program set the
// control lines and the speed to, faults injected, errors raised) and a peer
// coming or going reach it through the calls below, which do nothing while
// no trace is being written.
#pragma once

#include <cstdint>

#include "platform/host/lines/line.h"
#include "platform/host/trace/trace_file.h"

namespace host {

// False, with the reason on standard error, when TARVE_TRACE names a path
// the trace would refuse (trace_file.h): looked at before the line is made,
// so that a refused trace leaves the line untouched.
bool trace_setting_usable();
// Wraps line in a recorder when TARVE_TRACE names a file; otherwise gives
// line back as it is. When the file cannot be made, says why on standard
// error, deletes line and gives null: the program then stops before its
// first screen, which would wipe the message, and no game is played
// without the trace the operator asked for. setting is the TARVE_LINE
// value, kept in the file. Null stays null. When the recorder goes it says
// on standard error what the trace lost, or that it replaced a file.
Line* trace_line(Line* line, const char* setting);

// What the UART did, at its moment on the emulated PC's clock (the device
// lock held, so each direction's records go in the order they happened).
// A unit of the received stream as it came off the line, at the moment the
// receiver has it whole: a byte, or with a line condition (LINE_* bits).
void trace_received(uint8_t byte, uint8_t condition, uint64_t at);
// DTR, RTS and break as the UART now drives them; SPEED once the program
// has written a divisor and closed the latch.
void trace_control(bool dtr, bool rts, bool brk, uint64_t at);
void trace_speed(uint32_t bits_per_second, uint64_t at);
void trace_fault(TraceFault kind, uint8_t byte, uint8_t became, uint64_t at);
void trace_line_errors(uint8_t lsr_bits, uint64_t at);
// A connection came up on descriptor fd (the peer's address goes in the file),
// or for a line without one, a text.
void trace_connect_fd(int fd);
void trace_connect(const char* peer);
void trace_disconnect(const char* why);
// What a serial port at the far end reports it runs at now, in words
// ("speed 9600, 8N1, DTR on, ...").
void trace_port(const char* report);
// A "key=value" note about the line (what a Telnet peer agreed to, refused).
void trace_info(const char* text);

}  // namespace host
