// What read_line does with the keys it gets, the same on every platform
// (platform.h says what read_line gives). Printable characters and Tab are
// stored and echoed while there is room; more of a longer line is neither
// stored nor shown. Backspace takes back the last stored character; keys
// without a character and other control keys do nothing. CR or LF ends the
// line, and so does the end of input.
#pragma once

#include <cstdio>

// next_key() gives the next key's character (0 for a key without one), or a
// negative value once input has ended.
template <typename NextKey>
void edit_line(char* buffer, int size, NextKey next_key)
{
    constexpr int backspace = 8, del = 127;
    if (buffer == nullptr || size <= 0) return;
    int length = 0;
    for (;;) {
        int c = next_key();
        if (c < 0 || c == '\r' || c == '\n') break;
        if (c == backspace) {
            if (length > 0) {
                --length;
                fputs("\b \b", stdout);
            }
        } else if ((c >= ' ' && c != del) || c == '\t') {
            if (length < size - 1) {
                buffer[length++] = static_cast<char>(c);
                putchar(c);
            }
        }
    }
    buffer[length] = 0;
    putchar('\n');
}
