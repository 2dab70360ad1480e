// TARVE's DOS runtime: calendar time from the DOS clock. DOS keeps local
// time and knows no time zone, so the seconds count local time as if it
// were UTC and ctime gives the same wall-clock text back.
#pragma once

typedef long time_t;

#ifdef __cplusplus
extern "C" {
#endif

time_t time(time_t* result);
// "Www Mmm dd hh:mm:ss yyyy\n": 25 characters and the terminator, in one
// static buffer.
char* ctime(const time_t* seconds);

#ifdef __cplusplus
}
#endif
