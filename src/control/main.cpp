// Start-up, the connection menu and the main menu.
#include <ctype.h>
#include <stdio.h>

#include "control/control.h"
#include "control/startup.h"
#include "link/link.h"
#include "modem/modem.h"
#include "platform/core_entry.h"
#include "platform/platform.h"
#include "serial/queue.h"
#include "serial/uart.h"
#include "settings/settings.h"
#include "tools/stats.h"
#include "tools/tools.h"

// Runs the program from start-up to exit. tarve_main fills the control block and reads the
// settings before it sets up the port, then passes through the connection menu once and ends in
// the main menu, which loops until error_exit ends the program. The path stored here at entry is
// what play later hands to launch_game.
const char* program_path = "";

void show_usage()
{
    clear_screen();
    printf("\n\n\n\n\nTARVE.EXE is run without arguments.  Just type \"tarve.exe\"\n\n"
           "To change computer-related settings, edit the MODEM.CFG file,\n"
           "and to change game settings, use the CONFIGURE option while running.\n\n"
           "Yes, this means setup.exe won't work, but don't sweat the small stuff. :-)\n\n"
           "Press a key to continue...\n");
    (void)wait_key();
}

namespace {

// Leaves interrupt_number out: take_settings stores it once the vector is settled.
void fill_control_block()
{
    NetControlBlock& block = net_control_block;
    block.extratics = 1;
    block.id = NET_BLOCK_ID;
    block.tic_dup = 1;
    block.node_count = 2;
    block.player_count = 2;
    block.drone = 0;
    block.player = 0;
}

void connection_menu()
{
    for (;;) {
        printf("\nSelect an option: 'D'ial, 'A'nswer, 'C'onnected already, 'Q'uit: ");
        int key = tolower(wait_key());
        printf("\n");
        if (key == 'd') {
            // A failed dial or answer shows the menu again.
            if (dial_connects()) return;
        } else if (key == 'a') {
            if (answer()) return;
        } else if (key == 'c') {
            return;
        } else {
            // Q and any unlisted key end the program with exit code 0, whereas the main menu
            // ignores unknown keys.
            error_exit(nullptr);
        }
    }
}

void play()
{
    kick_transmitter();
    // Without synchronization the game isn't launched, and the previous statistics and times stay
    // as they were.
    if (!synchronize_link()) return;
    reset_stats();
    link_stats.start_time = calendar_time();
    launch_game(program_path);
    link_stats.end_time = calendar_time();
}

// Kept out of line because on DOS tarve_main's code is given back before this loop runs.
[[noreturn, gnu::noinline]] void main_menu()
{
    for (;;) {
        console_print("                               Main Menu\r\n\n");
        console_print("   [D] Play Velt     [C] Configure   [T] Talk to Remote    [Q] Quit\r\n"
                      "   [S] Serial Stats                                        [!] DOS Shell\r\n");
        int key = tolower(wait_key());
        printf("\n");
        switch (key) {
        case 'c': configure_game(); break;
        case 'd': play(); break;
        case 't':
            kick_transmitter();
            talk_mode();
            break;
        case 's': show_stats(); break;
        case '!': dos_shell(); break;
        case 'q': error_exit(nullptr);
        default: break;
        }
    }
}

}  // namespace

void tarve_main(int argc, char** argv)
{
    if (argc > 0) program_path = argv[0];
    // Arguments only bring up the help; start-up continues after the key press.
    if (argc > 1) show_usage();
    clear_screen();
    printf("                         -----------------------------\n"
           "                                   TARVE.EXE          \n"
           "                           VELT SERIAL DEVICE DRIVER  \n"
           "                         -----------------------------\n");
    fill_control_block();
    take_settings();
    refuse_reserved_vector();
    start_port();
    printf("Press any key to continue...");
    (void)wait_key();
    show_settings();
    // Discards bytes already received, up to the first -1, so dialling or answering doesn't begin
    // with them.
    while (serial_get_byte() != -1) {
    }
    connection_menu();
    printf("\n");
    end_startup();
    main_menu();
}
