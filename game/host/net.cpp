// The game's side of the emulated PC: TARVE hands a child its real-mode
// memory as a memfd and a stream socket on which the child raises a software
// interrupt (one byte, the vector, out; one byte back once the handler ran),
// and a doorbell in shared memory that does the same without a system call
// while TARVE is awake.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <linux/futex.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "platform/host/child.h"
#include "velt.h"

namespace {

bool fd_from_environment(const char* name, int& fd, std::string& error)
{
    const char* text = getenv(name);
    if (!text || !*text) {
        error = std::string(name) + " is not set: this game runs only under TARVE";
        return false;
    }
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (*end != 0 || value < 0) {
        error = std::string(name) + " does not hold a file descriptor";
        return false;
    }
    fd = int(value);
    return true;
}

// How long a raise spins on the doorbell before it sleeps: about what TARVE
// takes to run NetISR while it is awake.
constexpr auto DONE_SPIN = std::chrono::microseconds(5);
// A raise that has slept this long looks whether TARVE is still there.
constexpr long DONE_SLEEP_NS = 100'000'000;
// Without a doorbell a wait for the line polls at this pace.
constexpr auto POLL_SLEEP = std::chrono::microseconds(100);

long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

// The doorbell's descriptors, "M,E"; false when TARVE offers none.
bool map_doorbell(Net& net)
{
    const char* text = getenv(host::CHILD_DOORBELL_ENV);
    if (!text || !*text) return false;
    char* end = nullptr;
    long memory = strtol(text, &end, 10);
    if (*end != ',' || memory < 0) return false;
    long ring = strtol(end + 1, &end, 10);
    if (*end != 0 || ring < 0) return false;
    void* page = mmap(nullptr, sizeof(host::ChildDoorbell), PROT_READ | PROT_WRITE, MAP_SHARED, int(memory), 0);
    if (page == MAP_FAILED) return false;
    net.bell = static_cast<host::ChildDoorbell*>(page);
    net.ring_fd = int(ring);
    return true;
}

// The socket's far end closes when TARVE has gone.
bool tarve_gone(const Net& net)
{
    pollfd p{net.interrupt_fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
}

// Until `done` has moved from `before` (to `raised`, when known). False:
// TARVE has gone, or `until` has come first (no limit when null). A sleep
// that ran out its own fallback (not `until`) with the answer there and
// TARVE's wake never taken is a late answer: counted in the doorbell.
bool wait_done(const Net& net, uint32_t before, const std::chrono::steady_clock::time_point* until)
{
    host::ChildDoorbell& bell = *net.bell;
    auto spin_until = std::chrono::steady_clock::now() + DONE_SPIN;
    while (bell.done.load() == before)
        if (std::chrono::steady_clock::now() >= spin_until) break;
    while (bell.done.load() == before) {
        long ns = DONE_SLEEP_NS;
        bool fallback = true;
        if (until) {
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (left.count() <= ns) {
                ns = long(left.count());
                fallback = false;
            }
        }
        bell.child_asleep.store(1);
        if (bell.done.load() == before) {
            timespec timeout{0, ns};
            if (futex(&bell.done, FUTEX_WAIT, before, &timeout) != 0 && errno == ETIMEDOUT) {
                // Still set: TARVE did not take it to wake this sleep.
                bool unwoken = bell.child_asleep.exchange(0) != 0;
                if (tarve_gone(net)) return false;
                if (fallback && unwoken && bell.done.load() != before) bell.late_answers.fetch_add(1);
            }
        }
        bell.child_asleep.store(0);
    }
    return true;
}

bool ring_doorbell(Net& net)
{
    host::ChildDoorbell& bell = *net.bell;
    bell.ringing.store(1);
    bell.vector.store(net.vector);
    uint32_t before = bell.done.load();
    bell.raised.fetch_add(1);
    if (bell.host_asleep.load()) {
        uint64_t one = 1;
        ssize_t n;
        do n = write(net.ring_fd, &one, sizeof one);
        while (n < 0 && errno == EINTR);
    }
    bell.ringing.store(0);
    return wait_done(net, before, nullptr);
}

}  // namespace

bool connect_net(uint32_t address, Net& net, std::string& error)
{
    int memory_fd = -1;
    if (!fd_from_environment(host::CHILD_MEMORY_ENV, memory_fd, error)) return false;
    if (!fd_from_environment(host::CHILD_INTERRUPT_ENV, net.interrupt_fd, error)) return false;
    if (address + sizeof(NetControlBlock) > host::MEMORY_SIZE) {
        error = "the control block's address lies beyond real-mode memory";
        return false;
    }
    void* memory = mmap(nullptr, host::MEMORY_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, memory_fd, 0);
    if (memory == MAP_FAILED) {
        error = "cannot map real-mode memory";
        return false;
    }
    if (address % alignof(NetControlBlock) != 0) {
        error = "the control block's address is not aligned";
        return false;
    }
    net.block = reinterpret_cast<NetControlBlock*>(static_cast<uint8_t*>(memory) + address);
    if (net.block->id != NET_BLOCK_ID) {
        error = "no network control block at that address";
        return false;
    }
    net.vector = uint8_t(net.block->interrupt_number);
    map_doorbell(net);
    return true;
}

bool raise_interrupt(Net& net)
{
    if (net.bell) return ring_doorbell(net);
    uint8_t vector = net.vector;
    ssize_t n;
    do n = write(net.interrupt_fd, &vector, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) return false;
    uint8_t answer = 0;
    do n = read(net.interrupt_fd, &answer, 1);
    while (n < 0 && errno == EINTR);
    return n == 1;
}

uint32_t line_activity(const Net& net) { return net.bell ? net.bell->line_activity.load() : 0; }

int raise_when_line_moves(Net& net, uint32_t& seen, double ms, uint32_t repeat_at, uint16_t repeat_while)
{
    if (!net.bell) {
        wait_for_line(net, seen, ms);
        return raise_interrupt(net) ? 1 : -1;
    }
    host::ChildDoorbell& bell = *net.bell;
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double, std::milli>(std::max(ms, 0.0)));
    bell.vector.store(net.vector);
    bell.armed_seen.store(seen);
    bell.repeat_at.store(repeat_at);
    bell.repeat_while.store(repeat_while);
    uint32_t before = bell.done.load();
    bell.armed.store(1);
    uint32_t now_seen = bell.line_activity.load();
    uint32_t armed = 1;
    if (now_seen != seen && bell.armed.compare_exchange_strong(armed, 0)) {
        // It moved before TARVE could see the raise armed: raise now.
        seen = now_seen;
        return raise_interrupt(net) ? 1 : -1;
    }
    if (wait_done(net, before, &until)) {
        seen = bell.armed_seen.load();
        return 1;
    }
    // Taken back, unless TARVE is running it: then its answer follows, or
    // it arms it again.
    for (;;) {
        armed = 1;
        if (bell.armed.compare_exchange_strong(armed, 0)) {
            // A repeat found nothing each time; the block says so.
            return tarve_gone(net) ? -1 : 0;
        }
        if (bell.done.load() != before) {
            seen = bell.armed_seen.load();
            return 1;
        }
        std::this_thread::yield();
    }
}

void wait_for_line(const Net& net, uint32_t seen, double ms)
{
    if (ms <= 0) return;
    if (!net.bell) {
        std::this_thread::sleep_for(std::min(std::chrono::duration<double, std::milli>(ms),
                                             std::chrono::duration<double, std::milli>(POLL_SLEEP)));
        return;
    }
    host::ChildDoorbell& bell = *net.bell;
    long ns = ms >= 1000.0 ? 999'999'999L : long(ms * 1e6);
    timespec timeout{0, ns};
    bell.activity_waiters.fetch_add(1);
    if (bell.line_activity.load() == seen) futex(&bell.line_activity, FUTEX_WAIT, seen, &timeout);
    bell.activity_waiters.fetch_sub(1);
}

uint32_t line_char_ns(const Net& net) { return net.bell ? net.bell->char_ns.load() : 0; }
