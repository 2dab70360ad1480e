// Timing points on the link's path, for the measuring build of TARVE.EXE
// (TARVE_PROBE). Elsewhere every call here is empty and costs nothing.
//
// A step is timed by taking probe_now() at its start and handing it to
// probe_add at its end; the platform sums the time per step.
#pragma once

#include <cstdint>

enum class ProbeStep : uint8_t {
    uart_handler,    // a UART interrupt, its IIR loop and EOI
    receive_drain,   // the receive step: RBR and the FIFO into rx_queue
    transmit_burst,  // the transmit step: tx_queue into THR
    get,             // NetISR's get, the packet reader and the copy out
    reader,          // the packet reader alone (synchronisation reads too)
    send,            // NetISR's send, the framing and the queueing
    framing,         // the escape loop into tx_frame
    first_transmit,  // from a send's write to its first transmit step
    clock,           // an empty step: what a reading of the clock costs
    count
};

// What the measuring build keeps per step: clock counts summed (on DOS the
// 8253's, 0.838 us each) and the times the step ran. NetISR's extra command
// copies the table, ProbeStep's order, into the control block's data area.
struct ProbeTotal {
    uint32_t counts;
    uint32_t times;
};
constexpr int16_t PROBE_TABLE_COMMAND = 3;

#if TARVE_PROBE
uint16_t probe_now();
void probe_add(ProbeStep step, uint16_t since);
// A send's write arms the first-transmit step; the next transmit step ends it.
void probe_arm_first_transmit();
void probe_first_transmit();
// NetISR's extra command in the measuring build: the table into `to`.
int16_t probe_copy_table(uint8_t* to);
#else
inline uint16_t probe_now() { return 0; }
inline void probe_add(ProbeStep, uint16_t) {}
inline void probe_arm_first_transmit() {}
inline void probe_first_transmit() {}
#endif
