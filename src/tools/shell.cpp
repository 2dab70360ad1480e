// The DOS shell: the command interpreter runs as a child while the serial
// port stays set up, so a modem connection survives it.
#include <stdio.h>
#include <string.h>

#include "platform/platform.h"
#include "tools/tools.h"

namespace {

constexpr int DIRECTORY_SIZE = 80;  // "X:\" and the directory of that drive
constexpr int PROMPT_SIZE = 128;    // the saved PROMPT, cut to 127 characters
constexpr int SHELL_PATH_SIZE = 30; // COMSPEC, at most 29 characters
constexpr int ASSIGNMENT_SIZE = 128;

// put_env keeps using the string it was handed, so the assignment outlives
// the call; the temporary and the restoring one share it.
char prompt_assignment[ASSIGNMENT_SIZE];

// The value of name cut to size - 1 characters; empty when it is not set.
// Returns false when the value did not fit.
bool save_env(const char* name, char* saved, int size)
{
    const char* value = get_env(name);
    if (!value)
        value = "";
    int n = 0;
    while (n < size - 1 && value[n] != '\0') {
        saved[n] = value[n];
        ++n;
    }
    saved[n] = '\0';
    return value[n] == '\0';
}

// A path cut to fit would name another program, so only a COMSPEC that
// fits whole is run. Not set, empty or too long: no shell, like a shell
// that fails to start.
void run_shell()
{
    char shell_path[SHELL_PATH_SIZE];
    if (!save_env("COMSPEC", shell_path, SHELL_PATH_SIZE) || shell_path[0] == '\0')
        return;
    const char* const argv[] = {shell_path, nullptr};
    int error;
    run_program(shell_path, argv, &error);
}

}  // namespace

void dos_shell()
{
    console_print("\n\nDos Shell......\n\n");

    int saved_drive = get_drive();
    char saved_directory[DIRECTORY_SIZE] = "X:\\";
    saved_directory[0] = (char)('A' + saved_drive);
    bool directory_known = get_current_dir(0, saved_directory + 3) == 0;
    if (!directory_known)
        saved_directory[3] = '\0';

    // An unset PROMPT saves as empty, and the empty restoring assignment
    // removes PROMPT again.
    char saved_prompt[PROMPT_SIZE];
    save_env("PROMPT", saved_prompt, PROMPT_SIZE);

    // "$_" is the shell's line break: the way back, then the old prompt.
    snprintf(prompt_assignment, ASSIGNMENT_SIZE, "PROMPT=Type 'EXIT' to return to %s$_%.80s", "tarve", saved_prompt);
    put_env(prompt_assignment);

    run_shell();

    snprintf(prompt_assignment, ASSIGNMENT_SIZE, "PROMPT=%.100s", saved_prompt);
    put_env(prompt_assignment);

    // The shell shares the current drive and each drive's directory with
    // us; put back the drive and the directory of that drive.
    set_drive(saved_drive);
    if (directory_known)
        change_dir(saved_directory);
    clear_screen();
}
