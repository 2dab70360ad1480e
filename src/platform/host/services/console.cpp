// The screen: standard output in DOS text mode, console_print straight
// through, and the capture that unit tests read instead of fd 1. What the
// program prints is shown as a PC screen shows it (screen_glyphs.cpp): no
// byte that came from the line reaches the terminal as a control of its own.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "platform/host/host.h"
#include "platform/host/services/services.h"
#include "platform/platform.h"

namespace host {
namespace {

FILE* glibc_stdout = nullptr;  // what stdout was before the text stream
FILE* text_stream = nullptr;
bool started = false;          // console_start: the text stream stays for good
bool capturing = false;
bool screen_utf8 = false;      // the terminal's locale is UTF-8: glyphs as UTF-8
std::string captured;
std::string handed_out;        // what captured_console returned last

// A write error on the screen (a terminal gone, a reader that closed its end)
// loses the output: there is nobody to show it to, and stdio must not stop
// writing for good or retry for ever.
void write_screen(const char* bytes, size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(1, bytes, length);
        if (n > 0) {
            bytes += n;
            length -= size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd out{1, POLLOUT, 0};
            ::poll(&out, 1, -1);
        } else {
            return;
        }
    }
}

void emit(const char* bytes, size_t length)
{
    if (capturing)
        captured.append(bytes, length);
    else
        write_screen(bytes, length);
}

// Printed text: the tests' capture keeps the bytes as the program printed
// them; the screen gets the glyphs.
void emit_shown(const char* bytes, size_t length)
{
    if (capturing) {
        captured.append(bytes, length);
        return;
    }
    std::string shown;
    render_screen_bytes(bytes, length, screen_utf8, &shown);
    write_screen(shown.data(), shown.size());
}

ssize_t text_write(void*, const char* bytes, size_t length)
{
    char translated[1024];
    size_t used = 0;
    for (size_t i = 0; i < length; ++i) {
        if (used + 2 > sizeof translated) {
            emit_shown(translated, used);
            used = 0;
        }
        if (bytes[i] == '\n')
            translated[used++] = '\r';
        translated[used++] = bytes[i];
    }
    emit_shown(translated, used);
    return ssize_t(length);
}

void install_text_stream()
{
    if (text_stream != nullptr)
        return;
    cookie_io_functions_t functions{};
    functions.write = text_write;
    text_stream = fopencookie(nullptr, "w", functions);
    if (text_stream == nullptr)
        return;
    setvbuf(text_stream, nullptr, _IONBF, 0);
    fflush(stdout);
    glibc_stdout = stdout;
    stdout = text_stream;
}

void remove_text_stream()
{
    if (text_stream == nullptr || started)
        return;
    fflush(stdout);
    stdout = glibc_stdout;
    fclose(text_stream);
    text_stream = nullptr;
}

}  // namespace

void console_start()
{
    screen_utf8 = locale_is_utf8(getenv("LC_ALL"), getenv("LC_CTYPE"), getenv("LANG"));
    install_text_stream();
    started = true;
}

void console_write(const char* bytes, size_t length)
{
    fflush(stdout);
    emit(bytes, length);
}

void console_show(const char* bytes, size_t length)
{
    fflush(stdout);
    emit_shown(bytes, length);
}

void capture_console(bool on)
{
    if (on) {
        install_text_stream();
        fflush(stdout);
        captured.clear();
        capturing = true;
    } else {
        fflush(stdout);
        capturing = false;
        remove_text_stream();
    }
    // The keyboard follows: a test's keys come from push_keys while it
    // captures, and nothing it pushed outlives the capture.
    keys_from_queue(on);
}

bool capture_active() { return capturing; }

void capture_hold(bool held)
{
    if (!capturing || text_stream == nullptr)
        return;
    fflush(stdout);
    stdout = held ? glibc_stdout : text_stream;
}

const char* captured_console(size_t* length)
{
    fflush(stdout);
    handed_out.swap(captured);
    captured.clear();
    if (length != nullptr)
        *length = handed_out.size();
    return handed_out.c_str();
}

}  // namespace host

void console_print(const char* format, ...)
{
    char small[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0)
        return;
    if (size_t(n) < sizeof small) {
        host::console_show(small, size_t(n));
        return;
    }
    std::vector<char> large(size_t(n) + 1);
    va_start(args, format);
    vsnprintf(large.data(), large.size(), format, args);
    va_end(args);
    host::console_show(large.data(), size_t(n));
}

// ESC [H ESC [2J: cursor home, then erase the whole screen. Written to a
// terminal and into a test's capture (where the bytes show when the screen
// was cleared); output into a file or a pipe gets nothing, since there is
// no screen to clear.
void clear_screen()
{
    static const char clear[] = "\x1b[H\x1b[2J";
    fflush(stdout);
    if (host::capture_active() || isatty(1))
        host::console_write(clear, sizeof clear - 1);
}
