// The game options dialog of the main menu.
#include <stdio.h>
#include <string.h>

#include "platform/platform.h"
#include "settings/settings.h"

namespace {

constexpr int INPUT_SIZE = 256;  // 255 characters and the terminator; read_line cuts the rest

char input[INPUT_SIZE];

// The entry scanned as "%d" over the value the field holds: an empty line,
// or one that does not start with a number, keeps it.
int ask_number(const char* prompt, int shown, int16_t current)
{
    printf(prompt, shown);
    read_line(input, INPUT_SIZE);
    int value = current;
    sscanf(input, "%d", &value);
    return value;
}

void ask_switch(const char* prompt, int16_t& field)
{
    field = (int16_t)ask_number(prompt, field, field);
}

// An entry equal to the game's default (the value shown for "not given")
// becomes "not given", so the game's command line leaves the option out.
void ask_option(const char* prompt, int shown, int16_t& field, bool (*keeps)(int))
{
    int value = ask_number(prompt, shown, field);
    field = keeps(value) ? (int16_t)value : -1;
}

bool episode_kept(int value) { return value == 2 || value == 3; }
bool map_kept(int value) { return value >= 2 && value <= 9; }
bool skill_kept(int value) { return value >= 1 && value <= 5 && value != 3; }

void ask_devparm()
{
    printf("  devparm (args or -1) [");
    if (settings.devparm[0] != '\0')
        printf("%s", settings.devparm);
    else
        putchar(' ');
    printf("]\n    new devparm string: ");
    read_line(input, INPUT_SIZE);
    if (strcmp(input, "-1") == 0)
        settings.devparm[0] = '\0';
    else if (input[0] != '\0')
        copy_setting(settings.devparm, LONG_SETTING_SIZE, input);
}

}  // namespace

void configure_game()
{
    clear_screen();
    printf("Configure...  Press ENTER to keep current value shown in [].\n\n");

    ask_switch("  deathmatch (0/1)     [%d]: ", settings.deathmatch);
    ask_switch("  nomonsters (0/1)     [%d]: ", settings.nomonsters);
    ask_switch("  respawn (0/1)        [%d]: ", settings.respawn);

    ask_option("  episode (1-3)        [%d]: ", shown_episode(), settings.episode, episode_kept);
    ask_option("  map (1-9)            [%d]: ", shown_map(), settings.map, map_kept);
    ask_option("  skill (1-5)          [%d]: ", shown_skill(), settings.skill, skill_kept);

    printf("  loadgame (0-5 or -1) [%c]: ", loadgame_shown());
    read_line(input, INPUT_SIZE);
    int loadgame = settings.loadgame;
    sscanf(input, "%d", &loadgame);
    settings.loadgame = loadgame >= 0 && loadgame <= 5 ? (int16_t)loadgame : -1;

    ask_devparm();
    printf("\n");
}
