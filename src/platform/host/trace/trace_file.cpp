// The line monitor's file writer (format in trace_file.h).
#include "platform/host/trace/trace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace host {

namespace {

// Most data bytes one BYTES record may hold; the next byte starts a new run.
constexpr size_t RUN_LIMIT = 4096;

}  // namespace

// Each byte but the last has its top bit set to say that more follow: 300 becomes 0xAC 0x02. A
// 64-bit value needs at most ten bytes.
size_t trace_uvarint(uint8_t* out, uint64_t v)
{
    size_t n = 0;
    while (v >= 0x80) {
        out[n++] = uint8_t(v | 0x80);
        v >>= 7;
    }
    out[n++] = uint8_t(v);
    return n;
}

namespace {

void put_uvarint(std::vector<uint8_t>& out, uint64_t v)
{
    uint8_t bytes[10];
    out.insert(out.end(), bytes, bytes + trace_uvarint(bytes, v));
}

// Encodes into a scratch array just for the length, which a record's header needs before its
// payload is written.
size_t uvarint_size(uint64_t v)
{
    uint8_t bytes[10];
    return trace_uvarint(bytes, v);
}

// Folds the sign into the lowest bit, so 0, -1, 1, -2 become 0, 1, 2, 3 and a small step back in
// time stays short.
uint64_t zigzag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }

}  // namespace

uint64_t trace_monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

namespace {

std::string directory_of(const char* path)
{
    std::string dir(path);
    size_t slash = dir.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
}

// Why a file found at a trace's path is not one to replace; null when it is.
const char* refusal(const struct stat& file, const char* path)
{
    if (S_ISLNK(file.st_mode)) return "is a symbolic link; a trace is never written through one";
    if (S_ISDIR(file.st_mode)) return "is a directory";
    if (S_ISFIFO(file.st_mode)) return "is a FIFO (named pipe), not a regular file";
    if (S_ISCHR(file.st_mode) || S_ISBLK(file.st_mode)) return "is a device, not a regular file";
    if (S_ISSOCK(file.st_mode)) return "is a socket, not a regular file";
    if (!S_ISREG(file.st_mode)) return "is not a regular file";
    if (file.st_uid == geteuid()) return nullptr;
    struct stat parent;
    if (stat(directory_of(path).c_str(), &parent) == 0 && (parent.st_mode & S_ISVTX) && (parent.st_mode & S_IWOTH) &&
        file.st_uid != parent.st_uid)
        return "belongs to another user, in a sticky directory anyone may write to; it is not replaced";
    return nullptr;
}

void say(std::string* why, const char* text)
{
    if (why) *why = text;
}

void say_error(std::string* why, int error)
{
    if (why) *why = std::string("cannot be written: ") + strerror(error);
}

// The file to write a trace into, in place at path, or -1 with why. It is
// made anew beside path (O_EXCL: nothing planted there is ever opened) and
// renamed over path at once, so that what path named before (a link, a file
// with other names, one swapped in after the look) is replaced as a name and
// never written through, and a writer killed later still leaves its trace
// at path. replaced: the size of the file that was there, or -1.
int open_trace_path(const char* path, std::string* why, int64_t* replaced)
{
    struct stat before;
    bool existed = lstat(path, &before) == 0;
    if (!existed && errno != ENOENT) {
        say_error(why, errno);
        return -1;
    }
    if (existed) {
        if (const char* bad = refusal(before, path)) {
            say(why, bad);
            return -1;
        }
    }
    std::string fresh;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; attempt++) {
        char suffix[64];
        snprintf(suffix, sizeof suffix, ".new-%ld-%llx", long(getpid()),
                 (unsigned long long)(trace_monotonic_ns() + uint64_t(attempt)));
        fresh = std::string(path) + suffix;
        fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        say_error(why, errno);
        return -1;
    }
    if (rename(fresh.c_str(), path) != 0) {
        int error = errno;
        unlink(fresh.c_str());
        close(fd);
        struct stat now;
        const char* bad = lstat(path, &now) == 0 ? refusal(now, path) : nullptr;
        if (bad)
            say(why, bad);
        else
            say_error(why, error);
        return -1;
    }
    *replaced = existed && before.st_size > 0 ? int64_t(before.st_size) : -1;
    return fd;
}

bool write_all(int fd, const uint8_t* data, size_t n, size_t* done, int* error)
{
    *done = 0;
    while (*done < n) {
        ssize_t k = write(fd, data + *done, n - *done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            *error = k < 0 ? errno : EIO;
            return false;
        }
        *done += size_t(k);  // a short write: the rest goes again, to fail or not
    }
    return true;
}

uint64_t read_uvarint(const uint8_t* p, size_t n, size_t* at)
{
    uint64_t v = 0;
    for (int shift = 0; *at < n && shift < 64; shift += 7) {
        uint8_t b = p[(*at)++];
        v |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) return v;
    }
    *at = n + 1;  // cut short
    return 0;
}

// The records that lie whole in the first n bytes of data, which begins at
// a record, and where the last of them ends.
uint64_t whole_records(const uint8_t* data, size_t n, size_t* end)
{
    uint64_t count = 0;
    size_t at = 0;
    *end = 0;
    while (at < n) {
        at++;  // type
        read_uvarint(data, n, &at);
        uint64_t length = read_uvarint(data, n, &at);
        if (at > n || length > n - at) break;
        at += size_t(length);
        *end = at;
        count++;
    }
    return count;
}

}  // namespace

bool trace_path_usable(const char* path, std::string* why)
{
    struct stat file;
    if (lstat(path, &file) == 0) {
        if (const char* bad = refusal(file, path)) {
            say(why, bad);
            return false;
        }
    } else if (errno != ENOENT) {
        say_error(why, errno);
        return false;
    }
    // The trace is made in the directory, whether or not a file is there.
    if (faccessat(AT_FDCWD, directory_of(path).c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        say_error(why, errno);
        return false;
    }
    return true;
}

std::string trace_tally_text(const char* path, const TraceTally& tally)
{
    char text[300];
    std::string out;
    if (tally.lost_records > 0) {
        snprintf(text, sizeof text, " lost its last %llu records (%llu bytes): %s; the file stops after %llu bytes",
                 (unsigned long long)tally.lost_records, (unsigned long long)tally.lost_bytes, strerror(tally.error),
                 (unsigned long long)tally.file_bytes);
        out = std::string("trace ") + path + text;
    }
    if (tally.replaced >= 0) {
        snprintf(text, sizeof text, " the file of %lld bytes that was there", (long long)tally.replaced);
        out += out.empty() ? std::string("trace ") + path + " replaced" + text : std::string("; it replaced") + text;
    }
    return out;
}

TraceFile* TraceFile::create(const char* path, uint8_t clock, uint8_t recorder, std::string* why)
{
    int64_t replaced = -1;
    int fd = open_trace_path(path, why, &replaced);
    if (fd < 0) return nullptr;
    uint8_t header[sizeof TRACE_MAGIC + 4];
    memcpy(header, TRACE_MAGIC, sizeof TRACE_MAGIC);
    const uint8_t rest[4] = {TRACE_VERSION, clock, recorder, 0};
    memcpy(header + sizeof TRACE_MAGIC, rest, 4);
    // The header now: a disk already full is said at the start.
    size_t done = 0;
    int error = 0;
    if (!write_all(fd, header, sizeof header, &done, &error)) {
        say_error(why, error);
        close(fd);
        return nullptr;
    }
    TraceFile* file = new TraceFile(fd);
    file->buffer_.reserve(FLUSH_BYTES * 2);
    // Received bytes are recorded wherever the UART takes them, which can be
    // the CPU's interrupt entry (a signal handler): the runs have their room
    // from the start, so recording a byte does not allocate there.
    for (Run& run : file->runs_) {
        run.data.reserve(RUN_LIMIT);
        run.gaps.reserve(RUN_LIMIT * 4);
    }
    file->tally_.file_bytes = sizeof header;
    file->tally_.replaced = replaced;
    file->last_flush_ = trace_monotonic_ns();
    return file;
}

TraceFile::~TraceFile() { finish(); }

TraceTally TraceFile::tally()
{
    std::lock_guard<std::mutex> writing(write_mutex_);
    return tally_;
}

TraceTally TraceFile::finish()
{
    flush();
    std::lock_guard<std::mutex> writing(write_mutex_);
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    return tally_;
}

void TraceFile::put_header(TraceRecord type, uint64_t at, size_t length)
{
    buffered_records_++;
    buffer_.push_back(uint8_t(type));
    put_uvarint(buffer_, zigzag(int64_t(at - last_time_)));
    put_uvarint(buffer_, length);
    last_time_ = at;
}

// Turns the open run into a BYTES record; call with mutex_ held. Until then the run has no place
// in buffer_, so records made meanwhile stand before it.
void TraceFile::close_run(uint8_t dir)
{
    Run& run = runs_[dir];
    if (!run.open) return;
    run.open = false;
    size_t n = run.data.size();
    // Direction byte, count, data, gaps: three bytes 100 and 200 ns apart take 1 + 1 + 3 + 3 = 8,
    // as 200 needs two bytes.
    put_header(TraceRecord::bytes, run.start, 1 + uvarint_size(n) + n + run.gaps.size());
    buffer_.push_back(dir);
    put_uvarint(buffer_, n);
    buffer_.insert(buffer_.end(), run.data.begin(), run.data.end());
    buffer_.insert(buffer_.end(), run.gaps.begin(), run.gaps.end());
    run.data.clear();
    run.gaps.clear();
}

void TraceFile::bytes(uint8_t dir, uint64_t at, const uint8_t* data, size_t n)
{
    std::lock_guard<std::mutex> hold(mutex_);
    dir &= 1;
    Run& run = runs_[dir];
    for (size_t i = 0; i < n; i++) {
        // A run's times do not go back, and it has a bound.
        if (run.open && (at < run.last || run.data.size() >= RUN_LIMIT)) close_run(dir);
        if (!run.open) {
            run.open = true;
            run.start = run.last = at;
        } else {
            // Cannot go below zero, since a time earlier than run.last has just closed the run.
            // The first byte has no gap; its time is the record's.
            put_uvarint(run.gaps, at - run.last);
            run.last = at;
        }
        run.data.push_back(data[i]);
    }
}

void TraceFile::record(TraceRecord type, uint64_t at, const uint8_t* payload, size_t n)
{
    std::lock_guard<std::mutex> hold(mutex_);
    // A byte with a line condition is a byte of its direction's stream: the
    // bytes before it go first.
    if (type == TraceRecord::condition && n > 0) close_run(payload[0] & 1);
    put_header(type, at, n);
    buffer_.insert(buffer_.end(), payload, payload + n);
}

void TraceFile::text(TraceRecord type, uint64_t at, const char* text)
{
    record(type, at, reinterpret_cast<const uint8_t*>(text), strlen(text));
}

void TraceFile::text_with_dir(TraceRecord type, uint8_t dir, uint64_t at, const char* text)
{
    uint8_t payload[256];
    // Text beyond 255 bytes is cut, leaving room for the direction byte.
    size_t n = strnlen(text, sizeof payload - 1);
    payload[0] = dir;
    memcpy(payload + 1, text, n);
    record(type, at, payload, n + 1);
}

void TraceFile::write_out(std::vector<uint8_t>& data, uint64_t records)
{
    size_t done = 0;
    if (fd_ >= 0 && !tally_.error && write_all(fd_, data.data(), data.size(), &done, &tally_.error)) {
        tally_.file_bytes += data.size();
    } else {
        // The file ends in this buffer; whatever follows a gap would read as
        // nonsense, so nothing is written after it.
        size_t whole_end = 0;
        uint64_t whole = whole_records(data.data(), done, &whole_end);
        tally_.file_bytes += done;
        tally_.lost_records += records - whole;
        tally_.lost_bytes += data.size() - whole_end;
    }
    data.clear();
}

void TraceFile::flush_if_due(uint64_t host_now)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Open runs count too, otherwise plain bytes alone would never make a flush due.
        size_t pending = buffer_.size() + runs_[0].data.size() + runs_[1].data.size();
        if (pending == 0) return;
        if (host_now - last_flush_ < FLUSH_NS && pending < FLUSH_BYTES) return;
    }
    // Called after the lock above is released, because flush() takes mutex_ itself and std::mutex
    // cannot be locked twice by one thread.
    flush();
}

void TraceFile::flush()
{
    // The file is written outside the record lock, so a slow disk never holds
    // up a thread that only wants to add a record.
    std::lock_guard<std::mutex> writing(write_mutex_);
    std::vector<uint8_t> out;
    out.reserve(FLUSH_BYTES * 2);
    uint64_t records;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        close_run(0);
        close_run(1);
        out.swap(buffer_);
        records = buffered_records_;
        buffered_records_ = 0;
        last_flush_ = trace_monotonic_ns();
    }
    write_out(out, records);
}

}  // namespace host
