"""Every way out of TARVE gives back what it took.

For each case TARVE runs on a pty whose mode was set to something of its own
first (so a restore to some default would not pass), on a TCP line in
handshake mode whose far end is this test (it sees DTR in the control bytes),
with TARVE_EXIT_REPORT naming a file: the machine lists there, at its stop,
every interrupt vector, IMR bit and UART IER/MCR value that differs from
power-on. After the way out:

  - the pty's mode is exactly the one TARVE found (and it was not while TARVE
    ran: raw mode is really taken);
  - the exit report is empty;
  - the far end last saw DTR low, and saw it high while TARVE ran, for the
    cases that get as far as bringing up the UART;
  - the exit code is that of the way out, and the process ended by itself.

The break key: in raw mode the terminal sends Ctrl-C as the byte 3, which
TARVE reads as a key like any other (no signal, no handler in the way): in
the main menu it is "any other key" and the menu comes again; at the
connection menu it is "any other key" too, which quits there through the one
way out. A SIGINT or SIGHUP from elsewhere is a quit request like SIGTERM,
in every wait. A second quit signal ends TARVE at once, by that signal, with
the terminal given back: a TARVE that waits for a game that ignores the
first one is not stuck for good.

A peer that disappears mid-game or in talk mode: TARVE goes on, its UART
keeps running (a new peer on the line talks to it at once), Escape still
works and quitting still restores.
"""

import os
import select
import signal
import socket
import termios
import threading
import time

import pexpect

import harness
from harness import CONNECTION_MENU, LAUNCH_PROMPT, MAIN_MENU, require

FOUND_MODE = "-ixon -echo erase ^H intr ^X"  # not what a fresh pty has
TALK = b"Talk mode...  Press ESC to return\r\n\r\n"
CONFIG = b"BAUD=115200\r\n"
GAME = b"DEVPARM=count=100000 startwait=60000 wait=60000\r\n"
DTR = 0x02


class FarEnd:
    """A TCP peer speaking the null-modem handshake: keeps the data bytes and
    the control bytes (FF and a byte with bit 1 = DTR) it receives."""

    def __init__(self, listener=None, connect_to=None):
        self.data = bytearray()
        self.controls = []
        self.lock = threading.Lock()
        self.listener = listener
        self.conn = None
        if connect_to is not None:
            self.conn = socket.create_connection(("127.0.0.1", connect_to), timeout=5)
        self.stop = False
        self.ended = threading.Event()  # the connection has closed and all of it is read
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @classmethod
    def listening(cls):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        return cls(listener=s), s.getsockname()[1]

    def _run(self):
        try:
            self._read()
        finally:
            self.ended.set()

    def _read(self):
        if self.conn is None:
            self.listener.settimeout(0.2)
            while not self.stop and self.conn is None:
                try:
                    self.conn, _ = self.listener.accept()
                except socket.timeout:
                    pass
        if self.conn is None:
            return
        escape = False
        while not self.stop:
            ready, _, _ = select.select([self.conn], [], [], 0.1)
            if not ready:
                continue
            try:
                chunk = self.conn.recv(4096)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                for byte in chunk:
                    if escape:
                        escape = False
                        if byte == 0xFF:
                            self.data.append(byte)
                        else:
                            self.controls.append(byte)
                    elif byte == 0xFF:
                        escape = True
                    else:
                        self.data.append(byte)

    def send(self, data):
        self.conn.sendall(data.replace(b"\xff", b"\xff\xff"))

    def received(self):
        with self.lock:
            return bytes(self.data)

    def dtr_history(self):
        with self.lock:
            return [bool(c & DTR) for c in self.controls]

    def wait_for(self, text, timeout=harness.DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.received():
                return
            time.sleep(0.05)
        raise harness.Failure(f"the far end never got {text!r}: {self.received()[-200:]!r}")

    def close(self):
        self.stop = True
        self.thread.join(5)
        for sock in (self.conn, self.listener):
            if sock is not None:
                sock.close()


def spawn(s, cwd, line, report, name):
    """TARVE on a pty set to FOUND_MODE first; the shell execs TARVE, so the
    pid is TARVE's and it leads the pty's session."""
    env = harness.base_environment({"TARVE_LINE": line, "TARVE_EXIT_REPORT": report})
    argv = ["/bin/sh", "-c", f"stty {FOUND_MODE} && exec \"$0\"", harness.TARVE_BIN]
    t = harness.Tarve(name, argv, cwd, env)
    s.tarves.append(t)
    return t


_found = None


def found_mode():
    """The pty's mode after the same stty, with nothing else run on it."""
    global _found
    if _found is None:
        c = pexpect.spawn("/bin/sh", ["-c", f"stty {FOUND_MODE} && exec sleep 5"], echo=False,
                          dimensions=(25, 80))
        try:
            time.sleep(0.5)
            _found = termios.tcgetattr(c.child_fd)
        finally:
            c.close(force=True)
    return _found


def wait_gone(t, timeout=harness.DEFAULT_TIMEOUT):
    """Reads to the end without closing the pty, so its mode can still be read."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            t.child.expect(pexpect.EOF, timeout=0.2)
        except pexpect.TIMEOUT:
            continue
        except (OSError, ValueError):  # the pty was closed on purpose
            pass
        break
    while t.child.isalive() and time.monotonic() < deadline:
        time.sleep(0.05)
    require(not t.child.isalive(), f"{t.name}: still running after {timeout} s: {harness.tail(t.output())}")


def check_restored(t, report, far, raised_dtr, mode_readable=True):
    if mode_readable:
        require(termios.tcgetattr(t.child.child_fd) == found_mode(), f"{t.name}: the terminal's mode was not restored")
    require(os.path.exists(report), f"{t.name}: no exit report")
    with open(report) as f:
        left = f.read()
    require(left == "", f"{t.name}: not given back:\n{left}")
    if far is not None:
        # TARVE is gone, so its end of the line is closed: the far end's
        # reader ends once it has taken the last bytes, DTR's drop among them.
        if far.conn is not None:
            far.ended.wait(harness.DEFAULT_TIMEOUT)
        history = far.dtr_history()
        # A TARVE that ends at once may be gone before its line connected.
        require(not history or not history[-1], f"{t.name}: DTR as the far end last saw it: {history}")
        require(any(history) == raised_dtr, f"{t.name}: DTR {'never' if raised_dtr else 'was'} raised: {history}")


def raw_taken(t):
    require(termios.tcgetattr(t.child.child_fd) != found_mode(), f"{t.name}: TARVE runs without raw mode")


# ---- one TARVE and the far end ----------------------------------------------------

def to_connection_menu(t):
    harness.start_to_connection_menu(t)
    raw_taken(t)  # a fatal error may be over before this could be looked at


def to_main_menu(t):
    to_connection_menu(t)
    t.key(b"c")
    t.expect(MAIN_MENU)


def quit_connection_menu(t):
    to_connection_menu(t)
    t.key(b"q")


def ctrl_c_connection_menu(t):
    to_connection_menu(t)
    t.key(b"\x03")


def quit_main_menu(t):
    to_main_menu(t)
    t.key(b"q")


def ctrl_c_main_menu(t):
    to_main_menu(t)
    t.key(b"\x03")
    before = t.expect(MAIN_MENU)
    require(before == b"\r\n", f"{t.name}: after Ctrl-C: {before!r}")
    require(t.child.isalive(), "Ctrl-C ended TARVE")
    t.key(b"q")


# A SIGINT or SIGHUP sent to TARVE (kill, not the terminal's key) quits like
# SIGTERM in every wait, a game or a modem response included.
def quit_signal_at(wait):
    """The action that brings TARVE into `wait` and sends it signal `number`."""
    def for_signal(number):
        if wait.__code__.co_argcount == 2:
            def action(t, far):
                wait(t, far)
                os.kill(t.child.pid, number)
        else:
            def action(t):
                wait(t)
                os.kill(t.child.pid, number)
        return action
    return for_signal


def at_press_any_key(t, far):
    t.expect(b"Press any key to continue...")
    deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
    while not any(far.dtr_history()) and time.monotonic() < deadline:
        time.sleep(0.05)


def waiting_for_ring(t):
    to_connection_menu(t)
    t.key(b"a")
    t.expect(b"Waiting for ring...\r\n\r\nModem response: ")


def in_talk_mode(t):
    to_main_menu(t)
    t.key(b"t")
    t.expect(TALK)


def in_options_dialog(t):
    to_main_menu(t)
    t.key(b"c")
    t.expect(b"]: ")


def in_synchronisation(t):
    to_main_menu(t)
    t.key(b"d")
    t.expect(b"wrote: 'PLAY0_0'\r\n")


def to_launch_prompt(t, far):
    """The far end answers the first PLAY packet as a player 1 that has heard it."""
    in_synchronisation(t)
    far.send(b"PLAY1_1\x70\x00")
    t.expect(LAUNCH_PROMPT)


def in_game(t, far):
    """The game waits for a far end that never plays; TARVE waits in it."""
    to_launch_prompt(t, far)
    t.key(b" ")
    t.expect(b"VELT: player ")
    time.sleep(0.5)


def quit_signal_in_game(number):
    def action(t, far):
        in_game(t, far)
        os.kill(t.child.pid, number)
        t.expect(harness.RETURNED)
    return action


# The waits a quit signal is sent in, each with its name.
SIGNAL_WAITS = [
    ("at the first key", quit_signal_at(at_press_any_key)),
    ("in the connection menu", quit_signal_at(to_connection_menu)),
    ("waiting for a ring", quit_signal_at(waiting_for_ring)),
    ("in the main menu", quit_signal_at(to_main_menu)),
    ("in talk mode", quit_signal_at(in_talk_mode)),
    ("in the options dialog", quit_signal_at(in_options_dialog)),
    ("in the synchronisation", quit_signal_at(in_synchronisation)),
    ("at the launch prompt", quit_signal_at(to_launch_prompt)),
    ("while the game runs", quit_signal_in_game),
]


# A game that will not end: it ignores every quit signal and sleeps, so a
# TARVE that passed the first signal on waits in it for good. Its pid goes
# to STUCK_PID, for the test to end it.
STUCK_GAME = b"""#!/bin/sh
trap '' TERM HUP INT QUIT
echo "VELT: stuck"
echo $$ > STUCK_PID
exec sleep 120
"""


def second_signal_ends_stuck(number):
    """The first signal is passed on to a game that ignores it; the second
    ends TARVE at once, by that signal, with the terminal given back."""
    def action(t, far):
        to_launch_prompt(t, far)
        t.key(b" ")
        t.expect(b"VELT: stuck")
        os.kill(t.child.pid, number)
        time.sleep(1.0)
        require(t.child.isalive(), f"{t.name}: gone after one signal, with the game still running")
        os.kill(t.child.pid, number)
    return action


def terminal_interrupt_key_in_game(t, far):
    """The terminal's own interrupt key (^X in FOUND_MODE) reaches the game
    and TARVE together: it ends the game, TARVE stays and quits by q."""
    to_launch_prompt(t, far)
    t.key(b" ")
    t.expect(b"VELT: player ")
    time.sleep(0.5)
    t.send(b"\x18")
    t.expect(harness.RETURNED)
    t.expect(MAIN_MENU)
    time.sleep(0.5)
    require(t.child.isalive(), f"{t.name}: the terminal's interrupt key in the game ended TARVE")
    t.key(b"q")


def lost_terminal(t):
    to_main_menu(t)
    os.close(t.child.child_fd)
    t.child.child_fd = -1


def fatal(message):
    def action(t):
        t.expect(message)
    return action


# (name, MODEM.CFG or None, what happens, exit code, DTR raised on the way)
CASES = [
    ("quit from the connection menu", CONFIG, quit_connection_menu, 0, True),
    ("Ctrl-C at the connection menu: any other key, so a quit", CONFIG, ctrl_c_connection_menu, 0, True),
    ("quit from the main menu", CONFIG, quit_main_menu, 0, True),
    ("Ctrl-C in the main menu is a key: the menu again, then quit", CONFIG, ctrl_c_main_menu, 0, True),
    ("fatal: IRQ=9", CONFIG + b"IRQ=9\r\n",
     fatal(b"IRQ=9 cannot be used: the UART must be on IRQ 0 to 7.\r\n\r\n"), 1, False),
    ("fatal: MODEM.CFG missing", None, fatal(b"Couldn't read MODEM.CFG file.\r\n\r\n"), 1, False),
    # The UART's own vector, given as it is and cut to 8 bits.
    ("fatal: VECTOR=0x0C", CONFIG + b"VECTOR=0x0C\r\n",
     fatal(b"VECTOR=0xc cannot be used: vector 0x0c belongs to the first interrupt controller.\r\n"
           b"Leave VECTOR= out, or give a free one such as 0x60 to 0x66.\r\n\r\n"), 1, False),
    ("fatal: VECTOR=0x10C", CONFIG + b"VECTOR=0x10C\r\n",
     fatal(b"VECTOR=0x10c cannot be used: vector 0x0c belongs to the first interrupt controller.\r\n"), 1, False),
    ("fatal: PORT=0x20, the interrupt controller", CONFIG + b"PORT=0x20\r\n",
     fatal(b"PORT=0x20 cannot be used: the UART's eight ports would reach the PC's own chips at 0x0 to 0xff."
           b"\r\n\r\n"), 1, False),
    ("fatal: PORT=0x1234, nothing there", CONFIG + b"PORT=0x1234\r\n",
     fatal(b"No UART answers at port 0x1234: check COM=, PORT= and the serial card.\r\n\r\n"), 1, False),
    ("the terminal's interrupt key in the game is the game's", CONFIG + GAME, terminal_interrupt_key_in_game, 0,
     True),
    ("the terminal is lost (pty master closed): mode not readable any more", CONFIG, lost_terminal, 0, True),
    ("SIGTERM in the main menu", CONFIG, quit_signal_at(to_main_menu)(signal.SIGTERM), 0, True),
    ("SIGTERM in talk mode", CONFIG, quit_signal_at(in_talk_mode)(signal.SIGTERM), 0, True),
    ("SIGTERM while the game runs", CONFIG + GAME, quit_signal_in_game(signal.SIGTERM), 0, True),
] + [(f"{name} {where}", CONFIG + (GAME if wait is quit_signal_in_game else b""), wait(number), 0, True)
     for where, wait in SIGNAL_WAITS for name, number in (("SIGINT", signal.SIGINT), ("SIGHUP", signal.SIGHUP))]

# (name, signal): sent twice to a TARVE waiting in a game that does not end.
STUCK_CASES = [(f"a second {name} ends a TARVE stuck in a game", number)
               for name, number in (("SIGTERM", signal.SIGTERM), ("SIGHUP", signal.SIGHUP),
                                    ("SIGINT", signal.SIGINT), ("SIGQUIT", signal.SIGQUIT))]


def one_way_out(cfg, action, expected_code, raised_dtr):
    with harness.Session() as s:
        far, port = FarEnd.listening()
        try:
            d = s.game_dir(cfg)
            report = os.path.join(d, "exit-report.txt")
            t = spawn(s, d, f"connect:127.0.0.1:{port},handshake", report, "tarve")
            t.expect(harness.BANNER)
            if action.__code__.co_argcount == 2:
                action(t, far)
            else:
                action(t)
            wait_gone(t)
            readable = t.child.child_fd >= 0
            check_restored(t, report, far, raised_dtr, readable)
            # With the pty gone pexpect cannot read to the end; it has reaped
            # the process already.
            code = t.wait_exit() if readable else t.child.exitstatus
            require(code == expected_code, f"exit code {code}, expected {expected_code} "
                    f"(signal {t.child.signalstatus})")
        finally:
            far.close()


def stuck_way_out(number):
    with harness.Session() as s:
        far, port = FarEnd.listening()
        d = s.game_dir(CONFIG + GAME, velt=False)
        game = os.path.join(d, "VELT.EXE")
        with open(game, "wb") as f:
            f.write(STUCK_GAME)
        os.chmod(game, 0o755)
        try:
            t = spawn(s, d, f"connect:127.0.0.1:{port},handshake", os.path.join(d, "exit-report.txt"), "tarve")
            t.expect(harness.BANNER)
            second_signal_ends_stuck(number)(t, far)
            wait_gone(t)
            require(termios.tcgetattr(t.child.child_fd) == found_mode(),
                    f"{t.name}: the terminal's mode was not restored")
            t.child.close()
            require(t.child.signalstatus == number,
                    f"{t.name}: ended by signal {t.child.signalstatus}, exit code {t.child.exitstatus}")
        finally:
            far.close()
            try:
                with open(os.path.join(d, "STUCK_PID")) as f:
                    os.kill(int(f.read()), signal.SIGKILL)
            except (OSError, ValueError):
                pass


# ---- two TARVEs, then one of them goes ------------------------------------------------

def pair(s, words):
    cfg = b"BAUD=115200\r\nDEVPARM=%s\r\n" % b" ".join(words)
    port = harness.free_port()
    da, db = s.game_dir(cfg), s.game_dir(cfg)
    report = os.path.join(da, "exit-report.txt")
    a = spawn(s, da, f"listen:127.0.0.1:{port},handshake", report, "A")
    b = s.tarve(db, line=f"connect:127.0.0.1:{port},handshake", name="B")
    for t in (a, b):
        harness.connect_to_main_menu(t)
    return a, b, port, report


def new_peer_talks(a, port):
    """A new peer on A's line: what it sends shows in A's talk mode at once,
    what A types reaches it. Returns the far end."""
    deadline = time.monotonic() + 5
    while True:
        try:
            far = FarEnd(connect_to=port)
            break
        except OSError:
            require(time.monotonic() < deadline, "A no longer accepts a peer")
            time.sleep(0.2)
    far.send(b"hello from the new peer")
    a.expect(b"hello from the new peer")
    a.key(b"x")
    far.wait_for(b"x")
    require(far.dtr_history() and far.dtr_history()[-1], f"A's DTR is not up: {far.dtr_history()}")
    return far


def finish(a, far, report):
    a.key(harness.ESCAPE)
    a.expect(MAIN_MENU)
    a.key(b"q")
    wait_gone(a)
    check_restored(a, report, far, True)
    code = a.wait_exit()
    require(code == 0, f"A: exit code {code}")


def peer_gone_mid_game():
    words = [b"count=1000000", b"sizes=12,40", b"pace=5", b"wait=1500"]
    with harness.Session() as s:
        a, b, port, report = pair(s, words)
        a.key(b"d")
        b.key(b"d")
        for t in (a, b):
            t.expect(LAUNCH_PROMPT)
        a.send(b" ")
        b.send(b" ")
        a.expect(b"VELT: player ")
        time.sleep(1.0)
        b.kill()  # gone without a word, as a pulled cable or a crashed PC
        a.expect(b"VELT: FAILED at tic ", 15)
        a.expect(harness.RETURNED, 10)
        a.expect(MAIN_MENU)
        a.key(b"t")
        a.expect(TALK)
        far = new_peer_talks(a, port)
        try:
            finish(a, far, report)
        finally:
            far.close()


def peer_gone_in_talk_mode():
    with harness.Session() as s:
        a, b, port, report = pair(s, [b"count=10"])
        for t in (a, b):
            t.key(b"t")
            t.expect(TALK)
        b.key(b"k")
        a.expect(b"k")
        b.kill()
        time.sleep(0.5)
        a.key(b"y")  # into a line with nobody on it
        a.expect(b"y")
        far = new_peer_talks(a, port)
        try:
            finish(a, far, report)
        finally:
            far.close()


if __name__ == "__main__":
    harness.need_binaries(harness.TARVE_BIN, harness.VELT_EXE)
    results = harness.Results()
    for name, cfg, action, code, dtr in CASES:
        results.run(name, one_way_out, cfg, action, code, dtr)
    for name, number in STUCK_CASES:
        results.run(name, stuck_way_out, number)
    results.run("the peer disappears mid-game", peer_gone_mid_game)
    results.run("the peer disappears in talk mode", peer_gone_in_talk_mode)
    results.finish()
