// TARVE's DOS runtime: the end of the program, the environment, numbers.
#pragma once

#include <stddef.h>

#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1

#ifdef __cplusplus
extern "C" {
#endif

// Runs the atexit functions (last registered first), flushes standard
// output and ends the process with INT 21h AH=4Ch.
__attribute__((noreturn)) void exit(int status);
int atexit(void (*function)(void));

char* getenv(const char* name);
// Keeps the string itself, as POSIX does: "NAME=value" sets NAME, "NAME="
// or "NAME" removes it. Returns -1 when the table is full.
int putenv(char* assignment);

int atoi(const char* text);
long atol(const char* text);
long strtol(const char* text, char** end, int base);
unsigned long strtoul(const char* text, char** end, int base);
int abs(int n);
long labs(long n);

#ifdef __cplusplus
}
#endif
