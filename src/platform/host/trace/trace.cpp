// The recorder around the emulated PC's line (TARVE_TRACE=FILE).
#include "platform/host/trace/trace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <string>

#include "platform/host/host.h"

namespace host {

namespace {

// These two values lead the payloads that carry a direction and also pick the run in
// TraceFile::bytes, which masks them to one bit, so they must stay 0 and 1.
constexpr uint8_t SENT = 0;
constexpr uint8_t RECEIVED = 1;
constexpr uint8_t CONTROL_DTR = 0x01, CONTROL_RTS = 0x02, CONTROL_BREAK = 0x04;
constexpr uint8_t STATUS_CTS = 0x01, STATUS_DSR = 0x02, STATUS_RI = 0x04, STATUS_DCD = 0x08;

// The one file of this process; null while nothing is recorded.
std::atomic<TraceFile*> active{nullptr};

// Packs the four modem lines into one byte so that a change shows in a single comparison: CTS and
// DCD up give 0x01 | 0x08 = 0x09.
uint8_t status_bits(LineSignals s)
{
    return uint8_t((s.cts ? STATUS_CTS : 0) | (s.dsr ? STATUS_DSR : 0) | (s.ri ? STATUS_RI : 0) |
                   (s.dcd ? STATUS_DCD : 0));
}

// Owns both the real line and the trace file. It passes each call on to the inner line, and by
// publishing the file in active it lets the free trace functions below write to the same file.
class TracedLine : public Line {
public:
    TracedLine(Line* inner, TraceFile* file, const char* path) : inner_(inner), file_(file), path_(path)
    {
        // The starting status is remembered as well as recorded, so that signals() later adds a
        // record only when a line has changed.
        last_status_ = status_bits(inner_->signals());
        uint64_t t = now_ns();
        file_->text_with_dir(TraceRecord::direction, SENT, t, "sent");
        file_->text_with_dir(TraceRecord::direction, RECEIVED, t, "received");
        file_->record(TraceRecord::status, t, &last_status_, 1);
        // Published last: until this store the free trace functions find null and return, so the
        // direction names and the first status come ahead of their records.
        active.store(file_);
    }
    ~TracedLine() override
    {
        delete inner_;  // what it says as it goes is still recorded
        // Cleared before the file is finished and deleted, so that a trace call made afterwards
        // finds null.
        active.store(nullptr);
        // finish() writes what is still buffered and closes the file. Its tally has to be taken
        // here, because the destructor calls finish() too but drops the result.
        TraceTally tally = file_->finish();
        delete file_;
        std::string report = trace_tally_text(path_.c_str(), tally);
        if (!report.empty()) fprintf(stderr, "tarve: %s\n", report.c_str());
    }

    int wait_fd() const override { return inner_->wait_fd(); }

    // Called at every step of the device thread: the moment to sample the
    // program's queue and to write out what has been collected. The bytes
    // read here are recorded as the UART takes them (trace_received): a
    // read brings many at once, the receiver has them one by one.
    size_t receive(LineByte* out, size_t max) override
    {
        size_t n = inner_->receive(out, max);
        uint64_t t = now_ns();
        const CoreEntries* core = core_entries_in_use();
        int16_t queued = core != nullptr ? core->transmit_backlog() : 0;
        // Polled at every step but recorded on change. The count starts at 0, so a queue that has
        // been empty from the start makes no record.
        if (queued != last_backlog_) {
            last_backlog_ = queued;
            // Ten bytes hold the longest 64-bit value at seven bits a byte. A backlog of 300 takes
            // two: 0xAC, 0x02.
            uint8_t payload[10];
            file_->record(TraceRecord::backlog, t, payload, trace_uvarint(payload, uint16_t(queued)));
        }
        // Flushing goes by the host's monotonic clock, the one last_flush_ is kept in, and not by
        // the machine time t that stamps the records.
        file_->flush_if_due(trace_monotonic_ns());
        return n;
    }

    void send(uint8_t byte) override
    {
        inner_->send(byte);
        file_->bytes(SENT, now_ns(), &byte, 1);
    }

    // A run goes out as the line takes it; each byte is recorded at the
    // moment it leaves the UART, which is when the far end starts to get it.
    void send_run(const uint8_t* bytes, const uint64_t* due_ns, size_t n) override
    {
        inner_->send_run(bytes, due_ns, n);
        // Bytes with rising times join one run: due times 1000, 1500 and 2000 become a start of
        // 1000 and gaps of 500 and 500. A time that goes back begins a new run.
        for (size_t i = 0; i < n; i++) file_->bytes(SENT, due_ns[i], &bytes[i], 1);
    }

    bool send_ready() const override { return inner_->send_ready(); }
    bool output_pending() const override { return inner_->output_pending(); }

    // The control lines and the speed are recorded as the program sets
    // them (trace_control, trace_speed): the line hears of them later, all
    // at once, and of the speed the UART had before anyone set one.
    void set_break(bool on) override { inner_->set_break(on); }
    void set_control(bool dtr, bool rts) override { inner_->set_control(dtr, rts); }

    LineSignals signals() const override
    {
        LineSignals s = inner_->signals();
        uint8_t bits = status_bits(s);
        if (bits != last_status_) {
            last_status_ = bits;
            file_->record(TraceRecord::status, now_ns(), &bits, 1);
        }
        return s;
    }

    uint64_t next_event_ns() const override { return inner_->next_event_ns(); }
    void poll(uint64_t now) override { inner_->poll(now); }
    bool paces_itself() const override { return inner_->paces_itself(); }

    void set_speed(uint32_t bits_per_second) override { inner_->set_speed(bits_per_second); }
    void set_format(LineFormat format) override { inner_->set_format(format); }
    void purge(bool receive, bool transmit) override { inner_->purge(receive, transmit); }

private:
    Line* inner_;
    TraceFile* file_;
    std::string path_;
    int16_t last_backlog_ = 0;
    // Mutable because signals() is const yet has to remember what it last recorded.
    mutable uint8_t last_status_;
};

}  // namespace

bool trace_setting_usable()
{
    const char* path = getenv("TARVE_TRACE");
    std::string why;
    // Unset or empty means no trace is wanted, which counts as usable; the path is looked at only
    // after both tests.
    if (!path || !*path || trace_path_usable(path, &why)) return true;
    fprintf(stderr, "tarve: TARVE_TRACE=%s %s\n", path, why.c_str());
    return false;
}

Line* trace_line(Line* line, const char* setting)
{
    const char* path = getenv("TARVE_TRACE");
    if (!line || !path || !*path) return line;
    std::string why;
    TraceFile* file = TraceFile::create(path, TRACE_CLOCK_MACHINE, TRACE_BY_TARVE, &why);
    if (!file) {
        fprintf(stderr, "tarve: TARVE_TRACE=%s %s\n", path, why.c_str());
        delete line;
        return nullptr;
    }
    char info[300];
    time_t wall = time(nullptr);
    struct tm utc;
    gmtime_r(&wall, &utc);
    // Records carry machine time, so this UTC wall time is what ties the trace to a real date.
    strftime(info, sizeof info, "started=%Y-%m-%dT%H:%M:%SZ", &utc);
    uint64_t t = now_ns();
    file->text(TraceRecord::info, t, info);
    // Cut to fit: after "line=" and the terminator, 294 characters of the setting remain.
    snprintf(info, sizeof info, "line=%s", setting && *setting ? setting : "(default)");
    file->text(TraceRecord::info, t, info);
    return new TracedLine(line, file, path);
}

void trace_received(uint8_t byte, uint8_t condition, uint64_t at)
{
    // Loaded once into a local, so that the test and the use see the same pointer.
    TraceFile* file = active.load();
    if (!file) return;
    if (condition) {
        // The direction must come first: record() reads it from payload[0] to close that
        // direction's run, which keeps this byte behind the ones received before it.
        const uint8_t payload[3] = {RECEIVED, byte, condition};
        file->record(TraceRecord::condition, at, payload, 3);
    } else {
        file->bytes(RECEIVED, at, &byte, 1);
    }
}

void trace_control(bool dtr, bool rts, bool brk, uint64_t at)
{
    TraceFile* file = active.load();
    if (!file) return;
    uint8_t bits = uint8_t((dtr ? CONTROL_DTR : 0) | (rts ? CONTROL_RTS : 0) | (brk ? CONTROL_BREAK : 0));
    const uint8_t payload[2] = {SENT, bits};
    // This does not close an open run of bytes, so the record can stand in the file ahead of
    // earlier bytes; its own time tells when it happened.
    file->record(TraceRecord::control, at, payload, 2);
}

void trace_speed(uint32_t bits_per_second, uint64_t at)
{
    TraceFile* file = active.load();
    if (!file) return;
    uint8_t payload[10];
    // 115200 is stored as 0x80, 0x84, 0x07, the lowest seven bits first.
    file->record(TraceRecord::speed, at, payload, trace_uvarint(payload, bits_per_second));
}

void trace_fault(TraceFault kind, uint8_t byte, uint8_t became, uint64_t at)
{
    TraceFile* file = active.load();
    if (!file) return;
    const uint8_t payload[3] = {uint8_t(kind), byte, became};
    file->record(TraceRecord::fault, at, payload, 3);
}

void trace_line_errors(uint8_t lsr_bits, uint64_t at)
{
    TraceFile* file = active.load();
    // No error bits, no record: a caller may pass the bits without testing them.
    if (!file || !lsr_bits) return;
    file->record(TraceRecord::line_error, at, &lsr_bits, 1);
}

void trace_connect(const char* peer)
{
    if (TraceFile* file = active.load()) file->text(TraceRecord::connect, now_ns(), peer);
}

void trace_connect_fd(int fd)
{
    // Spares the address lookup when nothing is recorded; trace_connect loads the pointer again
    // for itself.
    if (!active.load()) return;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // This text stays when the peer has no address to give or is neither IPv4 nor IPv6. The 16
    // extra bytes leave room for the brackets, the colon and a five-digit port.
    char text[INET6_ADDRSTRLEN + 16] = "socket";
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        char host[INET6_ADDRSTRLEN] = "?";
        unsigned port = 0;
        if (peer.ss_family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&peer);
            inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
            port = ntohs(in->sin_port);
            snprintf(text, sizeof text, "%s:%u", host, port);
        } else if (peer.ss_family == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
            inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
            port = ntohs(in6->sin6_port);
            // Brackets keep the port apart from the colons of the address, as in [::1]:23410.
            snprintf(text, sizeof text, "[%s]:%u", host, port);
        }
    }
    trace_connect(text);
}

void trace_port(const char* report)
{
    if (TraceFile* file = active.load()) file->text(TraceRecord::port, now_ns(), report);
}

void trace_disconnect(const char* why)
{
    // The text is measured with strlen, so while a trace is active it must not be null.
    if (TraceFile* file = active.load()) file->text(TraceRecord::disconnect, now_ns(), why);
}

void trace_info(const char* text)
{
    if (TraceFile* file = active.load()) file->text(TraceRecord::info, now_ns(), text);
}

}  // namespace host
