// Machine time on the emulated PC: nanoseconds, on the monotonic clock or
// the stepped machine's virtual one.
#pragma once

#include <cstdint>

// The time of an event that is not coming: later than any other.
constexpr uint64_t NEVER = UINT64_MAX;
