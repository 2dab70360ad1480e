// The runtime's start: standard output, the environment, the command line.
#include <stdlib.h>

#include "dos.h"
#include "env.h"

int main(int argc, char** argv);

namespace {

constexpr int MAX_ARGS = 64;
char command_tail[128];
char* arguments[MAX_ARGS + 1];

// Offsets in the PSP, which starts TARVE's segment.
constexpr uintptr_t PSP_ENVIRONMENT = 0x2C;
constexpr uintptr_t PSP_COMMAND_TAIL = 0x80;

template <typename T>
T psp_field(uintptr_t offset)
{
    // Hidden from the optimiser: the PSP lies at offset 0 of our segment,
    // where the language sees no object.
    asm("" : "+r"(offset));
    return *reinterpret_cast<const volatile T*>(offset);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

int split_command_tail()
{
    int length = psp_field<uint8_t>(PSP_COMMAND_TAIL);
    if (length > 126) length = 126;
    for (int i = 0; i < length; ++i) command_tail[i] = psp_field<char>(PSP_COMMAND_TAIL + 1 + i);
    command_tail[length] = 0;
    int argc = 1;
    for (char* p = command_tail; *p != 0 && *p != '\r' && argc < MAX_ARGS;) {
        while (is_blank(*p)) *p++ = 0;
        if (*p == 0 || *p == '\r') break;
        arguments[argc++] = p;
        while (*p != 0 && *p != '\r' && !is_blank(*p)) ++p;
    }
    for (char* p = command_tail; p < command_tail + length; ++p)
        if (*p == '\r') *p = 0;
    arguments[argc] = nullptr;
    return argc;
}

// The environment is copied and DOS's block of it given back: it would stay
// allocated for TARVE's whole run, under the game's feet, for nothing.
void release_environment(uint16_t segment)
{
    if (segment == 0) return;
    DosRegs r;
    r.ax = 0x4900;
    r.es = segment;
    dos_int21(r);
    uintptr_t field = PSP_ENVIRONMENT;
    asm("" : "+r"(field));
    *reinterpret_cast<volatile uint16_t*>(field) = 0;
}

}  // namespace

extern "C" void dos_start() {
    stdio_start();
    uint16_t environment = psp_field<uint16_t>(PSP_ENVIRONMENT);
    env_start(environment);
    release_environment(environment);
    arguments[0] = const_cast<char*>(env_program_name());
    int argc = split_command_tail();
    exit(main(argc, arguments));
}
