// The game's side of the emulated PC: TARVE hands a child its real-mode
// memory as a memfd and a stream socket on which the child raises a software
// interrupt (one byte, the vector, out; one byte back once the handler ran).
#include <cerrno>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/host/host.h"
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

constexpr uint32_t BLOCK_ID = 0x12345678;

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
    if (net.block->id != BLOCK_ID) {
        error = "no network control block at that address";
        return false;
    }
    net.vector = uint8_t(net.block->interrupt_number);
    return true;
}

bool raise_interrupt(Net& net)
{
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
