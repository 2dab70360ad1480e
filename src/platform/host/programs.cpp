// INT 21h AH=4Bh on the host: a child program started with posix_spawn,
// sharing the real-mode memory, raising its software interrupts over a
// socket that the foreground serves until the child ends.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/host/host.h"
#include "platform/host/services.h"
#include "platform/platform.h"

extern char** environ;

namespace host {
namespace {

constexpr int DOS_FILE_NOT_FOUND = 2;
constexpr int DOS_ACCESS_DENIED = 5;
constexpr int DOS_NOT_ENOUGH_MEMORY = 8;
constexpr int DOS_BAD_FORMAT = 11;

// The longest the foreground sleeps between looks at the child; in stepped
// mode the machine time that passes when nothing happened in it.
constexpr uint64_t CHILD_WAIT_NS = 5'000'000;

std::atomic<bool> running{false};
InterruptService service = nullptr;

int dos_error_of(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG: return DOS_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY: return DOS_ACCESS_DENIED;
    case ENOMEM:
    case E2BIG:
    case EAGAIN:
    case EMFILE:
    case ENFILE: return DOS_NOT_ENOUGH_MEMORY;
    default: return DOS_BAD_FORMAT;  // ENOEXEC, EINVAL: not a program this machine runs
    }
}

// The process environment with the child's two descriptors named in it.
std::vector<std::string> child_environment(int memory, int channel) {
    std::vector<std::string> entries;
    std::string memory_name = std::string(CHILD_MEMORY_ENV) + "=";
    std::string channel_name = std::string(CHILD_INTERRUPT_ENV) + "=";
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (strncmp(*entry, memory_name.c_str(), memory_name.size()) != 0 &&
            strncmp(*entry, channel_name.c_str(), channel_name.size()) != 0)
            entries.push_back(*entry);
    if (memory >= 0)
        entries.push_back(memory_name + std::to_string(memory));
    entries.push_back(channel_name + std::to_string(channel));
    return entries;
}

// One raise of the child's software interrupt: the vector number in, the
// handler run, one 0 byte back. Returns false once the channel is closed.
bool serve_request(int channel) {
    uint8_t vector = 0;
    ssize_t n = ::read(channel, &vector, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n != 1)
        return false;
    (service != nullptr ? service : software_interrupt)(vector);
    uint8_t done = 0;
    while (::send(channel, &done, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    return true;
}

bool child_ended(pid_t child) {
    int status = 0;
    pid_t result = waitpid(child, &status, WNOHANG);
    return result == child || (result < 0 && errno != EINTR);
}

// Serves the channel until the child has ended. The foreground keeps its
// interrupt flag as the caller left it, so the UART's interrupts go on being
// delivered between the child's requests. A quit asked for meanwhile (a
// SIGTERM or SIGHUP to TARVE) is passed on to the child first.
void wait_for_child(pid_t child, int channel) {
    int ended = pidfd_open(child, 0);
    bool open = true;
    bool passed_on = false;
    for (;;) {
        if (quit_requested() && !passed_on) {
            kill(child, SIGTERM);
            passed_on = true;
        }
        pollfd watch[2] = {{ended, POLLIN, 0}, {open ? channel : -1, POLLIN, 0}};
        timespec timeout{0, long(CHILD_WAIT_NS)};
        uint64_t before = now_ns();
        int ready = ppoll(watch, 2, &timeout, nullptr);
        if (ready > 0 && (watch[1].revents & (POLLIN | POLLHUP | POLLERR)))
            open = serve_request(channel);
        if (child_ended(child))
            break;
        if (ready == 0) {
            // In stepped mode machine time stood still while ppoll slept.
            uint64_t spent = now_ns() - before;
            if (spent < CHILD_WAIT_NS)
                pass_time_ns(CHILD_WAIT_NS - spent);
        }
    }
    if (ended >= 0)
        close(ended);
}

}  // namespace

bool child_running() { return running.load(); }

void set_interrupt_service(InterruptService chosen) { service = chosen; }

}  // namespace host

// argv[0] of the child is the program's host path, as DOS gives a program
// its own path; the caller's argv[0] is only the name slot, argv[1..] are the
// arguments. The child gets the terminal as it was found (cooked), the
// default signal mask and handlers, and the current drive's directory.
int run_program(const char* path, const char* const* argv, int* error) {
    using namespace host;
    int unused = 0;
    if (error == nullptr)
        error = &unused;
    std::string program;
    // COMSPEC on a Linux host names a Linux shell (/bin/sh): an absolute
    // host path to a file that exists is run as it stands, as fopen takes a
    // name that opens as it is. Every other name is a DOS path.
    struct stat status;
    if (path != nullptr && path[0] == '/' && stat(path, &status) == 0 && S_ISREG(status.st_mode))
        program = path;
    else if (path == nullptr || translate_path(path, true, &program) != 0) {
        *error = DOS_FILE_NOT_FOUND;
        return -1;
    }
    std::vector<char*> arguments{program.data()};
    if (argv != nullptr && argv[0] != nullptr)
        for (const char* const* arg = argv + 1; *arg != nullptr; ++arg)
            arguments.push_back(const_cast<char*>(*arg));
    arguments.push_back(nullptr);

    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) {
        *error = DOS_NOT_ENOUGH_MEMORY;
        return -1;
    }
    fcntl(sockets[0], F_SETFD, FD_CLOEXEC);
    // The child's copy of the memory descriptor must survive the exec.
    int memory = memory_fd() >= 0 ? fcntl(memory_fd(), F_DUPFD, 3) : -1;
    std::vector<std::string> environment = child_environment(memory, sockets[1]);
    std::vector<char*> env;
    for (std::string& entry : environment)
        env.push_back(entry.data());
    env.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    fflush(stdout);
    terminal_lend();
    pid_t child = 0;
    int failed = posix_spawn(&child, program.c_str(), nullptr, &attributes, arguments.data(), env.data());
    posix_spawnattr_destroy(&attributes);
    close(sockets[1]);
    if (memory >= 0)
        close(memory);
    if (failed == 0) {
        running.store(true);
        wait_for_child(child, sockets[0]);
        running.store(false);
    }
    close(sockets[0]);
    terminal_take_back();
    if (failed != 0) {
        *error = dos_error_of(failed);
        return -1;
    }
    return 0;
}
