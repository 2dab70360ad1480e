// The end of the program, the environment and number parsing.
//
// The environment DOS gave TARVE is copied once into TARVE's own segment at
// start; getenv and putenv work on a table of pointers to "NAME=value"
// strings, as POSIX's environ does, so a value that getenv returned stays
// valid while its string does. A child's DOS environment block is built
// from that table when it is started.
#include <stdlib.h>
#include <string.h>

#include "dos.h"
#include "env.h"

namespace {

constexpr int MAX_ATEXIT = 8;
void (*exit_functions[MAX_ATEXIT])(void);
int exit_count = 0;

constexpr int ENV_TEXT_SIZE = 1024;
constexpr int MAX_ENV_ENTRIES = 48;
char env_text[ENV_TEXT_SIZE];
char* env_entries[MAX_ENV_ENTRIES];
int env_count = 0;
char program_name[80];

// Length of the name part, up to '=' or the end.
size_t name_length(const char* assignment)
{
    const char* equals = strchr(assignment, '=');
    return equals != nullptr ? static_cast<size_t>(equals - assignment) : strlen(assignment);
}

int find_entry(const char* name, size_t length)
{
    for (int i = 0; i < env_count; ++i)
        if (strncmp(env_entries[i], name, length) == 0 && env_entries[i][length] == '=') return i;
    return -1;
}

uint8_t far_byte(uint16_t segment, uint16_t offset)
{
    uint8_t value;
    asm volatile("movw %1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(value) : "r"(segment), "b"(offset));
    return value;
}

}  // namespace

bool env_truncated = false;

void env_start(uint16_t segment)
{
    uint16_t offset = 0;
    int used = 0;
    if (segment != 0) {
        while (far_byte(segment, offset) != 0) {
            int start = used;
            while (far_byte(segment, offset) != 0) {
                if (used < ENV_TEXT_SIZE - 1) env_text[used++] = static_cast<char>(far_byte(segment, offset));
                ++offset;
            }
            ++offset;
            if (used < ENV_TEXT_SIZE && env_count < MAX_ENV_ENTRIES && strchr(env_text + start, '=') != nullptr) {
                env_text[used++] = 0;
                env_entries[env_count++] = env_text + start;
            } else {
                env_truncated = true;
                used = start;
            }
        }
        // DOS 3 and later: a word count and the program's own path follow.
        ++offset;
        if (far_byte(segment, offset) >= 1) {
            offset += 2;
            size_t n = 0;
            while (n < sizeof program_name - 1 && far_byte(segment, offset) != 0)
                program_name[n++] = static_cast<char>(far_byte(segment, offset++));
            program_name[n] = 0;
        }
    }
}

const char* env_program_name() { return program_name; }

int env_build_block(char* block, int size)
{
    int used = 0;
    for (int i = 0; i < env_count; ++i) {
        int n = static_cast<int>(strlen(env_entries[i])) + 1;
        if (used + n + 1 > size) return -1;
        memcpy(block + used, env_entries[i], n);
        used += n;
    }
    // An empty environment is a single zero byte, more than one is closed by
    // an empty string.
    block[used++] = 0;
    if (used == 1) block[used++] = 0;
    return used;
}

extern "C" {

char* getenv(const char* name)
{
    int i = find_entry(name, strlen(name));
    return i < 0 ? nullptr : env_entries[i] + strlen(name) + 1;
}

int putenv(char* assignment)
{
    size_t length = name_length(assignment);
    int i = find_entry(assignment, length);
    bool removing = assignment[length] != '=' || assignment[length + 1] == 0;
    if (removing) {
        if (i >= 0) {
            for (; i + 1 < env_count; ++i) env_entries[i] = env_entries[i + 1];
            --env_count;
        }
        return 0;
    }
    if (i >= 0) {
        env_entries[i] = assignment;
        return 0;
    }
    if (env_count == MAX_ENV_ENTRIES) return -1;
    env_entries[env_count++] = assignment;
    return 0;
}

int atexit(void (*function)(void))
{
    if (exit_count == MAX_ATEXIT) return -1;
    exit_functions[exit_count++] = function;
    return 0;
}

void exit(int status)
{
    while (exit_count > 0) exit_functions[--exit_count]();
    fflush_stdout();
    DosRegs r;
    r.ax = static_cast<uint16_t>(0x4C00 | (status & 0xFF));
    dos_int21(r);
    for (;;) {
    }
}

unsigned long strtoul(const char* text, char** end, int base)
{
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = *p == '0' ? 8 : 10;
    }
    unsigned long value = 0;
    const char* digits_start = p;
    for (;; ++p) {
        int d = *p >= '0' && *p <= '9' ? *p - '0' : *p >= 'a' && *p <= 'z' ? *p - 'a' + 10 : *p >= 'A' && *p <= 'Z' ? *p - 'A' + 10 : 99;
        if (d >= base) break;
        value = value * base + d;
    }
    if (end != nullptr) *end = const_cast<char*>(p == digits_start ? text : p);
    return negative ? 0UL - value : value;
}

long strtol(const char* text, char** end, int base) { return static_cast<long>(strtoul(text, end, base)); }
int atoi(const char* text) { return static_cast<int>(strtol(text, nullptr, 10)); }
long atol(const char* text) { return strtol(text, nullptr, 10); }
int abs(int n) { return n < 0 ? -n : n; }
long labs(long n) { return n < 0 ? -n : n; }

}  // extern "C"
