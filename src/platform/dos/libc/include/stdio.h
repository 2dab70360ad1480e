// TARVE's DOS runtime: standard output in text mode and text files to read.
#pragma once

#include <stdarg.h>
#include <stddef.h>

typedef struct DosFile FILE;

#define EOF (-1)

#ifdef __cplusplus
extern "C" {
#endif

extern FILE* const stdout;

int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int vprintf(const char* format, va_list args);
int sprintf(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
int snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vsprintf(char* buffer, const char* format, va_list args);
int vsnprintf(char* buffer, size_t size, const char* format, va_list args);
int sscanf(const char* input, const char* format, ...) __attribute__((format(scanf, 2, 3)));
int vsscanf(const char* input, const char* format, va_list args);
int puts(const char* text);
int putchar(int c);
int fputs(const char* text, FILE* file);
int fflush(FILE* file);

// Text mode only: CR LF is read as one newline.
FILE* fopen(const char* path, const char* mode);
char* fgets(char* buffer, int size, FILE* file);
int fgetc(FILE* file);
int fclose(FILE* file);

#ifdef __cplusplus
}
#endif
