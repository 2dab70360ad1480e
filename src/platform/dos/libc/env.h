// Inside the DOS runtime: the environment table and standard output.
#pragma once

#include <cstdint>

// Copies the environment block at `segment` (the PSP's word at 2Ch).
void env_start(uint16_t segment);
// Set when the environment DOS passed did not fit the runtime's table.
extern bool env_truncated;
// The program's own path from behind the environment block, or "".
const char* env_program_name();
// A DOS environment block of the current table; its length, or -1 when it
// does not fit in `size` bytes.
int env_build_block(char* block, int size);

void stdio_start();
void fflush_stdout();
