"""tools/tarve_trace.py on traces written here byte by byte: the packet
framing's edge cases, text against packets, the summary's figures on a
line whose timing is known exactly, and files cut short, from the future or
with records it does not know."""

import os
import sys
import tempfile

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


def main():
    r = harness.Results()
    r.run("framing undone", framing_undone)
    r.run("text and packets", text_and_packets)
    r.run("summary of a known line", summary_of_a_known_line)
    r.run("files cut, unknown and from the future", files_cut_unknown_and_future)
    r.finish()


if __name__ == "__main__":
    main()
