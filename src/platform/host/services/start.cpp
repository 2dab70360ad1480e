// The emulated PC's power-on: the console, the drives, the machine and the
// keyboard, then TARVE itself; and what every way out of the process puts
// back.
//
// `tarve --help` (-h) and `tarve --version`, as the first argument, are the
// host's own: they are answered before anything else is touched (no line is
// opened, the terminal keeps its mode). Any other argument goes on to the
// DOS program, which shows its own usage text.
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
#include <cstring>

#include <unistd.h>

#include "platform/core_entry.h"
#include "platform/host/host.h"
#include "platform/host/services/services.h"
#include "tarve_version.h"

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

constexpr const char* HELP = "usage: tarve [ARGUMENT...]     TARVE on an emulated PC, in this directory\n"
                             "       tarve --help | -h | --version\n"
                             "\n"
                             "TARVE reads MODEM.CFG as on DOS. Any argument but these goes on to the DOS\n"
                             "program, which then shows its usage text.\n"
                             "\n"
                             "Settings of the emulated PC (environment, all optional):\n"
                             "  TARVE_LINE          what the serial cable is plugged into (below)\n"
                             "  TARVE_DEFAULT_PORT  the default line's port on 127.0.0.1 (23410)\n"
                             "  TARVE_UART          16550A (default), 16550 or 8250\n"
                             "  TARVE_COM           1 to 4: where the UART sits (default 1; keep it = COM=)\n"
                             "  TARVE_BUS           isa (default), mca or none\n"
                             "  TARVE_IVT           vectors other programs hold, e.g. 60:busy,61:iret\n"
                             "  TARVE_LOAD_SEGMENT  hex segment where DOS loaded TARVE (0x0B00)\n"
                             "  TARVE_DRIVES        drive letters over directories, e.g. C=/games,D=/data\n"
                             "  TARVE_LOCK_DIR      where tty: lines put their lock files (/var/lock)\n"
                             "  TARVE_FAULTS        line faults on purpose, e.g. drop:0.001,corrupt:0.001\n"
                             "  TARVE_FAULT_SEED    the seed of those faults\n"
                             "  TARVE_TRACE         a file that records everything on the line\n"
                             "  TARVE_EXIT_REPORT   a file that gets what the PC did not give back at exit\n"
                             "  COMSPEC             the shell that the DOS Shell entry runs\n"
                             "\n"
                             "Lines (TARVE_LINE):\n"
                             "  unset               the default line: listen on 127.0.0.1:23410, or call\n"
                             "                      the instance that listens there\n"
                             "  listen:[ADDR:]PORT  a TCP listener, on 127.0.0.1 unless ADDR is given\n"
                             "  connect:HOST:PORT   calls a TCP peer, again while nobody answers\n"
                             "  rfc2217:HOST:PORT   a remote serial port (RFC 2217): speed, format and\n"
                             "                      modem lines follow the UART's both ways\n"
                             "  listen:[ADDR:]PORT,rfc2217\n"
                             "                      the emulated PC as such a port for one client\n"
                             "  fd:N                an already open socket\n"
                             "  ...,handshake       on a TCP line: the null-modem handshake of DOS emulators\n"
                             "  ...,telnet          on a TCP line: Telnet, BINARY both ways, 0xFF as IAC IAC\n"
                             "  tty:PATH            a serial device or a pty, raw and locked\n"
                             "  pty[:LINK]          a new pseudo-terminal, LINK a symbolic link to it\n"
                             "  modem:[listen=[ADDR:]PORT][,book=FILE][,speed=BPS][,telnet]\n"
                             "                      an emulated Hayes modem between the UART and TCP\n"
                             "\n"
                             "The whole story: man tarve\n";

// The host's own options: true when argv asked for one (it has been answered).
bool host_option(int argc, char** argv)
{
    if (argc < 2) return false;
    if (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")) {
        fputs(HELP, stdout);
        return true;
    }
    if (!strcmp(argv[1], "--version")) {
        printf("tarve %s\n", TARVE_VERSION);
        return true;
    }
    return false;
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
    if (host_option(argc, argv)) return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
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
