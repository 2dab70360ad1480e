"""tools/tarve_trace.py on traces written here byte by byte: the packet
framing's edge cases, text against packets, the summary's figures on a
line whose timing is known exactly, the same line recorded as a sender, a
receiver and a tap record it, with and without a stall, and files cut
short, from the future or with records it does not know."""

import io
import json
import os
import random
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

import harness
from harness import require

sys.path.insert(0, os.path.join(harness.SOURCE, "tools"))
import tarve_trace as tt  # noqa: E402

CHAR_NS = 10 * 10**9 // 9600  # one character at 9600 bit/s: 1041666 ns


def uvarint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


class Writer:
    """Records in the order given, each with its absolute time in ns."""

    def __init__(self, recorder=1, version=1):
        self.data = bytearray(b"TARVETRC" + bytes([version, 1, recorder, 0]))
        self.last = 0

    def record(self, kind, at, payload):
        dt = at - self.last
        self.last = at
        self.data += bytes([kind]) + uvarint((dt << 1) ^ (dt >> 63)) + uvarint(len(payload)) + payload

    def byte_run(self, d, at, data, spacing):
        gaps = b"".join(uvarint(spacing) for _ in data[1:])
        self.record(tt.BYTES, at, bytes([d]) + uvarint(len(data)) + bytes(data) + gaps)

    def bytes_at(self, d, line, per_record=50):
        """(time, byte) pairs, each byte with its own time."""
        for i in range(0, len(line), per_record):
            run = line[i:i + per_record]
            gaps = b"".join(uvarint(b[0] - a[0]) for a, b in zip(run, run[1:]))
            self.record(tt.BYTES, run[0][0], bytes([d]) + uvarint(len(run)) + bytes(b for _, b in run) + gaps)

    def save(self, directory, name="t.trc"):
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(self.data)
        return path


def analyse(writer, **options):
    with tempfile.TemporaryDirectory() as tmp:
        return tt.Analysis(tt.Trace(writer.save(tmp)), **options)


# ---- cases ---------------------------------------------------------------------------

FRAMING = [
    # (line bytes, [(data, end byte, escapes, oversize)], unfinished data or None)
    (b"\x70\x00", [(b"", 0, 0, 0)], None),
    (b"\x61\x70\x70\x70\x00", [(b"\x61\x70", 0, 1, 0)], None),
    (b"\x61\x70\x62\x63\x70\x00", [(b"\x61", 0x62, 0, 0), (b"\x63", 0, 0, 0)], None),
    (bytes(range(1, 101)) * 6 + b"\x70\x00", [(bytes(range(1, 101)) * 6, 0, 0, 88)], None),
    (b"\x01\x02\x70\x00\x05\x06", [(b"\x01\x02", 0, 0, 0)], b"\x05\x06"),
    (b"\x70\x70" * 512 + b"\x70\x00", [(b"\x70" * 512, 0, 512, 0)], None),
]


def framing_undone():
    """The receiver's rules on every edge case of the framing."""
    for line, packets, unfinished in FRAMING:
        w = Writer()
        w.byte_run(0, 10**9, line, CHAR_NS)
        a = analyse(w)
        got = a.packets[0]
        done = [(bytes(p.data), p.end_byte, p.escapes, p.oversize) for p in got if p.end is not None]
        short = lambda ps: [(len(d), e, x, o) for d, e, x, o in ps]
        require(done == packets, f"{line[:12].hex()}...: (length, end, escapes, oversize) {short(done)}, "
                                 f"expected {short(packets)}")
        rest = [bytes(p.data) for p in got if p.end is None]
        require(rest == ([unfinished] if unfinished else []), f"{line[:12].hex()}: unfinished {rest}")
        # A packet's end is the time of the byte after its FRAME_BYTE.
        first = got[0]
        if first.end is not None:
            require(first.end == 10**9 + (first.wire - 1) * CHAR_NS, f"end time {first.end}")


def text_and_packets():
    """Modem dialogue, a sync exchange, a game, a pause, then talk text: each
    read as what it is; a sync packet right after text starts the packets."""
    w = Writer()
    w.byte_run(0, 10**9, b"ATZ\rATDT555-0100\r", CHAR_NS)
    w.byte_run(1, 10**9, b"ATZ\r\nOK\r\nCONNECT 38400\r\n", CHAR_NS)
    w.byte_run(0, 3 * 10**9, b"PLAY0_0\x70\x00\x70\x00\x01\x02\x70\x00", CHAR_NS)
    w.byte_run(0, 6 * 10**9, b"happy hour\r", CHAR_NS)
    w.byte_run(1, 6 * 10**9, b"hi\x70\x70\r", CHAR_NS)
    a = analyse(w)
    sent = [(ln.kind, ln.text()) for ln in a.lines[0]]
    got = [(ln.kind, ln.text()) for ln in a.lines[1]]
    require(sent == [("modem", "ATZ"), ("modem", "ATDT555-0100"), ("talk", "happy hour")], f"sent lines {sent}")
    require(got == [("modem", "ATZ"), ("modem", "OK"), ("modem", "CONNECT 38400"), ("talk", "hipp")],
            f"received lines {got}")
    kinds = [(p.kind, bytes(p.data)) for p in a.packets[0]]
    require(kinds == [("sync", b"PLAY0_0"), ("game", b""), ("game", b"\x01\x02")], f"packets {kinds}")
    require(not a.packets[1], "text taken for packets")


def summary_of_a_known_line():
    """Three 10-byte packets at 9600 bit/s, the second held back 50 ms with
    its bytes queued, the third with a gap of 5 characters inside it: the
    figures follow exactly."""
    w = Writer()
    w.record(tt.SPEED, 0, uvarint(9600))
    frame = bytes(range(1, 11)) + b"\x70\x00"  # 12 bytes on the line, 10 of data
    t = 10**9
    w.byte_run(0, t, frame, CHAR_NS)
    first_end = t + 11 * CHAR_NS
    w.record(tt.BACKLOG, first_end + CHAR_NS, uvarint(12))  # the next frame queued, the line idle
    t2 = first_end + 50 * 10**6
    w.record(tt.BACKLOG, t2, uvarint(0))
    w.byte_run(0, t2, frame, CHAR_NS)
    t3 = t2 + 12 * CHAR_NS
    w.byte_run(0, t3, frame[:6], CHAR_NS)
    w.byte_run(0, t3 + 10 * CHAR_NS, frame[6:], CHAR_NS)  # 5 characters lost inside the frame
    a = analyse(w)
    s = a.summary(0)
    require((s["packets"], s["data_bytes"], s["size_min"], s["size_max"]) == (3, 30, 10, 10), f"counts {s}")
    span = (t3 + 10 * CHAR_NS + 5 * CHAR_NS) - t
    require(abs(s["game_span_s"] - span / 1e9) < 1e-9, f"span {s['game_span_s']}")
    require(abs(s["goodput_ratio"] - 30 / (span / 1e9) / 960) < 1e-9, f"goodput {s}")
    require(abs(s["idle_in_frames_s"] - 4 * CHAR_NS / 1e9) < 1e-9, f"idle in frames {s['idle_in_frames_s']}")
    # Idle with the queue full: from the sample after the first frame to the
    # second frame's first byte, less the character that byte takes.
    idle = (t2 - CHAR_NS) - (first_end + CHAR_NS)
    require(abs(s["idle_with_backlog_s"] - idle / 1e9) < 1e-6, f"idle with backlog {s['idle_with_backlog_s']}")
    gaps = ((t2 + 11 * CHAR_NS) - first_end, (t3 + 15 * CHAR_NS) - (t2 + 11 * CHAR_NS))
    require(abs(s["gap_ms_max"] - max(gaps) / 1e6) < 1e-6, f"gaps {s}")


# ---- One line, recorded four ways ---------------------------------------------------

def frame_of(data):
    return data.replace(b"\x70", b"\x70\x70") + b"\x70\x00"


PROMPT_WAIT_NS = 3 * 10**9  # the operators at the launch prompt
MOST_PAUSE_NS = 40 * 10**6  # between two packets of the game


def a_game_on_the_line(rng, stall_ns=0, stall_in_frame=True, count=120):
    """(time each byte was through, byte) of a game at 9600 bit/s: a
    synchronisation packet, a wait at the launch prompt, then packets of 0
    to 112 bytes with pauses of up to 40 ms between them (a third right
    behind the one before, as a queue that held both sends them),
    and a stall of stall_ns in the middle, inside a frame or just before
    one."""
    out, t = [], 10**9
    for b in frame_of(b"PLAY0_0"):
        t += CHAR_NS
        out.append((t, b))
    t += PROMPT_WAIT_NS
    for i in range(count):
        size = 112 if i == count // 2 + 5 else rng.choice((0, 1, 7, 12, 33, 64, 112))
        if rng.randrange(3):
            t += rng.randrange(MOST_PAUSE_NS)
        if stall_ns and i == count // 2 and not stall_in_frame:
            t += stall_ns
        for k, b in enumerate(frame_of(bytes((i * 7 + j * 13) & 0xFF for j in range(size)))):
            t += CHAR_NS
            if stall_ns and i == count // 2 + 5 and k == 30 and stall_in_frame:
                t += stall_ns
            out.append((t, b))
    return out


def runs(line, longest):
    """The line cut into runs of back-to-back bytes, each at most longest()
    long."""
    out, most = [], longest()
    for t, b in line:
        if out and len(out[-1]) < most and t - out[-1][-1][0] == CHAR_NS:
            out[-1].append((t, b))
        else:
            out.append([(t, b)])
            most = longest()
    return out


def recorded_through(line, rng):
    """tarve's own sending side: each byte when it was through."""
    return list(line)


def recorded_at_the_uart(line, rng):
    """A receiver that has each byte a little after the sender was through
    with it, never two within a character."""
    out = []
    for t, b in line:
        at = t + rng.randrange(CHAR_NS // 4)
        out.append((max(at, out[-1][0] + CHAR_NS) if out else at, b))
    return out


def recorded_by_fifo(line, rng):
    """A tap reading a sender with a 16-byte transmit FIFO that hands its
    socket what its UART takes: on a quiet line the byte that goes out at
    once and a FIFO's worth behind it, a character before the first is
    through; then 16 bytes each time the FIFO runs empty, two characters
    before the first of them is through."""
    out = []
    for stretch in runs(line, lambda: len(line)):
        cuts = [0] + list(range(17, len(stretch), 16)) + [len(stretch)]
        for n, (a, b) in enumerate(zip(cuts, cuts[1:])):
            at = stretch[a][0] - (1 if n == 0 else 2) * CHAR_NS + rng.randrange(CHAR_NS // 4)
            out += [(at, byte) for _, byte in stretch[a:b]]
    return out


def recorded_by_late_reads(line, rng):
    """A reader that takes what came since its last read, up to 20 bytes,
    a little after the last of them."""
    out = []
    for run in runs(line, lambda: rng.randrange(1, 21)):
        at = run[-1][0] + rng.randrange(CHAR_NS // 2)
        out += [(at, b) for _, b in run]
    return out


# (recording, whether its packet times follow the line's within a character)
RECORDINGS = [(recorded_through, True), (recorded_at_the_uart, True), (recorded_by_fifo, True),
              (recorded_by_late_reads, False)]


def summary_of(line, speed=9600):
    w = Writer()
    w.record(tt.SPEED, 0, uvarint(speed))
    w.bytes_at(0, line)
    return analyse(w).summary(0)


def one_line_recorded_four_ways():
    """The same game recorded as the sender's own trace, as a receiver
    that has each byte off the line, and as socket reads in bursts: the
    same packets, the same goodput, gaps and busy time, and idle inside the
    frames only where the line truly stood still: none on a healthy line,
    the planted stall on a stalled one, wherever the stall fell."""
    for stall, in_frame in ((0, True), (10**9, True), (10**9, False)):
        rng = random.Random(21)
        line = a_game_on_the_line(rng, stall, in_frame)
        truth = summary_of(line)
        lost = stall if in_frame else 0
        require(abs(truth["idle_in_frames_s"] * 1e9 - lost) < 1, f"exact trace: idle {truth['idle_in_frames_s']}")
        # The wait at the launch prompt is no silence of the game's.
        require(stall - CHAR_NS <= truth["longest_silence_ms"] * 1e6 <= stall + MOST_PAUSE_NS,
                f"exact trace: silence {truth['longest_silence_ms']}")
        for recording, timed in RECORDINGS:
            name = f"{recording.__name__}, stall {stall} {'inside' if in_frame else 'before'} a frame"
            s = summary_of(recording(line, rng))
            for key in ("packets", "data_bytes", "delivered_bytes", "escapes"):
                require(s[key] == truth[key], f"{name}: {key} {s[key]}, the line's {truth[key]}")
            idle = s["idle_in_frames_s"] * 1e9
            # A stall shows whole but for the bytes that one burst took across it: a
            # FIFO's worth, or one read (20 bytes at most here).
            require(lost - 20 * CHAR_NS <= idle <= lost + CHAR_NS, f"{name}: idle inside frames {idle / 1e6:.3f} ms")
            silence = s["longest_silence_ms"] - truth["longest_silence_ms"]
            require(abs(silence) * 1e6 <= 20 * CHAR_NS, f"{name}: longest silence {s['longest_silence_ms']} ms, "
                                                        f"the line's {truth['longest_silence_ms']}")
            if timed:
                for key in ("game_span_s", "goodput_Bps", "busy_s", "gap_ms_median", "gap_ms_p99", "gap_ms_max"):
                    scale = {"game_span_s": 1e9, "busy_s": 1e9, "goodput_Bps": None}.get(key, 1e6)
                    if scale is None:
                        ok = abs(s[key] - truth[key]) <= truth[key] * 2 * CHAR_NS / (truth["game_span_s"] * 1e9)
                    else:
                        ok = abs(s[key] - truth[key]) * scale <= 2 * CHAR_NS
                    require(ok, f"{name}: {key} {s[key]}, the line's {truth[key]}")


# ---- Figures of single packets ------------------------------------------------------

def sizes_kinds_and_percentiles():
    """An oversize packet counts 600 bytes on the line and 512 delivered,
    in the summary and in the JSON alike; a packet cut by a reconnection is
    read whole, as the receiver reads it, and a new connection between
    packets is judged again for text; only a 7-byte PLAY packet is a
    synchronisation packet; the p99 of 100 gaps is not their maximum;
    medians print one way whatever the count."""
    w = Writer()
    w.record(tt.SPEED, 0, uvarint(9600))
    t = 10**9
    sent = [b"PLAY0_0", b"PLAY0_10", b"PLAY1", b"PLAY1x1", bytes(range(1, 101)) * 6]
    for data in sent:
        w.byte_run(0, t, frame_of(data), CHAR_NS)
        t += 10**9
    w.byte_run(0, t, b"\x01\x02\x03", CHAR_NS)
    w.record(tt.DISCONNECT, t + 10 * CHAR_NS, b"gone")
    w.record(tt.CONNECT, t + 11 * CHAR_NS, b"back")
    w.byte_run(0, t + 20 * CHAR_NS, b"\x04\x70\x00", CHAR_NS)
    w.record(tt.DISCONNECT, t + 10**8, b"gone")
    w.record(tt.CONNECT, t + 10**8 + 1, b"back")
    w.byte_run(0, t + 2 * 10**8, b"ATZ\r", CHAR_NS)
    # The other way: 101 packets of 32 bytes, their ends 1, 2, ... 100 ms apart.
    t = 10**9
    for gap in range(101):
        t += gap * 10**6
        w.byte_run(1, t - 33 * CHAR_NS, bytes([gap + 1]) * 32 + b"\x70\x00", CHAR_NS)
    a = analyse(w)
    got = [(p.kind, p.size, p.delivered, p.reconnected) for p in a.packets[0]]
    require(got == [("sync", 7, 7, 0), ("game", 8, 8, 0), ("game", 5, 5, 0), ("sync", 7, 7, 0),
                    ("game", 600, 512, 0), ("game", 4, 4, 2)], f"packets {got}")
    require([(ln.kind, ln.text()) for ln in a.lines[0]] == [("modem", "ATZ")], f"lines {a.lines[0]}")
    s = a.summary(0)
    require((s["data_bytes"], s["delivered_bytes"], s["size_max"], s["delivered_max"], s["reconnected_packets"]) ==
            (7 + 8 + 5 + 7 + 600 + 4, 7 + 8 + 5 + 7 + 512 + 4, 600, 512, 1), f"summary {s}")
    js = [p for p in tt.packets_json(a) if p["size"] == 600]
    require(len(js) == 1 and js[0]["delivered"] == 512 and js[0]["oversize"] == 88, f"json {js}")
    r = a.summary(1)
    require(r["packets"] == 101 and abs(r["gap_ms_p99"] - 99) < 1e-6 and abs(r["gap_ms_max"] - 100) < 1e-6,
            f"gaps p99 {r['gap_ms_p99']} max {r['gap_ms_max']}")
    out = io.StringIO()
    tt.print_summary(a, out)
    medians = [line.split("median ")[1].split()[0] for line in out.getvalue().splitlines() if "sizes" in line]
    require(medians == ["7", "32"], f"medians printed {medians}")


def files_cut_unknown_and_future():
    """A record cut short ends the file quietly; a record of an unknown type
    is passed over; a later version is refused; a stranger file too."""
    w = Writer()
    w.byte_run(0, 10**9, b"\x01\x70\x00", CHAR_NS)
    w.record(0x7E, 10**9 + 5, b"something new")
    w.byte_run(0, 2 * 10**9, b"\x02\x70\x00", CHAR_NS)
    whole = bytes(w.data)
    with tempfile.TemporaryDirectory() as tmp:
        a = tt.Analysis(tt.Trace(w.save(tmp)))
        require([bytes(p.data) for p in a.packets[0]] == [b"\x01", b"\x02"], "unknown record not passed over")
        w.data = bytearray(whole[:-2])
        trace = tt.Trace(w.save(tmp))
        require(trace.truncated and len(trace.stream[0]) == 3, "a cut record")
        future = Writer(version=2)
        try:
            tt.Trace(future.save(tmp, "f.trc"))
            require(False, "a version 2 file was read")
        except tt.TraceError:
            pass
        with open(os.path.join(tmp, "x.trc"), "wb") as f:
            f.write(b"not a trace at all")
        try:
            tt.Trace(os.path.join(tmp, "x.trc"))
            require(False, "a stranger file was read")
        except tt.TraceError:
            pass


# ---- The picture ---------------------------------------------------------------------

TOOL = os.path.join(harness.SOURCE, "tools", "tarve_trace.py")
SVG = "{http://www.w3.org/2000/svg}"


def python_with_matplotlib():
    for candidate in (sys.executable, "/usr/bin/python3"):
        if os.access(candidate, os.X_OK) and subprocess.run(
                [candidate, "-c", "import matplotlib"], capture_output=True).returncode == 0:
            return candidate
    require(False, "no Python with matplotlib (scripts/setup.sh tests installs python3-matplotlib)")


def a_troubled_game():
    """A tap's trace at 9600 bit/s: the caller's side stalls a second
    inside a frame; the called side's bytes come in FIFO bursts, with
    faults, line errors, an oversize packet and one cut off at the end."""
    rng = random.Random(7)
    w = Writer(recorder=2)
    w.record(tt.SPEED, 0, uvarint(9600))
    w.record(tt.CONNECT, 10**8, b"127.0.0.1:4000 to 127.0.0.1:5000")
    w.bytes_at(0, a_game_on_the_line(rng, 10**9, True, count=60))
    back = a_game_on_the_line(rng, count=60)
    end = back[-1][0]
    tail = [(end + (k + 1) * CHAR_NS, b) for k, b in enumerate(frame_of(bytes(600)) + b"\x01\x02")]
    w.bytes_at(1, recorded_by_fifo(back + tail, rng))
    for k, t in enumerate((2 * 10**9, 3 * 10**9, 4 * 10**9)):
        w.record(tt.FAULT, t, bytes([k + 1, 0x41, 0x41]))
    for t in (2 * 10**9 + 5, 4 * 10**9 + 5):
        w.record(tt.LINE_ERROR, t, bytes([0x08]))
    return w


def svg_groups(path):
    root = ET.parse(path).getroot()
    require(root.tag == SVG + "svg", f"root {root.tag}")
    return {g.get("id"): g for g in root.iter(SVG + "g") if g.get("id")}, \
        " ".join(t.text or "" for t in root.iter(SVG + "text"))


def picture_of_a_troubled_game():
    """The page of a game with a stall and faults: every packet, fault,
    line error and odd packet marked, the worst stretch drawn larger, the
    headline figures the summary gives, the lanes named by who called."""
    python_with_matplotlib()  # the tool itself finds one if this Python lacks it
    with tempfile.TemporaryDirectory() as tmp:
        trace, svg = a_troubled_game().save(tmp), os.path.join(tmp, "t.svg")
        result = subprocess.run([sys.executable, TOOL, "picture", trace, "-o", svg], capture_output=True, timeout=120)
        require(result.returncode == 0, f"picture: {result.stderr.decode()}")
        groups, texts = svg_groups(svg)
        a = tt.Analysis(tt.Trace(trace))
    count = lambda gid, tag: len(list(groups[gid].iter(SVG + tag))) if gid in groups else 0  # noqa: E731
    for d in (0, 1):
        for kind in ("sync", "game"):
            want = sum(1 for p in a.packets[d] if p.end is not None and p.kind == kind)
            require(count(f"packets-{d}-{kind}", "path") == want, f"{d} {kind}: marks for {want} packets")
        s = a.summary(d)
        for figure in (f"goodput {s['goodput_Bps']:.0f} B/s",
                       f"idle inside frames {s['idle_in_frames_s'] * 1e3:.1f} ms",
                       f"longest silence {s['longest_silence_ms']:.1f} ms"):
            require(figure in texts, f"direction {d}: {figure!r} not on the page")
    require((count("faults", "use"), count("errors", "use"), count("odd-1", "use")) == (3, 2, 2),
            f"faults, errors, odd packets marked: {count('faults', 'use')}, {count('errors', 'use')}, "
            f"{count('odd-1', 'use')}")
    stall = a.summary(0)["longest_silence_ms"]
    require(f"the worst stretch: {stall:.1f} ms" in texts and "zoom-busy-0" in groups and "zoom-busy-1" in groups,
            "no drawing of the worst stretch")
    require("caller to called" in texts and "127.0.0.1:4000 to 127.0.0.1:5000" in texts.replace("\nto", " to"),
            f"lanes: {texts[:300]}")


def picture_finds_its_python():
    """Run by a Python without matplotlib, the picture is drawn by one on
    PATH that has it; where none has it, the message names those tried."""
    real = python_with_matplotlib()
    with tempfile.TemporaryDirectory() as tmp:
        trace, svg = a_troubled_game().save(tmp), os.path.join(tmp, "t.svg")
        lacking, other = os.path.join(tmp, "lacking"), os.path.join(tmp, "bin")
        os.mkdir(lacking)
        os.mkdir(other)
        with open(os.path.join(lacking, "matplotlib.py"), "w") as f:
            f.write("raise ImportError('not in this Python')\n")
        wrapper = os.path.join(other, "python3")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nunset PYTHONPATH\nexec {real} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        for path, drawn in ((other + os.pathsep + "/usr/bin:/bin", True), ("/nonexistent", False)):
            env = dict(os.environ, PYTHONPATH=lacking, PATH=path)
            env.pop("TARVE_TRACE_PICTURE_PYTHON", None)
            result = subprocess.run([sys.executable, TOOL, "picture", trace, "-o", svg], capture_output=True,
                                    timeout=120, env=env)
            said = result.stderr.decode()
            if drawn:
                require(result.returncode == 0 and os.path.exists(svg) and wrapper in said, f"with {path}: {said}")
                os.remove(svg)
            else:
                require(result.returncode == 1 and not os.path.exists(svg) and sys.executable in said and
                        "matplotlib" in said, f"with {path}: {said}")


def main():
    r = harness.Results()
    r.run("framing undone", framing_undone)
    r.run("text and packets", text_and_packets)
    r.run("summary of a known line", summary_of_a_known_line)
    r.run("files cut, unknown and from the future", files_cut_unknown_and_future)
    r.run("one line recorded four ways", one_line_recorded_four_ways)
    r.run("sizes, kinds and percentiles", sizes_kinds_and_percentiles)
    r.run("picture of a troubled game", picture_of_a_troubled_game)
    r.run("picture finds its Python", picture_finds_its_python)
    r.finish()


if __name__ == "__main__":
    main()
