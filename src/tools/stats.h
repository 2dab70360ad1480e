// The statistics screen over the link's counters (serial/link_stats.h).
#pragma once

#include <cstdint>

#include "serial/link_stats.h"

// The text "%9.1f" gives for the exact quotient scale * numerator / divisor,
// negated when `negative`; 0.0 when divisor is 0. Integer arithmetic only.
constexpr int AVERAGE_WIDTH = 9;
constexpr int AVERAGE_TEXT_SIZE = 24;
void average_text(char* text, uint32_t numerator, uint32_t scale, uint32_t divisor, bool negative);

void reset_stats();
void show_stats();
void show_read_stats();
void show_write_stats();
void show_line_stats();
