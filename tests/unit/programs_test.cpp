// run_program: DOS errors, the child's arguments, environment, signals,
// directory and terminal, and the software interrupts it raises over its
// channel.
//
// The child is this test program again, started through a link named
// CHILD.EXE; TARVE_TEST_CHILD tells it, before any test runs, what to do.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include "platform/host/host.h"
#include "platform/host/services/services.h"
#include "platform/platform.h"
#include "support/scratch_dir.h"

namespace {

// Real-mode bytes the child and the handler leave for each other.
constexpr uint32_t CHILD_MARK = 0x4F0;
// The child writes the byte before this one and the handler writes this one, so each side can show
// that it sees the other's writes.
constexpr uint32_t HANDLER_MARK = 0x4F1;

// ---- The child's side ------------------------------------------------------------

std::vector<std::string> own_arguments()
{
    // The child runs before main, where argv is not at hand. The kernel ends each argument with a
    // NUL, and splitting there keeps empty arguments.
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(cmdline, arg, '\0'))
        args.push_back(arg);
    return args;
}

// F_GETFD fails on a closed descriptor, so this tells whether the number named in the environment
// really was inherited.
bool valid_fd(const char* name)
{
    const char* value = getenv(name);
    return value != nullptr && fcntl(atoi(value), F_GETFD) >= 0;
}

void report(const std::string& text)
{
    // The path is relative, so the report lands in the child's current directory; the parent looks
    // for it in bin, which checks the directory too. The temporary stream closes at the end of the
    // statement, which matters because the callers leave through _exit.
    std::ofstream("report.txt") << text;
}

[[noreturn]] void child_reports() {
    std::ostringstream out;
    for (const std::string& arg : own_arguments())
        out << "arg=" << arg << "\n";
    const char* seen = getenv("TARVE_TEST_SEEN");
    out << "seen=" << (seen != nullptr ? seen : "(none)") << "\n";
    sigset_t mask;
    // With a null set this changes nothing and only reads the current mask.
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    struct sigaction usr1;
    sigaction(SIGUSR1, nullptr, &usr1);
    out << "usr2 blocked=" << sigismember(&mask, SIGUSR2) << " usr1 ignored=" << (usr1.sa_handler == SIG_IGN) << "\n";
    out << "memory fd=" << valid_fd(host::CHILD_MEMORY_ENV) << " interrupt fd=" << valid_fd(host::CHILD_INTERRUPT_ENV)
        << "\n";
    report(out.str());
    // Ends the process without running static destructors or returning to the test program's
    // start-up.
    _exit(0);
}

// One raise on the doorbell, as host.h describes it; the answer is 0 once
// the handler has returned.
uint8_t ring(host::ChildDoorbell* bell, int ring_fd, uint8_t vector)
{
    // The vector must be in place before raised goes up, since the count is what announces the
    // raise.
    bell->vector.store(vector);
    // fetch_add returns the old count, so adding 1 gives the number of this raise, which done must
    // reach.
    uint32_t raised = bell->raised.fetch_add(1) + 1;
    // The descriptor is written only if the host says that it sleeps; otherwise the raised count
    // alone announces the interrupt.
    if (bell->host_asleep.load()) {
        uint64_t one = 1;
        if (write(ring_fd, &one, sizeof one) != sizeof one)
            _exit(5);
    }
    // Gives up after 100,000 waits of at least 20 microseconds, two seconds or more, so an
    // unanswered raise is reported as 255 instead of hanging the test.
    for (int i = 0; i < 100'000 && bell->done.load() != raised; ++i)
        usleep(20);
    return bell->done.load() == raised ? 0 : 0xFF;
}

// Raises INT 66h and INT 60h as the game does: the vector out, the answer
// in, over the socket or the doorbell.
// asleep: before each raise, wait until TARVE sleeps waiting for the child
// (it lends the CPU right after saying so), and a while longer.
[[noreturn]] void child_interrupts(bool doorbell, bool asleep = false) {
    int memory_fd = atoi(getenv(host::CHILD_MEMORY_ENV));
    int channel = atoi(getenv(host::CHILD_INTERRUPT_ENV));
    // The mapping has to be shared, or the two marks would stay in each process's own copy.
    void* mapped = mmap(nullptr, host::MEMORY_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, memory_fd, 0);
    if (mapped == MAP_FAILED)
        _exit(3);
    uint8_t* memory = static_cast<uint8_t*>(mapped);
    host::ChildDoorbell* bell = nullptr;
    int ring_fd = -1;
    if (doorbell) {
        int bell_fd = -1;
        const char* named = getenv(host::CHILD_DOORBELL_ENV);
        // The variable holds two descriptors, the doorbell page first and the one that wakes the
        // host second.
        if (named == nullptr || sscanf(named, "%d,%d", &bell_fd, &ring_fd) != 2)
            _exit(6);
        void* page = mmap(nullptr, sizeof(host::ChildDoorbell), PROT_READ | PROT_WRITE, MAP_SHARED, bell_fd, 0);
        if (page == MAP_FAILED)
            _exit(3);
        bell = static_cast<host::ChildDoorbell*>(page);
    }
    // Written before the first raise, because the handler samples it on its first call.
    memory[CHILD_MARK] = 0xA5;
    std::ostringstream out;
    for (uint8_t vector : {uint8_t(0x66), uint8_t(0x60)}) {
        uint8_t answer = 0xFF;
        if (asleep) {
            while (bell->host_asleep.load() == 0)
                usleep(1000);
            usleep(50'000);
        }
        if (doorbell)
            answer = ring(bell, ring_fd, vector);
        else if (write(channel, &vector, 1) != 1 || read(channel, &answer, 1) != 1)
            _exit(4);
        // The handler's mark is read only after the answer, when the handler has finished writing
        // it.
        out << "answer=" << int(answer) << " handler saw=" << int(memory[HANDLER_MARK]) << "\n";
    }
    report(out.str());
    _exit(0);
}

[[noreturn]] void child_checks_terminal() {
    // Opened by name, since terminal modes belong to the device and not to a descriptor. O_NOCTTY
    // keeps it from becoming the child's controlling terminal.
    int fd = open(getenv("TARVE_TEST_TTY"), O_RDWR | O_NOCTTY);
    termios mode{};
    tcgetattr(fd, &mode);
    report("canonical=" + std::to_string((mode.c_lflag & ICANON) != 0) +
           " echo=" + std::to_string((mode.c_lflag & ECHO) != 0) + "\n");
    _exit(0);
}

// Runs while globals are being initialised, before main. Without the variable it returns false and
// the tests run as usual; with it the process ends here whatever the mode, so a child never starts
// the tests again. Globals defined further down may not be constructed yet, so the child's
// functions must not use them.
const bool child_done = [] {
    const char* mode = getenv("TARVE_TEST_CHILD");
    if (mode == nullptr)
        return false;
    std::string m = mode;
    if (m == "report")
        child_reports();
    if (m == "interrupts" || m == "doorbell")
        child_interrupts(m == "doorbell");
    if (m == "doorbell-asleep")
        child_interrupts(true, true);
    if (m == "terminal")
        child_checks_terminal();
    if (m == "killed")
        raise(SIGKILL);
    _exit(2);
}();

// ---- TARVE's side ---------------------------------------------------------------

class Programs : public ::testing::Test {
protected:
    ScratchDir scratch;
    std::string top;
    // Static storage outlives each fixture object, so the text remains valid even if the
    // environment keeps a pointer to it.
    static inline char child_mode[64];
    void SetUp() override
    {
        ASSERT_TRUE(scratch.make("programs"));
        top = scratch.path();
        ASSERT_EQ(mkdir((top + "/bin").c_str(), 0755), 0);
        char self[4096];
        // readlink adds no terminator, so one byte is held back for the zero written below.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        self[n] = 0;
        ASSERT_EQ(symlink(self, (top + "/bin/CHILD.EXE").c_str()), 0);
        // One file lacks execute permission and the other has it but holds no program, which gives
        // two different DOS errors.
        write_file("bin/plain.txt", "text", 0644);
        write_file("bin/junk.exe", "\x01\x02 not a program", 0755);
        ASSERT_TRUE(host::drives_start(nullptr, top.c_str()));
        ASSERT_EQ(change_dir("C:\\BIN"), 0);
    }
    void TearDown() override
    {
        // The handler is removed so that it cannot serve a child of a later test.
        host::set_interrupt_service(nullptr);
        snprintf(child_mode, sizeof child_mode, "TARVE_TEST_CHILD=");
        put_env(child_mode);
        scratch.remove();
    }
    void write_file(const std::string& name, const std::string& content, mode_t mode)
    {
        std::string path = top + "/" + name;
        // The stream is closed before chmod, which sets the exact mode whatever the umask took
        // away.
        std::ofstream(path) << content;
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    void run_child(const char* mode, std::vector<const char*> argv = {"VELT", nullptr})
    {
        snprintf(child_mode, sizeof child_mode, "TARVE_TEST_CHILD=%s", mode);
        put_env(child_mode);
        // Starts at -1, which is no DOS error, to check that a successful run leaves the variable
        // alone.
        int error = -1;
        EXPECT_EQ(run_program("C:\\bin\\child.exe", argv.data(), &error), 0) << mode;
        EXPECT_EQ(error, -1) << mode << ": error set after a run";
    }
    std::string child_report()
    {
        std::ifstream in(top + "/bin/report.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(Programs, ProgramsThatCannotStartGiveTheirDosError)
{
    const struct {
        const char* path;
        int error;
    } cases[] = {
        {"C:\\BIN\\NOPE.EXE", 2},  {"C:\\NODIR\\VELT.EXE", 2}, {"E:\\VELT.EXE", 2},
        {"C:\\BIN\\PLAIN.TXT", 5}, {"C:\\BIN", 5},             {"C:\\BIN\\JUNK.EXE", 11},
    };
    const char* argv[] = {"VELT", "-net", "1234", nullptr};
    // The codes are DOS's: 2 file not found, 5 access denied, 11 bad format. A missing directory
    // or drive also gives 2, and running a directory gives 5.
    for (const auto& c : cases) {
        int error = 0;
        EXPECT_EQ(run_program(c.path, argv, &error), -1) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
}

// A shell named the Linux way (COMSPEC=/bin/sh) runs as it stands; a Linux
// path that names nothing is still looked up, and not found, as a DOS path.
TEST_F(Programs, AnExistingLinuxPathRunsAsItStands)
{
    const char* argv[] = {"SHELL", nullptr};
    int error = 0;
    EXPECT_EQ(run_program("/bin/true", argv, &error), 0);
    EXPECT_EQ(run_program("/bin/no-such-shell", argv, &error), -1);
    EXPECT_EQ(error, 2);
}

TEST_F(Programs, TheChildGetsArgumentsEnvironmentDefaultSignalsAndTheDirectory)
{
    static char seen[] = "TARVE_TEST_SEEN=Type 'EXIT' to return to tarve$_$p$g";
    put_env(seen);
    sigset_t usr2, before;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    // A blocked signal and an ignored one both survive exec, so the child reports two zeros only
    // if run_program resets them.
    sigprocmask(SIG_BLOCK, &usr2, &before);
    auto old_usr1 = signal(SIGUSR1, SIG_IGN);

    run_child("report", {"the name slot", "-deathmatch", "", "-net", "654321", nullptr});

    // Both signal settings are restored before the check, so they do not leak into later tests.
    signal(SIGUSR1, old_usr1);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    // The first argument is the Linux path of the program and not the caller's "the name slot";
    // the empty argument keeps its place.
    EXPECT_EQ(child_report(), "arg=" + top + "/bin/CHILD.EXE\n"
                              "arg=-deathmatch\n"
                              "arg=\n"
                              "arg=-net\n"
                              "arg=654321\n"
                              "seen=Type 'EXIT' to return to tarve$_$p$g\n"
                              "usr2 blocked=0 usr1 ignored=0\n"
                              "memory fd=1 interrupt fd=1\n");
    static char remove[] = "TARVE_TEST_SEEN=";
    put_env(remove);
}

std::vector<int> vectors_served;
int mark_at_first_call = -1;

void record_interrupt(uint8_t vector)
{
    // Sampled on the first call only; clearing vectors_served therefore also arms it for the next
    // channel.
    if (vectors_served.empty())
        mark_at_first_call = host::memory()[CHILD_MARK];
    vectors_served.push_back(vector);
    host::memory()[HANDLER_MARK] = vector;
}

TEST_F(Programs, TheChildsSoftwareInterruptsAreServedInTurnOverTheSocketOrTheDoorbell)
{
    for (const char* channel : {"interrupts", "doorbell"}) {
        SCOPED_TRACE(channel);
        vectors_served.clear();
        // Zeroed for each channel, so 0xA5 must come from this round's child and not from the one
        // before.
        host::memory()[CHILD_MARK] = 0;
        host::set_interrupt_service(record_interrupt);
        run_child(channel);
        EXPECT_EQ(vectors_served, (std::vector<int>{0x66, 0x60}));
        EXPECT_EQ(mark_at_first_call, 0xA5);
        // 102 and 96 are 0x66 and 0x60 in decimal, so each answer came after its own interrupt had
        // been handled.
        EXPECT_EQ(child_report(), "answer=0 handler saw=102\nanswer=0 handler saw=96\n");
    }
}

// While TARVE only waits for its child, the running machine's device thread
// is the CPU: it serves the doorbell itself, and gives the CPU back when the
// child has ended. (A raise that comes before TARVE lends the CPU is the CPU
// thread's, so the child raises only once TARVE sleeps.)
std::vector<pid_t> serving_threads;
// Entry i here and in serving_threads describe the same raise.
std::vector<bool> served_while_lent;

void record_serving_thread(uint8_t vector)
{
    serving_threads.push_back(pid_t(syscall(SYS_gettid)));
    served_while_lent.push_back(host::cpu_is_lent());
    host::memory()[HANDLER_MARK] = vector;
}

TEST_F(Programs, WhileTarveWaitsTheDeviceThreadServesTheDoorbell)
{
    // One end becomes the machine's line; the test holds the other open until the machine has
    // stopped.
    int line[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, line), 0);
    char spec[32];
    snprintf(spec, sizeof spec, "fd:%d", line[0]);
    host::MachineOptions options;
    options.line = spec;
    host::machine_start(options);
    serving_threads.clear();
    served_while_lent.clear();
    host::set_interrupt_service(record_serving_thread);
    run_child("doorbell-asleep");
    host::set_interrupt_service(nullptr);
    EXPECT_EQ(child_report(), "answer=0 handler saw=102\nanswer=0 handler saw=96\n");
    ASSERT_EQ(serving_threads.size(), 2u);
    // The test calls run_program on this thread, so this is the CPU thread that must not have
    // served the raises.
    pid_t cpu_thread = pid_t(syscall(SYS_gettid));
    for (size_t i = 0; i < serving_threads.size(); ++i) {
        EXPECT_TRUE(served_while_lent[i]) << "raise " << i << " came before TARVE lent the CPU";
        EXPECT_NE(serving_threads[i], cpu_thread) << "raise " << i << " waited for the CPU thread";
    }
    EXPECT_FALSE(host::cpu_is_lent()) << "run_program returned without taking the CPU back";
    host::machine_stop();
    close(line[1]);
}

// run_child expects 0 and an untouched error, so death by a signal still counts as a completed run
// and not as a failure to start.
TEST_F(Programs, AChildEndedByASignalHasRun) { run_child("killed"); }

TEST_F(Programs, TheChildGetsTheTerminalAsFoundAndTarveTakesItBackRaw)
{
    // A pseudo-terminal gives the test a terminal of its own, whatever standard input is.
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    static char tty[128];
    snprintf(tty, sizeof tty, "TARVE_TEST_TTY=%s", ttyname(slave));
    put_env(tty);
    host::keyboard_start(slave);
    run_child("terminal");
    termios after;
    tcgetattr(slave, &after);
    // Line editing and echo must be off again once the child has ended, although the child saw
    // both on.
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), 0u);
    host::keyboard_stop();
    close(slave);
    close(master);
    // A new pseudo-terminal starts with both on, and the child must find that state and not the
    // raw mode set by keyboard_start.
    EXPECT_EQ(child_report(), "canonical=1 echo=1\n");
}

}  // namespace
