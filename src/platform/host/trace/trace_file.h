// The line monitor's file: what crossed a serial line, and when.
//
// Written by the host `tarve` (TARVE_TRACE=FILE) and by `tarve-tap`; read by
// tools/tarve_trace.py. Version 1:
//
//   file    := header record*
//   header  := "TARVETRC"  u8 version (1)  u8 clock  u8 recorder  u8 0
//   record  := u8 type  svarint dt  uvarint length  payload[length]
//
// uvarint: LEB128, 7 bits a byte, low bits first. svarint: a uvarint of the
// zigzag form ((v << 1) ^ (v >> 63)). dt is the record's time in nanoseconds
// less the previous record's (the first record's: less 0), so times are
// absolute readings of the clock the header names:
//   clock 1  the emulated PC's clock (stepped mode: the test's virtual clock;
//            otherwise CLOCK_MONOTONIC, as the UART model runs on it)
//   clock 2  the host's CLOCK_MONOTONIC, read when the bytes were read
// recorder 1 is tarve, 2 is tarve-tap. Every record carries its length, so a
// reader skips types it does not know; a file ends after any whole record,
// and a reader takes a last record cut short by a killed writer as the end.
//
// Records (payload):
//   BYTES      u8 dir, uvarint n, n bytes, then n-1 uvarints: the ns from
//              each byte to the next. The record's time is its first byte's:
//              the moment the byte was through: for tarve, its last bit left
//              the UART for the line, or the receiving UART had it whole (a
//              character time after it began to come, each byte of a read
//              at its own moment); for tarve-tap, it came out of the socket.
//   DIRECTION  u8 dir, text: what the direction is ("sent", "received", or
//              which side of a tap sent it)
//   CONDITION  u8 dir, u8 byte, u8 bits (1 break, 2 framing, 4 parity): a byte
//              that came off the line with a line condition; it is a byte of
//              the stream like those of BYTES
//   CONTROL    u8 dir, u8 bits (1 DTR, 2 RTS, 4 break): the control lines that
//              the sender of that direction drives, as they became
//   STATUS     u8 bits (1 CTS, 2 DSR, 4 RI, 8 DCD): the far end's lines as
//              the UART's modem status register sees them
//   SPEED      uvarint bits per second programmed (10 bits a character), at
//              the moment the program closed the divisor latch; the divisor
//              the UART has at power-on is no programmed speed
//   PORT       text: what a serial port at the far end (a network serial
//              port) answered it runs at: its speed, format, control lines
//              and flow control, in words; on a line that is such a port
//              itself, what its client set
//   FAULT      u8 kind (1 drop, 2 corrupt, 3 framing, 4 parity, 5 break put in
//              front, 6 overrun burst), u8 byte as it came, u8 byte as it went;
//              at the moment the byte reached the receiver
//   LINE_ERROR u8 LSR bits the receiver raised (2 overrun, 4 parity,
//              8 framing, 0x10 break)
//   CONNECT    text: who is on the other end now
//   DISCONNECT text: why the other end went
//   BACKLOG    uvarint: bytes the program has queued to send and not yet
//              handed to the UART, sampled at every step of the emulated
//              PC's line (only written when it changed)
//   INFO       text, "key=value"
// The bytes of one direction (BYTES and CONDITION) come in the file in the
// order they crossed; other records may come a little before or after
// bytes of their time. Texts are UTF-8 without a terminating zero. Direction 0 is "sent" for
// tarve and the listening side's peer for tarve-tap; direction 1 the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace host {

constexpr char TRACE_MAGIC[8] = {'T', 'A', 'R', 'V', 'E', 'T', 'R', 'C'};
constexpr uint8_t TRACE_VERSION = 1;
constexpr uint8_t TRACE_CLOCK_MACHINE = 1;
constexpr uint8_t TRACE_CLOCK_HOST_MONOTONIC = 2;
constexpr uint8_t TRACE_BY_TARVE = 1;
constexpr uint8_t TRACE_BY_TAP = 2;

enum class TraceRecord : uint8_t {
    bytes = 0x01,
    direction = 0x02,
    condition = 0x03,
    control = 0x10,
    status = 0x11,
    speed = 0x12,
    port = 0x13,
    fault = 0x20,
    line_error = 0x21,
    connect = 0x30,
    disconnect = 0x31,
    backlog = 0x40,
    info = 0x50,
};

enum class TraceFault : uint8_t { drop = 1, corrupt, framing, parity, brk, overrun };

// A trace's path comes from the environment or the command line, and the
// file may sit in a directory others write to (/tmp). What is at the path
// is looked at first (lstat, nothing opened) and refused when it is
//   - a symbolic link: a trace is never written through one;
//   - not a regular file: a directory, a device, a socket, a FIFO (which
//     would hold the writer until someone read it);
//   - another user's file in a sticky directory anyone may write to, the
//     rule of the kernel's protected_regular: only a file of the user's own
//     or of the directory's owner.
// A regular file there is replaced: the trace is a new file (O_EXCL, made
// beside it) renamed over the path, so nothing put at the path, before the
// look or after it, is ever opened or written through; the other names of
// a file with hard links keep what they had.
// False, with why ("is a symbolic link; ...", "cannot be written: ..."),
// when path would be refused or its directory takes no new file.
bool trace_path_usable(const char* path, std::string* why);

// What became of a trace file, for its writer's report at the end.
struct TraceTally {
    uint64_t file_bytes = 0;    // what reached the file, header included
    uint64_t lost_records = 0;  // records the file did not get whole
    uint64_t lost_bytes = 0;    // their size in the file's form
    int error = 0;              // errno of the first write that failed
    int64_t replaced = -1;      // the size of the file it replaced; -1: none, or an empty one
};

// The writer's report on its file in one line without the program's name
// ("trace FILE: ..."), or "" when there is nothing to say: the trace lost
// records, or it replaced a file.
std::string trace_tally_text(const char* path, const TraceTally& tally);

// Buffers whole records and writes them out at least every FLUSH_NS (from
// whoever calls flush_if_due) and when the buffer grows large, so a killed
// writer loses at most the last moments. Safe to call from several threads.
// A write that fails (a full disk, a file size limit) ends the file there:
// later records are counted as lost, never written after a gap.
class TraceFile {
public:
    static constexpr uint64_t FLUSH_NS = 50'000'000;
    static constexpr size_t FLUSH_BYTES = 64 * 1024;

    // Makes the file at path as trace_path_usable says and writes the
    // header; null on failure, with why.
    static TraceFile* create(const char* path, uint8_t clock, uint8_t recorder, std::string* why);
    ~TraceFile();  // finishes, if finish was not called

    // Writes out what is buffered and closes; the tally of the whole file.
    // Records given after it are lost and counted.
    TraceTally finish();
    TraceTally tally();  // so far

    // Bytes of one direction; the calls of one direction join one BYTES
    // record until it is written out (or grows to its bound).
    void bytes(uint8_t dir, uint64_t at, const uint8_t* data, size_t n);
    void record(TraceRecord type, uint64_t at, const uint8_t* payload, size_t n);
    void text(TraceRecord type, uint64_t at, const char* text);
    void text_with_dir(TraceRecord type, uint8_t dir, uint64_t at, const char* text);
    // host_now: CLOCK_MONOTONIC ns.
    void flush_if_due(uint64_t host_now);
    void flush();

private:
    explicit TraceFile(int fd) : fd_(fd) {}
    struct Run {
        bool open = false;
        uint64_t start = 0, last = 0;
        std::vector<uint8_t> data;
        std::vector<uint8_t> gaps;  // uvarints already
    };
    void close_run(uint8_t dir);
    void put_header(TraceRecord type, uint64_t at, size_t length);
    void write_out(std::vector<uint8_t>& data, uint64_t records);

    int fd_;
    std::mutex mutex_;
    std::mutex write_mutex_;
    std::vector<uint8_t> buffer_;
    uint64_t buffered_records_ = 0;
    // Under write_mutex_: what became of the file so far.
    TraceTally tally_;
    uint64_t last_time_ = 0;
    uint64_t last_flush_ = 0;
    // The BYTES record still open in each direction. Records need not come
    // in time order (dt is signed): a run stays open while the other
    // direction and other records go by.
    Run runs_[2];
};

uint64_t trace_monotonic_ns();
// Writes v as a uvarint into out (room for 10 bytes); returns its length.
size_t trace_uvarint(uint8_t* out, uint64_t v);

}  // namespace host
