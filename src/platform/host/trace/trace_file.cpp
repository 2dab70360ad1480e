// The line monitor's file writer (format in trace_file.h).
#include "platform/host/trace/trace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace host {

namespace {

constexpr size_t RUN_LIMIT = 4096;

}  // namespace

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

size_t uvarint_size(uint64_t v)
{
    uint8_t bytes[10];
    return trace_uvarint(bytes, v);
}

uint64_t zigzag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }

}  // namespace

uint64_t trace_monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

TraceFile* TraceFile::create(const char* path, uint8_t clock, uint8_t recorder)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "tarve: trace file %s: %s\n", path, strerror(errno));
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
    file->buffer_.insert(file->buffer_.end(), TRACE_MAGIC, TRACE_MAGIC + sizeof TRACE_MAGIC);
    const uint8_t rest[4] = {TRACE_VERSION, clock, recorder, 0};
    file->buffer_.insert(file->buffer_.end(), rest, rest + 4);
    file->last_flush_ = trace_monotonic_ns();
    return file;
}

TraceFile::~TraceFile()
{
    flush();
    close(fd_);
}

void TraceFile::put_header(TraceRecord type, uint64_t at, size_t length)
{
    buffer_.push_back(uint8_t(type));
    put_uvarint(buffer_, zigzag(int64_t(at - last_time_)));
    put_uvarint(buffer_, length);
    last_time_ = at;
}

void TraceFile::close_run(uint8_t dir)
{
    Run& run = runs_[dir];
    if (!run.open) return;
    run.open = false;
    size_t n = run.data.size();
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
    size_t n = strnlen(text, sizeof payload - 1);
    payload[0] = dir;
    memcpy(payload + 1, text, n);
    record(type, at, payload, n + 1);
}

void TraceFile::write_out(std::vector<uint8_t>& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a full disk: the trace ends here, the line goes on
        done += size_t(n);
    }
    data.clear();
}

void TraceFile::flush_if_due(uint64_t host_now)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        size_t pending = buffer_.size() + runs_[0].data.size() + runs_[1].data.size();
        if (pending == 0) return;
        if (host_now - last_flush_ < FLUSH_NS && pending < FLUSH_BYTES) return;
    }
    flush();
}

void TraceFile::flush()
{
    // The file is written outside the record lock, so a slow disk never holds
    // up a thread that only wants to add a record.
    std::lock_guard<std::mutex> writing(write_mutex_);
    std::vector<uint8_t> out;
    out.reserve(FLUSH_BYTES * 2);
    {
        std::lock_guard<std::mutex> hold(mutex_);
        close_run(0);
        close_run(1);
        out.swap(buffer_);
        last_flush_ = trace_monotonic_ns();
    }
    write_out(out);
}

}  // namespace host
