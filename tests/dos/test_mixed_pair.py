"""The Linux `tarve` on one side of a null-modem cable and TARVE.EXE in
DOSBox on the other: the host listens on TCP as DOSBox's null-modem does
(raw bytes), DOSBox connects. Both play their own stand-in game, which speak
the same packets. Both transcripts must hold the same bytes up to the main
menu, and the same launch listing apart from the program path and the
control block's address."""

import os
import re
import shutil
import sys
import tempfile
import time
import unittest

import dosbox_harness as h
import pair

MODEM_CFG = pair.BASE_CFG
HOST_BIN = os.environ.get("TARVE_BIN", "")
HOST_GAME = os.path.join(os.environ.get("TARVE_BUILD", ""), "VELT.EXE")
CLEAR = b"\x1b[H\x1b[2J"  # the host's clear_screen on a terminal; DOS's leaves no bytes
# The terminal titles the host's line sets, which DOS's output does not have.
TITLES = re.compile(rb"\x1b\]\d*;[^\x07\x1b]*(?:\x07|\x1b\\)|\x1b\[2[23];\d*t")


def host_missing():
    missing = [p for p in (HOST_BIN, HOST_GAME) if not p or not os.path.exists(p)]
    try:
        import pexpect  # noqa: F401
    except ImportError:
        missing.append("python3-pexpect")
    return missing


def play_against_dos(case, host, dos):
    """The Linux TARVE, started first, waits at its first key while DOSBox
    starts; both take the line as connected, play one game and quit."""
    marks = {host: host.wait_for(pair.PRESS_ANY_KEY, 30)}
    dos.start()
    host.key("space")
    marks[host] = host.wait_for(pair.CONNECTION_MENU, 30, marks[host])
    marks[dos] = pair.start_up(dos)
    for m in (host, dos):
        m.key("c")
    case.assertEqual(pair.play_and_quit((host, dos), marks), [0, 0])


class HostTarve:
    """The Linux TARVE on a pty, in a directory of its own (its C: drive)."""

    def __init__(self, line, env=None):
        import pexpect
        self.pexpect = pexpect
        self.dir = tempfile.mkdtemp(prefix="tarve-host-")
        shutil.copy(HOST_GAME, self.dir)
        with open(os.path.join(self.dir, "MODEM.CFG"), "wb") as f:
            f.write(MODEM_CFG.replace(b"\n", b"\r\n"))
        env_extra = env
        env = {k: v for k, v in os.environ.items() if not k.startswith("TARVE_")}
        env.update(TERM="xterm", TARVE_LINE=line, **(env_extra or {}))
        self.child = pexpect.spawn(HOST_BIN, [], cwd=self.dir, env=env, echo=False, dimensions=(25, 80))
        self.log = tempfile.TemporaryFile()
        self.child.logfile_read = self.log
        self.name = "host"

    def output(self):
        """What the host TARVE printed, without the terminal titles its line sets."""
        self.log.seek(0)
        return TITLES.sub(b"", self.log.read())

    def tail(self, n=1500):
        return self.output()[-n:].decode("latin-1")

    def wait_for(self, text, timeout=60, after=0):
        deadline = time.monotonic() + timeout
        while True:
            out = self.output()
            at = out.find(text, after)
            if at >= 0:
                return at + len(text)
            if time.monotonic() > deadline or not self.child.isalive():
                raise h.Timeout("host: no %r\n%s" % (text, self.tail()))
            try:
                self.child.read_nonblocking(4096, timeout=0.1)
            except self.pexpect.TIMEOUT:
                pass
            except self.pexpect.EOF:
                pass

    def key(self, *names):
        keys = {"space": b" ", "Escape": b"\x1b"}
        for name in names:
            self.child.send(keys.get(name, name.encode()))
            time.sleep(0.15)

    def wait_exit(self, timeout):
        deadline = time.monotonic() + timeout
        while self.child.isalive() and time.monotonic() < deadline:
            try:
                self.child.read_nonblocking(4096, timeout=0.2)
            except (self.pexpect.TIMEOUT, self.pexpect.EOF):
                pass
        if self.child.isalive():
            raise h.Timeout("host: still running\n" + self.tail())
        self.child.close()
        return self.child.exitstatus

    def stop(self):
        if self.child.isalive():
            self.child.terminate(force=True)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def up_to_main_menu(output):
    """Standard output from the start up to the first main menu, which goes
    to the screen and not to standard output on DOS."""
    output = output.replace(CLEAR, b"")
    end = output.find(pair.CONNECTION_MENU) + len(pair.CONNECTION_MENU)
    end = output.find(b"\r\n\r\n", end) + 4
    return output[:end]


def launch_listing(output):
    start = output.find(b"About to launch velt.exe")
    end = output.find(pair.LAUNCH_PROMPT, start) + len(pair.LAUNCH_PROMPT)
    listing = output[start:end]
    listing = re.sub(rb"  arg 0 = [^\r]*\r\n", b"  arg 0 = PROGRAM\r\n", listing)
    listing = re.sub(rb"(  arg \d+ = -net\r\n  arg \d+ = )\d+\r\n", rb"\1ADDRESS\r\n", listing)
    listing = re.sub(rb"  player = \d\r\n", b"  player = P\r\n", listing)
    return listing


class MixedPair(pair.DosPairCase):
    def test_host_and_dos_play_in_step_and_print_the_same(self):
        port = h.free_port()
        host = HostTarve("listen:127.0.0.1:%d" % port)
        dos = h.Machine("dos", "nullmodem server:127.0.0.1 port:%d transparent:1" % port, MODEM_CFG)
        machines = (host, dos)
        try:
            play_against_dos(self, host, dos)

            start = up_to_main_menu(dos.output())
            self.assertIn(b"Using the following settings:\r\n", start)
            self.assertEqual(start, up_to_main_menu(host.output()))
            # The Linux TARVE writes the menu to its terminal, with the same bytes.
            self.assertIn(pair.MENU_BYTES, host.output())
            self.assertEqual(launch_listing(dos.output()), launch_listing(host.output()))
            self.assert_game_in_step(dos)
            self.assertIn(b"VELT: in step: all 150 packets intact and in order", host.output())
            players = [pair.number_after(pair.game_report(m.output()), r"VELT: player (\d)") for m in machines]
            self.assertEqual(sorted(players), [0, 1])
        finally:
            for m in machines:
                m.stop()


if __name__ == "__main__":
    pair.skip_if_missing()
    missing = host_missing()
    if missing:
        print("mixed pair skipped, missing: " + ", ".join(missing))
        sys.exit(77)
    unittest.main()
