// AT commands, response lines, dialling and answering.
#pragma once

#include <cstdint>

extern int16_t modem_used;

void modem_command(const char* text);
int16_t modem_response(const char* expected);
void modem_init();
void hang_up();

int16_t dial();
int16_t answer();
