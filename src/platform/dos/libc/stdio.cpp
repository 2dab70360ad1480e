// Standard output and text files on DOS handles.
//
// Standard output is in text mode: "\n" leaves as CR LF. It is flushed at
// the end of every call, because TARVE prints prompts without a line end and
// then reads a key. When standard output is redirected into a file, every
// flush also commits the file, so that what TARVE printed can be read while
// it runs.
#include <stdio.h>
#include <string.h>

#include "dos.h"
#include "format.h"

struct DosFile {
    uint16_t handle;
    bool open;
    bool text;
    bool at_end;
    uint16_t length;
    uint16_t position;
    char data[64];
};

namespace {

constexpr uint16_t STDOUT_HANDLE = 1;
constexpr int OPEN_FILES = 2;

DosFile files[OPEN_FILES + 1];  // the last one stands for standard output
bool stdout_is_file = false;

struct OutBuffer {
    char data[128];
    uint16_t length;
};
OutBuffer out;

void flush_out()
{
    if (out.length == 0) return;
    dos_write(STDOUT_HANDLE, out.data, out.length);
    out.length = 0;
    if (stdout_is_file) {
        DosRegs commit;
        commit.ax = 0x6800;
        commit.bx = STDOUT_HANDLE;
        dos_int21(commit);
        // DOSBox 0.74 takes the commit as a no-op but writes its host file
        // through on any seek: move by 0 from the current position.
        DosRegs seek;
        seek.ax = 0x4201;
        seek.bx = STDOUT_HANDLE;
        dos_int21(seek);
    }
}

void put_raw(char c)
{
    if (out.length == sizeof out.data) flush_out();
    out.data[out.length++] = c;
}

void put_text(char c, void*)
{
    if (c == '\n') put_raw('\r');
    put_raw(c);
}

bool fill(DosFile& f)
{
    DosRegs r;
    r.ax = 0x3F00;
    r.bx = f.handle;
    r.cx = sizeof f.data;
    r.dx = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(f.data));
    dos_int21(r);
    f.position = 0;
    f.length = r.carry ? 0 : r.ax;
    if (f.length == 0) f.at_end = true;
    return f.length != 0;
}

int next_byte(DosFile& f)
{
    if (f.at_end) return EOF;
    if (f.position == f.length && !fill(f)) return EOF;
    return static_cast<unsigned char>(f.data[f.position++]);
}

int peek_byte(DosFile& f)
{
    int c = next_byte(f);
    if (c != EOF) --f.position;
    return c;
}

}  // namespace

FILE* const stdout = &files[OPEN_FILES];

uint16_t dos_write(uint16_t handle, const void* data, uint16_t length)
{
    DosRegs r;
    r.ax = 0x4000;
    r.bx = handle;
    r.cx = length;
    r.dx = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(data));
    dos_int21(r);
    return r.carry ? 0 : r.ax;
}

void stdio_start()
{
    // IOCTL "get device information": bit 7 is set for a device.
    DosRegs r;
    r.ax = 0x4400;
    r.bx = STDOUT_HANDLE;
    dos_int21(r);
    stdout_is_file = !r.carry && (r.dx & 0x80) == 0;
}

extern "C" {

int vprintf(const char* format, va_list args)
{
    int n = tarve_vformat(put_text, nullptr, format, args);
    flush_out();
    return n;
}

int printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vprintf(format, args);
    va_end(args);
    return n;
}

int vsnprintf(char* buffer, size_t size, const char* format, va_list args)
{
    return tarve_vsnprintf(buffer, size, format, args);
}

int vsprintf(char* buffer, const char* format, va_list args)
{
    return tarve_vsnprintf(buffer, 0xFFFF, format, args);
}

int snprintf(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = tarve_vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

int sprintf(char* buffer, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = tarve_vsnprintf(buffer, 0xFFFF, format, args);
    va_end(args);
    return n;
}

int vsscanf(const char* input, const char* format, va_list args) { return tarve_vsscanf(input, format, args); }

int sscanf(const char* input, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = tarve_vsscanf(input, format, args);
    va_end(args);
    return n;
}

int fputs(const char* text, FILE* file)
{
    if (file != stdout) return EOF;
    for (const char* p = text; *p != 0; ++p) put_text(*p, nullptr);
    flush_out();
    return 0;
}

int puts(const char* text)
{
    for (const char* p = text; *p != 0; ++p) put_text(*p, nullptr);
    put_text('\n', nullptr);
    flush_out();
    return 0;
}

int putchar(int c)
{
    put_text(static_cast<char>(c), nullptr);
    flush_out();
    return static_cast<unsigned char>(c);
}

int fflush(FILE*)
{
    flush_out();
    return 0;
}

FILE* fopen(const char* path, const char* mode)
{
    if (mode[0] != 'r' || strchr(mode, '+') != nullptr) return nullptr;  // TARVE only reads files
    DosFile* f = nullptr;
    for (int i = 0; i < OPEN_FILES; ++i)
        if (!files[i].open) f = &files[i];
    if (f == nullptr) return nullptr;
    DosRegs r;
    r.ax = 0x3D00;  // open for reading
    r.dx = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(path));
    dos_int21(r);
    if (r.carry) return nullptr;
    f->handle = r.ax;
    f->open = true;
    f->text = strchr(mode, 'b') == nullptr;
    f->at_end = false;
    f->length = f->position = 0;
    return f;
}

int fgetc(FILE* f)
{
    if (f == nullptr || !f->open) return EOF;
    int c = next_byte(*f);
    if (!f->text) return c;
    // Ctrl-Z marks the end of a DOS text file.
    if (c == 0x1A) {
        f->at_end = true;
        return EOF;
    }
    if (c == '\r' && peek_byte(*f) == '\n') c = next_byte(*f);
    return c;
}

char* fgets(char* buffer, int size, FILE* f)
{
    if (size <= 0) return nullptr;
    int n = 0;
    while (n < size - 1) {
        int c = fgetc(f);
        if (c == EOF) break;
        buffer[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (n == 0) return nullptr;
    buffer[n] = 0;
    return buffer;
}

int fclose(FILE* f)
{
    if (f == nullptr || !f->open || f == stdout) return EOF;
    DosRegs r;
    r.ax = 0x3E00;
    r.bx = f->handle;
    dos_int21(r);
    f->open = false;
    return 0;
}

}  // extern "C"

void fflush_stdout() { flush_out(); }

