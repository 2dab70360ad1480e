// Operator tools of the main menu: talk mode and the DOS shell.
#pragma once

void talk_mode();
void dos_shell();
