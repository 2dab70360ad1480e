// Everything the operator chooses, the configuration reader and the
// automatic choices of UART address, IRQ and game vector.
#pragma once

#include <cstdint>

constexpr int TEXT_SETTING_SIZE = 65;   // 64 characters and the terminator
constexpr int LONG_SETTING_SIZE = 257;  // 256 characters and the terminator
constexpr uint16_t AUTOMATIC_PORT = 0xFFFF;  // PORT=-1: choose automatically

struct Settings {
    uint32_t baud;
    int16_t com;
    int16_t irq;
    uint16_t port;
    int16_t vector;
    int16_t loadgame;
    int16_t episode;
    int16_t map;
    int16_t skill;
    int16_t deathmatch;
    int16_t pulsedial;
    int16_t player;
    int16_t nomonsters;
    int16_t respawn;
    char init1[TEXT_SETTING_SIZE];
    char init2[TEXT_SETTING_SIZE];
    char hangup[TEXT_SETTING_SIZE];
    char config[LONG_SETTING_SIZE];
    char devparm[LONG_SETTING_SIZE];
    char dial[TEXT_SETTING_SIZE];
};

extern Settings settings;

// Shown for an option that is not given: loadgame as a blank, episode and map
// as 1, skill as 3.
char loadgame_shown();
int shown_episode();
int shown_map();
int shown_skill();

void show_settings();
// Reads MODEM.CFG into settings; false, touching nothing, when it cannot be
// opened. irq, port and vector may still be automatic (-1) afterwards.
bool read_config();
void find_uart();
void find_net_vector();
// Who owns the game's vector when it is one the PC itself lives on, or null;
// a vector a game could use is never tested.
const char* reserved_vector_owner(int16_t vector);
void configure_game();

// Copies text into a field of `size` bytes, cut to size - 1 characters.
void copy_setting(char* field, int size, const char* text);
