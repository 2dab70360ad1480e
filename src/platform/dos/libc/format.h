// Formatted output and input of TARVE's DOS runtime. The same source is
// compiled for Linux and compared with glibc there, so it depends on nothing
// but <cstdarg> and <cstddef>.
#pragma once

#include <cstdarg>
#include <cstddef>

// Receives the formatted characters one at a time.
using FormatPut = void (*)(char c, void* context);

// printf-style formatting: flags - + space # 0, width and precision (also *),
// length h hh l, conversions d i u x X o c s p f F %. Returns the number of
// characters produced.
int tarve_vformat(FormatPut put, void* context, const char* format, va_list args);

// vsnprintf: at most size - 1 characters and a terminator into buffer (none
// when size is 0); returns the length the whole text would have.
int tarve_vsnprintf(char* buffer, size_t size, const char* format, va_list args);

// vsscanf: conversions d i u x X o c s [ n % with width, * and h hh l;
// white space in the format matches any amount of it, other characters match
// themselves. Returns the number of assignments, or -1 (EOF) when the input
// ends before the first conversion.
int tarve_vsscanf(const char* input, const char* format, va_list args);
