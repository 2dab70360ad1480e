"""tools/tarve_trace.py on trace files made to hurt it: each malformed file
gets one line on standard error naming the file, what is wrong and where,
and exit status 1; reading does work and keeps memory in proportion to the
file; and a property test (hypothesis) feeds it arbitrary bytes, records
with arbitrary payloads and mutations of a trace recorded by the real tarve.

Every input is bounded in size and the reader is linear in its input, so
each example takes bounded time by construction (hypothesis's deadline is
off: no example is timed)."""

import contextlib
import io
import os
import subprocess
import sys
import tempfile
import tracemalloc

import harness

# Debian's python3-hypothesis lives in the system Python, which need not be
# the first python3 on PATH.
harness.need_modules("hypothesis")

from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

from harness import require  # noqa: E402
from test_trace_decoder import Writer, uvarint  # noqa: E402
import test_trace  # noqa: E402

sys.path.insert(0, os.path.join(harness.SOURCE, "tools"))
import tarve_trace as tt  # noqa: E402

TOOL = os.path.join(harness.SOURCE, "tools", "tarve_trace.py")
HEADER = b"TARVETRC\x01\x01\x01\x00"
FUZZ = settings(max_examples=300, deadline=None, derandomize=True, database=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


def record(kind, dt, payload):
    return bytes([kind]) + uvarint((dt << 1) ^ (dt >> 63)) + uvarint(len(payload)) + payload


def run_tool(path, *args):
    """main() in this process: (status, stdout, stderr). Any exception it
    lets out fails the caller. Standard output is caught at its descriptor
    too, as some of the printing holds the stream it was defined with."""
    out, err = io.StringIO(), io.StringIO()
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as held:
        os.dup2(held.fileno(), 1)
        try:
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                status = tt.main([*args, path])
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
            os.close(saved)
        held.seek(0)
        printed = held.read().decode("utf-8", "replace")
    return status, printed + out.getvalue(), err.getvalue()


def check_outcome(path, data):
    """The file reads, and every command runs on it; or every command gives
    the one line that names the file and a byte inside it, and status 1."""
    outcomes = [run_tool(path, command) for command in ("events", "summary")]
    outcomes.append(run_tool(path, "packets", "--json"))
    for status, out, err in outcomes:
        if status == 0:
            require(err == "", f"status 0 with {err!r}")
            continue
        require(status == 1 and out == "", f"status {status}, output {out[:200]!r}")
        lines = err.splitlines()
        require(len(lines) == 1 and lines[0].startswith(f"tarve_trace.py: {path}: "), f"the message {err!r}")
        at = int(lines[0].rsplit(", at byte ", 1)[1])
        require(0 <= at <= len(data), f"{err!r}: byte {at} of {len(data)}")
    require(len({o[0] for o in outcomes}) == 1, f"the commands disagree on the file: {outcomes}")


# ---- hostile files, each with its message --------------------------------------

HOSTILE = [
    # (name, file, what the message says, the byte it names)
    ("fault of one byte", HEADER + record(tt.FAULT, 5, b"\x01"), "FAULT record of 1 byte", 12),
    ("condition of two", HEADER + record(tt.CONDITION, 5, b"\x00\x41"), "CONDITION record of 2 bytes", 12),
    ("empty control", HEADER + record(tt.CONTROL, 5, b""), "CONTROL record of 0 bytes", 12),
    ("empty status", HEADER + record(tt.STATUS, 5, b""), "STATUS record of 0 bytes", 12),
    ("empty line error", HEADER + record(tt.LINE_ERROR, 5, b""), "LINE_ERROR record of 0 bytes", 12),
    ("empty direction", HEADER + record(tt.DIRECTION, 5, b""), "DIRECTION record of 0 bytes", 12),
    ("empty speed", HEADER + record(tt.SPEED, 5, b""), "SPEED record of 0 bytes", 12),
    ("backlog number cut", HEADER + record(tt.BACKLOG, 5, b"\x80"), "BACKLOG record of 1 byte", 12),
    ("bytes without count", HEADER + record(tt.BYTES, 5, b"\x00"), "BYTES record of 1 byte", 12),
    ("bytes fewer than counted", HEADER + record(tt.BYTES, 5, b"\x00\x05AB"), "BYTES record of 4 bytes", 12),
    ("bytes without gaps", HEADER + record(tt.BYTES, 5, b"\x00\x03ABC\x01"), "BYTES record of 6 bytes", 12),
    ("bytes with a tail", HEADER + record(tt.BYTES, 5, b"\x00\x02AB\x01\x09"), "1 byte after the byte times", 20),
    ("fault too long", HEADER + record(tt.FAULT, 5, b"\x01\x02\x03\x04"), "4 bytes where the writer puts 3", 15),
    ("speed with a tail", HEADER + record(tt.SPEED, 5, uvarint(9600) + b"\x00"), "1 byte after the number", 17),
    ("third direction", HEADER + record(tt.CONTROL, 5, b"\x02\x01"), "direction 2", 15),
    ("time step of 2,100 bits", HEADER + b"\x10" + b"\xff" * 299 + b"\x01\x02\x00\x03", "longer than 64 bits", 13),
    ("time before the clock", HEADER + record(tt.STATUS, -5, b"\x01"), "outside the clock's range", 12),
    ("time past the clock", HEADER + record(tt.STATUS, 2**63 - 1, b"\x01") * 3, "outside the clock's range", 38),
    ("byte time past the clock", HEADER + record(tt.BYTES, 2**63 - 1, b"\x00\x02AB" + uvarint(2**64 - 1)),
     "byte time", 24),
    ("length of 65 bits", HEADER + b"\x01\x02" + b"\x80" * 9 + b"\x02", "longer than 64 bits", 14),
    ("run of 0xFF", HEADER + b"\xff" * 600_000, "longer than 64 bits", 13),
    ("version 0", b"TARVETRC\x00\x01\x01\x00", "trace version 0", 8),
    ("clock 0", b"TARVETRC\x01\x00\x01\x00", "clock 0", 9),
    ("clock 9", b"TARVETRC\x01\x09\x02\x00", "clock 9", 9),
    ("recorder 0", b"TARVETRC\x01\x01\x00\x00", "recorder 0", 10),
    ("recorder 7", b"TARVETRC\x01\x02\x07\x00", "recorder 7", 10),
    ("last header byte", b"TARVETRC\x01\x01\x01\x05", "header byte 11", 11),
]


def hostile_files_get_one_line():
    """The program itself, on each malformed file: status 1 and one line
    naming the file, what is wrong with it and the byte; no traceback."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bad.trc")
        for name, data, what, at in HOSTILE:
            with open(path, "wb") as f:
                f.write(data)
            result = subprocess.run([sys.executable, TOOL, "summary", path], capture_output=True, timeout=60)
            err = result.stderr.decode()
            require(result.returncode == 1 and result.stdout == b"", f"{name}: status {result.returncode}")
            require(err.count("\n") == 1 and err.startswith(f"tarve_trace.py: {path}: "), f"{name}: {err!r}")
            require(what in err and err.rstrip().endswith(f"at byte {at}"), f"{name}: {err!r}")
        fifo = os.path.join(tmp, "fifo.trc")
        os.mkfifo(fifo)
        result = subprocess.run([sys.executable, TOOL, "events", fifo], capture_output=True, timeout=60)
        require(result.returncode == 1 and result.stderr.decode() == f"tarve_trace.py: {fifo}: not a regular file\n",
                f"a FIFO: {result.stderr!r}")


def recorded_texts_cannot_drive_the_terminal():
    """Texts from the file (a direction's name, a connection, an INFO line)
    reach the terminal with their control characters as escapes."""
    planted = b"\x1b]0;owned\x07\x1b[2J\xc2\x9b"  # the last: CSI, U+009B
    w = Writer()
    w.record(tt.DIRECTION, 1, b"\x00" + planted)
    w.record(tt.CONNECT, 2, planted)
    w.record(tt.DISCONNECT, 3, planted)
    w.record(tt.INFO, 4, b"key=" + planted)
    w.byte_run(0, 5, b"\x01\x70\x00", 1000)
    with tempfile.TemporaryDirectory() as tmp:
        result = subprocess.run([sys.executable, TOOL, "events", w.save(tmp)], capture_output=True, timeout=60)
    text = result.stdout.decode()
    require(result.returncode == 0 and text.count("\\x1b]0;owned\\x07\\x1b[2J\\x9b") == 4, f"events: {text!r}")
    require(not any(c in text for c in "\x1b\x07\x9b"), f"a control character reached the terminal: {text!r}")


def connections_in_any_order():
    """A connection's time is found between two bytes however the records
    of connections are ordered in the file: after a packet, text that
    follows a new connection is judged anew."""
    w = Writer()
    w.record(tt.CONNECT, 1_000_500_000, b"second")
    w.record(tt.CONNECT, 500_000_000, b"first")
    w.byte_run(0, 10**9, b"\x01\x70\x00", 1000)
    w.byte_run(0, 1_001_000_000, b"ATZ\r", 1000)
    lines = [(ln.kind, ln.text()) for ln in analyse_bytes(bytes(w.data)).lines[0]]
    require(lines == [("modem", "ATZ")], f"lines {lines}")


def analyse_bytes(data):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "t.trc")
        with open(path, "wb") as f:
            f.write(data)
        return tt.Analysis(tt.Trace(path))


def files_cut_short_still_read():
    """A writer killed inside a record's type, time, length or payload
    leaves a file read up to its last whole record."""
    w = Writer()
    w.byte_run(0, 10**9, b"\x01\x70\x00", 1000)
    whole = bytes(w.data)
    last = record(tt.BYTES, 7, b"\x00\x02\x02\x70" + uvarint(300))
    for cut in range(1, len(last)):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "cut.trc")
            with open(path, "wb") as f:
                f.write(whole + last[:cut])
            trace = tt.Trace(path)
            require(trace.truncated and trace.cut_at == len(whole), f"cut after {cut}: at {trace.cut_at}")
            require(bytes(b for _, b, _ in trace.stream[0]) == b"\x01\x70\x00", f"cut after {cut}: bytes lost")


def numbers_read_at_most_ten_bytes():
    """However long a run of continued bytes, the number reader looks at ten
    of them: the bound that keeps a run of 0xFF linear."""

    class Counted:
        def __init__(self, data):
            self.data, self.reads = data, 0

        def __getitem__(self, i):
            self.reads += 1
            return self.data[i]

    cases = [(b"\xff" * 9 + b"\x01", 2**64 - 1), (b"\x80" * 9 + b"\x01", 2**63), (b"\x7f", 127), (b"\x80\x01", 128)]
    for data, value in cases:
        got = tt._uvarint(data + b"\xff" * 100, 0, len(data) + 100)
        require(got == (value, len(data)), f"{data.hex()}: {got}")
    for data in (b"\xff" * 100_000, b"\x80" * 9 + b"\x02", b"\xff" * 10 + b"\x00"):
        counted = Counted(data)
        try:
            tt._uvarint(counted, 0, len(data))
            require(False, f"{data[:12].hex()}: a number of more than 64 bits was read")
        except tt._Bad:
            pass
        require(counted.reads <= 10, f"{data[:12].hex()}: {counted.reads} bytes looked at")


def work_counted(data):
    """Lines of Python run to read the file and print its events, summary
    and packets: a count of work that no clock or machine load changes."""
    count = 0

    def tracer(frame, event, arg):
        nonlocal count
        count += 1
        return tracer

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "w.trc")
        with open(path, "wb") as f:
            f.write(data)
        sys.settrace(tracer)
        try:
            for command in (["events"], ["summary"], ["packets", "--json"]):
                run_tool(path, *command)
        finally:
            sys.settrace(None)
    return count


def connections(n):
    """n connections, each with a byte between: every byte is near every
    connection in the file."""
    return HEADER + b"".join(record(tt.CONNECT, 1000, b"peer") + record(tt.BYTES, 1000, b"\x00\x01A")
                             for _ in range(n))


def game_like(n):
    w = Writer()
    w.record(tt.SPEED, 0, uvarint(9600))
    for k in range(n):
        t = 10**9 + k * 10**7
        w.record(tt.BACKLOG, t, uvarint(12))
        w.byte_run(k % 2, t, bytes(range(1, 11)) + b"\x70\x00", 1041666)
        w.record(tt.CONTROL, t + 1, bytes([k % 2, 3]))
    return bytes(w.data)


def reading_work_is_linear():
    """Four times the file, at most about four times the work, for the
    shapes that were quadratic (many connections) and a game's."""
    for name, shape in (("connections", connections), ("game", game_like)):
        small, large = work_counted(shape(300)), work_counted(shape(1200))
        require(large < 4.6 * small, f"{name}: {small} steps for 300, {large} for 1200")


LONG_RUN = b"\x00" + uvarint(4096) + bytes(4096) + b"\x01" * 4095  # a BYTES payload at the writer's bound


def memory_follows_the_file():
    """What the reader keeps: a few bytes a record and a line byte, not an
    object each; 300 KB of zeros (records of no known type) keep nothing."""
    shapes = [("zeros", HEADER + bytes(300_000), 0, 2),
              ("status records", HEADER + record(tt.STATUS, 1, b"\x01") * 75_000, 75_000, 8),
              ("empty texts", HEADER + record(tt.INFO, 1, b"") * 100_000, 100_000, 8),
              ("long byte runs", HEADER + record(tt.BYTES, 1, LONG_RUN) * 36, 36, 8)]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "m.trc")
        for name, data, kept, ratio in shapes:
            with open(path, "wb") as f:
                f.write(data)
            tracemalloc.start()
            try:
                trace = tt.Trace(path)
                peak = tracemalloc.get_traced_memory()[1]
            finally:
                tracemalloc.stop()
            require(not trace.truncated and len(trace.records) == kept, f"{name}: {len(trace.records)} records")
            require(peak < ratio * len(data), f"{name}: {peak} bytes of memory for a file of {len(data)}")


# ---- fuzzing -------------------------------------------------------------------

def every_record_kind():
    """A small trace with a record of every type, faults and conditions."""
    w = Writer(recorder=1)
    w.record(tt.SPEED, 0, uvarint(115200))
    w.record(tt.DIRECTION, 1, b"\x00sent")
    w.record(tt.CONTROL, 2, b"\x00\x03")
    w.record(tt.STATUS, 3, b"\x0b")
    w.record(tt.CONNECT, 4, b"127.0.0.1:5000")
    w.byte_run(0, 10**6, b"ATZ\r", 86805)
    w.byte_run(0, 2 * 10**6, b"PLAY0_0\x70\x00\x01\x70\x70\x02\x70\x00", 86805)
    w.record(tt.CONDITION, 3 * 10**6, b"\x01\x41\x02")
    w.record(tt.FAULT, 3 * 10**6 + 1, b"\x02\x41\x42")
    w.record(tt.LINE_ERROR, 3 * 10**6 + 2, b"\x08")
    w.record(tt.BACKLOG, 3 * 10**6 + 3, uvarint(40))
    w.record(tt.INFO, 3 * 10**6 + 4, b"uart=16550A")
    w.record(tt.DISCONNECT, 4 * 10**6, b"closed")
    return bytes(w.data)


def records_of(data):
    """The records of a well-formed trace: (type, time ns, payload)."""
    out, i, time = [], 12, 0
    while i < len(data):
        dt, j = tt._uvarint(data, i + 1, len(data))
        length, j = tt._uvarint(data, j, len(data))
        time += tt._unzigzag(dt)
        out.append((data[i], time, data[j:j + length]))
        i = j + length
    return out


def window(seed, records, first, count):
    """Records first to first + count of a trace, as a trace of their own
    (with the same times)."""
    out, last = bytearray(seed[:12]), 0
    for kind, time, payload in records[first:first + count]:
        out += record(kind, time - last, payload)
        last = time
    return bytes(out)


def recorded_trace():
    """A trace the real tarve wrote of a game over TCP."""
    with harness.Session() as s:
        path = os.path.join(s.scratch_dir(), "a.trc")
        a, b, _, _ = test_trace.play_recorded(s, s.tcp_lines(), env_a={"TARVE_TRACE": path})
        test_trace.quit_both(a, b)
        with open(path, "rb") as f:
            return f.read()


MUTATION = st.tuples(st.sampled_from(["set", "insert", "delete", "cut", "repeat"]),
                     st.integers(0, 2**32), st.binary(min_size=1, max_size=12))


def mutate(data, mutations):
    data = bytearray(data)
    for op, where, value in mutations:
        at = where % (len(data) + 1)
        if op == "set":
            data[at:at + len(value)] = value
        elif op == "insert":
            data[at:at] = value
        elif op == "delete":
            del data[at:at + value[0] % 32 + 1]
        elif op == "cut":
            del data[at:]
        else:
            data[at:at] = data[at:at + value[0] % 64 + 1] * (value[-1] % 4 + 1)
    return bytes(data)


TIME_STEP = st.one_of(st.integers(-2**20, 2**30), st.integers(-2**64, 2**64))
any_payload = st.tuples(st.sampled_from(sorted(tt.RECORD_NAMES) + [0x00, 0x7E]), TIME_STEP, st.binary(max_size=40))


@st.composite
def shaped_payload(draw):
    """A record laid out as its type is, with any values in it: a
    direction of 0 to 3, numbers of any size, byte runs with any gaps."""
    kind = draw(st.sampled_from(sorted(tt.RECORD_NAMES)))
    direction = bytes([draw(st.integers(0, 3))])
    if kind in tt.FIXED_SIZES:
        payload = draw(st.binary(min_size=tt.FIXED_SIZES[kind], max_size=tt.FIXED_SIZES[kind]))
        if kind in tt.WITH_DIRECTION:
            payload = direction + payload[1:]
    elif kind == tt.BYTES:
        line = draw(st.binary(max_size=30))
        gaps = draw(st.lists(st.integers(0, 2**64 + 5), min_size=max(len(line) - 1, 0), max_size=max(len(line) - 1, 0)))
        payload = direction + uvarint(len(line)) + line + b"".join(uvarint(g) for g in gaps)
    elif kind in (tt.SPEED, tt.BACKLOG):
        payload = uvarint(draw(st.integers(0, 2**65)))
    elif kind == tt.DIRECTION:
        payload = direction + draw(st.binary(max_size=12))
    else:
        payload = draw(st.binary(max_size=20))
    return kind, draw(TIME_STEP), payload


def fuzz(seeds):
    """Arbitrary bytes (bare, and after a good header), records of known
    types with arbitrary payloads, and mutations of windows of the seeds:
    each reads or fails with its one line."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "f.trc")

        def check(data):
            with open(path, "wb") as f:
                f.write(data)
            check_outcome(path, data)

        @FUZZ
        @given(st.binary(max_size=3000), st.booleans())
        def any_bytes(data, headed):
            check(HEADER + data if headed else data)

        @FUZZ
        @given(st.lists(st.one_of(any_payload, shaped_payload()), max_size=30), st.binary(min_size=4, max_size=4))
        def any_records(records, header):
            out = bytearray(b"TARVETRC" + header if header[0] < 0x20 else HEADER)
            for kind, dt, payload in records:
                z = (dt << 1) ^ (dt >> 63) if -2**63 <= dt < 2**63 else abs(dt)
                out += bytes([kind]) + uvarint(z) + uvarint(len(payload)) + payload
            check(bytes(out))

        windows = [(seed, records_of(seed)) for seed in seeds]

        @FUZZ
        @given(st.integers(0, len(windows) - 1), st.integers(0, 2**32), st.integers(1, 40),
               st.lists(MUTATION, max_size=6))
        def mutated(which, first, count, mutations):
            seed, records = windows[which]
            check(mutate(window(seed, records, first % len(records), count), mutations))

        any_bytes()
        any_records()
        mutated()


def fuzz_the_reader():
    seeds = [every_record_kind(), recorded_trace()]
    require(len(records_of(seeds[1])) > 100, "the recorded game left few records")
    fuzz(seeds)


def main():
    harness.need_binaries(harness.TARVE_BIN, harness.VELT_EXE)
    r = harness.Results()
    r.run("hostile files get one line", hostile_files_get_one_line)
    r.run("recorded texts cannot drive the terminal", recorded_texts_cannot_drive_the_terminal)
    r.run("connections in any order", connections_in_any_order)
    r.run("files cut short still read", files_cut_short_still_read)
    r.run("numbers read at most ten bytes", numbers_read_at_most_ten_bytes)
    r.run("reading work is linear", reading_work_is_linear)
    r.run("memory follows the file", memory_follows_the_file)
    r.run("fuzz the reader", fuzz_the_reader)
    r.finish()


if __name__ == "__main__":
    main()
