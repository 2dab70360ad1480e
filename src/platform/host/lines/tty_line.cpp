// Serial devices and pseudo-terminals: raw mode, DTR and RTS on the device's
// modem-control lines, locked against other programs the way Unix dialers do.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/host/lines/line_internal.h"

namespace host {

namespace {

// A pty or a device without modem-control lines: a three-wire cable, whose
// far end is always there.
constexpr LineSignals NO_MODEM_LINES{true, true, false, true};
// A device that has gone away (a USB adapter pulled out, the far side of a
// pty closed): an unplugged cable.
constexpr LineSignals UNPLUGGED{false, false, false, false};

struct Speed {
    uint32_t bits_per_second;
    speed_t code;
};
constexpr Speed SPEEDS[] = {{50, B50},       {75, B75},       {110, B110},     {134, B134},   {150, B150},
                            {200, B200},     {300, B300},     {600, B600},     {1200, B1200}, {1800, B1800},
                            {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200},
                            {38400, B38400}, {57600, B57600}, {115200, B115200}};

speed_t nearest_speed(uint32_t bps)
{
    speed_t best = B9600;
    uint32_t best_gap = UINT32_MAX;
    for (const Speed& s : SPEEDS) {
        uint32_t gap = s.bits_per_second > bps ? s.bits_per_second - bps : bps - s.bits_per_second;
        if (gap < best_gap) {
            best_gap = gap;
            best = s.code;
        }
    }
    return best;
}

// The speed in bit/s of a termios code from the table; 0 for another.
uint32_t bits_per_second_of(speed_t code)
{
    for (const Speed& s : SPEEDS)
        if (s.code == code) return s.bits_per_second;
    return 0;
}

// UUCP lock files: LCK..NAME holding the owner's PID as ten characters and a
// newline. A lock whose process is gone is stale and taken over.
std::string lock_path_for(const char* device)
{
    const char* dir = getenv("TARVE_LOCK_DIR");
    if (!dir || !*dir) dir = "/var/lock";
    std::string name = strncmp(device, "/dev/", 5) == 0 ? device + 5 : device;
    for (char& c : name)
        if (c == '/') c = '_';
    return std::string(dir) + "/LCK.." + name;
}

// 1 taken, 0 no lock directory to use (go on without), -1 held by another process.
int take_uucp_lock(const std::string& path, long* owner)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char text[16];
            int n = snprintf(text, sizeof text, "%10ld\n", long(getpid()));
            bool written = write(fd, text, size_t(n)) == n;
            close(fd);
            return written ? 1 : 0;
        }
        if (errno != EEXIST) return 0;
        FILE* f = fopen(path.c_str(), "re");
        long pid = 0;
        if (f) {
            if (fscanf(f, "%ld", &pid) != 1) pid = 0;
            fclose(f);
        }
        if (pid > 0 && pid != long(getpid()) && (kill(pid_t(pid), 0) == 0 || errno == EPERM)) {
            *owner = pid;
            return -1;
        }
        unlink(path.c_str());
    }
    return 0;
}

class TtyLine : public Line {
public:
    TtyLine(const char* path, int fd, bool restore, const termios& saved, std::string lock_path, bool modem_lines)
        : path_(path), fd_(fd), restore_(restore), saved_(saved), lock_path_(std::move(lock_path)),
          modem_lines_(modem_lines)
    {
        termios t;
        show_speed(tcgetattr(fd_, &t) == 0 ? bits_per_second_of(cfgetospeed(&t)) : 0);
    }
    ~TtyLine() override
    {
        if (!gone_) {
            set_control(false, false);
            if (restore_) tcsetattr(fd_, TCSANOW, &saved_);
        }
        close(fd_);
        if (!lock_path_.empty()) unlink(lock_path_.c_str());
    }

    // A hung-up descriptor is always readable: nothing to wait on once gone.
    int wait_fd() const override { return gone_ ? -1 : fd_; }

    size_t receive(LineByte* out, size_t max) override
    {
        if (gone_) return 0;
        if (!output_.empty() && !output_.flush(fd_)) check_gone(errno);
        if (max == 0 || gone_) return 0;
        uint8_t buffer[512];
        if (max > sizeof buffer) max = sizeof buffer;
        ssize_t n = read(fd_, buffer, max);
        // A non-blocking tty reads 0 only once it has been hung up; EAGAIN is
        // no data yet, and EIO from a pty nobody holds open passes.
        if (n == 0) lose_device();
        if (n < 0) check_gone(errno);
        if (n <= 0) return 0;
        for (ssize_t i = 0; i < n; i++) out[i] = LineByte{buffer[i], 0};
        return size_t(n);
    }

    void send(uint8_t byte) override
    {
        if (gone_) return;  // unplugged: the byte goes nowhere
        output_.add(byte);
        if (!output_.flush(fd_)) check_gone(errno);
    }

    void send_run(const uint8_t* bytes, const uint64_t* due_ns, size_t n) override
    {
        (void)due_ns;
        if (gone_) return;  // as send: the run goes nowhere
        output_.add(bytes, n);
        if (!output_.flush(fd_)) check_gone(errno);
    }

    bool send_ready() const override { return output_.ready(); }
    bool output_pending() const override { return !output_.empty(); }

    void set_control(bool dtr, bool rts) override
    {
        if (gone_) return;
        set_modem_bit(TIOCM_DTR, dtr);
        set_modem_bit(TIOCM_RTS, rts);
    }

    void set_break(bool on) override
    {
        if (!gone_) ioctl(fd_, on ? TIOCSBRK : TIOCCBRK);
    }

    LineSignals signals() const override
    {
        if (gone_) return UNPLUGGED;
        int bits = 0;
        if (!modem_lines_ || ioctl(fd_, TIOCMGET, &bits) != 0) return NO_MODEM_LINES;
        return LineSignals{bool(bits & TIOCM_CTS), bool(bits & TIOCM_DSR), bool(bits & TIOCM_RI),
                           bool(bits & TIOCM_CD)};
    }

    // A real device shifts the bits out at its own speed; a pty has none and
    // the UART must keep the pace.
    bool paces_itself() const override { return modem_lines_; }

    void set_speed(uint32_t bits_per_second) override
    {
        termios t;
        if (gone_ || tcgetattr(fd_, &t) != 0) return;
        speed_t code = nearest_speed(bits_per_second);
        cfsetispeed(&t, code);
        cfsetospeed(&t, code);
        tcsetattr(fd_, TCSANOW, &t);
        show_speed(bits_per_second_of(code));
    }

private:
    // The title: the device and the speed it was set to.
    void show_speed(uint32_t bits_per_second)
    {
        if (bits_per_second != 0)
            report_line_title("tty %s at %u bit/s", path_.c_str(), unsigned(bits_per_second));
        else
            report_line_title("tty %s", path_.c_str());
    }

    // A pty answers ENOTTY or EINVAL: it has no such lines.
    void set_modem_bit(int bit, bool on) { ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit); }

    // A real device answers EIO between its removal and the hang-up that
    // follows, ENODEV or ENXIO once its driver let go of it.
    void check_gone(int error)
    {
        if (error == ENODEV || error == ENXIO || (error == EIO && modem_lines_)) lose_device();
    }

    // What was on its way is lost with the cable; the descriptor stays open
    // (and the device locked) until the line is closed.
    void lose_device()
    {
        if (!gone_) report_line_title("tty %s has gone: an unplugged cable", path_.c_str());
        gone_ = true;
        output_.clear();
    }

    std::string path_;
    int fd_;
    bool restore_;
    termios saved_;
    std::string lock_path_;
    bool modem_lines_;
    bool gone_ = false;
    OutBuffer output_;
};

bool make_raw(int fd, termios* saved)
{
    if (tcgetattr(fd, saved) != 0) return false;  // ENOTTY: not a terminal, bytes still flow
    termios t = *saved;
    cfmakeraw(&t);  // also clears ISTRIP, which would strip bit 7
    t.c_cflag |= CLOCAL | CREAD;
    // The emulated UART has no flow control of its own, and the program on it
    // sees CTS itself: the driver must neither hold output back on CTS nor
    // put XOFF and XON bytes into the line, whatever the last program left.
    t.c_cflag &= ~tcflag_t(HUPCL | CRTSCTS);
    t.c_iflag &= ~tcflag_t(IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    return true;
}

// A serial port and a pty are character devices; a regular file, a
// directory or a pipe would take the line's bytes without ever being one.
const char* kind_of(mode_t mode)
{
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISBLK(mode)) return "a block device";
    return "not a device";
}

bool not_a_tty_device(const char* path, const struct stat& status)
{
    if (S_ISCHR(status.st_mode)) return false;
    fprintf(stderr, "tarve: tty:%s is %s; tty: takes a serial device or a pty (a character device)\n", path,
            kind_of(status.st_mode));
    return true;
}

}  // namespace

Line* make_tty_line(const char* path)
{
    if (!*path) {
        fprintf(stderr, "tarve: tty: needs a device path\n");
        return nullptr;
    }
    // Looked at before it is opened (opening a pipe could wait, a directory
    // cannot be opened for writing), and again once open, in case it changed.
    struct stat status;
    if (stat(path, &status) == 0 && not_a_tty_device(path, status)) return nullptr;
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "tarve: cannot open %s: %s\n", path, strerror(errno));
        return nullptr;
    }
    if (fstat(fd, &status) != 0 || not_a_tty_device(path, status)) {
        close(fd);
        return nullptr;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        fprintf(stderr, "tarve: %s is in use by another program\n", path);
        close(fd);
        return nullptr;
    }
    std::string lock_path = lock_path_for(path);
    long owner = 0;
    int locked = take_uucp_lock(lock_path, &owner);
    if (locked < 0) {
        fprintf(stderr, "tarve: %s is locked by process %ld (%s)\n", path, owner, lock_path.c_str());
        close(fd);
        return nullptr;
    }
    if (locked == 0) lock_path.clear();
    termios saved{};
    bool restore = make_raw(fd, &saved);
    int bits = 0;
    bool modem_lines = ioctl(fd, TIOCMGET, &bits) == 0;
    return new TtyLine(path, fd, restore, saved, lock_path, modem_lines);
}

namespace {

// A fixed name for the pty (pty:LINK): a symbolic link, as a terminal
// program or a modem emulator can be told one name for good. Only a link
// that leads nowhere any more (left by a run that was killed) is replaced;
// anything else at LINK may be another program's, and stays.
bool make_link(const char* link, const char* target)
{
    struct stat there;
    if (lstat(link, &there) == 0) {
        struct stat end;
        if (!S_ISLNK(there.st_mode) || stat(link, &end) == 0) {
            fprintf(stderr, "tarve: %s already exists; pty:%s makes it anew only in place of a dangling link\n", link,
                    link);
            return false;
        }
        unlink(link);
    }
    if (symlink(target, link) != 0) {
        fprintf(stderr, "tarve: cannot make the link %s: %s\n", link, strerror(errno));
        return false;
    }
    return true;
}

// The link goes with the line, unless something else has taken its place.
void remove_link(const std::string& link, const std::string& target)
{
    char now[256];
    ssize_t n = readlink(link.c_str(), now, sizeof now - 1);
    if (n < 0) return;
    now[n] = 0;
    if (target == now) unlink(link.c_str());
}

}  // namespace

Line* make_pty_line(const char* link)
{
    if (link && !*link) {
        fprintf(stderr, "tarve: pty: needs a link path after the colon\n");
        return nullptr;
    }
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        fprintf(stderr, "tarve: cannot make a pseudo-terminal: %s\n", strerror(errno));
        if (master >= 0) close(master);
        return nullptr;
    }
    const char* name = ptsname(master);
    // Holding the far side open keeps the pty alive while no program has it,
    // and gives it raw mode before anyone opens it.
    int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave < 0) {
        fprintf(stderr, "tarve: cannot open %s: %s\n", name ? name : "the pseudo-terminal", strerror(errno));
        close(master);
        return nullptr;
    }
    termios unused;
    make_raw(slave, &unused);
    if (link && !make_link(link, name)) {
        close(slave);
        close(master);
        return nullptr;
    }
    fprintf(stderr, "%s\n", name);
    if (link)
        report_line_title("pty %s, as %s", name, link);
    else
        report_line_title("pty %s", name);

    class PtyLine : public Line {
    public:
        PtyLine(int master, int slave, const char* link, const char* name)
            : master_(master), slave_(slave), link_(link ? link : ""), name_(name)
        {
        }
        ~PtyLine() override
        {
            close(master_);
            close(slave_);
            if (!link_.empty()) remove_link(link_, name_);
        }
        int wait_fd() const override { return master_; }
        size_t receive(LineByte* out, size_t max) override
        {
            if (!output_.empty()) output_.flush(master_);
            uint8_t buffer[512];
            if (max > sizeof buffer) max = sizeof buffer;
            ssize_t n = read(master_, buffer, max);
            if (n <= 0) return 0;
            for (ssize_t i = 0; i < n; i++) out[i] = LineByte{buffer[i], 0};
            return size_t(n);
        }
        void send(uint8_t byte) override
        {
            output_.add(byte);
            output_.flush(master_);
        }
        void send_run(const uint8_t* bytes, const uint64_t* due_ns, size_t n) override
        {
            (void)due_ns;
            output_.add(bytes, n);
            output_.flush(master_);
        }
        bool send_ready() const override { return output_.ready(); }
        bool output_pending() const override { return !output_.empty(); }
        void set_control(bool, bool) override {}
        LineSignals signals() const override { return NO_MODEM_LINES; }

    private:
        int master_, slave_;
        std::string link_, name_;
        OutBuffer output_;
    };
    return new PtyLine(master, slave, link, name);
}

}  // namespace host
