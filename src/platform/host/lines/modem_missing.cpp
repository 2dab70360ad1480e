// Stands in for the modem line in a build without lines/modem_line.cpp. It
// is weak and in a file of its own, so the real one wins whenever it exists.
#include <stdio.h>

#include "platform/host/line.h"

namespace host {

__attribute__((weak)) Line* make_modem_line(const char*)
{
    fprintf(stderr, "modem lines are not built in\n");
    return nullptr;
}

}  // namespace host
