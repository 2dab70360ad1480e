// VELT.EXE for the emulated PC: a two-player lockstep exchange through TARVE.
#pragma once

#include <cstdint>
#include <string>

#include "abi/control_block.h"
#include "options.h"

void print_usage();

// Prints one line that ends in CR LF on the screen.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace host {
struct ChildDoorbell;
}

// The way to TARVE: real-mode memory and the software interrupt channel,
// a doorbell in shared memory when TARVE offers one, else a socket.
struct Net {
    NetControlBlock* block = nullptr;
    int interrupt_fd = -1;
    uint8_t vector = 0;
    host::ChildDoorbell* bell = nullptr;
    int ring_fd = -1;
};

// Maps real-mode memory and finds the control block; on failure says why.
bool connect_net(uint32_t address, Net& net, std::string& error);
// INT vector: returns false when TARVE no longer answers.
bool raise_interrupt(Net& net);
// A count that moves when received bytes have reached TARVE's queue; read
// it before the get that found nothing, then wait_for_line with it.
uint32_t line_activity(const Net& net);
// Sleeps until the count moves (a packet may be there) or `ms` have passed;
// without a doorbell, a short sleep.
void wait_for_line(const Net& net, uint32_t seen, double ms);
// INT vector once the count has moved from `seen` (at once when it has
// already), and again at each move while the 16-bit word at linear address
// `repeat_at` (0: none) reads `repeat_while` after it; or nothing more when
// `ms` pass first: 1 answered (`seen` is then the count the last raise
// saw), 0 not answered, -1 TARVE has gone.
int raise_when_line_moves(Net& net, uint32_t& seen, double ms, uint32_t repeat_at, uint16_t repeat_while);
// One character's time on the line in nanoseconds, 0 when unknown.
uint32_t line_char_ns(const Net& net);

// Plays the game; returns the exit code.
int play(Net& net, const GameOptions& options);
