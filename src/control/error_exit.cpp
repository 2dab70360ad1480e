// The one way out of the program.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "control/control.h"
#include "link/link.h"
#include "modem/modem.h"
#include "platform/platform.h"
#include "serial/uart.h"

void error_exit(const char* format, ...)
{
    // The hang-up talks to the modem through the still working driver.
    if (modem_used) hang_up();
    // Vectors go back in the reverse order of their taking (the UART's at
    // start-up, the game's at the first launch), so that each ends as it was
    // found even if both were one.
    if (net_vector_hooked) set_vector(uint8_t(net_control_block.interrupt_number), saved_net_vector);
    shutdown_port();
    if (format) {
        va_list arguments;
        va_start(arguments, format);
        vprintf(format, arguments);
        va_end(arguments);
        printf("\n\n");
    }
    exit(format ? 1 : 0);
}
