"""A serial port on the network: TARVE's rfc2217 lines against pyserial's RFC
2217 server and client, each carrying a whole game to a second TARVE.

  client: A on rfc2217: plays B through pyserial's server, whose serial port
    is the test's: the port is set to the speed, format and lines A's program
    set, its CTS, DSR, RI and DCD reach A's MSR, and the port's answers are
    in A's title and trace.
  server: A on listen:...,rfc2217 plays B through pyserial's client: the
    client sees A's DTR and RTS as its DSR, DCD and CTS, and the client's DTR
    and RTS reach A's MSR.
Every game byte is checked in A's trace against what both games sent, 0xFF
among them. Last, a port that asks without end and never reads costs A a
bounded buffer and a note in its trace.
"""

import os
import re
import socket
import time

import harness
from harness import require

harness.need_modules("serial")
import rfc2217_peers as peers  # noqa: E402  (needs pyserial)
import test_trace as tt

tarve_trace = tt.tarve_trace

CTS, DSR, RI, DCD = 1, 2, 4, 8
BAUD = 19200


def start_at_menu(s, lines, env_a):
    cfg = tt.two.config(tt.WORDS).replace(b"BAUD=115200", b"BAUD=%d" % BAUD)
    a = s.tarve(s.game_dir(cfg), line=lines[0], env=env_a, name="A")
    b = s.tarve(s.game_dir(cfg), line=lines[1], name="B")
    for t in (a, b):
        harness.connect_to_main_menu(t)
    return a, b


def play(a, b):
    a.key(b"d")
    a.expect(b"wrote: 'PLAY0_0'\r\n", 20)
    b.key(b"d")
    for t in (a, b):
        t.expect(harness.LAUNCH_PROMPT, 20)
    ga, gb = tt.two.play_both(a, b, 120)
    for g in (ga, gb):
        require(g["in_step"], f"the game fell out of step: {g}")
    return ga, gb


def statuses(path):
    return [p[0] for k, _, p in tarve_trace.Trace(path).records if k == tarve_trace.STATUS]


def wait_for(what, done, timeout=10):
    deadline = time.monotonic() + timeout
    while not done():
        require(time.monotonic() < deadline, f"timed out waiting for {what}")
        time.sleep(0.05)


def require_in_order(got, want):
    """`want` appears in `got` in order, other states between allowed."""
    i = 0
    for state in got:
        if i < len(want) and state == want[i]:
            i += 1
    require(i == len(want), f"MSR states {[hex(x) for x in got]}: not {[hex(x) for x in want]} in order")


def check_game(path, a, b, ga, gb):
    tt.expect_game_in_trace(tt.decode(path), a, b, ga, gb, "sent", "received")
    trace = tarve_trace.Trace(path)
    for d in (0, 1):
        require(0xFF in trace.stream[d].data, f"no 0xFF crossed in direction {d}")


def client():
    with harness.Session() as s:
        path = os.path.join(s.scratch_dir(), "a.trc")
        port_a, port_b = harness.free_port(), harness.free_port()
        server = peers.PortServer(port_a, port_b)
        try:
            a, b = start_at_menu(s, (f"rfc2217:127.0.0.1:{port_a}", f"listen:127.0.0.1:{port_b}"),
                                 {"TARVE_TRACE": path})
            settings = server.port.settings
            wait_for("the port set up", lambda: ("dtr", True) in settings() and ("rts", True) in settings())
            for name, value in (("baudrate", BAUD), ("bytesize", 8), ("parity", "N"), ("stopbits", 1),
                                ("xonxoff", False), ("rtscts", False)):
                require((name, value) in settings(), f"the port never had {name}={value}: {settings()}")
            a.wait_title(rb"rfc2217: connected to 127\.0\.0\.1:\d+, port %d 8N1, DTR on RTS on break off, "
                         rb"flow none, CTS on DSR on RI off DCD on" % BAUD, regex=True)
            # The port's own lines, one change at a time, into A's MSR: the
            # step that shows the port's report in the title samples them.
            for lines, shown in ((dict(ri=True), "CTS on DSR on RI on DCD on"),
                                 (dict(ri=False), "CTS on DSR on RI off DCD on"),
                                 (dict(cd=False, dsr=False), "CTS on DSR off RI off DCD off"),
                                 (dict(cd=True, dsr=True), "CTS on DSR on RI off DCD on")):
                server.port.set_lines(**lines)
                a.wait_title(rb"rfc2217: connected to .*, %s" % shown.encode(), regex=True)
            ga, gb = play(a, b)
            require(server.error is None, f"pyserial's server: {server.error!r}")
            tt.quit_both(a, b)
        finally:
            server.stop()
        check_game(path, a, b, ga, gb)
        require_in_order(statuses(path), [CTS | DSR | RI | DCD, CTS | DSR | DCD, CTS, CTS | DSR | DCD])
        trace = tarve_trace.Trace(path)
        reports = [tarve_trace._text(p) for k, _, p in trace.records if k == tarve_trace.PORT]
        require(any(r.startswith(f"{BAUD} 8N1, DTR on RTS on break off, flow none") for r in reports),
                f"the port's answers are not in the trace: {reports}")


def server():
    with harness.Session() as s:
        path = os.path.join(s.scratch_dir(), "a.trc")
        port_a, port_b = harness.free_port(), harness.free_port()
        a, b = start_at_menu(s, (f"listen:127.0.0.1:{port_a},rfc2217", f"listen:127.0.0.1:{port_b}"),
                             {"TARVE_TRACE": path})
        c = peers.PortClient(port_a, port_b, 57600)
        try:
            a.wait_title(rb"rfc2217: 127\.0\.0\.1:\d+ called 127\.0\.0\.1:%d, it set 57600 8N1, DTR on RTS on "
                         rb"break \?, flow none" % port_a, regex=True)
            # A's program holds DTR and RTS on: the client's DSR, DCD and CTS.
            wait_for("the client's lines", lambda: c.lines() == {"cts": True, "dsr": True, "ri": False, "cd": True})
            # The client's DTR is A's DSR and DCD, its RTS A's CTS: the step
            # that shows what the client set samples them.
            for dtr, rts in ((False, True), (False, False), (True, True)):
                c.serial.dtr, c.serial.rts = dtr, rts
                a.wait_title(rb"rfc2217: .*, DTR %s RTS %s .*" % (b"on" if dtr else b"off", b"on" if rts else b"off"),
                             regex=True)
            ga, gb = play(a, b)
            require(c.error is None, f"pyserial's client: {c.error!r}")
            tt.quit_both(a, b)
        finally:
            c.stop()
        check_game(path, a, b, ga, gb)
        require_in_order(statuses(path), [CTS | DSR | DCD, CTS, 0, CTS | DSR | DCD])


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))


def peer_that_never_reads():
    """A port that asks DO ECHO without end and never reads what A answers:
    A drops the answers it has no room for and says so in its trace, its
    memory stays bounded, and it still quits cleanly."""
    flood = b"\xff\xfd\x01" * (1 << 20)  # 3 MiB of requests, each answered with a refusal
    with harness.Session() as s:
        path = os.path.join(s.scratch_dir(), "a.trc")
        listener = socket.socket()
        # A small window from the start, inherited by the accepted socket:
        # shrunk on a connection already up, loopback TCP can stall both
        # ways with A's receive queue empty.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        a = s.tarve(s.game_dir(b"BAUD=9600\r\n"), line=f"rfc2217:127.0.0.1:{port}", env={"TARVE_TRACE": path},
                    name="A")
        harness.connect_to_main_menu(a)
        peer, _ = listener.accept()
        peer.settimeout(60)  # a stall fails with its word, not at the test's own limit
        before = rss_kib(a.child.pid)
        for _ in range(8):
            peer.sendall(flood)
        a.wait_title(b"rfc2217: connected to 127.0.0.1:%d, waiting for the port" % port)
        grown = rss_kib(a.child.pid) - before
        print(f"     A grew by {grown} KiB", flush=True)
        a.key(b"q")
        require(a.wait_exit() == 0, f"A: exit code {a.exit_code}")
        peer.close()
        listener.close()
        require(grown < 4096, f"A grew by {grown} KiB while the peer did not read")
        notes = [tarve_trace._text(p) for k, _, p in tarve_trace.Trace(path).records if k == tarve_trace.INFO]
        require("rfc2217=answers dropped: the peer asks and does not read" in notes, f"notes: {notes[-5:]}")


if __name__ == "__main__":
    harness.need_binaries(harness.TARVE_BIN, harness.VELT_EXE)
    results = harness.Results()
    results.run("rfc2217: against pyserial's server, a whole game", client)
    results.run("listen:...,rfc2217: pyserial's client, a whole game", server)
    results.run("rfc2217: a port that asks without end and never reads", peer_that_never_reads)
    results.finish()
