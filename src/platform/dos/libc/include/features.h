// libstdc++'s configuration header expects the C library's features.h. The
// DOS runtime offers none of the library versions it asks about.
#pragma once
#define __GLIBC_PREREQ(major, minor) 0
