// The stand-in game's command line, for both of its builds (Linux and DOS):
// TARVE's game options, then the words after "-devparm", then "-net ADDRESS".
// The game reads its settings from the words of the form name or name=value
// and passes over the game options it has no use for (-deathmatch, -warp 1 5,
// -skill 4, ...). Plain integers and fixed arrays only: the DOS build uses it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t VELT_MAX_COUNT = 1000000;
// More sizes than fit in a 255-character DEVPARM= ("sizes=0,0,...").
constexpr int VELT_MAX_SIZES = 128;
// Room for the longest message with the longest word in it.
constexpr size_t VELT_OPTIONS_ERROR_SIZE = 320;

struct GameOptions {
    uint32_t count = 1000;
    int sizes[VELT_MAX_SIZES] = {12, 32, 7, 64, 0, 128, 512};
    int size_count = 7;
    uint32_t fill_every = 0;  // every Nth tic's packet is all 0x70; 0: none
    uint32_t pace_ms = 0;
    uint32_t wait_ms = 5000;
    uint32_t start_wait_ms = 60000;
    uint32_t nudge_ms = 500;
    bool nudge_given = false;  // nudge= was among the settings
    bool tolerant = false;
    bool help = false;
    bool have_net = false;
    uint32_t net_address = 0;

    int size(uint32_t tic) const { return sizes[tic % uint32_t(size_count)]; }
};

// Reads the game's command line as TARVE builds it (argv[0] is TARVE's own
// path). Returns true on success; else false with what is wrong in `error`
// (at most `error_size` bytes with the terminating zero).
bool parse_options(int argc, char** argv, GameOptions& options, char* error, size_t error_size);
