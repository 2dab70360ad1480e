// INT 21h AH=4Bh on the host: a child program started with posix_spawn,
// sharing the real-mode memory, raising its software interrupts over a
// socket or a doorbell in shared memory that the foreground serves until the
// child ends.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hw/pc.h"
#include "platform/host/host.h"
#include "platform/host/machine/machine_internal.h"
#include "platform/host/services/services.h"
#include "platform/platform.h"

extern char** environ;

namespace host {
namespace {

// In stepped mode the machine time that passes when nothing happened; in
// real mode the longest the foreground sleeps between looks at the child
// (its end and a quit wake it sooner).
constexpr uint64_t CHILD_WAIT_NS = 5'000'000;
constexpr uint64_t CHILD_WAIT_REAL_NS = 100'000'000;

std::atomic<bool> running{false};
InterruptService service = nullptr;

// ---- The doorbell --------------------------------------------------------------

struct Doorbell {
    int memory = -1;  // the memfd holding `bell`
    int ring = -1;    // the eventfd the child writes while TARVE sleeps
    ChildDoorbell* bell = nullptr;
};
Doorbell doorbell;
// The raises served so far, by whoever is the CPU.
uint32_t served_raises = 0;

long futex(std::atomic<uint32_t>* word, int op, uint32_t value)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

// Made once and kept: every child gets the same page and eventfd.
bool doorbell_ready()
{
    if (doorbell.bell != nullptr)
        return true;
    int memory = memfd_create("tarve-doorbell", MFD_CLOEXEC);
    if (memory < 0 || ftruncate(memory, sizeof(ChildDoorbell)) != 0) {
        if (memory >= 0)
            close(memory);
        return false;
    }
    void* mapped = mmap(nullptr, sizeof(ChildDoorbell), PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    int ring = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (mapped == MAP_FAILED || ring < 0) {
        if (mapped != MAP_FAILED)
            munmap(mapped, sizeof(ChildDoorbell));
        if (ring >= 0)
            close(ring);
        close(memory);
        return false;
    }
    doorbell = Doorbell{memory, ring, new (mapped) ChildDoorbell{}};
    return true;
}

// From the interrupt entry: bytes have come in, a waiting game may look.
// An armed raise is taken by the foreground's wait; one that comes while
// the foreground is on its way to sleep rings the eventfd for it.
void line_activity()
{
    ChildDoorbell* bell = doorbell.bell;
    bell->line_activity.fetch_add(1);
    if (bell->activity_waiters.load() != 0)
        futex(&bell->line_activity, FUTEX_WAKE, INT32_MAX);
    // With the CPU lent, the device thread serves the raise right after this.
    if (bell->armed.load() == 1 && bell->host_asleep.load() != 0 && !cpu_is_lent()) {
        uint64_t one = 1;
        ssize_t ignored = ::write(doorbell.ring, &one, sizeof one);
        (void)ignored;
    }
}

bool armed_raise_due(const ChildDoorbell* bell)
{
    return bell->armed.load() == 1 && bell->line_activity.load() != bell->armed_seen.load();
}

void finish_raise(ChildDoorbell* bell, uint32_t raised)
{
    bell->done.store(raised);
    // Taken, so the child can tell a wake that came from one that did not.
    if (bell->child_asleep.exchange(0) != 0)
        futex(&bell->done, FUTEX_WAKE, INT32_MAX);
}

// After a wait that ended by its timeout: a raise waiting that the child
// rang for (it was done ringing, the eventfd holds nothing and the device
// thread heard no ring meanwhile) was made while TARVE slept and should
// have woken it.
void count_unheard_raise(uint32_t served, uint64_t heard_before)
{
    ChildDoorbell* bell = doorbell.bell;
    if (bell->raised.load() == served || bell->ringing.load() != 0 || lent_wakes_heard.load() != heard_before)
        return;
    pollfd ring{doorbell.ring, POLLIN, 0};
    if (poll(&ring, 1, 0) == 0)
        late_counts.doorbell_ring++;
}

// Every raise the child has rung; the handlers run one after the other.
void serve_doorbell(uint32_t* served)
{
    ChildDoorbell* bell = doorbell.bell;
    for (;;) {
        uint32_t raised = bell->raised.load();
        if (raised == *served)
            return;
        (service != nullptr ? service : software_interrupt)(uint8_t(bell->vector.load()));
        *served = raised;
        finish_raise(bell, raised);
    }
}

// The raise armed for the line, once the line has moved.
void serve_armed(uint32_t* served)
{
    ChildDoorbell* bell = doorbell.bell;
    uint32_t seen = bell->line_activity.load();
    if (bell->armed.load() != 1 || seen == bell->armed_seen.load())
        return;
    uint32_t expected = 1;
    if (!bell->armed.compare_exchange_strong(expected, 2))
        return;
    bell->armed_seen.store(seen);
    uint32_t raised = bell->raised.fetch_add(1) + 1;
    (service != nullptr ? service : software_interrupt)(uint8_t(bell->vector.load()));
    *served = raised;
    uint32_t at = bell->repeat_at.load();
    if (at != 0 && at + 1 < MEMORY_SIZE &&
        uint16_t(linear(at)[0] | linear(at)[1] << 8) == uint16_t(bell->repeat_while.load())) {
        bell->armed.store(1);  // nothing worth waking for: again at the next activity
        return;
    }
    bell->armed.store(0);
    finish_raise(bell, raised);
}

// The device thread's share while the CPU is lent to it.
bool serve_lent()
{
    if (lent_after_idle_look.load())
        count_unheard_raise(served_raises, lent_wakes_heard.load());
    uint32_t before = served_raises;
    serve_doorbell(&served_raises);
    serve_armed(&served_raises);
    return served_raises != before;
}

int dos_error_of(int error)
{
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

// The process environment with the child's descriptors named in it.
std::vector<std::string> child_environment(int memory, int channel, int bell_memory, int bell_ring)
{
    std::vector<std::string> entries;
    std::string memory_name = std::string(CHILD_MEMORY_ENV) + "=";
    std::string channel_name = std::string(CHILD_INTERRUPT_ENV) + "=";
    std::string bell_name = std::string(CHILD_DOORBELL_ENV) + "=";
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (strncmp(*entry, memory_name.c_str(), memory_name.size()) != 0 &&
            strncmp(*entry, channel_name.c_str(), channel_name.size()) != 0 &&
            strncmp(*entry, bell_name.c_str(), bell_name.size()) != 0)
            entries.push_back(*entry);
    if (memory >= 0)
        entries.push_back(memory_name + std::to_string(memory));
    entries.push_back(channel_name + std::to_string(channel));
    if (bell_memory >= 0 && bell_ring >= 0)
        entries.push_back(bell_name + std::to_string(bell_memory) + "," + std::to_string(bell_ring));
    return entries;
}

// One raise of the child's software interrupt: the vector number in, the
// handler run, one 0 byte back. Returns false once the channel is closed.
bool serve_request(int channel)
{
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

bool child_ended(pid_t child)
{
    int status = 0;
    pid_t result = waitpid(child, &status, WNOHANG);
    return result == child || (result < 0 && errno != EINTR);
}

// Serves the socket and the doorbell until the child has ended. The
// foreground keeps its interrupt flag as the caller left it, so the UART's
// interrupts go on being delivered between the child's requests. A quit
// asked for meanwhile (a SIGTERM or SIGHUP to TARVE) is passed on to the
// child first. Before it sleeps the foreground says so in the doorbell, and
// looks once more: a raise that comes after that look rings the eventfd.
// For the sleep it lends the CPU to the device thread, which then serves
// the doorbell and the UART's interrupts itself: a raise or a received
// packet costs no wake of this thread.
void wait_for_child(pid_t child, int channel)
{
    uint32_t& served = served_raises;
    int ended = pidfd_open(child, 0);
    ChildDoorbell* bell = doorbell.bell;
    bool open = true;
    bool passed_on = false;
    bool stepped = machine_stepped();
    uint64_t wait_ns = stepped ? CHILD_WAIT_NS : CHILD_WAIT_REAL_NS;
    for (;;) {
        if (quit_requested() && !passed_on) {
            kill(child, SIGTERM);
            passed_on = true;
        }
        if (bell != nullptr) {
            serve_doorbell(&served);
            serve_armed(&served);
            bell->host_asleep.store(1);
        }
        int idle = cpu_idle_begin();
        if (bell != nullptr && (bell->raised.load() != served || armed_raise_due(bell))) {
            bell->host_asleep.store(0);
            cpu_idle_end(false);
            continue;
        }
        bool lent = cpu_lend(bell != nullptr ? doorbell.ring : -1, bell != nullptr ? serve_lent : nullptr);
        pollfd watch[5] = {{ended, POLLIN, 0},
                           {open ? channel : -1, POLLIN, 0},
                           {bell != nullptr && !lent ? doorbell.ring : -1, POLLIN, 0},
                           {idle, POLLIN, 0},
                           {passed_on ? -1 : quit_fd(), POLLIN, 0}};
        timespec timeout{time_t(wait_ns / 1'000'000'000), long(wait_ns % 1'000'000'000)};
        uint64_t before = now_ns();
        uint64_t heard = lent_wakes_heard.load();
        int ready = ppoll(watch, 5, &timeout, nullptr);
        if (lent)
            cpu_reclaim();
        if (bell != nullptr)
            bell->host_asleep.store(0);
        // The interrupts that woke the sleep run now, before the requests.
        cpu_idle_end(ready > 0 && (watch[3].revents & POLLIN));
        if (ready > 0 && (watch[2].revents & POLLIN)) {
            uint64_t count;
            ssize_t ignored = ::read(doorbell.ring, &count, sizeof count);
            (void)ignored;
        }
        if (ready > 0 && (watch[1].revents & (POLLIN | POLLHUP | POLLERR)))
            open = serve_request(channel);
        if (ready == 0 && bell != nullptr)
            count_unheard_raise(served, heard);
        if ((ready > 0 && watch[0].revents) || ready == 0 || ended < 0) {
            if (bell != nullptr)
                serve_doorbell(&served);
            if (child_ended(child))
                break;
        }
        if (ready == 0 && stepped) {
            // In stepped mode machine time stood still while ppoll slept.
            uint64_t spent = now_ns() - before;
            if (spent < CHILD_WAIT_NS)
                pass_time_ns(CHILD_WAIT_NS - spent);
        }
    }
    if (ended >= 0)
        close(ended);
    if (bell != nullptr)
        late_counts.doorbell_answer += bell->late_answers.exchange(0);
}

}  // namespace

bool child_running() { return running.load(); }

void set_interrupt_service(InterruptService chosen) { service = chosen; }

}  // namespace host

// argv[0] of the child is the program's host path, as DOS gives a program
// its own path; the caller's argv[0] is only the name slot, argv[1..] are the
// arguments. A program not on its drive may be an installed one
// (installed_program). The child gets the terminal as it was found (cooked), the
// default signal mask and handlers, and the current drive's directory.
int run_program(const char* path, const char* const* argv, int* error)
{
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
    else if (path == nullptr || (translate_path(path, true, &program) != 0 && !installed_program(path, &program))) {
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
    // The child's copies of the descriptors must survive the exec.
    int memory = memory_fd() >= 0 ? fcntl(memory_fd(), F_DUPFD, 3) : -1;
    int bell_memory = -1, bell_ring = -1;
    if (doorbell_ready()) {
        bell_memory = fcntl(doorbell.memory, F_DUPFD, 3);
        bell_ring = fcntl(doorbell.ring, F_DUPFD, 3);
        doorbell.bell->char_ns.store(uint32_t(line_char_ns()));
    }
    // Taken before the child runs: its first raise may come at once.
    served_raises = doorbell.bell != nullptr ? doorbell.bell->raised.load() : 0;
    std::vector<std::string> environment = child_environment(memory, sockets[1], bell_memory, bell_ring);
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
    if (bell_memory >= 0)
        close(bell_memory);
    if (bell_ring >= 0)
        close(bell_ring);
    if (failed == 0) {
        ask_short_slice(child);
        running.store(true);
        if (doorbell.bell != nullptr)
            set_receive_notice(line_activity);
        wait_for_child(child, sockets[0]);
        set_receive_notice(nullptr);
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
