// String and memory functions, and the character classes of the C locale.
#include <ctype.h>
#include <string.h>

extern "C" {

size_t strlen(const char* s)
{
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

int strcmp(const char* a, const char* b)
{
    while (*a != 0 && *a == *b) ++a, ++b;
    // Bytes compare as unsigned, so a character above 127 sorts after ASCII: 0x80 against 'a'
    // gives 128 - 97 = 31, not a negative number.
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

int strncmp(const char* a, const char* b, size_t n)
{
    for (; n > 0; --n, ++a, ++b) {
        // The test for zero ends the loop when both strings finish together, so nothing behind a
        // terminator is read even when n is larger.
        if (*a != *b || *a == 0) return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
    }
    return 0;
}

int strncasecmp(const char* a, const char* b, size_t n)
{
    for (; n > 0; --n, ++a, ++b) {
        int x = tolower(static_cast<unsigned char>(*a));
        int y = tolower(static_cast<unsigned char>(*b));
        if (x != y || x == 0) return x - y;
    }
    return 0;
}

// The limit is the largest size_t, so in practice a difference or the terminator ends the
// comparison.
int strcasecmp(const char* a, const char* b) { return strncasecmp(a, b, static_cast<size_t>(-1)); }

char* strcpy(char* to, const char* from)
{
    char* p = to;
    while ((*p++ = *from++) != 0) {
    }
    return to;
}

// Copying "abc" with n = 5 pads with two zeros; with n = 3 the result has no terminator, and the
// caller must add one.
char* strncpy(char* to, const char* from, size_t n)
{
    size_t i = 0;
    for (; i < n && from[i] != 0; ++i) to[i] = from[i];
    for (; i < n; ++i) to[i] = 0;
    return to;
}

char* strcat(char* to, const char* from)
{
    strcpy(to + strlen(to), from);
    return to;
}

// A terminator is written in addition to the n characters, so the buffer needs room for strlen(to)
// + n + 1 bytes.
char* strncat(char* to, const char* from, size_t n)
{
    char* p = to + strlen(to);
    for (; n > 0 && *from != 0; --n) *p++ = *from++;
    *p = 0;
    return to;
}

char* strchr(const char* s, int c)
{
    for (;; ++s) {
        // The match is tested before the end, so searching for 0 returns the terminator's address.
        if (*s == static_cast<char>(c)) return const_cast<char*>(s);
        if (*s == 0) return nullptr;
    }
}

char* strrchr(const char* s, int c)
{
    const char* found = nullptr;
    for (;; ++s) {
        if (*s == static_cast<char>(c)) found = s;
        if (*s == 0) return const_cast<char*>(found);
    }
}

char* strstr(const char* haystack, const char* needle)
{
    size_t n = strlen(needle);
    // An empty needle enters the loop even when the haystack is empty, and matches at once.
    for (; *haystack != 0 || n == 0; ++haystack) {
        if (strncmp(haystack, needle, n) == 0) return const_cast<char*>(haystack);
        if (*haystack == 0) break;
    }
    return nullptr;
}

size_t strspn(const char* s, const char* accept)
{
    // The loop must test for the terminator itself, because strchr finds a 0 in any set and the
    // scan would run on.
    size_t n = 0;
    while (s[n] != 0 && strchr(accept, s[n]) != nullptr) ++n;
    return n;
}

size_t strcspn(const char* s, const char* reject)
{
    size_t n = 0;
    while (s[n] != 0 && strchr(reject, s[n]) == nullptr) ++n;
    return n;
}

// The string instructions, one step a byte for the CPU's microcode where a
// loop would take several instructions; DS = ES and the direction flag
// clear, as the compiled code has them.
// memcpy moves four bytes a step, then the odd ones.
void* memcpy(void* to, const void* from, size_t n)
{
    void* d = to;
    size_t odd = n & 3;
    n >>= 2;
    // The first rep leaves both pointers behind the last whole group; ECX is then reloaded for the
    // rest. For 11 bytes that is two steps of four, then three single bytes.
    asm volatile("rep movsl\n\tmovl %3, %%ecx\n\trep movsb" : "+D"(d), "+S"(from), "+c"(n) : "r"(odd) : "memory");
    return to;
}

void* memmove(void* to, const void* from, size_t n)
{
    auto* d = static_cast<unsigned char*>(to);
    auto* s = static_cast<const unsigned char*>(from);
    // With overlapping blocks, copying upwards is right only when the target lies lower; otherwise
    // the copy runs from the end, so source bytes are read before they are overwritten.
    if (d < s) {
        while (n-- > 0) *d++ = *s++;
    } else {
        while (n-- > 0) d[n] = s[n];
    }
    return to;
}

void* memset(void* s, int c, size_t n)
{
    void* d = s;
    asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
    return s;
}

int memcmp(const void* a, const void* b, size_t n)
{
    // With a count of zero, repe cmpsb compares nothing and leaves the flags as they were, so the
    // result would be meaningless.
    if (n == 0) return 0;
    auto* x = static_cast<const unsigned char*>(a);
    auto* y = static_cast<const unsigned char*>(b);
    bool equal;
    asm volatile("repe cmpsb" : "=@ccz"(equal), "+S"(x), "+D"(y), "+c"(n) : : "memory");
    // The instruction stops one past the differing bytes, hence the index -1: "abc" against "abd"
    // gives 'c' - 'd' = -1.
    return equal ? 0 : x[-1] - y[-1];
}

void* memchr(const void* s, int c, size_t n)
{
    if (n == 0) return nullptr;
    auto* p = static_cast<const unsigned char*>(s);
    bool found;
    asm volatile("repne scasb" : "=@ccz"(found), "+D"(p), "+c"(n) : "a"(c) : "memory");
    // scasb also advances past the byte it matched, so the match is at p - 1.
    return found ? const_cast<unsigned char*>(p - 1) : nullptr;
}

int isdigit(int c) { return c >= '0' && c <= '9'; }
int isxdigit(int c) { return isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int isupper(int c) { return c >= 'A' && c <= 'Z'; }
int islower(int c) { return c >= 'a' && c <= 'z'; }
int isalpha(int c) { return isupper(c) || islower(c); }
int isalnum(int c) { return isalpha(c) || isdigit(c); }
int isspace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
int isprint(int c) { return c >= ' ' && c < 127; }
int iscntrl(int c) { return (c >= 0 && c < ' ') || c == 127; }
int ispunct(int c) { return isprint(c) && c != ' ' && !isalnum(c); }
// Values outside A to Z, including EOF, come back unchanged.
int tolower(int c) { return isupper(c) ? c + ('a' - 'A') : c; }
int toupper(int c) { return islower(c) ? c - ('a' - 'A') : c; }

}  // extern "C"
