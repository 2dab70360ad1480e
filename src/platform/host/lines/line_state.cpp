// What the line tells the operator about itself: its role, whether a peer is
// there, that the peer went. The PC's screen belongs to TARVE and the game,
// so the line speaks where it spoils nothing: the terminal's title (which
// tmux shows too), and one line on standard error when standard error is not
// the terminal (a log file, a pipe).
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "platform/host/lines/line_internal.h"

namespace host {

namespace {

constexpr size_t STATE_SIZE = 200;
// xterm's window operations: push the window title on a stack, pop it again.
// Terminals without the stack ignore them.
constexpr char TITLE_PUSH[] = "\x1b[22;2t";
constexpr char TITLE_POP[] = "\x1b[23;2t";

std::mutex state_lock;
char state[STATE_SIZE];  // what the line said last, as shown
int title_fd = -2;       // -2: not looked for yet; -1: no terminal

void write_all(int fd, const char* text, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n <= 0) return;  // a title is worth no retry
        text += n;
        length -= size_t(n);
    }
}

void pop_title()
{
    std::lock_guard<std::mutex> hold(state_lock);
    if (title_fd >= 0) write_all(title_fd, TITLE_POP, sizeof TITLE_POP - 1);
    title_fd = -1;
}

// The screen is standard output; a title goes there, or to standard error when
// only that is a terminal. The title the terminal had is put back at exit.
int find_title_fd()
{
    int fd = isatty(STDOUT_FILENO) ? STDOUT_FILENO : isatty(STDERR_FILENO) ? STDERR_FILENO : -1;
    if (fd >= 0) {
        write_all(fd, TITLE_PUSH, sizeof TITLE_PUSH - 1);
        atexit(pop_title);
    }
    return fd;
}

void say(bool on_stderr, const char* format, va_list args)
{
    char text[STATE_SIZE];
    vsnprintf(text, sizeof text, format, args);
    // Names in the text come from the operator (a path, a host name): a
    // control byte among them must not reach the terminal as one.
    for (char* c = text; *c; c++)
        if (uint8_t(*c) < 0x20 || uint8_t(*c) >= 0x7F) *c = '?';

    std::lock_guard<std::mutex> hold(state_lock);
    if (strcmp(text, state) == 0) return;
    memcpy(state, text, sizeof state);
    if (title_fd == -2) title_fd = find_title_fd();
    if (title_fd >= 0) {
        // OSC 2: the window title, ended by BEL. One write, so that it never
        // lands inside another escape sequence of the screen.
        char title[STATE_SIZE + 16];
        int n = snprintf(title, sizeof title, "\x1b]2;TARVE: %s\x07", text);
        write_all(title_fd, title, size_t(n));
    }
    if (on_stderr && !isatty(STDERR_FILENO)) fprintf(stderr, "tarve: line: %s\n", text);
}

}  // namespace

void report_line_state(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    say(true, format, args);
    va_end(args);
}

void report_line_title(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    say(false, format, args);
    va_end(args);
}

void line_state(char* out, size_t size)
{
    std::lock_guard<std::mutex> hold(state_lock);
    snprintf(out, size, "%s", state);
}

}  // namespace host
