// libstdc++ as configured for Linux, told that it runs without an operating
// system underneath: no threads, no futex, so <atomic> stays freestanding.
#pragma once
#include_next <bits/c++config.h>
#undef _GLIBCXX_HOSTED
#define _GLIBCXX_HOSTED 0
#undef _GLIBCXX_HAS_GTHREADS
#undef _GLIBCXX_HAVE_LINUX_FUTEX
