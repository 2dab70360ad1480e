// time and ctime from the DOS clock (INT 21h AH=2Ah date, AH=2Ch time).
#include <time.h>

#include "calendar.h"
#include "dos.h"

namespace {

DosRegs read_date()
{
    DosRegs r;
    r.ax = 0x2A00;
    dos_int21(r);
    return r;
}

}  // namespace

extern "C" {

time_t time(time_t* result)
{
    // Read the date on both sides of the time, so that a midnight between
    // the two calls cannot pair the new time with the old date.
    DosRegs date;
    DosRegs clock;
    for (;;) {
        date = read_date();
        clock = DosRegs{};
        clock.ax = 0x2C00;
        dos_int21(clock);
        DosRegs again = read_date();
        if (again.dx == date.dx && again.cx == date.cx) break;
    }
    time_t seconds = tarve_calendar_seconds(date.cx, date.dx >> 8, date.dx & 0xFF, clock.cx >> 8, clock.cx & 0xFF,
                                            clock.dx >> 8);
    if (result != nullptr) *result = seconds;
    return seconds;
}

char* ctime(const time_t* seconds)
{
    static char text[26];
    tarve_calendar_text(*seconds, text);
    return text;
}

}  // extern "C"
