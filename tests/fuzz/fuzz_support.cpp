#include "fuzz_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/host/host.h"
#include "platform/host/machine/machine_internal.h"
#include "platform/host/services/services.h"
#include "serial/queue.h"
#include "serial/uart.h"
#include "support/core_state.h"

size_t FuzzLine::receive(host::LineByte* out, size_t max)
{
    size_t n = 0;
    while (n < max && !pending.empty()) {
        out[n++] = {pending.front(), 0};
        pending.pop_front();
    }
    // Only once the UART and rx_queue hold nothing more: a key waiting is
    // always looked at before the line, so an earlier ESC would cut the
    // input short.
    if (n == 0 && escape_when_quiet && !escaped_ && host::uart.hold_count == 0 && host::uart.rx_count == 0 &&
        rx_queue.size == 0) {
        escaped_ = true;
        host::push_keys("\x1b", 1);
    }
    return n;
}

void FuzzLine::send(uint8_t byte)
{
    sent += char(byte);
    if (byte == '\r' && !reply.empty()) say(reply);
}

namespace {

std::string scratch_dir;

void make_scratch_dir()
{
    if (!scratch_dir.empty()) return;
    char pattern[] = "/tmp/tarve-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) fuzz_fail("no scratch directory");
    scratch_dir = pattern;
    if (!host::drives_start(nullptr, scratch_dir.c_str())) fuzz_fail("drive C: not set up");
    // The scratch directory goes with the process, whichever way it ends.
    atexit([] {
        std::string file = scratch_dir + "/MODEM.CFG";
        unlink(file.c_str());
        rmdir(scratch_dir.c_str());
    });
}

}  // namespace

FuzzLine* fresh_machine()
{
    make_scratch_dir();
    // The old machine is still up: the core gives back what it took from it.
    if (host::machine_running()) reset_core_state();
    auto* line = new FuzzLine;
    host::MachineOptions options;
    options.stepped = true;
    host::set_core_entries(&core_entries);
    host::machine_start_on_line(options, line);
    reset_core_state();
    // Off and on: the capture buffer and any keys left over go.
    host::capture_console(false);
    host::capture_console(true);
    return line;
}

FuzzLine* fresh_machine_with_port()
{
    FuzzLine* line = fresh_machine();
    settings_for_test_uart(115200);
    init_port();
    (void)host::captured_console();
    return line;
}

void write_modem_cfg(const uint8_t* bytes, size_t n)
{
    make_scratch_dir();
    std::string path = scratch_dir + "/MODEM.CFG";
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr || fwrite(bytes, 1, n, file) != n || fclose(file) != 0) fuzz_fail("MODEM.CFG not written");
}

void fuzz_fail(const char* what)
{
    host::capture_hold(true);
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}
