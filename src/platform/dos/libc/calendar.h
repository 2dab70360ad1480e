// Calendar arithmetic of the DOS runtime, free of DOS so that Linux can
// compare it with glibc.
#pragma once

#include <cstdint>

// Seconds since 1 January 1970 00:00 of a civil date and time.
int32_t tarve_calendar_seconds(int year, int month, int day, int hour, int minute, int second);

// ctime's text of a seconds count: "Www Mmm dd hh:mm:ss yyyy\n" and a
// terminator, 26 bytes.
void tarve_calendar_text(int32_t seconds, char text[26]);
