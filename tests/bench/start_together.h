// The two emulated PCs of an in-process bench start their streams at the
// same moment: each says it is ready with one byte on `ready`, then both are
// let go with one byte each on `go`, which is closed afterwards.
#pragma once

#include <unistd.h>

inline bool start_together(int ready, int go)
{
    char said[2];
    bool both = read(ready, said, 1) == 1 && read(ready, said + 1, 1) == 1;
    if (both) both = write(go, "GG", 2) == 2;
    close(go);
    return both;
}
