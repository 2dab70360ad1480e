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
judges each direction at its start, after a connection came or went between
packets (a packet under way reads on, as TARVE's receiver knows no
connections), and after a silence of --text-gap between two packets. Bytes that are all text
(printable, CR, LF, tab, backspace, escape) up to a line end or 64 bytes,
with no run of eight 0x70, are text: lines, shown as modem dialogue (AT
commands, result codes and their echo) or as talk. Anything else, or a
synchronisation packet (PLAY, three characters, 70, an end byte) even in
the middle of text, starts packets, read as TARVE's receiver reads them.

Times on the line: a byte takes one character time (10 bits) and is taken
to be through when it was recorded or a character after the byte before it,
whichever is later, so bytes that a socket delivered at once follow one
another. Packet ends, gaps, goodput and the busy line are on these times.

Idle time: inside a frame the sender had every byte queued, since the
framing hands a frame over whole; so the time a frame took beyond its bytes'
own is idle time with bytes queued (a character or more counts). Recorded
times may be early (a sender hands its socket a FIFO's worth at once) or
late (a reader takes what came since its last read): the frame's time is
taken by the recorded times, the line times and the latest times the
recorded ones allow, and the smallest counts. For tarve's own sending side the
trace also samples the program's transmit queue, and idle time while it held
bytes is counted as well. The longest silence inside the game (from its first
game packet to its last) is named, wherever it fell.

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

# The build writes its copy of this file (tarve-trace in the build tree) with
# the project's version here; run from the source tree, the tool reads it from
# CMakeLists.txt beside it.
TARVE_VERSION = "@PROJECT_VERSION@"

MAGIC = b"TARVETRC"
SUPPORTED_VERSION = 1
CLOCKS = {1: "the emulated PC's clock", 2: "the host's monotonic clock"}
RECORDERS = {1: "tarve", 2: "tarve-tap"}

BYTES, DIRECTION, CONDITION = 0x01, 0x02, 0x03
CONTROL, STATUS, SPEED, PORT = 0x10, 0x11, 0x12, 0x13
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
                STATUS: "STATUS", SPEED: "SPEED", PORT: "PORT", FAULT: "FAULT", LINE_ERROR: "LINE_ERROR",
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
        self.first = None       # the index of its first wire byte in its direction's stream
        self.cut = None         # why it never ended, for an unfinished packet
        self.reconnected = 0    # connection changes it spans (the receiver reads on)

    @property
    def size(self):
        """Data bytes as they came on the line."""
        return len(self.data)

    @property
    def delivered(self):
        """Data bytes the receiver hands on: the first 512."""
        return min(len(self.data), MAX_PACKET)

    @property
    def kind(self):
        # What synchronisation takes for its packet: seven bytes, PLAY first.
        if len(self.data) == 7 and self.data.startswith(b"PLAY"):
            return "sync"
        return "game"

    def describe(self):
        d = bytes(self.data)
        if self.kind == "sync":
            text = f"sync {d.decode('ascii', 'backslashreplace')}"
        else:
            text = f"{len(d)} bytes" + (" " + d[:16].hex(" ") if d else "") + (" ..." if len(d) > 16 else "")
        notes = []
        if self.escapes:
            notes.append(f"{self.escapes} escaped 0x70")
        if self.oversize:
            notes.append(f"oversize: {self.oversize} bytes beyond {MAX_PACKET}, cut by the receiver")
        if self.reconnected:
            notes.append("read on across a connection change")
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
    times where the connection came or went, in order. TARVE's receiver
    knows no connections: a packet it is assembling takes the bytes of the
    next connection as well; between packets a new connection is a fresh
    start, judged again for text."""
    packets, lines = [], []
    mode = None  # None: a fresh segment, not yet known
    packet = line = None
    escape = False
    last_time = None
    next_break = 0  # breaks[next_break] is the first not yet passed
    for i, (t, b, cond) in enumerate(stream):
        crossed = 0
        while next_break < len(breaks) and breaks[next_break] <= t:
            if last_time is not None and breaks[next_break] > last_time:
                crossed += 1
            next_break += 1
        fresh = last_time is None or (packet is None and (crossed or t - last_time >= text_gap_ns))
        if crossed and packet is not None:
            packet.reconnected += crossed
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
            packet.first = i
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
        if len(packet.data) >= MAX_PACKET:
            packet.oversize += 1
        packet.data.append(b)  # shown whole; the receiver keeps the first 512
    if packet is not None:
        packet.cut = "the trace ends"
        packets.append(packet)
    if line is not None:
        lines.append(line)
    return packets, lines


def percentile(ordered, q):
    """The nearest-rank q-th percentile of a sorted list: the smallest value
    that at least q percent of the values do not exceed."""
    rank = max(1, -(-len(ordered) * q // 100))
    return ordered[rank - 1]


class Analysis:
    """The figures of a trace. Each direction's bytes are put on the line's
    own timeline first (line_times), so that a trace whose bytes carry the
    moment each came off the line and one whose bytes carry the moment a
    socket read them give the same figures."""

    def __init__(self, trace, speed=None, text_gap=1.0):
        self.trace = trace
        self.speed = speed or trace.speed
        self.char_ns = (BITS_PER_CHARACTER * 1e9 / self.speed) if self.speed else None
        breaks = sorted(t for k, t, _ in trace.records if k in (CONNECT, DISCONNECT))
        self.packets, self.lines, self.line, self.back = {}, {}, {}, {}
        for d, stream in trace.stream.items():
            self.packets[d], self.lines[d] = decode_direction(stream, d, breaks, int(text_gap * 1e9))
            self.line[d] = self.line_times(stream)
            self.back[d] = self._latest_times(stream)

    def line_times(self, stream):
        """When each byte of a direction was through on the line: when it
        was recorded, or a character after the byte before it was, whichever
        is later. Bytes cross a serial line one character apart; bytes
        recorded as they came keep their times, and bytes that a socket
        delivered at once (a sender hands the line a FIFO's worth at a
        time, and a reader takes all that came since its last read) follow
        one another from the first one's time."""
        out = [t for t, _, _ in stream]
        if self.char_ns:
            step = int(self.char_ns)  # whole ns, as the emulated line paces its bytes
            for k in range(1, len(out)):
                if out[k] < out[k - 1] + step:
                    out[k] = out[k - 1] + step
        return out

    def _latest_times(self, stream):
        """The latest line times the recorded ones allow if each byte was
        recorded at or after it was through: when it was recorded, or a
        character before the next byte was, whichever is earlier."""
        out = [t for t, _, _ in stream]
        if self.char_ns:
            step = int(self.char_ns)
            for k in range(len(out) - 2, -1, -1):
                if out[k] > out[k + 1] - step:
                    out[k] = out[k + 1] - step
        return out

    def packet_times(self, p):
        """The line times of a packet's wire bytes."""
        return self.line[p.direction][p.first:p.first + p.wire]

    def packet_start(self, p):
        return self.line[p.direction][p.first]

    def packet_end(self, p):
        """The line time of the byte after its FRAME_BYTE, or None."""
        return None if p.end is None else self.line[p.direction][p.first + p.wire - 1]

    def busy(self, d):
        """The line's busy intervals in one direction: each byte takes a
        character time and ends at its line time (line_times); intervals
        less than half a character apart are one."""
        if not self.char_ns:
            return []
        out = []
        for e in self.line.get(d, []):
            s = e - self.char_ns
            if out and s <= out[-1][1] + self.char_ns / 2:
                out[-1][1] = e
            else:
                out.append([s, e])
        return out

    def idle_in_frames(self, d):
        """Pauses inside the frames of one direction, as (time of the
        packet's longest pause, ns lost), a packet at a time. The sender
        hands a frame over whole, so time a frame took beyond its bytes' own
        is time the line stood idle with bytes waiting. Recorded times may
        be early (a sender hands its socket a FIFO's worth at a time, which
        the line times undo) or late (a reader takes what came since its
        last read, which _latest_times undoes), so the frame's time is taken
        from the recorded times, the line times and the latest times, and
        the smallest counts: a true pause is in all three. Less than a
        character is no pause."""
        out = []
        if not self.char_ns:
            return out
        step = int(self.char_ns)
        line, back = self.line[d], self.back[d]
        for p in self.packets[d]:
            if p.wire < 2:
                continue
            first, last = p.first, p.first + p.wire - 1
            took = min(p.times[-1] - p.times[0], line[last] - line[first], back[last] - back[first])
            lost = took - (p.wire - 1) * step
            if lost >= self.char_ns:
                k = max(range(first + 1, last + 1), key=lambda i: line[i] - line[i - 1])
                out.append((line[k - 1], lost))
        return out

    def game_window(self):
        """(first, last) line time of the game's packets in any direction,
        or None: the part of the trace the game took, without the waits at
        the menus and the launch prompt around it."""
        starts, ends = [], []
        for d in self.packets:
            game = [p for p in self.packets[d] if p.end is not None and p.kind == "game"]
            if game:
                starts.append(self.packet_start(game[0]))
                ends.append(self.packet_end(game[-1]))
        return (min(starts), max(ends)) if starts else None

    def silences(self, d, window=None):
        """Silences of one direction between two bytes, as (line time the
        silence began, its length in ns), those inside window if one is
        given."""
        times = self.line.get(d, [])
        char = self.char_ns or 0
        out = []
        for a, b in zip(times, times[1:]):
            if window and (a < window[0] or b > window[1]):
                continue
            out.append((a, b - a - char))
        return out

    def backlog_steps(self):
        return [(t, _uvarint(p, 0, len(p))[0]) for k, t, p in self.trace.records if k == BACKLOG]

    def summary(self, d):
        tr = self.trace
        stream = tr.stream.get(d, [])
        packets = [p for p in self.packets[d] if p.end is not None]
        s = {"direction": tr.name(d), "line_bytes": len(stream), "packets": len(packets),
             "data_bytes": sum(p.size for p in packets), "delivered_bytes": sum(p.delivered for p in packets)}
        s["sync_packets"] = sum(1 for p in packets if p.kind == "sync")
        s["escapes"] = sum(p.escapes for p in packets)
        s["oversize_packets"] = sum(1 for p in packets if p.oversize)
        s["unfinished_packets"] = sum(1 for p in self.packets[d] if p.end is None)
        s["reconnected_packets"] = sum(1 for p in self.packets[d] if p.reconnected)
        s["text_lines"] = len(self.lines[d])
        game = [p for p in packets if p.kind == "game"]
        if len(game) >= 2:
            span = (self.packet_end(game[-1]) - self.packet_start(game[0])) / 1e9
            data = sum(p.delivered for p in game)
            s["game_span_s"] = span
            s["goodput_Bps"] = data / span if span > 0 else None
            if self.speed and span > 0:
                s["goodput_ratio"] = data / span / (self.speed / BITS_PER_CHARACTER)
        sizes = [p.size for p in packets]
        if sizes:
            s["size_min"], s["size_median"], s["size_max"] = min(sizes), statistics.median(sizes), max(sizes)
            s["delivered_max"] = max(p.delivered for p in packets)
        ends = [self.packet_end(p) for p in packets]
        gaps = sorted((b - a) / 1e6 for a, b in zip(ends, ends[1:]))
        if gaps:
            s["gap_ms_min"], s["gap_ms_median"], s["gap_ms_max"] = gaps[0], statistics.median(gaps), gaps[-1]
            s["gap_ms_p99"] = percentile(gaps, 99)
        if self.char_ns:
            # Every byte took a character on the line, however it was recorded.
            s["busy_s"] = len(stream) * self.char_ns / 1e9
            pauses = self.idle_in_frames(d)
            s["idle_in_frames_s"] = sum(n for _, n in pauses) / 1e9
            if pauses:
                at, n = max(pauses, key=lambda x: x[1])
                s["idle_in_frames_longest_ms"], s["idle_in_frames_longest_at_s"] = n / 1e6, (at - tr.start) / 1e9
            window = self.game_window()
            quiet = self.silences(d, window)
            if window and quiet:
                at, n = max(quiet, key=lambda x: x[1])
                s["longest_silence_ms"], s["longest_silence_at_s"] = n / 1e6, (at - tr.start) / 1e9
            if tr.recorder == 1 and d == 0:
                s["idle_with_backlog_s"] = self._idle_with_backlog(self.busy(d)) / 1e9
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
        elif kind == PORT:
            out.append((t, "line", f"far port reports: {_text(p)}"))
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


def _count(v):
    """A count or a median of counts, one way: 32, 32.5."""
    return str(int(v)) if v == int(v) else f"{v:.1f}"


def print_summary(analysis, f=sys.stdout):
    tr = analysis.trace
    print(f"speed: {analysis.speed or 'unknown'} bit/s; trace {(tr.end - tr.start) / 1e9:.3f} s"
          + ("; cut short" if tr.truncated else ""), file=f)
    if not analysis.char_ns:
        print("  (no speed in the trace: give --speed for the line's busy and idle time)", file=f)
    for d in sorted(analysis.packets):
        s = analysis.summary(d)
        print(f"{s['direction']}:", file=f)
        print(f"  {s['line_bytes']} bytes on the line, {s['packets']} packets ({s['sync_packets']} sync), "
              f"{s['escapes']} escaped 0x70, {s['oversize_packets']} oversize, "
              f"{s['unfinished_packets']} unfinished, {s['text_lines']} text lines", file=f)
        print(f"  {s['data_bytes']} data bytes on the line, {s['delivered_bytes']} delivered "
              f"(the receiver keeps {MAX_PACKET} of a packet)", file=f)
        if s["reconnected_packets"]:
            print(f"  {s['reconnected_packets']} packets read on across a connection change", file=f)
        if "goodput_Bps" in s and s["goodput_Bps"]:
            ratio = f" = {s['goodput_ratio']:.3f} of the line's byte rate" if "goodput_ratio" in s else ""
            print(f"  game goodput {s['goodput_Bps']:.0f} B/s delivered over {s['game_span_s']:.3f} s{ratio}",
                  file=f)
        if "size_min" in s:
            cut = f" ({s['delivered_max']} delivered)" if s["delivered_max"] != s["size_max"] else ""
            print(f"  packet sizes (data bytes on the line) min {_count(s['size_min'])} median "
                  f"{_count(s['size_median'])} max {_count(s['size_max'])}{cut}", file=f)
        if "gap_ms_min" in s:
            print(f"  delivery gaps (ms) min {s['gap_ms_min']:.3f} median {s['gap_ms_median']:.3f} "
                  f"p99 {s['gap_ms_p99']:.3f} max {s['gap_ms_max']:.3f}", file=f)
        if "busy_s" in s:
            line = f"  line busy {s['busy_s']:.3f} s; idle inside frames {s['idle_in_frames_s'] * 1e3:.3f} ms"
            if "idle_in_frames_longest_ms" in s:
                line += (f" (longest {s['idle_in_frames_longest_ms']:.3f} ms at "
                         f"{s['idle_in_frames_longest_at_s']:.3f} s)")
            print(line, file=f)
        if "longest_silence_ms" in s:
            print(f"  longest silence in the game {s['longest_silence_ms']:.3f} ms at "
                  f"{s['longest_silence_at_s']:.3f} s", file=f)
        if "idle_with_backlog_s" in s:
            print(f"  idle with bytes queued to send {s['idle_with_backlog_s'] * 1e3:.3f} ms", file=f)


def packets_json(analysis):
    tr = analysis.trace
    out = []
    for d in sorted(analysis.packets):
        for p in analysis.packets[d]:
            out.append({"direction": tr.name(d), "start": _seconds(analysis, p.start),
                        "end": None if p.end is None else _seconds(analysis, p.end),
                        "kind": p.kind, "data": bytes(p.data).hex(), "size": p.size, "delivered": p.delivered,
                        "wire": p.wire, "escapes": p.escapes, "oversize": p.oversize, "end_byte": p.end_byte,
                        "reconnected": p.reconnected, "unfinished": p.cut})
    return out


def lane_names(analysis):
    """What each direction is, for a reader of the page: a short name and a
    line of detail. tarve's own are sent and received; the tap's are named
    by who called whom, from its first connection."""
    tr = analysis.trace
    names = {d: (tr.name(d), "") for d in analysis.packets}
    if tr.recorder == 2:
        peers = next((p.decode("utf-8", "replace").split(" to ", 1) for k, _, p in tr.records if k == CONNECT), None)
        caller, called = peers if peers and len(peers) == 2 else ("?", "?")
        names[0] = ("caller to called", f"{caller} to {called}")
        names[1] = ("called to caller", f"{called} to {caller}")
    return names


def worst_stretch(analysis):
    """The stretch of the trace around its longest silence inside the game,
    in either direction, with some of the traffic on each side: (start,
    end, silence start, silence ns), or None."""
    window = analysis.game_window()
    best = None
    for d in analysis.packets:
        for at, n in analysis.silences(d, window):
            if best is None or n > best[1]:
                best = (at, n)
    if best is None:
        return None
    at, n = best
    ends = sorted(analysis.packet_end(p) for d in analysis.packets for p in analysis.packets[d] if p.end is not None)
    gaps = sorted(b - a for a, b in zip(ends, ends[1:]))
    typical = statistics.median(gaps) if gaps else 0
    pad = max(n, 15 * typical, 50 * (analysis.char_ns or 0))
    tr = analysis.trace
    return max(tr.start, at - pad), min(max(tr.end, at + n), at + n + pad), at, n


def headline(analysis):
    """The page's figures: one line for the trace, one for each direction."""
    tr = analysis.trace
    names = lane_names(analysis)
    faults = sum(1 for k, _, _ in tr.records if k == FAULT)
    errors = sum(1 for k, _, _ in tr.records if k == LINE_ERROR)
    top = (f"{(tr.end - tr.start) / 1e9:.3f} s traced; {faults} faults injected, {errors} line errors raised"
           + ("; the file is cut short" if tr.truncated else ""))
    lines = [top]
    for d in sorted(analysis.packets):
        s = analysis.summary(d)
        text = (f"{names[d][0]}: {s['packets']} packets ({s['sync_packets']} sync), "
                f"{s['delivered_bytes']} bytes delivered")
        if s.get("goodput_Bps"):
            text += f", goodput {s['goodput_Bps']:.0f} B/s"
            if "goodput_ratio" in s:
                text += f" = {s['goodput_ratio']:.2f} of the line"
        if "idle_in_frames_s" in s:
            text += f", idle inside frames {s['idle_in_frames_s'] * 1e3:.1f} ms"
        if "idle_with_backlog_s" in s:
            text += f", idle with bytes queued {s['idle_with_backlog_s'] * 1e3:.1f} ms"
        if "longest_silence_ms" in s:
            text += f", longest silence {s['longest_silence_ms']:.1f} ms at {s['longest_silence_at_s']:.3f} s"
        bad = s["unfinished_packets"] + s["oversize_packets"]
        if bad:
            text += f", {bad} unfinished or oversize"
        lines.append(text)
    return lines


# Packet sizes in bins that keep the sizes a game and TARVE use apart:
# each size up to 16 its own, then doublings, 512 (the largest a receiver
# delivers) its own, and what lies beyond it.
SIZE_BINS = [(n, n, str(n)) for n in range(17)] + \
    [(17, 32, "17-32"), (33, 64, "33-64"), (65, 128, "65-128"), (129, 256, "129-256"), (257, 511, "257-511"),
     (512, 512, "512"), (513, None, ">512")]

LANE_COLOURS = {0: "tab:blue", 1: "tab:orange"}


def _utilisation(busy, start, end, bins):
    """The share of each of bins equal slices of [start, end] that busy
    intervals cover."""
    width = (end - start) / bins
    share = [0.0] * bins
    for b, e in busy:
        b, e = max(b, start), min(e, end)
        k = int((b - start) // width)
        while b < e and k < bins:
            stop = min(e, start + (k + 1) * width)
            share[k] += (stop - b) / width
            b = stop
            k += 1
    return share


def _most_queued(steps, start, end, bins):
    """The largest value of the queue's samples, (time, value) in time
    order, in each of bins equal slices of [start, end]."""
    width = (end - start) / bins
    most, value, i = [], 0, 0
    for k in range(bins):
        low, high = start + k * width, start + (k + 1) * width
        while i < len(steps) and steps[i][0] <= low:
            value = steps[i][1]
            i += 1
        top = value
        while i < len(steps) and steps[i][0] < high:
            value = steps[i][1]
            top = max(top, value)
            i += 1
        most.append(top)
    return most


def picture(analysis, path):
    import matplotlib
    matplotlib.use("svg")
    import matplotlib.pyplot as plt
    import numpy

    # Text stays text in the file, so the page is searchable and checkable.
    matplotlib.rcParams["svg.fonttype"] = "none"
    tr = analysis.trace
    dirs = sorted(analysis.packets)
    names = lane_names(analysis)
    char = analysis.char_ns or 0
    sec = lambda t: (t - tr.start) / 1e9  # noqa: E731
    zoom = worst_stretch(analysis)
    rows = len(dirs) + (1 if zoom else 0) + 1
    fig = plt.figure(figsize=(14, 2.2 + 2.0 * len(dirs) + (2.6 if zoom else 0) + 3.0), constrained_layout=True)
    grid = fig.add_gridspec(rows, 2, height_ratios=[1.3] * len(dirs) + ([2.0] if zoom else []) + [2.0])
    title = f"Line trace by {RECORDERS.get(tr.recorder, '?')}"
    if analysis.speed:
        title += f", {analysis.speed} bit/s"
    fig.suptitle(title + "\n" + "\n".join(headline(analysis)), fontsize="medium", ha="left", x=0.01,
                 multialignment="left").set_gid("headline")
    faults = [t for k, t, _ in tr.records if k == FAULT]
    errors = [t for k, t, _ in tr.records if k == LINE_ERROR]
    backlog = analysis.backlog_steps() if tr.recorder == 1 else []
    # Faults are put on, and line errors raised by, the receiving side.
    marked = 1 if 1 in dirs else None
    stall_ns = 20 * char  # idle inside a frame shaded from here on

    def lane(ax, d, start, end, whole):
        """One direction between start and end (ns). The whole trace: the
        share of the line busy, a rug of packet ends; a stretch: the busy
        line itself and each packet end. Both: odd packets, stalls inside
        frames, faults, line errors and the queue of bytes to send."""
        inside = lambda t: whole or start <= t <= end  # noqa: E731
        colour = LANE_COLOURS.get(d, "grey")
        busy = analysis.busy(d)
        if whole:
            bins = 400
            share = _utilisation(busy, start, end, bins)
            xs = [sec(start + (end - start) * k / bins) for k in range(bins + 1)]
            area = ax.fill_between(xs, [0] + share, step="pre", color=colour, alpha=0.55, linewidth=0,
                                   label="share of the line busy")
            area.set_gid(f"busy-{d}")
            rows = {"ends": (1.04, 1.14), "odd": 1.19, "faults": 1.26, "errors": 1.33, "top": 1.4}
            ax.set_yticks([0, 0.5, 1], ["0", "50 %", "100 %"], fontsize="x-small")
        else:
            shown = [(sec(b), (e - b) / 1e9) for b, e in busy if e >= start and b <= end]
            if shown:
                bars = ax.broken_barh(shown, (0.0, 0.5), facecolors=colour, label="line busy")
                bars.set_gid(f"zoom-busy-{d}")
            rows = {"ends": (0.56, 0.78), "odd": 0.84, "faults": 0.92, "errors": 0.99, "top": 1.06}
            ax.set_yticks([])
        for kind, mark in (("sync", "tab:purple"), ("game", "black")):
            ends = [sec(analysis.packet_end(p)) for p in analysis.packets[d]
                    if p.end is not None and p.kind == kind and inside(analysis.packet_end(p))]
            if ends:
                marks = ax.vlines(ends, *rows["ends"], colors=mark, linewidth=0.5 if whole else 1.0,
                                  alpha=0.35 if whole and kind == "game" else 1.0, label=f"{kind} packet end")
                marks.set_gid(f"packets-{d}-{kind}" if whole else f"zoom-packets-{d}-{kind}")
        odd = [sec(p.end if p.end is not None else p.start) for p in analysis.packets[d]
               if (p.oversize or p.cut or p.end_byte not in (None, 0))
               and inside(p.end if p.end is not None else p.start)]
        if odd:
            m = ax.plot(odd, [rows["odd"]] * len(odd), "v", color="tab:red", markersize=5, linestyle="none",
                        label="oversize / unfinished / odd end")[0]
            m.set_gid(f"odd-{d}" if whole else f"zoom-odd-{d}")
        label = "idle inside a frame"
        for at, n in analysis.idle_in_frames(d):
            if n >= stall_ns and (whole or (at + n >= start and at <= end)):
                ax.axvspan(sec(at), sec(at + n), color="tab:red", alpha=0.3, linewidth=0, label=label)
                label = None
        if d == marked:
            for times, shape, tint, name, gid in ((faults, "x", "tab:red", "fault put on the line", "faults"),
                                                  (errors, "+", "darkmagenta", "line error raised", "errors")):
                xs = [sec(t) for t in times if inside(t)]
                if xs:
                    m = ax.plot(xs, [rows[gid]] * len(xs), shape, color=tint, markersize=5, linestyle="none",
                                label=name)[0]
                    m.set_gid(gid if whole else f"zoom-{gid}")
        ax.set_ylim(0, rows["top"])
        ax.set_xlim(sec(start), sec(end))
        handles, labels = ax.get_legend_handles_labels()
        if backlog and d == 0:
            q = ax.twinx()
            if whole:
                # A line, not an area: over the busy share it would blend into a colour of its own.
                bins = 200
                most = _most_queued(backlog, start, end, bins)
                xs = [sec(start + (end - start) * k / bins) for k in range(bins + 1)]
                line = q.step(xs, [most[0]] + most, where="pre", color="tab:brown", linewidth=0.8,
                              label="bytes queued to send (most)")[0]
            else:
                shown = [(sec(t), v) for t, v in backlog if start <= t <= end]
                before = [v for t, v in backlog if t < start]
                xs = [sec(start)] + [t for t, _ in shown] + [sec(end)]
                ys = [before[-1] if before else 0] + [v for _, v in shown]
                line = q.step(xs, ys + [ys[-1]], where="post", color="tab:brown", linewidth=0.9,
                              label="bytes queued to send")[0]
            line.set_gid("backlog" if whole else "zoom-backlog")
            q.set_ylabel("bytes queued", fontsize="x-small")
            q.tick_params(labelsize="x-small")
            q.set_ylim(bottom=0)
            more = q.get_legend_handles_labels()
            handles, labels = handles + more[0], labels + more[1]
        if handles:
            ax.legend(handles, labels, loc="upper left", bbox_to_anchor=(1.05, 1.0), fontsize="x-small",
                      frameon=False)
        short, detail = names[d]
        ax.set_ylabel(short + ("\n" + detail.replace(" to ", "\nto ") if detail else ""), fontsize="small",
                      rotation=0, ha="right", va="center")

    top = None
    start, end = tr.start, max(tr.end, tr.start + 1)
    for row, d in enumerate(dirs):
        ax = fig.add_subplot(grid[row, :], sharex=top)
        top = top or ax
        lane(ax, d, start, end, True)
        if zoom:
            ax.axvspan(sec(zoom[0]), sec(zoom[1]), facecolor="none", edgecolor="goldenrod", linewidth=1.5)
        if row == 0:
            ax.set_title("the whole trace" + (" (framed in gold: the stretch drawn below)" if zoom else ""),
                         fontsize="small", loc="left")
    if dirs:
        ax.set_xlabel("seconds from the start of the trace", fontsize="small")
    if zoom:
        sub = grid[len(dirs), :].subgridspec(len(dirs), 1, hspace=0)
        first = None
        for k, d in enumerate(dirs):
            zax = fig.add_subplot(sub[k, 0], sharex=first)
            first = first or zax
            lane(zax, d, zoom[0], zoom[1], False)
            if k == 0:
                zax.set_title(f"the worst stretch: {zoom[3] / 1e6:.1f} ms without a byte from "
                              f"{sec(zoom[2]):.3f} s", fontsize="small", loc="left")
        zax.set_xlabel("seconds from the start of the trace", fontsize="small")
    sizes_ax = fig.add_subplot(grid[rows - 1, 0])
    gaps_ax = fig.add_subplot(grid[rows - 1, 1])
    sizes_ax.set_gid("sizes")
    gaps_ax.set_gid("gaps")
    width = 0.8 / max(1, len(dirs))
    gaps = {}
    for n, d in enumerate(dirs):
        done = [p for p in analysis.packets[d] if p.end is not None]
        if not done:
            continue
        counts = [sum(1 for p in done if low <= p.size and (high is None or p.size <= high))
                  for low, high, _ in SIZE_BINS]
        sizes_ax.bar([k + (n - (len(dirs) - 1) / 2) * width for k in range(len(SIZE_BINS))], counts, width,
                     color=LANE_COLOURS.get(d, "grey"), label=names[d][0])
        ends = [analysis.packet_end(p) for p in done]
        # A gap shorter than a microsecond is drawn at one.
        gaps[d] = [max((b - a) / 1e6, 1e-3) for a, b in zip(ends, ends[1:])]
    sizes_ax.set_xticks(range(len(SIZE_BINS)), [label for _, _, label in SIZE_BINS], rotation=60,
                        fontsize="x-small")
    sizes_ax.set_title("packet sizes, data bytes on the line (one bar a size up to 16)", fontsize="small")
    values = [g for gs in gaps.values() for g in gs]
    if values:
        low, high = min(values), max(values)
        edges = numpy.logspace(numpy.log10(low) - 0.01, numpy.log10(high) + 0.01, 50)
        for d, gs in gaps.items():
            if gs:
                gaps_ax.hist(gs, bins=edges, histtype="step", linewidth=1.4, color=LANE_COLOURS.get(d, "grey"),
                             label=names[d][0])
        gaps_ax.set_xscale("log")
    gaps_ax.set_title("gaps between packet ends (ms, on a log scale)", fontsize="small")
    gaps_ax.set_xlabel("ms", fontsize="small")
    for ax in (sizes_ax, gaps_ax):
        ax.set_ylabel("packets", fontsize="small")
        ax.tick_params(labelsize="x-small")
        ax.set_ylim(0, ax.get_ylim()[1] * 1.25)  # room for the legend above the bars
        if ax.get_legend_handles_labels()[0]:
            ax.legend(fontsize="x-small", loc="upper right", frameon=False)
    fig.savefig(path, format="svg")
    plt.close(fig)


def _python_with_matplotlib():
    """Another Python on this machine that has matplotlib, and the ones
    tried: the system's own first (where Debian's python3-matplotlib
    goes), then each python3 on PATH."""
    import os
    import subprocess
    tried, seen = [], {os.path.realpath(sys.executable)}
    path = [d for d in os.environ.get("PATH", "").split(os.pathsep) if d]
    for candidate in ["/usr/bin/python3"] + [os.path.join(d, "python3") for d in path]:
        real = os.path.realpath(candidate)
        if real in seen or not os.access(candidate, os.X_OK):
            continue
        seen.add(real)
        tried.append(candidate)
        try:
            found = subprocess.run([candidate, "-c", "import matplotlib"], capture_output=True, timeout=60)
        except (OSError, subprocess.SubprocessError):
            continue
        if found.returncode == 0:
            return candidate, tried
    return None, tried


def _picture_elsewhere(error, from_command_line):
    """The picture needs matplotlib, which this Python lacks: run the same
    command under a Python that has it, or say which ones lack it."""
    import os
    again = "TARVE_TRACE_PICTURE_PYTHON"  # set for the second run: it goes no further
    other, tried = (None, []) if os.environ.get(again) else _python_with_matplotlib()
    if other and from_command_line:
        print(f"tarve_trace: {sys.executable} has no matplotlib; drawing with {other}", file=sys.stderr)
        sys.stderr.flush()
        os.execve(other, [other, os.path.abspath(__file__)] + sys.argv[1:], dict(os.environ, **{again: other}))
    if other:
        print(f"tarve_trace: the picture needs matplotlib, which {sys.executable} lacks ({error}); {other} has "
              "it: run the tool with it", file=sys.stderr)
    else:
        print(f"tarve_trace: the picture needs matplotlib ({error}), and no Python here has it: tried "
              f"{', '.join([sys.executable] + tried)} (Debian: python3-matplotlib, for /usr/bin/python3)",
              file=sys.stderr)
    return 1


def version():
    if not TARVE_VERSION.startswith("@"):
        return TARVE_VERSION
    import re
    try:
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "CMakeLists.txt")) as f:
            found = re.search(r"^project\(tarve VERSION ([0-9.]+)", f.read(), re.M)
    except OSError:
        found = None
    return found.group(1) if found else "unknown"


def main(argv=None):
    parser = argparse.ArgumentParser(description="What crossed a serial line, from a TARVE line trace.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {version()}")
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
        except ImportError as e:
            return _picture_elsewhere(e, argv is None)
    return 0


if __name__ == "__main__":
    sys.exit(main())
