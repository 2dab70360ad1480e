// UART set-up and release, and the two UART interrupt handlers.
#pragma once

#include <cstdint>

#include "platform/platform.h"

extern int16_t uart_is_16550;
extern int16_t uart_vector_number;
extern FarPtr saved_uart_vector;

void init_port();
void shutdown_port();

// Interrupt handlers, entered through the platform's interrupt entry code.
void uart_isr_8250();
void uart_isr_16550();
