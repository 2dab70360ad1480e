// What TARVE.EXE's start adds to the runtime's.
#pragma once

// Ctrl-C and Ctrl-Break do nothing from here to the exit, where their
// vectors are put back.
void dos_platform_start();
