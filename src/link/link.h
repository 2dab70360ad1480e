// Packet framing, NetISR, synchronisation and the game launch.
#pragma once

#include <cstdint>

#include "link/control_block.h"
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
// Interrupt handler of the game's software interrupt, entered through the
// platform's interrupt entry code.
void NetISR();

int16_t synchronize_link();

extern FarPtr saved_net_vector;
extern uint16_t net_vector_hooked;
void launch_game();
