// What TARVE.EXE's start adds to the runtime's.
#pragma once

#include "platform/platform.h"

// Ctrl-C and Ctrl-Break do nothing from here to the exit, where their
// vectors are put back.
void dos_platform_start();

constexpr uint8_t CTRL_BREAK_VECTOR = 0x1B;
constexpr uint8_t CTRL_C_VECTOR = 0x23;
// What the two vectors held at start.
extern FarPtr saved_ctrl_break;
extern FarPtr saved_ctrl_c;
void restore_break_vectors();

// INT 21h AX=4B00h for run_program: 0 when the child ran, else the DOS
// error. With `menus_from` (TARVE.EXE's path), the menus' part of TARVE is
// given up while the child runs and read back from that file afterwards;
// should it not come back, TARVE puts back what it took and ends.
int run_child(const char* path, void* exec_block, const char* menus_from);

// For the tests only (TARVE_UART=8250 in the environment): the IIR of any
// UART reads without its FIFO bits, so that TARVE takes its 8250 path on the
// 16550A that DOSBox has. Off unless that variable is set.
extern bool dos_hide_fifo;
