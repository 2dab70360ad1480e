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
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/host/lines/line_internal.h"

namespace host {

namespace {

// A pty or a device without modem-control lines: a three-wire cable, whose
// far end is always there.
constexpr LineSignals NO_MODEM_LINES{true, true, false, true};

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
        FILE* f = fopen(path.c_str(), "r");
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
    TtyLine(int fd, bool restore, const termios& saved, std::string lock_path, bool modem_lines)
        : fd_(fd), restore_(restore), saved_(saved), lock_path_(std::move(lock_path)), modem_lines_(modem_lines)
    {
    }
    ~TtyLine() override
    {
        set_control(false, false);
        if (restore_) tcsetattr(fd_, TCSANOW, &saved_);
        close(fd_);
        if (!lock_path_.empty()) unlink(lock_path_.c_str());
    }

    int wait_fd() const override { return fd_; }

    size_t receive(LineByte* out, size_t max) override
    {
        if (!output_.empty()) output_.flush(fd_);
        if (max == 0) return 0;
        uint8_t buffer[512];
        if (max > sizeof buffer) max = sizeof buffer;
        ssize_t n = read(fd_, buffer, max);
        if (n <= 0) return 0;  // EAGAIN, or EIO from a pty nobody holds open
        for (ssize_t i = 0; i < n; i++) out[i] = LineByte{buffer[i], 0};
        return size_t(n);
    }

    void send(uint8_t byte) override
    {
        output_.add(byte);
        output_.flush(fd_);
    }

    void send_run(const uint8_t* bytes, const uint64_t* due_ns, size_t n) override
    {
        (void)due_ns;
        output_.add(bytes, n);
        output_.flush(fd_);
    }

    bool send_ready() const override { return output_.ready(); }
    bool output_pending() const override { return !output_.empty(); }

    void set_control(bool dtr, bool rts) override
    {
        set_modem_bit(TIOCM_DTR, dtr);
        set_modem_bit(TIOCM_RTS, rts);
    }

    void set_break(bool on) override { ioctl(fd_, on ? TIOCSBRK : TIOCCBRK); }

    LineSignals signals() const override
    {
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
        if (tcgetattr(fd_, &t) != 0) return;
        speed_t code = nearest_speed(bits_per_second);
        cfsetispeed(&t, code);
        cfsetospeed(&t, code);
        tcsetattr(fd_, TCSANOW, &t);
    }

private:
    // A pty answers ENOTTY or EINVAL: it has no such lines.
    void set_modem_bit(int bit, bool on) { ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit); }

    int fd_;
    bool restore_;
    termios saved_;
    std::string lock_path_;
    bool modem_lines_;
    OutBuffer output_;
};

bool make_raw(int fd, termios* saved)
{
    if (tcgetattr(fd, saved) != 0) return false;  // ENOTTY: not a terminal, bytes still flow
    termios t = *saved;
    cfmakeraw(&t);  // also clears ISTRIP, which would strip bit 7
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~tcflag_t(HUPCL);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    return true;
}

}  // namespace

Line* make_tty_line(const char* path)
{
    if (!*path) {
        fprintf(stderr, "tarve: tty: needs a device path\n");
        return nullptr;
    }
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "tarve: cannot open %s: %s\n", path, strerror(errno));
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
    return new TtyLine(fd, restore, saved, lock_path, modem_lines);
}

Line* make_pty_line()
{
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
    fprintf(stderr, "%s\n", name);

    class PtyLine : public Line {
    public:
        PtyLine(int master, int slave) : master_(master), slave_(slave) {}
        ~PtyLine() override
        {
            close(master_);
            close(slave_);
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
        OutBuffer output_;
    };
    return new PtyLine(master, slave);
}

}  // namespace host
