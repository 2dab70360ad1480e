// Packet framing, NetISR, synchronisation and the game launch.
#pragma once

#include <cstdint>

#include "abi/control_block.h"
#include "platform/platform.h"

// Ends a packet on the line; sent twice it stands for a data byte 0x70.
constexpr uint8_t FRAME_BYTE = 0x70;
constexpr int TX_FRAME_SIZE = 2 * MAX_PACKET + 2;

extern uint8_t rx_packet[MAX_PACKET + 1];
extern int16_t rx_packet_len;
extern uint16_t escape_pending;
extern uint16_t new_packet;
extern uint8_t tx_frame[TX_FRAME_SIZE];

int16_t read_packet();
void write_packet(const uint8_t* data, int16_t length);

extern uint16_t unanswered_sends;
// NetISR, the handler of the game's software interrupt, is in
// platform/core_entry.h.

int16_t synchronize_link();

// What a finished synchronisation leaves for the launch prompt. The side that
// finishes first cannot know that its last packet arrived; if it was lost,
// the other side goes on sending the packet this side accepted last, once a
// second, and nobody would answer it. While the prompt waits,
// answer_sync_repeats looks at the packets arriving in rx_queue, without
// taking them (they are the game's, as a leftover or its first packet), and
// answers every such repeat with this side's last packet again.
struct SyncAnswer {
    int16_t armed;          // a synchronisation succeeded and its prompt waits
    int16_t player;         // this side's settled number
    int16_t remote_stage;   // the stage of the packet accepted last
    char last_sent[26];     // the last packet sent, as text
    int16_t scanned;        // bytes of rx_queue, from its tail, looked at
    int16_t length;         // of the packet being looked at
    uint16_t escape;        // a FRAME_BYTE was the last byte looked at
    uint8_t packet[8];      // its first bytes
};
extern SyncAnswer sync_answer;
void answer_sync_repeats();

extern FarPtr saved_net_vector;
extern uint16_t net_vector_hooked;
// Runs the game with `own_path`, TARVE's own program path, standing where a
// program name goes in its argument vector.
void launch_game(const char* own_path);
