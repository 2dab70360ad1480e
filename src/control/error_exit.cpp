// The one way out of the program.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "control/control.h"
#include "modem/modem.h"
#include "platform/core_entry.h"

void error_exit(const char* format, ...)
{
    // The hang-up talks to the modem through the still working driver.
    if (modem_used) hang_up();
    tarve_release_machine();
    if (format) {
        va_list arguments;
        va_start(arguments, format);
        vprintf(format, arguments);
        va_end(arguments);
        printf("\n\n");
    }
    exit(format ? 1 : 0);
}
