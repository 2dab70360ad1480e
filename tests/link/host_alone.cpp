// The emulated PC linked alone, without TARVE's core: its library needs
// nothing of the core's, so this program links at all. Run, it starts a
// stepped machine in a child process and raises a vector that holds TARVE's
// NetISR without having given the machine the core's entry points: the
// machine must say so and stop, not carry on as if the handler had run.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/host/host.h"
#include "platform/host/lines/line.h"
#include "platform/host/machine/machine_internal.h"

namespace {

constexpr uint8_t VECTOR = 0x60;
constexpr const char* EXPECTED = "the machine was given no core entries";

[[noreturn]] void raise_without_core()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) _exit(2);
    char setting[32];
    snprintf(setting, sizeof setting, "fd:%d", pair[0]);
    host::MachineOptions options;
    options.stepped = true;
    host::Line* line = host::make_line(setting);
    if (line == nullptr) _exit(2);
    host::machine_start_on_line(options, line);
    set_vector(VECTOR, handler_address(Handler::net_isr));
    host::software_interrupt(VECTOR);
    _exit(0);
}

}  // namespace

int main()
{
    int err[2];
    if (pipe(err) != 0) return 2;
    pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        raise_without_core();
    }
    close(err[1]);
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) said.append(buffer, size_t(n));
    int status = 0;
    waitpid(child, &status, 0);
    bool stopped = WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
    bool told = said.find(EXPECTED) != std::string::npos;
    if (stopped && told) return 0;
    fprintf(stderr, "host_alone: expected an abort saying \"%s\"; got %s, and:\n%s", EXPECTED,
            stopped ? "the abort" : "no abort", said.c_str());
    return 1;
}
