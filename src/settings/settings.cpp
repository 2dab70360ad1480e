// The settings record, its summary screen and the helpers that show the
// game options.
#include <stdio.h>

#include "platform/platform.h"
#include "settings/settings.h"

// Numeric fields start at the values that hold when MODEM.CFG does not name
// them; -1 in irq, port and vector means "choose automatically", in the game
// options "not given". Text fields start empty.
Settings settings = {
    9600,            // baud
    1,               // com
    -1,              // irq
    AUTOMATIC_PORT,  // port
    -1,              // vector
    -1,              // loadgame
    -1,              // episode
    -1,              // map
    -1,              // skill
    0,               // deathmatch
    0,               // pulsedial
    0,               // player
    0,               // nomonsters
    0,               // respawn
    {}, {}, {}, {}, {}, {},
};

// The game's own defaults stand in for an option that is not given.
char loadgame_shown() { return settings.loadgame == -1 ? ' ' : char('0' + settings.loadgame); }
int shown_episode() { return settings.episode == -1 ? 1 : settings.episode; }
int shown_map() { return settings.map == -1 ? 1 : settings.map; }
int shown_skill() { return settings.skill == -1 ? 3 : settings.skill; }

void copy_setting(char* field, int size, const char* text)
{
    int n = 0;
    while (n < size - 1 && text[n] != '\0') {
        field[n] = text[n];
        ++n;
    }
    field[n] = '\0';
}

void show_settings()
{
    clear_screen();
    printf("\nUsing the following settings:\n");
    printf("  INIT1=%s\n", settings.init1);
    printf("  INIT2=%s\n", settings.init2);
    printf("  HANGUP=%s\n", settings.hangup);
    printf("  CONFIG=%s\n", settings.config);
    printf("  DEVPARM=%s\n", settings.devparm);
    printf("  BAUD=%lu\n", (unsigned long)settings.baud);
    printf("  DIAL=%s\n", settings.dial);
    printf("  COM=%d\n", (int)settings.com);
    printf("  IRQ=%d\n", (int)settings.irq);
    printf("  PORT=0x%x\n", (unsigned)settings.port);
    // The vector is shown as the 16 bits it holds, on every platform.
    printf("  VECTOR=0x%x\n", (unsigned)(uint16_t)settings.vector);
    printf("  LOADGAME=%c\n", loadgame_shown());
    printf("  EPISODE=%d\n", shown_episode());
    printf("  MAP=%d\n", shown_map());
    printf("  SKILL=%d\n", shown_skill());
    printf("  PLAYER=%d\n", (int)settings.player);
    printf("  PULSEDIAL=%d\n", (int)settings.pulsedial);
    printf("  DEATHMATCH=%d\n", (int)settings.deathmatch);
    printf("  NOMONSTERS=%d\n", (int)settings.nomonsters);
    printf("  RESPAWN=%d\n", (int)settings.respawn);
}
