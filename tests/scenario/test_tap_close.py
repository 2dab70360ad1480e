"""tarve-tap at the end of a call: a side that closes, or shuts only its
sending half, while the tap still holds bytes for the other side. Every byte
reaches the other side, in order, then the end; the other way goes on until it
ends too. Stopped, the tap says what it carried each way and where its trace
is. Plain sockets on both sides of the tap.
"""

import os
import random
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import harness
from harness import require

TOOL = os.path.join(harness.SOURCE, "tools", "tarve_trace.py")
TAP = os.path.join(harness.BUILD, "tarve-tap")
sys.path.insert(0, os.path.dirname(TOOL))
import tarve_trace  # noqa: E402

WAIT = 30.0
CALL = r"carried (\d+) bytes from the caller \(127\.0\.0\.1:\d+\) to the called side \(127\.0\.0\.1:\d+\) and (\d+) bytes back"


class Tap:
    """tarve-tap in front of a listening socket of this test's; its standard
    error is read line by line."""

    def __init__(self, session, trace=None):
        self.server = socket.socket()
        # A small receive window on the called side: a slow reader there
        # backs the bytes up into the tap at once.
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        argv = [TAP, "listen:127.0.0.1:0", f"connect:127.0.0.1:{self.server.getsockname()[1]}"]
        if trace:
            argv[1:1] = ["-o", trace]
        self.process = subprocess.Popen(argv, stderr=subprocess.PIPE, env=harness.base_environment())
        session.helpers.append(self.process)
        self.said, self.unread = [], b""
        m = re.search(r"listening on 127\.0\.0\.1:(\d+),", self.line())
        require(m is not None, f"tap said {self.said}")
        self.port = int(m.group(1))

    def line(self, timeout=WAIT):
        """The tap's next line of standard error ("" when it has ended)."""
        fd = self.process.stderr.fileno()
        while b"\n" not in self.unread:
            ready, _, _ = select.select([fd], [], [], timeout)
            require(ready, f"the tap said nothing more in {timeout} s after {self.said}")
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            self.unread += chunk
        if b"\n" in self.unread:
            text, self.unread = self.unread.split(b"\n", 1)
            text += b"\n"
        else:
            text, self.unread = self.unread, b""
        self.said.append(text.decode())
        return self.said[-1]

    def expect(self, pattern):
        while True:
            text = self.line()
            require(text, f"the tap ended without saying {pattern!r}: {self.said}")
            m = re.search(pattern, text)
            if m:
                return m

    def call(self):
        """(caller, called): a caller through the tap and the call it made."""
        caller = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
        self.server.settimeout(WAIT)
        called, _ = self.server.accept()
        for sk in (caller, called):
            sk.settimeout(WAIT)
        return caller, called

    def stop(self, number=signal.SIGTERM):
        """Stops the tap; its last words."""
        self.process.send_signal(number)
        while self.line():
            pass
        code = self.process.wait(timeout=WAIT)
        require(code == 0, f"tap exit {code}")
        return "".join(self.said)


def read_to_end(sock, piece=65536, rate=None):
    """Everything sock receives until its end, piece bytes a read; at most
    rate bytes a second when a rate is given."""
    got = bytearray()
    started = time.monotonic()
    while True:
        chunk = sock.recv(piece)
        if not chunk:
            return bytes(got)
        got += chunk
        if rate:
            ahead = len(got) / rate - (time.monotonic() - started)
            if ahead > 0:
                time.sleep(ahead)


def fill(sock):
    """Sends until nothing more goes for a second: every buffer between sock
    and a side that reads nothing is full. The bytes sent."""
    sock.setblocking(False)
    sent = 0
    while True:
        try:
            sent += sock.send(bytes(65536))
        except BlockingIOError:
            _, writable, _ = select.select([], [sock], [], 1.0)
            if not writable:
                return sent


class Reader(threading.Thread):
    def __init__(self, sock, **options):
        super().__init__(daemon=True)
        self.sock, self.options, self.got, self.error = sock, options, None, None
        self.start()

    def run(self):
        try:
            self.got = read_to_end(self.sock, **self.options)
        except OSError as e:
            self.error = e

    def result(self, what):
        self.join(WAIT * 4)
        require(not self.is_alive(), f"{what}: no end came")
        require(self.error is None, f"{what}: {self.error}")
        return self.got


def stream(trace, d):
    return bytes(b for _, b, _ in trace.stream[d])


# ---- cases ---------------------------------------------------------------------------

def close_while_the_far_side_reads_slowly():
    """The caller sends 8 MB and closes at once while the called side reads
    in 4 KB pieces at 16 MB/s: the called side gets all 8 MB in order, then
    its end. A caller that resets instead loses what its own kernel had not
    sent yet, but what the tap took from it still arrives, then a clean end.
    The tap says what it carried."""
    for how in ("close", "reset"):
        with harness.Session() as s:
            tap = Tap(s)
            caller, called = tap.call()
            data = random.Random(21).randbytes(8 << 20)
            reader = Reader(called, piece=4096, rate=16 << 20)
            caller.sendall(data)
            if how == "reset":
                caller.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            caller.close()
            got = reader.result(f"{how}: the called side")
            require(got == data[:len(got)], f"{how}: the bytes came changed or out of order")
            if how == "close":
                require(len(got) == len(data), f"the called side got {len(got)} of {len(data)} bytes")
            called.close()
            m = tap.expect(CALL)
            require((int(m.group(1)), int(m.group(2))) == (len(got), 0), f"{how}: {len(got)} came, the tap said {m.string!r}")
            ended = {"close": "the caller closed, then the called side closed",
                     "reset": "the caller went (Connection reset by peer), then the called side closed"}[how]
            require(ended in m.string, f"{how}: the tap said {m.string!r}")
            tap.stop()


def half_close_each_way():
    """One side sends a request and shuts its sending half; the other reads
    the request to its end, answers (more than the tap holds at once) and
    closes: the half-closed side gets the whole answer, then its end. The
    trace holds both ways, in one call."""
    rng = random.Random(5)
    for first in ("caller", "called side"):
        with harness.Session() as s:
            path = os.path.join(s.scratch_dir(), "tap.trc")
            tap = Tap(s, trace=path)
            caller, called = tap.call()
            asker, answerer = (caller, called) if first == "caller" else (called, caller)
            request, answer = rng.randbytes(100_000), rng.randbytes(3 << 20)
            asker.sendall(request)
            asker.shutdown(socket.SHUT_WR)
            got = read_to_end(answerer)
            require(got == request, f"{first} half-closed: the request came as {len(got)} bytes")
            reader = Reader(asker)
            try:
                answerer.sendall(answer)
            except OSError as e:
                require(False, f"{first} half-closed: the answer could not be sent ({e})")
            answerer.close()
            got = reader.result(f"{first} half-closed")
            require(got == answer, f"{first} half-closed: {len(got)} of {len(answer)} answer bytes came")
            asker.close()
            sent = (len(request), len(answer)) if first == "caller" else (len(answer), len(request))
            m = tap.expect(CALL)
            require((int(m.group(1)), int(m.group(2))) == sent, f"{first} half-closed: the tap said {m.group(0)!r}")
            tap.stop()
            trace = tarve_trace.Trace(path)
            ways = (request, answer) if first == "caller" else (answer, request)
            for d in (0, 1):
                require(stream(trace, d) == ways[d], f"{first} half-closed: the trace's direction {d} differs")
            calls = [k for k, _, _ in trace.records if k in (tarve_trace.CONNECT, tarve_trace.DISCONNECT)]
            require(calls == [tarve_trace.CONNECT, tarve_trace.DISCONNECT], f"{first} half-closed: {calls}")


def stopped_the_tap_says_what_it_carried():
    """Ctrl-C during a call, SIGTERM after one: the tap names the bytes it
    carried each way, by who called, and the trace's path. Stopped while the
    called side takes nothing, the bytes it got are the bytes the tap says
    it carried there."""
    for number, during in ((signal.SIGINT, True), (signal.SIGTERM, False)):
        with harness.Session() as s:
            path = os.path.join(s.scratch_dir(), "tap.trc")
            tap = Tap(s, trace=path)
            caller, called = tap.call()
            caller.sendall(b"q" * 1000)
            require(called.recv(1000, socket.MSG_WAITALL) == b"q" * 1000, "the request")
            called.sendall(b"a" * 2345)
            require(caller.recv(2345, socket.MSG_WAITALL) == b"a" * 2345, "the answer")
            if not during:
                caller.close()
                called.close()
                tap.expect(CALL)
            said = tap.stop(number)
            m = re.search(r"stopped after 1 call: (\d+) bytes from the caller to 127\.0\.0\.1:\d+, (\d+) bytes back; "
                          r"the trace is in (.*)", said)
            require(m is not None, f"signal {number}: the tap said {said!r}")
            require((m.group(1), m.group(2), m.group(3)) == ("1000", "2345", path), f"the tap said {m.group(0)!r}")
            m = re.search(CALL, said)
            require(m is not None and (m.group(1), m.group(2)) == ("1000", "2345"), f"the call's line: {said!r}")
            if during:
                require("the tap was stopped" in said, f"{said!r}")

    with harness.Session() as s:
        tap = Tap(s)
        caller, called = tap.call()
        sent = fill(caller)
        said = tap.stop(signal.SIGINT)
        m = re.search(CALL + r"; (\d+) bytes for the called side were not delivered", said)
        require(m is not None, f"the tap said {said!r}")
        carried, held = int(m.group(1)), int(m.group(3))
        got = read_to_end(called)
        require(len(got) == carried, f"the called side got {len(got)}: {m.group(0)!r}")
        require(0 < held and carried + held <= sent, f"{sent} sent: {m.group(0)!r}")
        require("nothing was recorded" in said, f"{said!r}")
        caller.close()


def main():
    harness.need_binaries(TAP)
    r = harness.Results()
    r.run("close while the far side reads slowly", close_while_the_far_side_reads_slowly)
    r.run("half-close each way", half_close_each_way)
    r.run("stopped, the tap says what it carried", stopped_the_tap_says_what_it_carried)
    r.finish()


if __name__ == "__main__":
    main()
