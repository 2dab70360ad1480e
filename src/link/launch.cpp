// Starting the game as a child program.
#include <stdio.h>
#include <string.h>

#include "hw/pc.h"
#include "link/link.h"
#include "platform/platform.h"
#include "settings/settings.h"

FarPtr saved_net_vector;
uint16_t net_vector_hooked;

namespace {

constexpr int MAX_ARGUMENTS = 99;  // entries of the argument vector, the closing null included

// Working storage of one launch; it must outlive the child program.
struct LaunchArguments {
    const char* entries[MAX_ARGUMENTS];
    int count;
    char devparm_words[LONG_SETTING_SIZE];
    char episode[8];
    char map[8];
    char skill[8];
    char loadgame[8];
    char address[12];
    char path[256];
};

LaunchArguments launch;

// Leaves room for "-net", the address and the closing null, which always come
// last: words of devparm beyond the vector's room are left off.
void add(const char* entry, int room_kept = 0)
{
    if (launch.count < MAX_ARGUMENTS - 1 - room_kept) launch.entries[launch.count++] = entry;
}

constexpr int TAIL_ENTRIES = 2;  // "-net" and the address

void build_arguments(const char* own_path)
{
    launch.count = 0;
    add(own_path);
    if (settings.deathmatch) add("-deathmatch");
    if (settings.nomonsters) add("-nomonsters");
    if (settings.respawn) add("-respawn");
    if (settings.map != -1 && settings.devparm[0] == 0) add("-devparm");
    if (settings.map != -1) {
        snprintf(launch.episode, sizeof launch.episode, "%d", settings.episode == -1 ? 1 : settings.episode);
        snprintf(launch.map, sizeof launch.map, "%d", settings.map);
        add("-warp");
        add(launch.episode);
        add(launch.map);
    } else if (settings.episode != -1) {
        snprintf(launch.episode, sizeof launch.episode, "%d", settings.episode);
        add("-episode");
        add(launch.episode);
    }
    if (settings.skill != -1) {
        snprintf(launch.skill, sizeof launch.skill, "%d", settings.skill);
        add("-skill");
        add(launch.skill);
    }
    if (settings.loadgame != -1) {
        snprintf(launch.loadgame, sizeof launch.loadgame, "%d", settings.loadgame);
        add("-loadgame");
        add(launch.loadgame);
    }
    if (settings.config[0]) {
        add("-config");
        add(settings.config);
    }
    if (settings.devparm[0]) {
        add("-devparm", TAIL_ENTRIES);
        // Every space ends a word, so spaces in a row give empty words.
        strcpy(launch.devparm_words, settings.devparm);
        char* word = launch.devparm_words;
        for (char* p = launch.devparm_words;; p++) {
            if (*p == ' ' || *p == 0) {
                bool last = *p == 0;
                *p = 0;
                add(word, TAIL_ENTRIES);
                if (last) break;
                word = p + 1;
            }
        }
    }
    snprintf(launch.address, sizeof launch.address, "%lu", (unsigned long)linear_address(&net_control_block));
    add("-net");
    add(launch.address);
    launch.entries[launch.count] = nullptr;
}

}  // namespace

void launch_game(const char* own_path)
{
    NetControlBlock& block = net_control_block;
    uint8_t vector = uint8_t(block.interrupt_number);
    if (!net_vector_hooked) saved_net_vector = get_vector(vector);
    set_vector(vector, handler_address(Handler::net_isr));
    net_vector_hooked = 1;

    build_arguments(own_path);
    printf("About to launch velt.exe -- Passing these arguments:\n");
    for (int i = 0; i < launch.count; i++) printf("  arg %d = %s\n", i, launch.entries[i]);
    printf("  player = %d\n", block.player);
    printf("  extratics = %d\n", block.extratics);
    printf("\nPress ESC to abort, or any other key to continue...");
    while (!key_ready()) answer_sync_repeats();
    int key = wait_key();
    sync_answer.armed = 0;
    if (key == KEY_ESCAPE) {
        printf("\n\n");
        return;
    }

    char directory[64];
    if (get_current_dir(0, directory) != 0) directory[0] = 0;
    // At the root the directory is empty: no second backslash then, which
    // DOS would not take as a path.
    snprintf(launch.path, sizeof launch.path, "%c:\\%s%sVELT.EXE", 'A' + get_drive(), directory,
             directory[0] ? "\\" : "");
    int error = 0;
    if (run_program(launch.path, launch.entries, &error) == -1) {
        printf("\nReturned error of %d trying to run VELT. Trying VELT2.", error);
        size_t length = strlen(launch.path);
        strcpy(launch.path + length - 4, "2.EXE");
        if (run_program(launch.path, launch.entries, &error) == -1) printf("Returned error of %d from VELT2\n", error);
    }
    printf("\nReturned from VELT\n\n");
}
