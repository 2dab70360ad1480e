// The tty line itself on a device inside the test guest, for what no TARVE
// flow reaches: the break (the program never sets LCR's break bit) and a
// second program asking for a device that tarve holds.
//
//   tty_line_check break DEVICE   break on for 200 ms, then off
//   tty_line_check open DEVICE    "opened" or "refused"
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "platform/host/lines/line.h"

int main(int argc, char** argv)
{
    if (argc != 3 || (strcmp(argv[1], "break") != 0 && strcmp(argv[1], "open") != 0)) {
        fprintf(stderr, "usage: tty_line_check break|open DEVICE\n");
        return 2;
    }
    std::string spec = std::string("tty:") + argv[2];
    host::Line* line = host::make_line(spec.c_str());
    if (strcmp(argv[1], "open") == 0) {
        printf("%s\n", line ? "opened" : "refused");
        delete line;
        return 0;
    }
    if (!line) return 1;
    line->set_break(true);
    timespec pause{0, 200 * 1000000};
    nanosleep(&pause, nullptr);
    line->set_break(false);
    delete line;
    printf("break sent\n");
    return 0;
}
