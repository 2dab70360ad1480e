// The record shared with the game: a 36-byte header and a 512-byte data area,
// fixed byte for byte. All numbers little-endian. TARVE (its core and both
// platforms) and every game read it as laid out here.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int16_t MAX_PACKET = 512;

// What the block's id holds, for the game to know it.
constexpr uint32_t NET_BLOCK_ID = 0x12345678;

struct NetControlBlock {
    uint32_t id;
    int16_t interrupt_number;
    int16_t command;      // 1 send, 2 get
    int16_t remote_node;  // 1 a packet was handed over, -1 none waiting
    int16_t data_length;
    int16_t node_count;
    int16_t tic_dup;
    int16_t extratics;
    int16_t reserved_a[5];
    int16_t player;
    int16_t player_count;
    int16_t reserved_b;
    int16_t drone;
    uint8_t data[MAX_PACKET];
};

static_assert(sizeof(NetControlBlock) == 548);
static_assert(offsetof(NetControlBlock, id) == 0);
static_assert(offsetof(NetControlBlock, interrupt_number) == 4);
static_assert(offsetof(NetControlBlock, command) == 6);
static_assert(offsetof(NetControlBlock, remote_node) == 8);
static_assert(offsetof(NetControlBlock, data_length) == 10);
static_assert(offsetof(NetControlBlock, node_count) == 12);
static_assert(offsetof(NetControlBlock, tic_dup) == 14);
static_assert(offsetof(NetControlBlock, extratics) == 16);
static_assert(offsetof(NetControlBlock, reserved_a) == 18);
static_assert(offsetof(NetControlBlock, player) == 28);
static_assert(offsetof(NetControlBlock, player_count) == 30);
static_assert(offsetof(NetControlBlock, reserved_b) == 32);
static_assert(offsetof(NetControlBlock, drone) == 34);
static_assert(offsetof(NetControlBlock, data) == 36);

constexpr int16_t NET_COMMAND_SEND = 1;
constexpr int16_t NET_COMMAND_GET = 2;
