#!/usr/bin/env python3
"""Reads a line trace of TARVE's (TARVE_TRACE=FILE, or tarve-tap) and says what
crossed the line: the packets with their framing undone, the synchronisation
exchange, the modem dialogue, talk text, line errors and faults, each with its
time and direction, and a summary of where the time went.

    tarve_trace.py events  TRACE            everything, in time order
    tarve_trace.py summary TRACE            goodput, sizes, gaps, idle time
    tarve_trace.py packets TRACE [--json]   the packets only
    tarve_trace.py picture TRACE -o OUT.svg timelines and distributions (needs matplotlib)

Options: --speed BPS (the line's speed where the trace does not say it),
--text-gap SECONDS (silence after which a line may turn from packets to text,
default 1).

What is text and what is packets: the wire does not say, so the reader
judges each direction at its start, after a connection came or went, and
after a silence of --text-gap between two packets. Bytes that are all text
(printable, CR, LF, tab, backspace, escape) up to a line end or 64 bytes,
with no run of eight 0x70, are text: lines, shown as modem dialogue (AT
commands, result codes and their echo) or as talk. Anything else, or a
synchronisation packet (PLAY, three characters, 70, an end byte) even in
the middle of text, starts packets, read as TARVE's receiver reads them.

Idle time: a byte is taken to end when it was recorded (or, for bytes read
from a socket at once, when the byte before it had ended) and to take one
character time (10 bits). Inside a frame the sender had every byte queued,
since the framing hands a frame over whole; so a pause of two characters or
more there counts as idle with bytes queued. For tarve's own sending side the
trace also samples the program's transmit queue, and idle time while it held
bytes is counted as well.

The file format is described in src/platform/host/trace/trace_file.h. A file cut
short (a killed recorder) is read up to its last whole record.
"""

import argparse
import array
import bisect
import json
import os
import signal
import stat
import statistics
import sys

MAGIC = b"TARVETRC"
SUPPORTED_VERSION = 1
CLOCKS = {1: "the emulated PC's clock", 2: "the host's monotonic clock"}
RECORDERS = {1: "tarve", 2: "tarve-tap"}

BYTES, DIRECTION, CONDITION = 0x01, 0x02, 0x03
CONTROL, STATUS, SPEED = 0x10, 0x11, 0x12
FAULT, LINE_ERROR = 0x20, 0x21
CONNECT, DISCONNECT = 0x30, 0x31
BACKLOG, INFO = 0x40, 0x50

FAULT_NAMES = {1: "dropped", 2: "corrupted", 3: "framing error", 4: "parity error",
               5: "break put in front", 6: "overrun burst"}
LSR_NAMES = [(0x02, "overrun"), (0x04, "parity"), (0x08, "framing"), (0x10, "break")]
CONDITION_NAMES = [(1, "break"), (2, "framing"), (4, "parity")]
CONTROL_NAMES = [(1, "DTR"), (2, "RTS"), (4, "break")]
STATUS_NAMES = [(1, "CTS"), (2, "DSR"), (4, "RI"), (8, "DCD")]

FRAME_BYTE = 0x70
MAX_PACKET = 512
BITS_PER_CHARACTER = 10
# Printable ASCII and the control characters a terminal or a modem sends.
TEXT_BYTES = set(range(0x20, 0x7F)) | {0x0D, 0x0A, 0x09, 0x08, 0x1B}
MODEM_RESULTS = {"OK", "RING", "NO CARRIER", "ERROR", "NO DIALTONE", "BUSY", "NO ANSWER"}


class TraceError(Exception):
    pass


# ---- Reading the file ----------------------------------------------------------

# What the writers produce (trace_file.h): anything else is not a trace this
# reader can vouch for.
CLOCK_IDS = set(CLOCKS)
RECORDER_IDS = set(RECORDERS)
DIRECTIONS = (0, 1)
UVARINT_BYTES = 10  # 64 bits, 7 a byte
CLOCK_RANGE = 1 << 64  # a time is a reading of a 64-bit nanosecond clock

RECORD_NAMES = {BYTES: "BYTES", DIRECTION: "DIRECTION", CONDITION: "CONDITION", CONTROL: "CONTROL",
                STATUS: "STATUS", SPEED: "SPEED", FAULT: "FAULT", LINE_ERROR: "LINE_ERROR",
                CONNECT: "CONNECT", DISCONNECT: "DISCONNECT", BACKLOG: "BACKLOG", INFO: "INFO"}
# Payloads of one size: the size.
FIXED_SIZES = {CONDITION: 3, CONTROL: 2, STATUS: 1, FAULT: 3, LINE_ERROR: 1}
# Records whose payload begins with a direction.
WITH_DIRECTION = {BYTES, DIRECTION, CONDITION, CONTROL}


class _Short(Exception):
    """The bytes ran out (args: the offset where more was needed)."""


class _Bad(Exception):
    """A malformed field (args: what, the offset it was found at)."""


def _uvarint(data, i, end):
    """The uvarint at data[i:end] and the index after it. It is at most 10
    bytes and 64 bits long (_Bad past that, _Short when end comes first), so
    no run of bytes makes it read further or build a larger number."""
    if i >= end:
        raise _Short(i)
    b = data[i]
    if b < 0x80:
        return b, i + 1
    value, shift, start = b & 0x7F, 7, i
    i += 1
    while True:
        if i >= end:
            raise _Short(i)
        b = data[i]
        i += 1
        if shift == 7 * (UVARINT_BYTES - 1) and b > 1:
            raise _Bad(f"a number longer than 64 bits ({UVARINT_BYTES} bytes)", start)
        value |= (b & 0x7F) << shift
        if b < 0x80:
            return value, i
        shift += 7


def _bytes(n):
    return "1 byte" if n == 1 else f"{n} bytes"


def _unzigzag(v):
    return (v >> 1) ^ -(v & 1)


def _text(p):
    """A recorded text as it can go to a terminal: UTF-8, with control
    characters (an escape sequence could drive the reader's terminal)
    written as escapes."""
    s = p.decode("utf-8", "replace")
    if s.isprintable():
        return s
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in s)


def _break_between(breaks, a, b):
    """A time of breaks (in order) lies in (a, b]: two binary searches, so a
    trace full of connections costs no more per byte than one with few."""
    return bisect.bisect_right(breaks, b) > bisect.bisect_right(breaks, a)


class _Stream:
    """One direction's bytes as they crossed, read as (time ns, byte,
    condition bits) but kept in arrays: ten bytes of memory a line byte."""

    def __init__(self):
        self.times = array.array("Q")
        self.data = bytearray()
        self.conditions = bytearray()

    def append(self, t, b, condition):
        self.times.append(t)
        self.data.append(b)
        self.conditions.append(condition)

    def extend(self, times, data):
        self.times.extend(times)
        self.data += data
        self.conditions += bytes(len(data))

    def __len__(self):
        return len(self.data)

    def __getitem__(self, k):
        if isinstance(k, slice):
            return list(zip(self.times[k], self.data[k], self.conditions[k]))
        return self.times[k], self.data[k], self.conditions[k]

    def __iter__(self):
        return zip(self.times, self.data, self.conditions)


class _Records:
    """The records as read, (type, time ns, payload), kept in arrays and one
    buffer of payloads rather than an object each. A BYTES record's payload
    reads as (direction, bytes)."""

    def __init__(self):
        self.kinds = bytearray()
        self.times = array.array("Q")
        self.ends = array.array("Q")
        self.payloads = bytearray()

    def append(self, kind, time, payload):
        self.kinds.append(kind)
        self.times.append(time)
        self.payloads += payload
        self.ends.append(len(self.payloads))

    def __len__(self):
        return len(self.kinds)

    def _item(self, k):
        start = self.ends[k - 1] if k > 0 else 0
        p = bytes(self.payloads[start:self.ends[k]])
        kind = self.kinds[k]
        return kind, self.times[k], ((p[0], p[1:]) if kind == BYTES else p)

    def __getitem__(self, k):
        if isinstance(k, slice):
            return [self._item(j) for j in range(*k.indices(len(self)))]
        if k < 0:
            k += len(self)
        if not 0 <= k < len(self):
            raise IndexError("record index out of range")
        return self._item(k)

    def __iter__(self):
        return (self._item(k) for k in range(len(self)))


def _read_file(path):
    """The file's bytes; a FIFO or a device is refused before it is read (a
    FIFO would block, a device need not end)."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise TraceError(f"{path}: not a regular file")
        return f.read()


class Trace:
    """A trace as read: its header, its records (type, time ns, payload), the
    bytes of each direction, and whether the file was cut short.

    A file the writers could not have written raises TraceError, naming what
    is wrong and the byte it is at. Every field is bounded (a number at 10
    bytes, a payload by its length), so reading takes time in proportion to
    the file; records of unknown types are passed over and not kept."""

    def __init__(self, path):
        data = _read_file(path)
        self.path = path
        if len(data) < 12 or data[:8] != MAGIC:
            self._bad("not a line trace (no TARVETRC header)", 0)
        self.version, self.clock, self.recorder = data[8], data[9], data[10]
        if self.version > SUPPORTED_VERSION:
            self._bad(f"trace version {self.version}; this reader knows {SUPPORTED_VERSION}", 8)
        if self.version != SUPPORTED_VERSION:
            self._bad(f"trace version {self.version}, which no recorder writes", 8)
        if self.clock not in CLOCK_IDS:
            self._bad(f"clock {self.clock} in the header, which no recorder writes", 9)
        if self.recorder not in RECORDER_IDS:
            self._bad(f"recorder {self.recorder} in the header, which is neither tarve nor tarve-tap", 10)
        if data[11] != 0:
            self._bad(f"header byte 11 is {data[11]}, not 0", 11)
        self.records = _Records()
        self.truncated = False
        self.cut_at = None
        self.skipped = 0  # records of types this reader does not know
        self.directions = {0: "sent", 1: "received"} if self.recorder == 1 else {0: "A to B", 1: "B to A"}
        self.info = {}
        self.speed = None
        self.stream = {d: _Stream() for d in DIRECTIONS}
        i, time, size = 12, 0, len(data)
        while i < size:
            start = i
            try:
                kind = data[i]
                dt, i = _uvarint(data, i + 1, size)
                length, i = _uvarint(data, i, size)
            except _Short:
                self.truncated, self.cut_at = True, start
                break
            except _Bad as e:
                self._bad(f"{e.args[0]} in a record's time or length", e.args[1])
            if length > size - i:
                self.truncated, self.cut_at = True, start
                break
            time += _unzigzag(dt)
            if not 0 <= time < CLOCK_RANGE:
                self._bad(f"a record whose time ({time} ns) is outside the clock's range", start)
            try:
                self._take(kind, time, data, i, i + length)
            except _Short:
                self._bad(f"a {RECORD_NAMES[kind]} record of {_bytes(length)}, too short for what it holds", start)
            except _Bad as e:
                self._bad(f"{e.args[0]} in a {RECORD_NAMES[kind]} record", e.args[1])
            i += length
        self.start = self.records[0][1] if self.records else 0
        self.end = self.records[-1][1] if self.records else 0
        for dir_bytes in self.stream.values():
            if dir_bytes:
                self.end = max(self.end, dir_bytes[-1][0])

    def _bad(self, what, offset):
        raise TraceError(f"{self.path}: {what}, at byte {offset}")

    def _take(self, kind, time, data, i, end):
        """Checks and keeps the record whose payload is data[i:end]."""
        if kind not in RECORD_NAMES:
            self.skipped += 1
            return
        length = end - i
        if kind in FIXED_SIZES and length != FIXED_SIZES[kind]:
            if length < FIXED_SIZES[kind]:
                raise _Short(end)
            raise _Bad(f"{_bytes(length)} where the writer puts {FIXED_SIZES[kind]}", i)
        if kind in WITH_DIRECTION:
            if length < 1:
                raise _Short(end)
            if data[i] not in DIRECTIONS:
                raise _Bad(f"direction {data[i]} (there are two, 0 and 1)", i)
        if kind == BYTES:
            d = data[i]
            n, j = _uvarint(data, i + 1, end)
            if n > end - j:
                raise _Short(end)
            line = data[j:j + n]
            j += n
            if n - 1 > end - j:  # a gap takes a byte at least
                raise _Short(end)
            times = array.array("Q", [time] if n else [])
            t = time
            try:
                for _ in range(n - 1):
                    gap, j = _uvarint(data, j, end)
                    t += gap
                    times.append(t)
            except OverflowError:
                raise _Bad(f"a byte time ({t} ns) outside the clock's range", i) from None
            if j != end:
                raise _Bad(f"{_bytes(end - j)} after the byte times", j)
            self.stream[d].extend(times, line)
            self.records.append(kind, time, data[i:i + 1] + line)
            return
        p = data[i:end]
        if kind in (SPEED, BACKLOG):
            value, j = _uvarint(data, i, end)
            if j != end:
                raise _Bad(f"{_bytes(end - j)} after the number", j)
            if kind == SPEED:
                self.speed = value
        elif kind == CONDITION:
            self.stream[p[0]].append(time, p[1], p[2])
        elif kind == DIRECTION:
            self.directions[p[0]] = _text(p[1:])
        elif kind == INFO:
            key, _, value = _text(p).partition("=")
            self.info[key] = value
        self.records.append(kind, time, p)

    def name(self, d):
        return self.directions.get(d, f"direction {d}")


# ---- Undoing the framing, finding text --------------------------------------------

class Packet:
    def __init__(self, direction, start):
        self.direction = direction
        self.start = start      # time of its first byte on the line
        self.end = None         # time of the byte after its packet end
        self.data = bytearray()
        self.wire = 0           # bytes it took on the line, end pair included
        self.escapes = 0        # data bytes 0x70 sent twice
        self.oversize = 0       # data bytes beyond 512: the receiver drops them
        self.end_byte = None    # the byte after the packet end (0x00 from TARVE)
        self.times = []         # the time of each wire byte
        self.cut = None         # why it never ended, for an unfinished packet

    @property
    def kind(self):
        d = bytes(self.data)
        if d.startswith(b"PLAY") and all(c in TEXT_BYTES for c in d) and 7 <= len(d) <= 9:
            return "sync"
        return "game"

    def describe(self):
        d = bytes(self.data)
        if self.kind == "sync":
            text = f"sync {d.decode('ascii')}"
        else:
            text = f"{len(d)} bytes" + (" " + d[:16].hex(" ") if d else "") + (" ..." if len(d) > 16 else "")
        notes = []
        if self.escapes:
            notes.append(f"{self.escapes} escaped 0x70")
        if self.oversize:
            notes.append(f"oversize: {self.oversize} bytes beyond {MAX_PACKET}, cut by the receiver")
        if self.end_byte not in (None, 0):
            notes.append(f"ended by 70 {self.end_byte:02x}")
        if self.cut:
            notes.append(f"unfinished: {self.cut}")
        return text + (f" ({'; '.join(notes)})" if notes else "")


class TextLine:
    def __init__(self, direction, start):
        self.direction = direction
        self.start = start
        self.data = bytearray()

    @property
    def kind(self):
        t = self.text().strip()
        u = t.upper()
        if u.startswith("AT") or u == "+++" or u in MODEM_RESULTS or u.startswith("CONNECT") or \
                (len(u) == 1 and u.isdigit()):
            return "modem"
        return "talk"

    def text(self):
        return bytes(self.data).decode("latin-1")


def _looks_like_text(stream, i, limit=64):
    """The bytes from i up to a line end or limit bytes are all text, and no
    run of 0x70 long enough to be a packet's doubled data is among them."""
    run = 0
    for j in range(i, min(len(stream), i + limit)):
        b = stream[j][1]
        if b not in TEXT_BYTES:
            return False
        run = run + 1 if b == FRAME_BYTE else 0
        if run >= 8:
            return False
        if b in (0x0D, 0x0A):
            return True
    return True


def _sync_starts_at(stream, i):
    """A synchronisation packet, PLAYd_d and its end, begins at i."""
    if i + 8 >= len(stream):
        return False
    head = bytes(stream[k][1] for k in range(i, i + 4))
    return head == b"PLAY" and stream[i + 7][1] == FRAME_BYTE and stream[i + 8][1] != FRAME_BYTE


def decode_direction(stream, direction, breaks, text_gap_ns):
    """Splits one direction's bytes into packets and text lines. breaks: the
    times where the connection came or went (a new stream begins)."""
    breaks = sorted(breaks)
    packets, lines = [], []
    mode = None  # None: a fresh segment, not yet known
    packet = line = None
    escape = False
    last_time = None
    for i, (t, b, cond) in enumerate(stream):
        fresh = last_time is None or (t - last_time >= text_gap_ns and packet is None) or \
            _break_between(breaks, last_time, t)
        if last_time is not None and _break_between(breaks, last_time, t):
            if packet is not None:
                packet.cut = "the connection changed"
                packets.append(packet)
            packet, escape = None, False
            if line is not None:
                lines.append(line)
                line = None
        last_time = t
        if fresh:
            if line is not None:
                lines.append(line)
                line = None
            mode = "text" if _looks_like_text(stream, i) and not _sync_starts_at(stream, i) else "packet"
        if mode == "text" and _sync_starts_at(stream, i):
            if line is not None:
                lines.append(line)
                line = None
            mode = "packet"
        if mode == "text":
            if b in (0x0D, 0x0A):
                if line is not None:
                    lines.append(line)
                    line = None
                continue
            if line is None:
                line = TextLine(direction, t)
            line.data.append(b)
            continue
        # Packet mode: the receiver's rules.
        if packet is None:
            packet = Packet(direction, t)
        packet.wire += 1
        packet.times.append(t)
        if escape:
            escape = False
            if b != FRAME_BYTE:
                packet.end = t
                packet.end_byte = b
                packets.append(packet)
                packet = None
                continue
            packet.escapes += 1
        elif b == FRAME_BYTE:
            escape = True
            continue
        if len(packet.data) < MAX_PACKET:
            packet.data.append(b)
        else:
            packet.oversize += 1
            packet.data.append(b)  # shown whole; the receiver keeps the first 512
    if packet is not None:
        packet.cut = "the trace ends"
        packets.append(packet)
    if line is not None:
        lines.append(line)
    return packets, lines


class Analysis:
    def __init__(self, trace, speed=None, text_gap=1.0):
        self.trace = trace
        self.speed = speed or trace.speed
        self.char_ns = (BITS_PER_CHARACTER * 1e9 / self.speed) if self.speed else None
        breaks = [t for k, t, _ in trace.records if k in (CONNECT, DISCONNECT)]
        self.packets, self.lines = {}, {}
        for d, stream in trace.stream.items():
            self.packets[d], self.lines[d] = decode_direction(stream, d, breaks, int(text_gap * 1e9))

    def busy(self, d):
        """The line's busy intervals in one direction: each byte takes a
        character time and ends when it was recorded, or when the one before
        it had finished (bytes read from a socket at once)."""
        if not self.char_ns:
            return []
        out = []
        end = None
        for t, _, _ in self.trace.stream.get(d, []):
            e = t if end is None or t >= end + self.char_ns else end + self.char_ns
            s = e - self.char_ns
            if out and s <= out[-1][1] + self.char_ns / 2:
                out[-1][1] = e
            else:
                out.append([s, e])
            end = e
        return out

    def backlog_steps(self):
        return [(t, _uvarint(p, 0, len(p))[0]) for k, t, p in self.trace.records if k == BACKLOG]

    def summary(self, d):
        tr = self.trace
        stream = tr.stream.get(d, [])
        packets = [p for p in self.packets[d] if p.end is not None]
        s = {"direction": tr.name(d), "line_bytes": len(stream), "packets": len(packets),
             "data_bytes": sum(min(len(p.data), MAX_PACKET) for p in packets)}
        s["sync_packets"] = sum(1 for p in packets if p.kind == "sync")
        s["escapes"] = sum(p.escapes for p in packets)
        s["oversize_packets"] = sum(1 for p in packets if p.oversize)
        s["unfinished_packets"] = sum(1 for p in self.packets[d] if p.end is None)
        s["text_lines"] = len(self.lines[d])
        game = [p for p in packets if p.kind == "game"]
        if len(game) >= 2:
            span = (game[-1].end - game[0].start) / 1e9
            data = sum(min(len(p.data), MAX_PACKET) for p in game)
            s["game_span_s"] = span
            s["goodput_Bps"] = data / span if span > 0 else None
            if self.speed and span > 0:
                s["goodput_ratio"] = data / span / (self.speed / BITS_PER_CHARACTER)
        sizes = [len(p.data) for p in packets]
        if sizes:
            s["size_min"], s["size_median"], s["size_max"] = min(sizes), statistics.median(sizes), max(sizes)
        gaps = [(b.end - a.end) / 1e6 for a, b in zip(packets, packets[1:])]
        if gaps:
            g = sorted(gaps)
            s["gap_ms_min"], s["gap_ms_median"], s["gap_ms_max"] = g[0], statistics.median(g), g[-1]
            s["gap_ms_p99"] = g[min(len(g) - 1, int(len(g) * 0.99))]
        if self.char_ns:
            busy = self.busy(d)
            s["busy_s"] = sum(e - b for b, e in busy) / 1e9
            # Inside a frame the sender had every byte queued (a frame is
            # handed to the transmit queue whole): time the line stood idle
            # there for a character or more was lost to the sender.
            lost = 0
            for p in packets:
                for a, b in zip(p.times, p.times[1:]):
                    if b - a >= 2 * self.char_ns:
                        lost += b - a - self.char_ns
            s["idle_in_frames_s"] = lost / 1e9
            if tr.recorder == 1 and d == 0:
                s["idle_with_backlog_s"] = self._idle_with_backlog(busy) / 1e9
        return s

    def _idle_with_backlog(self, busy):
        """Idle time of the sending line while the program's transmit queue
        held bytes (the recorder samples the queue at every line step)."""
        steps = self.backlog_steps()
        if not steps:
            return 0
        times = [t for t, _ in steps]
        total = 0
        for (a0, a1), (b0, b1) in zip(busy, busy[1:]):
            if b0 - a1 < self.char_ns:
                continue
            # The queue's value over (a1, b0), piece by piece.
            k = bisect.bisect_right(times, a1) - 1
            t = a1
            while t < b0:
                value = steps[k][1] if k >= 0 else 0
                nxt = times[k + 1] if k + 1 < len(times) else b0
                stop = min(nxt, b0)
                if value > 0:
                    total += stop - t
                t = stop
                k += 1
        return total


# ---- Output ------------------------------------------------------------------------

def _bits(value, names):
    on = [n for bit, n in names if value & bit]
    return " ".join(on) if on else "none"


def _seconds(analysis, t):
    return (t - analysis.trace.start) / 1e9


def events(analysis):
    tr = analysis.trace
    out = []
    for kind, t, p in tr.records:
        if kind == CONNECT:
            out.append((t, "line", f"connected: {_text(p)}"))
        elif kind == DISCONNECT:
            out.append((t, "line", f"disconnected: {_text(p)}"))
        elif kind == CONTROL:
            out.append((t, tr.name(p[0]), f"control lines: {_bits(p[1], CONTROL_NAMES)}"))
        elif kind == STATUS:
            out.append((t, "line", f"modem status: {_bits(p[0], STATUS_NAMES)}"))
        elif kind == SPEED:
            out.append((t, "line", f"speed {_uvarint(p, 0, len(p))[0]} bit/s"))
        elif kind == FAULT:
            what = FAULT_NAMES.get(p[0], f"fault {p[0]}")
            extra = f" {p[1]:02x} -> {p[2]:02x}" if p[0] == 2 else f" {p[1]:02x}"
            out.append((t, tr.name(1), f"fault injected: {what}{extra}"))
        elif kind == LINE_ERROR:
            out.append((t, tr.name(1), f"line error raised: {_bits(p[0], LSR_NAMES)}"))
        elif kind == CONDITION:
            out.append((t, tr.name(p[0]), f"byte {p[1]:02x} with {_bits(p[2], CONDITION_NAMES)}"))
        elif kind == INFO:
            out.append((t, "trace", _text(p)))
    for d in analysis.packets:
        for n, pk in enumerate(analysis.packets[d], 1):
            out.append((pk.end if pk.end is not None else pk.start, tr.name(d), f"packet {n}: {pk.describe()}"))
        for ln in analysis.lines[d]:
            out.append((ln.start, tr.name(d), f"{ln.kind}: {ln.text()!r}"))
    out.sort(key=lambda e: e[0])
    return out


def print_events(analysis, f=sys.stdout):
    tr = analysis.trace
    print(f"trace version {tr.version} by {RECORDERS.get(tr.recorder, tr.recorder)}, times on "
          f"{CLOCKS.get(tr.clock, 'clock ' + str(tr.clock))}, in seconds from its start", file=f)
    for t, who, text in events(analysis):
        print(f"{_seconds(analysis, t):12.6f}  {who:>10}  {text}", file=f)
    if tr.truncated:
        print(f"(the file ends inside a record at byte {tr.cut_at}: the recorder was stopped there)", file=f)


def print_summary(analysis, f=sys.stdout):
    tr = analysis.trace
    print(f"speed: {analysis.speed or 'unknown'} bit/s; trace {(tr.end - tr.start) / 1e9:.3f} s"
          + ("; cut short" if tr.truncated else ""), file=f)
    for d in sorted(analysis.packets):
        s = analysis.summary(d)
        print(f"{s['direction']}:", file=f)
        print(f"  {s['line_bytes']} bytes on the line, {s['packets']} packets ({s['sync_packets']} sync), "
              f"{s['data_bytes']} data bytes, {s['escapes']} escaped 0x70, {s['oversize_packets']} oversize, "
              f"{s['unfinished_packets']} unfinished, {s['text_lines']} text lines", file=f)
        if "goodput_Bps" in s and s["goodput_Bps"]:
            ratio = f" = {s['goodput_ratio']:.3f} of the line's byte rate" if "goodput_ratio" in s else ""
            print(f"  game goodput {s['goodput_Bps']:.0f} B/s over {s['game_span_s']:.3f} s{ratio}", file=f)
        if "size_min" in s:
            print(f"  packet sizes min {s['size_min']} median {s['size_median']} max {s['size_max']}", file=f)
        if "gap_ms_min" in s:
            print(f"  delivery gaps (ms) min {s['gap_ms_min']:.3f} median {s['gap_ms_median']:.3f} "
                  f"p99 {s['gap_ms_p99']:.3f} max {s['gap_ms_max']:.3f}", file=f)
        if "busy_s" in s:
            print(f"  line busy {s['busy_s']:.3f} s; idle inside frames {s['idle_in_frames_s'] * 1e3:.3f} ms", file=f)
        if "idle_with_backlog_s" in s:
            print(f"  idle with bytes queued to send {s['idle_with_backlog_s'] * 1e3:.3f} ms", file=f)


def packets_json(analysis):
    tr = analysis.trace
    out = []
    for d in sorted(analysis.packets):
        for p in analysis.packets[d]:
            out.append({"direction": tr.name(d), "start": _seconds(analysis, p.start),
                        "end": None if p.end is None else _seconds(analysis, p.end),
                        "kind": p.kind, "data": bytes(p.data).hex(), "wire": p.wire, "escapes": p.escapes,
                        "oversize": p.oversize, "end_byte": p.end_byte, "unfinished": p.cut})
    return out


def picture(analysis, path):
    import matplotlib
    matplotlib.use("svg")
    import matplotlib.pyplot as plt

    # Text stays text in the file, so the page is searchable and checkable.
    matplotlib.rcParams["svg.fonttype"] = "none"
    tr = analysis.trace
    dirs = sorted(analysis.packets)
    fig = plt.figure(figsize=(12, 3 + 2.2 * len(dirs)), constrained_layout=True)
    grid = fig.add_gridspec(len(dirs) + 1, 2, height_ratios=[1.2] * len(dirs) + [1.6])
    title = f"Line trace by {RECORDERS.get(tr.recorder, '?')}"
    if analysis.speed:
        title += f", {analysis.speed} bit/s"
    fig.suptitle(title)
    colours = {"sync": "tab:orange", "game": "tab:blue"}
    top = None
    for row, d in enumerate(dirs):
        ax = fig.add_subplot(grid[row, :], sharex=top)
        top = top or ax
        ax.set_gid(f"timeline-{d}")
        busy = [((b - tr.start) / 1e9, (e - b) / 1e9) for b, e in analysis.busy(d)]
        if busy:
            bars = ax.broken_barh(busy, (0.1, 0.35), facecolors="tab:green", label="line busy")
            bars.set_gid(f"busy-{d}")
        for kind in ("sync", "game"):
            ends = [_seconds(analysis, p.end) for p in analysis.packets[d] if p.end is not None and p.kind == kind]
            if ends:
                marks = ax.vlines(ends, 0.55, 0.95, colors=colours[kind], linewidth=0.8, label=f"{kind} packet end")
                marks.set_gid(f"packets-{d}-{kind}")
        odd = [_seconds(analysis, p.end if p.end is not None else p.start) for p in analysis.packets[d]
               if p.oversize or p.cut or p.end_byte not in (None, 0)]
        if odd:
            m = ax.plot(odd, [1.0] * len(odd), "rv", label="oversize / unfinished / odd end")[0]
            m.set_gid(f"odd-{d}")
        ax.set_ylim(0, 1.1)
        ax.set_yticks([])
        ax.set_ylabel(tr.name(d))
        ax.legend(loc="upper right", fontsize="small")
    ax.set_xlabel("seconds from the start of the trace")
    sizes_ax = fig.add_subplot(grid[len(dirs), 0])
    gaps_ax = fig.add_subplot(grid[len(dirs), 1])
    for d in dirs:
        done = [p for p in analysis.packets[d] if p.end is not None]
        if done:
            sizes_ax.hist([len(p.data) for p in done], bins=32, alpha=0.6, label=tr.name(d))
            gaps = [(b.end - a.end) / 1e6 for a, b in zip(done, done[1:])]
            if gaps:
                gaps_ax.hist(gaps, bins=40, alpha=0.6, label=tr.name(d))
    sizes_ax.set_title("packet sizes (data bytes)")
    sizes_ax.set_gid("sizes")
    gaps_ax.set_title("gaps between packet ends (ms)")
    gaps_ax.set_gid("gaps")
    for ax in (sizes_ax, gaps_ax):
        ax.set_ylabel("packets")
        if ax.get_legend_handles_labels()[0]:
            ax.legend(fontsize="small")
    fig.savefig(path, format="svg")
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description="What crossed a serial line, from a TARVE line trace.")
    parser.add_argument("command", choices=["events", "summary", "packets", "picture"])
    parser.add_argument("trace")
    parser.add_argument("--speed", type=int, help="the line's speed in bit/s, where the trace does not say it")
    parser.add_argument("--text-gap", type=float, default=1.0,
                        help="seconds of silence after which a line may turn from packets to text (default 1)")
    parser.add_argument("--json", action="store_true", help="packets: as JSON")
    parser.add_argument("-o", "--output", help="picture: the SVG file to write")
    a = parser.parse_args(argv)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # `| head` ends it quietly
    try:
        analysis = Analysis(Trace(a.trace), a.speed, a.text_gap)
    except TraceError as e:
        print(f"tarve_trace.py: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"tarve_trace.py: {a.trace}: {e.strerror or e}", file=sys.stderr)
        return 1
    if a.command == "events":
        print_events(analysis)
    elif a.command == "summary":
        print_summary(analysis)
    elif a.command == "packets":
        if a.json:
            json.dump(packets_json(analysis), sys.stdout, indent=1)
            print()
        else:
            for d in sorted(analysis.packets):
                for n, p in enumerate(analysis.packets[d], 1):
                    t = p.end if p.end is not None else p.start
                    print(f"{_seconds(analysis, t):12.6f}  {analysis.trace.name(d):>10}  {n}: {p.describe()}")
    elif a.command == "picture":
        if not a.output:
            parser.error("picture needs -o FILE.svg")
        try:
            picture(analysis, a.output)
        except ImportError:
            print("tarve_trace: the picture needs matplotlib (Debian: python3-matplotlib)", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
