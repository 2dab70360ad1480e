// TARVE's DOS runtime: strings and memory.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Declares the usual string and memory functions with C linkage, which also lets them answer the
// calls to memcpy or memset that GCC generates by itself.
size_t strlen(const char* s);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
int strcasecmp(const char* a, const char* b);
int strncasecmp(const char* a, const char* b, size_t n);
char* strcpy(char* to, const char* from);
char* strncpy(char* to, const char* from, size_t n);
char* strcat(char* to, const char* from);
char* strncat(char* to, const char* from, size_t n);
// Declared as in C: the result drops the argument's const even in C++, so callers must not write
// through it into constant text.
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
char* strstr(const char* haystack, const char* needle);
size_t strspn(const char* s, const char* accept);
size_t strcspn(const char* s, const char* reject);
void* memcpy(void* to, const void* from, size_t n);
void* memmove(void* to, const void* from, size_t n);
void* memset(void* s, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);

#ifdef __cplusplus
}
#endif
