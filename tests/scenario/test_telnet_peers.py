"""Talk mode over a ",telnet" line with Telnet peers that are not TARVE.

The Debian telnet client in binary mode (-8) talks to TARVE's talk mode as
a person at another computer would. A peer that misbehaves (answers piling
up that it never reads, endless negotiation, a subnegotiation too long to
keep and one never closed until its next command, every option asked for) gets a bounded buffer
and a few notes in the trace; the text among its junk and what TARVE types
back arrive whole.
"""

import os
import shutil
import socket
import sys
import time

import pexpect

import harness
from harness import ESCAPE, require
from test_talk_shell import CONFIG, TALK_LEFT, TALK_SCREEN, burst, expect_next, quit_all, screen_of_keys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import tarve_trace  # noqa: E402

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BINARY, SGA, TERMINAL_TYPE = 0, 3, 24


def telnet_notes(path):
    trace = tarve_trace.Trace(path)
    notes = [tarve_trace._text(p) for kind, _, p in trace.records if kind == tarve_trace.INFO]
    return [n[len("telnet="):] for n in notes if n.startswith("telnet=")]


def talk_screen_on(s, port, trace):
    t = s.tarve(s.game_dir(CONFIG), line=f"listen:127.0.0.1:{port},telnet", env={"TARVE_TRACE": trace},
                name="TARVE")
    harness.connect_to_main_menu(t)
    t.key(b"t")
    expect_next(t, TALK_SCREEN)
    return t


class TelnetClient:
    """telnet -8 on a terminal of its own; it echoes what it is typed itself
    (TARVE does not offer ECHO), control characters as ^X."""

    def __init__(self, port, cwd):
        self.name = "telnet"
        self.child = pexpect.spawn("telnet", ["-8", "-E", "127.0.0.1", str(port)], cwd=cwd,
                                   env=harness.base_environment({"HOME": cwd}), echo=False,
                                   dimensions=(25, 80), timeout=harness.DEFAULT_TIMEOUT)

    def expect(self, text):
        try:
            self.child.expect_exact(text)
        except (pexpect.TIMEOUT, pexpect.EOF) as e:
            what = "timed out" if isinstance(e, pexpect.TIMEOUT) else "ended"
            raise harness.Failure(f"telnet: {what} waiting for {text!r}; got {self.child.before!r}")
        return self.child.before

    def expect_next(self, text):
        before = self.expect(text)
        require(before == b"", f"telnet: {before!r} before {text!r}")

    def kill(self):
        self.child.close(force=True)


def talk_with_telnet_client():
    if shutil.which("telnet") is None:
        raise harness.Failure("telnet is not installed")
    with harness.Session() as s:
        port = harness.free_port()
        trace = os.path.join(s.scratch_dir(), "line.trace")
        t = talk_screen_on(s, port, trace)
        far = TelnetClient(port, s.scratch_dir())
        try:
            far.expect(b"Connected to 127.0.0.1.\r\nEscape character is 'off'.\r\n")
            for keys in (b"Good evening from the other computer\r", burst(200)):
                far.child.send(keys)
                far.expect_next(keys.replace(b"\r", b"^M"))  # its own echo
                # Binary both ways: its Enter is the bare CR it is.
                expect_next(t, keys)
            for keys in (b"Hello there\r", burst(200)[::-1]):
                t.send(keys)
                expect_next(t, screen_of_keys(keys))
                far.expect_next(keys.replace(b"\r", b"\n"))  # TARVE's Enter goes as LF
            t.key(ESCAPE)
            expect_next(t, TALK_LEFT)
            quit_all(t)
            far.expect(b"Connection closed by foreign host.")
        finally:
            far.kill()
        notes = telnet_notes(trace)
        for agreed in ("BINARY on, from us", "BINARY on, from the peer", "SUPPRESS-GO-AHEAD on, from us",
                       "SUPPRESS-GO-AHEAD on, from the peer"):
            require(agreed in notes, f"trace: no {agreed!r} in {notes}")


def strip_telnet(data):
    """The data in what TARVE sent: commands taken out, IAC IAC undone; a
    command cut short at the end is left for the next read."""
    out, i = bytearray(), 0
    while i < len(data):
        if data[i] == IAC and i + 2 >= len(data):
            break
        if data[i] != IAC:
            out.append(data[i])
            i += 1
        elif data[i + 1] == IAC:
            out.append(IAC)
            i += 2
        else:
            i += 3 if data[i + 1] in (WILL, WONT, DO, DONT) else 2
    return bytes(out)


def junk():
    """What the misbehaving peer sends between its words."""
    yield bytes([IAC, SB, TERMINAL_TYPE]) + b"x" * 100_000 + bytes([IAC, SE])  # too long to keep
    # Never closed: its next command ends it (what comes before that is the
    # subnegotiation's, as Telnet has it).
    yield bytes([IAC, SB, TERMINAL_TYPE, 1]) + b"never closed" + bytes([IAC, DO, TERMINAL_TYPE])
    # Endless negotiation, each request answered: 6 MB of answers, more
    # than the kernel's socket buffers (4 MB at most) hold for a peer that
    # does not read.
    yield bytes([IAC, WILL, BINARY, IAC, WONT, BINARY]) * 1_000_000
    yield b"".join(bytes([IAC, verb, option]) for verb in (WILL, DO, WONT, DONT) for option in range(256)) * 40


def misbehaving_peer():
    with harness.Session() as s:
        port = harness.free_port()
        trace = os.path.join(s.scratch_dir(), "line.trace")
        t = talk_screen_on(s, port, trace)
        peer = socket.socket()
        peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # it reads nothing for now
        peer.connect(("127.0.0.1", port))
        words = []
        for n, bad in enumerate(junk()):
            word = b"word%d " % n
            peer.sendall(bad + word)
            words.append(word)
        expect_next(t, b"".join(words))

        # Now it reads: what TARVE types comes through its piled-up answers.
        t.send(b"still here\r")
        expect_next(t, b"still here\r\n")
        peer.settimeout(harness.DEFAULT_TIMEOUT)
        heard = bytearray()
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while b"still here\n" not in heard[-4096:] and time.monotonic() < deadline:
            heard += peer.recv(1 << 20)
        data = strip_telnet(bytes(heard))
        require(data == b"still here\n", f"peer: heard {data[-200:]!r} after {len(heard)} bytes")
        peer.close()
        t.key(ESCAPE)
        expect_next(t, TALK_LEFT)
        quit_all(t)

        notes = telnet_notes(trace)
        for said in ("overlong subnegotiation dropped: SB 24 (TERMINAL-TYPE)",
                     "unclosed subnegotiation dropped: SB 24 (TERMINAL-TYPE)",
                     "answers dropped: the peer asks and does not read",
                     "more negotiation; no more of it recorded on this connection"):
            require(said in notes, f"trace: no {said!r} in {notes}")
        require(len(notes) <= 34, f"trace: {len(notes)} notes for one connection")


if __name__ == "__main__":
    harness.need_binaries(harness.TARVE_BIN)
    results = harness.Results()
    results.run("talk mode with telnet -8 on a ,telnet line", talk_with_telnet_client)
    results.run("talk mode across a misbehaving Telnet peer", misbehaving_peer)
    results.finish()
