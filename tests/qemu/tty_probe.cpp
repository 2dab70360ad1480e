// What a serial device shows from the side: its speed and mode as the driver
// holds them, its modem-control lines, whether another program holds its
// flock and whether a UUCP lock file names it. Runs inside the test guest,
// statically linked, next to the tarve under test.
//
//   tty_probe state DEVICE LOCKFILE           one line, then exit
//   tty_probe watch DEVICE LOCKFILE MS        a line every MS ms until SIGTERM
//                                             (and a last one then) or until the
//                                             device goes away
//
// watch keeps the device open for its whole run and first clears DTR and RTS,
// so that what it sees of those lines afterwards is what the other program
// (the one under test) set: a second open of a tty raises nothing, and the
// kernel drops nothing when a program that is not the last one closes it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

struct Speed {
    speed_t code;
    unsigned long bits_per_second;
};
constexpr Speed SPEEDS[] = {{B0, 0},         {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},
                            {B150, 150},     {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},
                            {B1800, 1800},   {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
                            {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};

long speed_of(speed_t code)
{
    for (const Speed& s : SPEEDS)
        if (s.code == code) return long(s.bits_per_second);
    return -1;
}

volatile sig_atomic_t stop = 0;
void on_term(int) { stop = 1; }

long now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return long(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The flock as /proc/locks lists it: taking it here to see would make the
// program under test find the device in use.
const char* flock_state(const char* device)
{
    struct stat st;
    if (stat(device, &st) != 0) return "unknown";
    char key[64];
    snprintf(key, sizeof key, " %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev), (unsigned long)st.st_ino);
    FILE* f = fopen("/proc/locks", "r");
    if (!f) return "unknown";
    const char* state = "free";
    char line[256];
    while (fgets(line, sizeof line, f))
        if (strstr(line, " FLOCK ") && strstr(line, key)) state = "held";
    fclose(f);
    return state;
}

// False once the device is gone (the tty layer hung it up).
bool report(int fd, const char* device, const char* lock_file, long start)
{
    termios t;
    int bits = 0;
    if (tcgetattr(fd, &t) != 0 || ioctl(fd, TIOCMGET, &bits) != 0) {
        printf("probe t=%ld gone errno=%s\n", now_ms() - start, strerrorname_np(errno));
        fflush(stdout);
        return false;
    }
    bool raw = !(t.c_lflag & (ICANON | ECHO | ISIG)) && !(t.c_oflag & OPOST) && (t.c_cflag & CSIZE) == CS8;
    printf("probe t=%ld ospeed=%ld ispeed=%ld raw=%d clocal=%d crtscts=%d ixoff=%d dtr=%d rts=%d cts=%d dsr=%d dcd=%d ri=%d "
           "flock=%s lck=%s\n",
           now_ms() - start, speed_of(cfgetospeed(&t)), speed_of(cfgetispeed(&t)), raw ? 1 : 0,
           (t.c_cflag & CLOCAL) ? 1 : 0, (t.c_cflag & CRTSCTS) ? 1 : 0, (t.c_iflag & IXOFF) ? 1 : 0, (bits & TIOCM_DTR) ? 1 : 0,
           (bits & TIOCM_RTS) ? 1 : 0, (bits & TIOCM_CTS) ? 1 : 0, (bits & TIOCM_DSR) ? 1 : 0,
           (bits & TIOCM_CD) ? 1 : 0, (bits & TIOCM_RI) ? 1 : 0, flock_state(device),
           access(lock_file, F_OK) == 0 ? "present" : "absent");
    fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    bool watch = argc == 5 && strcmp(argv[1], "watch") == 0;
    if (!watch && !(argc == 4 && strcmp(argv[1], "state") == 0)) {
        fprintf(stderr, "usage: tty_probe state DEVICE LOCKFILE | watch DEVICE LOCKFILE MS\n");
        return 2;
    }
    const char* device = argv[2];
    const char* lock_file = argv[3];
    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        printf("probe cannot open %s: %s\n", device, strerror(errno));
        return 1;
    }
    long start = now_ms();
    if (!watch) return report(fd, device, lock_file, start) ? 0 : 1;

    signal(SIGTERM, on_term);
    int both = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIC, &both);
    long interval = atol(argv[4]);
    timespec pause{interval / 1000, (interval % 1000) * 1000000};
    bool there = true;
    while (!stop && (there = report(fd, device, lock_file, start))) nanosleep(&pause, nullptr);
    // One look that no other program's exit can straddle: the test stops the
    // probe once the program under test has ended.
    if (there) report(fd, device, lock_file, start);
    printf("probe end\n");
    fflush(stdout);
    return 0;
}
