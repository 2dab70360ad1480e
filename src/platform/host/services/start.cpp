// The emulated PC's power-on: the console, the drives, the machine and the
// keyboard, then TARVE itself; and what every way out of the process puts
// back.
//
// Ways out:
//   - error_exit (any quit, any fatal message) calls exit: the atexit
//     handlers stop the machine (DTR drops on a tty line) and give the
//     terminal back as it was found.
//   - SIGTERM, SIGHUP, SIGINT, SIGQUIT: the keyboard turns into Escape, q,
//     Escape, ... and empty lines, so that whatever TARVE waits in (a menu, a
//     modem response, the synchronisation, talk mode) ends and TARVE quits
//     through error_exit, hanging the modem up and releasing the UART. A child
//     program running at the time gets SIGTERM first. While a child runs,
//     the terminal's own interrupt and quit keys (Ctrl-C, Ctrl-\ in the mode
//     the child gets) belong to it: the terminal sends SIGINT or SIGQUIT to
//     the whole foreground group, TARVE included, and TARVE ignores it. A
//     SIGINT or SIGQUIT that a process sent to TARVE is a quit like SIGTERM,
//     child or no child. A second such signal ends the process at once with
//     the terminal restored.
//   - A crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT): the terminal is
//     restored and the signal goes on to whatever handled it before.
//   - SIGPIPE is ignored: a line or a screen whose far end has gone reports
//     an error instead of ending the process. So is SIGXFSZ: a trace that
//     grows past the file size limit is a write that fails, counted and
//     reported at exit like a full disk. Children get both back.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "platform/core_entry.h"
#include "platform/host/host.h"
#include "platform/host/services/services.h"

namespace {

constexpr int QUIT_SIGNALS[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

struct sigaction before_crash[NSIG];

// The kernel marks what a terminal generates SI_KERNEL; kill() and
// sigqueue() leave SI_USER and SI_QUEUE.
bool from_the_terminal(const siginfo_t* info) { return info != nullptr && info->si_code == SI_KERNEL; }

void on_quit_signal(int number, siginfo_t* info, void*)
{
    if ((number == SIGINT || number == SIGQUIT) && host::child_running() && from_the_terminal(info))
        return;
    if (!host::quit_requested()) {
        host::request_quit();
        return;
    }
    host::terminal_restore();
    signal(number, SIG_DFL);
    raise(number);
}

void on_crash(int number)
{
    host::terminal_restore();
    sigaction(number, &before_crash[number], nullptr);
    raise(number);
}

void install_signal_handling()
{
    struct sigaction quit {};
    quit.sa_sigaction = on_quit_signal;
    quit.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&quit.sa_mask);
    for (int number : QUIT_SIGNALS)
        sigaction(number, &quit, nullptr);

    struct sigaction crash {};
    crash.sa_handler = on_crash;
    crash.sa_flags = SA_NODEFER;
    sigemptyset(&crash.sa_mask);
    for (int number : CRASH_SIGNALS)
        sigaction(number, &crash, &before_crash[number]);

    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv)
{
    host::console_start();
    host::clock_follow_wall_time(true);
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr) {
        perror("tarve: current directory");
        return 1;
    }
    if (!host::drives_start(getenv("TARVE_DRIVES"), here))
        return 1;
    host::MachineOptions options = host::options_from_environment();
    host::set_core_entries(&core_entries);
    host::machine_start(options);
    atexit(host::machine_stop);
    install_signal_handling();
    host::keyboard_start(STDIN_FILENO);
    tarve_main(argc, argv);
}
