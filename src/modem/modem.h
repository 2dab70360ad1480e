// AT commands, response lines, dialling and answering.
#pragma once

#include <cstdint>

extern int16_t modem_used;

void modem_command(const char* text);
int16_t modem_response(const char* expected);
void modem_init();
void hang_up();

// 1 when the modem reported CONNECT, 0 when the operator gave up; dial gives
// DIAL_NO_PHONE_BOOK, before anything is dialled, when MODEM.CFG cannot be
// opened for the phone book.
constexpr int16_t DIAL_NO_PHONE_BOOK = -1;
int16_t dial();
int16_t answer();
