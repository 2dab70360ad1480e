// The game's software interrupt: send and get packets.
//
// Entered through a real-mode INT, so interrupts are off from entry to exit
// and the UART handler never runs in the middle of a command.
#include <string.h>

#include "link/link.h"
#include "platform/core_entry.h"
#include "platform/probe.h"
#include "serial/link_stats.h"
#include "serial/queue.h"
#include "serial/uart.h"

uint16_t unanswered_sends;

namespace {

// After this many sends with nothing received, a get that finds nothing
// re-arms the UART's interrupts, in case the transmit chain has stalled.
constexpr uint16_t SENDS_BEFORE_RECOVERY = 10;

}  // namespace

void NetISR()
{
    NetControlBlock& block = net_control_block;
    uint16_t start = probe_now();
    probe_add(ProbeStep::clock, probe_now());
    if (block.command == NET_COMMAND_SEND) {
        write_packet(block.data, block.data_length);
        unanswered_sends++;
        probe_add(ProbeStep::send, start);
    } else if (block.command == NET_COMMAND_GET) {
        if (read_packet()) {
            block.remote_node = 1;
            block.data_length = rx_packet_len;
            memcpy(block.data, rx_packet, size_t(rx_packet_len));
            unanswered_sends = 0;
        } else {
            block.remote_node = -1;
            if (unanswered_sends == SENDS_BEFORE_RECOVERY) {
                kick_transmitter();
                bump(link_stats.netisr_recoveries);
                unanswered_sends = 0;
            }
        }
        probe_add(ProbeStep::get, start);
    }
#if TARVE_PROBE
    else if (block.command == PROBE_TABLE_COMMAND)
        block.data_length = probe_copy_table(block.data);
#endif
}

// Here rather than beside the vector's taking (launch.cpp) because this file
// stays in memory while the game runs, and a way out from there needs it.
// Vectors go back in the reverse order of their taking (the UART's at
// start-up, the game's at the first launch), so that each ends as it was
// found even if both were one.
void tarve_release_machine()
{
    if (net_vector_hooked) set_vector(uint8_t(net_control_block.interrupt_number), saved_net_vector);
    shutdown_port();
}
