// printf and scanf formatting for TARVE's DOS runtime.
//
// `long` is the widest integer used: 32 bits on DOS, where a 64-bit division
// would need a helper library the 16-bit build does not have, and 64 bits on
// Linux, where this file is compared with glibc. There is no floating point
// conversion: TARVE.EXE must run without a math coprocessor, and the one
// figure with a fraction (the statistics' averages) is made from integers.
#include "format.h"

#include <cstdint>

namespace {

// Formats and scans text the way printf and sscanf do, keeping all state in the caller's arguments
// and on the stack. Output parses each directive into a Spec, turns the argument into prefix,
// zeros and body, and sends every character through Out to the caller's callback; the buffer
// version is just one such callback. Input walks the format and the text side by side and stops at
// the first mismatch. Arguments are taken from the va_list strictly in format order, so each
// directive must fetch exactly the type its length names.
struct Spec {
    bool left = false;     // '-'
    bool plus = false;     // '+'
    bool space = false;    // ' '
    bool alternate = false;  // '#'
    bool zero = false;     // '0'
    int width = 0;
    int precision = -1;    // -1: not given
    int length = 0;        // -2 hh, -1 h, 0 int, 1 l
};

// The count goes up with each character handed to the callback, whether or not the callback keeps
// it; it becomes the formatter's return value.
struct Out {
    FormatPut put;
    void* context;
    int count;
};

void emit(Out& out, char c)
{
    out.put(c, out.context);
    ++out.count;
}

void emit_repeat(Out& out, char c, int n)
{
    for (; n > 0; --n) emit(out, c);
}

void emit_text(Out& out, const char* text, int n)
{
    for (int i = 0; i < n; ++i) emit(out, text[i]);
}

// One converted field: prefix (sign, 0x), zeros, body, padded to the width.
void emit_field(Out& out, const Spec& spec, const char* prefix, int prefix_len, int zeros, const char* body,
                int body_len)
{
    int length = prefix_len + zeros + body_len;
    int pad = spec.width > length ? spec.width - length : 0;
    // Zero padding joins the zeros between prefix and body, so the sign stays in front: -42 with
    // "%05d" has length 3 and pad 2, giving "-0042". With '-' the '0' flag is ignored and the
    // spaces follow the body.
    if (!spec.left && spec.zero) {
        zeros += pad;
        pad = 0;
    }
    if (!spec.left) emit_repeat(out, ' ', pad);
    emit_text(out, prefix, prefix_len);
    emit_repeat(out, '0', zeros);
    emit_text(out, body, body_len);
    if (spec.left) emit_repeat(out, ' ', pad);
}

// The limit is tested before the character is read, so "%.3s" may be given an array of three
// characters without a terminator. A negative limit means none.
int text_length(const char* text, int limit)
{
    int n = 0;
    while ((limit < 0 || n < limit) && text[n] != 0) ++n;
    return n;
}

// Takes the sign apart from the magnitude, so one digit loop serves signed and unsigned values.
// The Spec is a copy and may be changed here.
void format_integer(Out& out, Spec spec, char conversion, unsigned long magnitude, bool negative)
{
    unsigned base = conversion == 'o' ? 8 : (conversion == 'x' || conversion == 'X' || conversion == 'p') ? 16 : 10;
    const char* digit_set = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    // Room enough for a 64-bit value in octal, which takes 22 digits. Zero produces no digit at
    // all; the code below decides whether a "0" is shown.
    char digits[24];
    int n = 0;
    for (unsigned long v = magnitude; v != 0; v /= base) digits[n++] = digit_set[v % base];
    // Digits were produced lowest first.
    for (int i = 0; i < n / 2; ++i) {
        char t = digits[i];
        digits[i] = digits[n - 1 - i];
        digits[n - 1 - i] = t;
    }
    int zeros = 0;
    // A precision is a minimum number of digits and switches the '0' flag off: 42 with "%.5d" gets
    // three zeros, "00042". Zero with "%.0d" prints no digits, while without a precision it gets
    // its single "0".
    if (spec.precision >= 0) {
        spec.zero = false;
        if (spec.precision > n) zeros = spec.precision - n;
    } else if (n == 0) {
        zeros = 1;
    }
    // Two places suffice: a sign comes only with d and i, "0x" only with x, X and p.
    char prefix[2];
    int prefix_len = 0;
    bool is_signed = conversion == 'd' || conversion == 'i';
    if (negative) prefix[prefix_len++] = '-';
    else if (is_signed && spec.plus) prefix[prefix_len++] = '+';
    else if (is_signed && spec.space) prefix[prefix_len++] = ' ';
    // '#' makes an octal number start with 0, but adds none when the precision already did: 8
    // gives "010". Zero with "%#.0o" still shows "0".
    if (conversion == 'o' && spec.alternate && zeros == 0 && (n == 0 || digits[0] != '0')) zeros = 1;
    if ((conversion == 'x' || conversion == 'X') && spec.alternate && magnitude != 0) {
        prefix[prefix_len++] = '0';
        prefix[prefix_len++] = conversion;
    }
    if (conversion == 'p') {
        prefix[prefix_len++] = '0';
        prefix[prefix_len++] = 'x';
    }
    emit_field(out, spec, prefix, prefix_len, zeros, digits, n);
}

}  // namespace

int tarve_vformat(FormatPut put, void* context, const char* format, va_list args)
{
    Out out{put, context, 0};
    for (const char* p = format; *p != 0; ++p) {
        if (*p != '%') {
            emit(out, *p);
            continue;
        }
        Spec spec;
        // Looks one character ahead, so p rests on the last flag, or on the '%', until the step
        // after the loop. Flags may come in any order and repeat.
        for (;; ++p) {
            char f = p[1];
            if (f == '-') spec.left = true;
            else if (f == '+') spec.plus = true;
            else if (f == ' ') spec.space = true;
            else if (f == '#') spec.alternate = true;
            else if (f == '0') spec.zero = true;
            else break;
        }
        ++p;
        if (*p == '*') {
            spec.width = va_arg(args, int);
            // A negative width from the arguments means left alignment in its absolute value, as
            // if '-' had been written.
            if (spec.width < 0) {
                spec.left = true;
                spec.width = -spec.width;
            }
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') spec.width = spec.width * 10 + (*p++ - '0');
        }
        if (*p == '.') {
            ++p;
            // A '.' without digits is precision 0, which differs from no precision at all (-1); a
            // negative one from the arguments counts as not given.
            spec.precision = 0;
            if (*p == '*') {
                spec.precision = va_arg(args, int);
                if (spec.precision < 0) spec.precision = -1;
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') spec.precision = spec.precision * 10 + (*p++ - '0');
            }
        }
        if (*p == 'h') {
            spec.length = -1;
            if (p[1] == 'h') {
                spec.length = -2;
                ++p;
            }
            ++p;
        } else if (*p == 'l') {
            spec.length = 1;
            ++p;
        }
        char c = *p;
        switch (c) {
        case 'd':
        case 'i': {
            // Types shorter than int arrive promoted to int, so they are fetched as int and then
            // cut down: 300 with "%hhd" prints 44.
            long v = spec.length == 1 ? va_arg(args, long) : va_arg(args, int);
            if (spec.length == -1) v = static_cast<short>(v);
            if (spec.length == -2) v = static_cast<signed char>(v);
            // Negated as unsigned, because the most negative long has no positive counterpart and
            // -v would overflow.
            unsigned long magnitude = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
            format_integer(out, spec, c, magnitude, v < 0);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            unsigned long v = spec.length == 1 ? va_arg(args, unsigned long) : va_arg(args, unsigned);
            if (spec.length == -1) v = static_cast<unsigned short>(v);
            if (spec.length == -2) v = static_cast<unsigned char>(v);
            format_integer(out, spec, c, v, false);
            break;
        }
        case 'p': {
            const void* pointer = va_arg(args, const void*);
            if (pointer == nullptr) {
                spec.zero = false;
                emit_field(out, spec, "", 0, 0, "(nil)", 5);
            } else {
                spec.plus = spec.space = false;
                format_integer(out, spec, c, reinterpret_cast<uintptr_t>(pointer), false);
            }
            break;
        }
        case 'c': {
            char ch = static_cast<char>(va_arg(args, int));
            spec.zero = false;
            // The length is given as 1 and not measured, so a zero character is put out as well.
            emit_field(out, spec, "", 0, 0, &ch, 1);
            break;
        }
        case 's': {
            const char* text = va_arg(args, const char*);
            // As in glibc, a null string is shown as "(null)" only when the precision leaves room
            // for all six characters, and otherwise as nothing, not as a cut-off piece.
            if (text == nullptr) text = spec.precision < 0 || spec.precision >= 6 ? "(null)" : "";
            spec.zero = false;
            emit_field(out, spec, "", 0, 0, text, text_length(text, spec.precision));
            break;
        }
        case '%':
            emit(out, '%');
            break;
        case 0:
            // A lone '%' at the end of the format.
            return out.count;
        default:
            // Unknown conversion: shown as written.
            emit(out, '%');
            emit(out, c);
            break;
        }
    }
    return out.count;
}

namespace {

struct Buffer {
    char* data;
    size_t size;
    size_t length;
};

// Keeps the last byte free for the terminator and goes on counting after the buffer is full. With
// size 4, "hello" stores "hel" while length reaches 5.
void put_in_buffer(char c, void* context)
{
    Buffer& b = *static_cast<Buffer*>(context);
    if (b.length + 1 < b.size) b.data[b.length] = c;
    ++b.length;
}

}  // namespace

int tarve_vsnprintf(char* buffer, size_t size, const char* format, va_list args)
{
    Buffer b{buffer, size, 0};
    int n = tarve_vformat(put_in_buffer, &b, format, args);
    // The terminator goes behind the text, or into the last byte when the text was cut. With size
    // 0 neither this nor the callback touches the buffer, which may then be null.
    if (size > 0) buffer[b.length < size ? b.length : size - 1] = 0;
    return n;
}

// ---- sscanf ----------------------------------------------------------------

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int digit_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Above every base in use, so the single test against the base rejects both wrong digits and
    // other characters.
    return 99;
}

// Reads an integer of the given base (0: as C writes it) from at most
// `width` characters. False when no digit was found.
bool scan_integer(const char*& in, int width, int base, unsigned long* magnitude, bool* negative)
{
    // Works on a copy of the position; the caller's input moves only when a number was read. A
    // sign and a "0x" count toward the width.
    const char* p = in;
    int left = width > 0 ? width : 1 << 30;
    *negative = false;
    if (left > 0 && (*p == '-' || *p == '+')) {
        *negative = *p == '-';
        ++p;
        --left;
    }
    if (base == 0) {
        base = 10;
        if (left > 0 && *p == '0') {
            base = 8;
            // "0x" is skipped only when a hex digit follows: "0xg" reads as 0 and leaves "xg". The
            // 0 of an octal number is not skipped, so that a lone "0" still counts as a digit.
            if (left > 1 && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
                base = 16;
                p += 2;
                left -= 2;
            }
        }
    } else if (base == 16 && left > 1 && *p == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
        p += 2;
        left -= 2;
    }
    unsigned long value = 0;
    int digits = 0;
    while (left > 0 && digit_value(*p) < base) {
        value = value * base + digit_value(*p);
        ++p;
        --left;
        ++digits;
    }
    if (digits == 0) return false;
    *magnitude = value;
    in = p;
    return true;
}

bool in_scanset(const char* set, const char* set_end, bool negated, char c)
{
    bool found = false;
    for (const char* s = set; s < set_end; ++s) {
        // A '-' makes a range only with a character on both sides; first or last it stands for
        // itself. In "0-9-" the first three characters form the range, which is stepped over
        // whole, and the final '-' is literal.
        if (s + 2 < set_end && s[1] == '-' && s != set_end - 1) {
            if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(s[0]) &&
                static_cast<unsigned char>(c) <= static_cast<unsigned char>(s[2]))
                found = true;
            s += 2;
        } else if (*s == c) {
            found = true;
        }
    }
    return found != negated;
}

}  // namespace

int tarve_vsscanf(const char* input, const char* format, va_list args)
{
    const char* in = input;
    int assigned = 0;
    bool converted = false;  // a conversion (or a matching failure) happened
    for (const char* f = format; *f != 0; ++f) {
        if (is_space(*f)) {
            while (is_space(*in)) ++in;
            continue;
        }
        if (*f != '%' || f[1] == '%') {
            if (*f == '%') {
                // Steps to the second '%', which is then compared like an ordinary character.
                // Unlike other literals, "%%" first skips white space in the input.
                ++f;
                while (is_space(*in)) ++in;
            }
            if (*in == 0) return converted ? assigned : -1;
            if (*in != *f) return assigned;
            ++in;
            continue;
        }
        ++f;
        bool suppress = false;
        if (*f == '*') {
            suppress = true;
            ++f;
        }
        int width = 0;
        while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
        int length = 0;
        if (*f == 'h') {
            length = -1;
            if (f[1] == 'h') {
                length = -2;
                ++f;
            }
            ++f;
        } else if (*f == 'l') {
            length = 1;
            ++f;
        }
        char c = *f;
        if (c == 0) break;
        // Handled before the check for the end of the input, so "%n" works there too. It reports
        // the characters consumed so far and does not count as an assignment.
        if (c == 'n') {
            if (!suppress) *va_arg(args, int*) = static_cast<int>(in - input);
            continue;
        }
        // For c and [ white space is data, so it must not be skipped.
        if (c != 'c' && c != '[')
            while (is_space(*in)) ++in;
        if (*in == 0) return converted ? assigned : -1;
        converted = true;
        switch (c) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            int base = c == 'i' ? 0 : c == 'o' ? 8 : (c == 'x' || c == 'X') ? 16 : 10;
            unsigned long magnitude;
            bool negative;
            if (!scan_integer(in, width, base, &magnitude, &negative)) return assigned;
            // Negating modulo the word size gives the bits of the signed value, so the unsigned
            // stores below serve d and i as well.
            unsigned long value = negative ? 0UL - magnitude : magnitude;
            // A suppressed conversion consumes input but leaves before fetching an argument, so
            // the next directive still gets its own pointer.
            if (suppress) break;
            if (length == 1) *va_arg(args, unsigned long*) = value;
            else if (length == -1) *va_arg(args, unsigned short*) = static_cast<unsigned short>(value);
            else if (length == -2) *va_arg(args, unsigned char*) = static_cast<unsigned char>(value);
            else *va_arg(args, unsigned*) = static_cast<unsigned>(value);
            ++assigned;
            break;
        }
        case 's': {
            char* out = suppress ? nullptr : va_arg(args, char*);
            // Without a width the limit is practically none. The caller's buffer must hold the
            // characters and a terminator: 10 bytes for "%9s".
            int left = width > 0 ? width : 1 << 30;
            while (*in != 0 && !is_space(*in) && left-- > 0) {
                if (out != nullptr) *out++ = *in;
                ++in;
            }
            if (out != nullptr) {
                *out = 0;
                ++assigned;
            }
            break;
        }
        case 'c': {
            char* out = suppress ? nullptr : va_arg(args, char*);
            // Takes exactly this many characters, white space included, and adds no terminator. If
            // the input ends sooner, the ones already read stay stored but the conversion is not
            // counted.
            int count = width > 0 ? width : 1;
            for (int i = 0; i < count; ++i) {
                if (*in == 0) return assigned;
                if (out != nullptr) *out++ = *in;
                ++in;
            }
            if (out != nullptr) ++assigned;
            break;
        }
        case '[': {
            ++f;
            bool negated = false;
            if (*f == '^') {
                negated = true;
                ++f;
            }
            const char* set = f;
            if (*f == ']') ++f;  // a leading ']' belongs to the set
            while (*f != 0 && *f != ']') ++f;
            // f stays on the closing ']' and the outer loop steps past it; a set that is never
            // closed ends the scan.
            const char* set_end = f;
            if (*f == 0) return assigned;
            char* out = suppress ? nullptr : va_arg(args, char*);
            int left = width > 0 ? width : 1 << 30;
            const char* begin = in;
            while (*in != 0 && left > 0 && in_scanset(set, set_end, negated, *in)) {
                if (out != nullptr) *out++ = *in;
                ++in;
                --left;
            }
            // At least one character must match; otherwise the scan ends with the caller's buffer
            // untouched.
            if (in == begin) return assigned;
            if (out != nullptr) {
                *out = 0;
                ++assigned;
            }
            break;
        }
        default:
            return assigned;
        }
    }
    return assigned;
}
