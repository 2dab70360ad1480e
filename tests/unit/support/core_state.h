// The core's records are globals that live for the whole process; a test
// program runs many tests in one process, so each test starts from the state
// the program starts in.
#pragma once

#include <string>

#include "settings/settings.h"
#include "tools/stats.h"

// Queues, statistics, packet reader and sender, NetISR's count, the control
// block, the settings and the UART's release all back to program start; the
// UART's vector and handler given back if a test took them.
void reset_core_state();

// The settings as the program starts with them, before MODEM.CFG.
const Settings& program_start_settings();

// Settings as the emulated PC's UART needs them: its base, its IRQ, a speed.
void settings_for_test_uart(uint32_t baud);

// Console capture on, and what it has collected so far.
void capture_on();
std::string console_text();
