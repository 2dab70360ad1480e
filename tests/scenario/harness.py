"""Driving the real `tarve` binary as an operator does, through a pty.

Everything here works on raw bytes: TARVE puts its terminal into raw mode, so
what arrives from the pty is exactly what TARVE wrote, CR LF included.

    import harness
    with harness.Session() as s:
        d = s.game_dir(b"BAUD=115200\n")
        t = s.tarve(d, line=s.unplugged_line())
        t.expect(b"Press any key to continue...")
        t.key(b" ")
        ...
        assert t.wait_exit() == 0

Every wait is bounded, and every process a Session started is killed when the
Session ends, whatever happened.
"""

import io
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

import pexpect
import ptyprocess

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("TARVE_SOURCE") or os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("TARVE_BUILD") or os.path.join(SOURCE, "build")
TARVE_BIN = os.environ.get("TARVE_BIN") or os.path.join(BUILD, "tarve")
VELT_EXE = os.path.join(BUILD, "VELT.EXE")

DEFAULT_TIMEOUT = 10.0

# Keys as a terminal sends them. TARVE turns the escape sequences into the PC's
# extended keys (0, then the scan code).
ENTER = b"\r"
ESCAPE = b"\x1b"
PAGE_DOWN = b"\x1b[6~"
F10 = b"\x1b[21~"
DELETE = b"\x1b[3~"

BANNER = (b"                         -----------------------------\r\n"
          b"                                   TARVE.EXE          \r\n"
          b"                           VELT SERIAL DEVICE DRIVER  \r\n"
          b"                         -----------------------------\r\n")
CONNECTION_MENU = b"\r\nSelect an option: 'D'ial, 'A'nswer, 'C'onnected already, 'Q'uit: "
MAIN_MENU = (b"                               Main Menu\r\n\n"
             b"   [D] Play Velt     [C] Configure   [T] Talk to Remote    [Q] Quit\r\n"
             b"   [S] Serial Stats                                        [!] DOS Shell\r\n")
LAUNCH_PROMPT = b"\r\nPress ESC to abort, or any other key to continue..."
RETURNED = b"\r\nReturned from VELT\r\n\r\n"


class Failure(AssertionError):
    pass


def require(condition, message):
    if not condition:
        raise Failure(message)


def tail(data, n=600):
    """The end of a transcript, printable."""
    return repr(bytes(data[-n:]))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def base_environment(extra=None):
    """The caller's environment without any machine knob of TARVE's."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVE_")}
    env["TERM"] = "xterm"
    for k, v in (extra or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


class _Spawn(pexpect.spawn):
    """pexpect.spawn that hands chosen descriptors to the child."""

    pass_fds = ()

    def _spawnpty(self, args, **kwargs):
        return ptyprocess.PtyProcess.spawn(args, pass_fds=self.pass_fds, **kwargs)


class TitleFilter:
    """Takes the terminal-title sequences out of what TARVE writes to its
    terminal and keeps the titles: the screen's bytes are then exactly what
    TARVE printed, wherever the line happened to change its state. Stands in
    for pexpect's decoder, which sees every read before anything else does."""

    SEQUENCE = re.compile(rb"\x1b\](\d*);([^\x07\x1b]*)(?:\x07|\x1b\\)|\x1b\[2[23];\d*t")
    # The start of one of them, which the next read may complete.
    PARTIAL = re.compile(rb"\x1b(?:\][^\x07]*|\[(?:2(?:[23](?:;\d*)?)?)?)?$")

    def __init__(self):
        self.pending = b""
        self.titles = []

    def decode(self, data, final=False):
        data = self.pending + data
        self.pending = b""
        cut = data.rfind(b"\x1b")
        if cut >= 0 and not final and self.PARTIAL.match(data, cut) and not self.SEQUENCE.match(data, cut):
            data, self.pending = data[:cut], data[cut:]

        def keep(m):
            if m.group(0).startswith(b"\x1b["):
                # The terminal's title stack: the old title saved, put back.
                self.titles.append(b"<push>" if m.group(0)[3:4] == b"2" else b"<pop>")
            elif m.group(1) in (b"0", b"2"):
                self.titles.append(m.group(2))
            return b""
        return self.SEQUENCE.sub(keep, data)


class Tarve:
    """One running TARVE on a pty, with the whole transcript kept (without
    the terminal titles, which are in `titles`)."""

    def __init__(self, name, argv, cwd, env, pass_fds=()):
        self.name = name
        self.transcript = io.BytesIO()
        self.exit_code = None
        _Spawn.pass_fds = tuple(pass_fds)
        self.child = _Spawn(argv[0], argv[1:], cwd=cwd, env=env, echo=False,
                            dimensions=(25, 80), timeout=DEFAULT_TIMEOUT)
        _Spawn.pass_fds = ()
        self.title_filter = TitleFilter()
        self.child._decoder = self.title_filter
        self.child.logfile_read = self.transcript
        self.mark = 0  # where the last expect ended, in the transcript
        self.title_mark = 0  # the titles the last wait_title looked at

    def output(self):
        return self.transcript.getvalue()

    def titles(self):
        """The terminal titles TARVE set so far, oldest first, with <push>
        and <pop> where it saved the terminal's own title and put it back."""
        return list(self.title_filter.titles)

    def wait_title(self, text, timeout=DEFAULT_TIMEOUT, regex=False):
        """Reads on until TARVE sets the title `text` (bytes without "TARVE: ",
        or a pattern with regex=True); like expect, each wait looks only at
        the titles after the one the last wait found."""
        deadline = time.monotonic() + timeout
        while True:
            titles = self.titles()
            for i in range(self.title_mark, len(titles)):
                title = titles[i]
                if title.startswith(b"TARVE: ") and (re.fullmatch(text, title[7:]) if regex else title[7:] == text):
                    self.title_mark = i + 1
                    return title[7:]
            if time.monotonic() > deadline:
                raise Failure(f"{self.name}: no title {text!r}; titles: {titles!r}")
            try:
                self.child.expect(pexpect.TIMEOUT, timeout=0.05)
            except pexpect.EOF:
                raise Failure(f"{self.name}: ended without the title {text!r}; titles: {titles!r}")

    def since_mark(self):
        return self.output()[self.mark:]

    def expect(self, text, timeout=DEFAULT_TIMEOUT):
        """Waits for the exact bytes; returns everything before them since the last expect."""
        start = len(self.output()) - len(self.child.buffer)
        try:
            self.child.expect_exact(text, timeout=timeout)
        except (pexpect.TIMEOUT, pexpect.EOF) as e:
            what = "timed out" if isinstance(e, pexpect.TIMEOUT) else "ended"
            raise Failure(f"{self.name}: {what} waiting for {text!r}; last output: {tail(self.output())}")
        self.mark = start + len(self.child.before) + len(text)
        return self.child.before

    def expect_re(self, pattern, timeout=DEFAULT_TIMEOUT):
        start = len(self.output()) - len(self.child.buffer)
        try:
            self.child.expect(pattern, timeout=timeout)
        except (pexpect.TIMEOUT, pexpect.EOF) as e:
            what = "timed out" if isinstance(e, pexpect.TIMEOUT) else "ended"
            raise Failure(f"{self.name}: {what} waiting for /{pattern!r}/; last output: {tail(self.output())}")
        self.mark = start + len(self.child.before) + len(self.child.after)
        return self.child.match

    def send(self, data):
        self.child.send(data)

    def key(self, data):
        """One key as the operator presses it (a letter, ENTER, ESCAPE, PAGE_DOWN, ...)."""
        self.child.send(data)
        # A lone Escape is told apart from the start of a sequence by the pause
        # after it; keep separate key presses apart the same way.
        time.sleep(0.1)

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """Reads to the end and returns the exit code; kills the process after timeout."""
        deadline = time.monotonic() + timeout
        while self.child.isalive() and time.monotonic() < deadline:
            try:
                self.child.expect(pexpect.EOF, timeout=max(0.05, deadline - time.monotonic()))
            except pexpect.TIMEOUT:
                break
        if self.child.isalive():
            self.kill()
            raise Failure(f"{self.name}: still running after {timeout} s; last output: {tail(self.output())}")
        try:
            self.child.expect(pexpect.EOF, timeout=1)
        except (pexpect.TIMEOUT, pexpect.EOF):
            pass
        self.child.close()
        self.exit_code = self.child.exitstatus if self.child.exitstatus is not None else -(self.child.signalstatus or 0)
        return self.exit_code

    def kill(self):
        if self.child.isalive():
            try:
                os.killpg(self.child.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        try:
            self.child.close(force=True)
        except Exception:
            pass


class Session:
    """Owns the directories, lines and processes of one test case."""

    def __init__(self):
        self.dirs = []
        self.tarves = []
        self.helpers = []  # subprocess.Popen of socat and the like
        self.fds = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        for t in self.tarves:
            t.kill()
        for p in self.helpers:
            if p.poll() is None:
                p.kill()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        for fd in self.fds:
            try:
                os.close(fd)
            except OSError:
                pass
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)
        self.tarves, self.helpers, self.fds, self.dirs = [], [], [], []

    # ---- game directories --------------------------------------------------

    def scratch_dir(self):
        """A fresh empty directory, removed when the session ends (after its
        programs, so that what they write there is whole until then)."""
        d = tempfile.mkdtemp(prefix="tarve-")
        self.dirs.append(d)
        return d

    def game_dir(self, modem_cfg=None, velt=True):
        """A fresh directory with MODEM.CFG (bytes, written as given) and VELT.EXE."""
        d = self.scratch_dir()
        if modem_cfg is not None:
            with open(os.path.join(d, "MODEM.CFG"), "wb") as f:
                f.write(modem_cfg)
        if velt:
            shutil.copy(VELT_EXE, os.path.join(d, "VELT.EXE"))
        return d

    # ---- lines ---------------------------------------------------------------

    def unplugged_line(self):
        """A line that never connects: a listener nobody calls."""
        return f"listen:127.0.0.1:{free_port()}"

    def tcp_lines(self):
        port = free_port()
        return f"listen:127.0.0.1:{port}", f"connect:127.0.0.1:{port}"

    def pty_lines(self):
        """Two linked ptys from socat, as tty: lines."""
        p = subprocess.Popen(["socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.helpers.append(p)
        names = []
        deadline = time.monotonic() + DEFAULT_TIMEOUT
        while len(names) < 2 and time.monotonic() < deadline:
            line = p.stderr.readline()
            if not line:
                break
            m = re.search(rb"PTY is (\S+)", line)
            if m:
                names.append(m.group(1).decode())
        require(len(names) == 2, "socat did not report two ptys")
        return f"tty:{names[0]}", f"tty:{names[1]}"

    def socketpair_lines(self):
        """Two ends of a socketpair; pass the returned fds to tarve()."""
        a, b = socket.socketpair()
        fa, fb = a.detach(), b.detach()
        for fd in (fa, fb):
            os.set_inheritable(fd, True)
        self.fds += [fa, fb]
        return (f"fd:{fa}", fa), (f"fd:{fb}", fb)

    # ---- processes -------------------------------------------------------------

    def tarve(self, cwd, line=None, args=(), env=None, pass_fds=(), name=None):
        """Starts TARVE in cwd. line: a TARVE_LINE value, or None for the default line."""
        extra = dict(env or {})
        if line is not None:
            extra["TARVE_LINE"] = line
        # Every TARVE keeps an exit report, for late_wakes.
        report = extra.setdefault("TARVE_EXIT_REPORT", os.path.join(self.scratch_dir(), "exit-report"))
        name = name or f"tarve{len(self.tarves) + 1}"
        t = Tarve(name, [TARVE_BIN, *args], cwd, base_environment(extra), pass_fds)
        t.exit_report = report
        self.tarves.append(t)
        return t


def late_wakes(t):
    """The late wakes t's exit report lists, {"line look": 2, ...}: waits that
    ended by their fallback timeout and found work that should have woken
    them. Read once t has exited."""
    path = getattr(t, "exit_report", None)
    require(path is not None and os.path.exists(path), f"{t.name}: no exit report")
    with open(path, "rb") as f:
        text = f.read().decode()
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"^late (.+): (\d+)$", text, re.M)}


def require_no_late_wakes(*ts):
    """A count, not a time: a lost wake shows however loaded the machine is."""
    for t in ts:
        late = late_wakes(t)
        require(not late, f"{t.name}: late wakes {late}")


# ---- operator sequences -----------------------------------------------------

def start_to_connection_menu(t, timeout=DEFAULT_TIMEOUT):
    t.expect(b"Press any key to continue...", timeout)
    t.key(b" ")
    t.expect(CONNECTION_MENU, timeout)


def connect_to_main_menu(t, timeout=DEFAULT_TIMEOUT):
    start_to_connection_menu(t, timeout)
    t.key(b"c")
    t.expect(MAIN_MENU, timeout)


def play_to_launch_prompt(t, timeout=DEFAULT_TIMEOUT):
    """'D' in the main menu, up to the launch prompt; returns the text before it."""
    t.key(b"d")
    return t.expect(LAUNCH_PROMPT, timeout)


def game_report(text):
    """The stand-in game's final report as numbers."""
    def number(pattern):
        m = re.search(pattern, text)
        require(m is not None, f"no /{pattern.decode()}/ in the game's report: {tail(text)}")
        return [int(g) for g in m.groups()]
    r = {}
    r["sent_packets"], r["sent_bytes"] = number(rb"VELT: sent (\d+) packets, (\d+) bytes\r\n")
    r["received_packets"], r["received_bytes"] = number(rb"VELT: received (\d+) packets, (\d+) bytes\r\n")
    (r["intact"], r["damaged"], r["late"], r["duplicated"], r["leftovers"], r["timeouts"]) = number(
        rb"VELT: intact (\d+), damaged (\d+), late (\d+), duplicated (\d+), leftovers (\d+), timeouts (\d+)\r\n")
    r["lost"], r["count"] = number(rb"VELT: lost (\d+) of the other side's (\d+) packets\r\n")
    (r["nudges_sent"], r["nudges_received"], r["closings_sent"], r["closings_received"]) = number(
        rb"VELT: nudges sent (\d+), received (\d+); closing packets sent (\d+), received (\d+)\r\n")
    r["player"], = number(rb"VELT: player (\d), ")
    r["in_step"] = b"VELT: in step: all " in text
    return r


def check_arrivals(name, r):
    """Every packet the game got is exactly one of its kinds."""
    kinds = r["leftovers"] + r["intact"] + r["duplicated"] + r["damaged"] + r["nudges_received"] + r["closings_received"]
    require(kinds == r["received_packets"], f"{name}: the game's arrivals do not add up: {r}")
    require(r["intact"] + r["lost"] == r["count"], f"{name}: intact and lost are not the count: {r}")


def statistics(t):
    """'S' in the main menu: the statistics screen as numbers."""
    t.key(b"s")
    t.expect(MAIN_MENU)
    screen = t.child.before
    require(screen.startswith(b"\r\n"), f"{t.name}: before the statistics: {screen[:40]!r}")
    return parse_stats(screen[2:])


def check_accounts(t, game, stats):
    """TARVE's counters against what its game itself sent and got. Beside the
    game's packets TARVE may have written answers at the launch prompt, 7
    bytes each, one to each repeat of the other side's PLAY packet that came
    in there. The repeat it answered waits in this side's queue and reaches
    this side's game as a leftover, so there are no more answers than this
    game's leftovers. The answer itself reaches the other game as a leftover
    only when it comes after the other side's synchronisation: on a slow line
    that side may still be synchronising and read it there."""
    answers = stats["write_packets"] - game["sent_packets"]
    require(0 <= answers <= game["leftovers"] and stats["write_bytes"] - game["sent_bytes"] == 7 * answers,
            f"{t.name}: written {stats['write_packets']}/{stats['write_bytes']}, game sent {game}")
    require((stats["read_packets"], stats["read_bytes"]) == (game["received_packets"], game["received_bytes"]),
            f"{t.name}: read {stats['read_packets']}/{stats['read_bytes']}, game received {game}")
    check_arrivals(t.name, game)
    require(stats["start_text"] is not None, f"{t.name}: no start time after a game")


# ---- the statistics screen ---------------------------------------------------

CLEAR = b"\x1b[H\x1b[2J"

# (format, the counters it prints, what the one float column shows)
_STATS_LINES = [
    (b"Read statistics:\n", (), None),
    (b"%9lu Largest packet      %9lu Smallest packet\n", ("read_largest", "read_smallest"), None),
    (b"%9lu Oversize packets    %9lu Largest oversize packet\n", ("read_oversize", "read_largest_oversize"), None),
    (b"%9lu Total packets       %9lu Buffer overruns\n", ("read_packets", "read_overruns"), None),
    (b"%9lu Total bytes         %9.1f Average bytes/minute\n", ("read_bytes",), "per_minute"),
    (b"%9lu Receive interrupts  %9.1f Average bytes/interrupt\n", ("rx_interrupts",), "per_interrupt"),
    (b"%9lu NetISR Recovery invocations\n", ("netisr_recoveries",), None),
    (b"\n", (), None),
    (b"Write statistics:\n", (), None),
    (b"%9lu Largest packet      %9lu Smallest packet\n", ("write_largest", "write_smallest"), None),
    (b"%9lu Oversize packets    %9lu Largest oversize packet\n", ("write_oversize", "write_largest_oversize"), None),
    (b"%9lu Total packets       %9lu Buffer overruns\n", ("write_packets", "write_overruns"), None),
    (b"%9lu Total bytes         %9.1f Average bytes/minute\n", ("write_bytes",), "per_minute"),
    (b"%9lu Transmit interrupts %9.1f Average bytes/interrupt\n", ("tx_interrupts",), "per_interrupt"),
    (b"\n", (), None),
    (b"UART line status\n", (), None),
    (b"%9lu Breaks detected     %9lu Framing errors\n", ("breaks", "framing_errors"), None),
    (b"%9lu Parity errors       %9lu Overrun errors\n", ("parity_errors", "overrun_errors"), None),
    (b"\n", (), None),
]


def _c_format(fmt):
    return fmt.replace(b"%9lu", b"%9d").replace(b"\n", b"\r\n")


def stats_screen(counters, start_text=None, playing_seconds=0):
    """The exact bytes show_stats prints for these counters. start_text: the
    calendar text of the start time (ending in CR LF), None before any game."""
    out = CLEAR
    if start_text is not None:
        hours = int(playing_seconds / 3600)
        rest = playing_seconds - hours * 3600
        minutes = int(rest / 60)
        seconds = rest - minutes * 60
        out += b"Start Time:    " + start_text
        out += b"Playing Time:  %d:%02d:%02d\r\n\r\n" % (hours, minutes, seconds)
    for fmt, names, column in _STATS_LINES:
        values = [counters[n] for n in names]
        if column == "per_minute":
            total = values[0]
            values.append(total / (playing_seconds / 60.0) if start_text is not None and playing_seconds else 0.0)
        elif column == "per_interrupt":
            interrupts = values[0]
            total = counters["read_bytes" if names[0] == "rx_interrupts" else "write_bytes"]
            values.append(total / interrupts if interrupts else 0.0)
        out += _c_format(fmt) % tuple(values)
    return out


def parse_stats(screen):
    """Reads the counters back from a statistics screen and checks that the
    screen is exactly what those counters must print. Returns the counters,
    with 'start_text' and 'playing_seconds'."""
    pattern = re.escape(CLEAR) + rb"(?:Start Time:    ([^\r\n]*\r\n)Playing Time:  (-?\d+):(-?\d+):(-?\d+)\r\n\r\n)?"
    names = []
    for fmt, line_names, column in _STATS_LINES:
        piece = re.escape(_c_format(fmt)).replace(re.escape(b"%9d"), rb" *(\d+)")
        piece = piece.replace(re.escape(b"%9.1f"), rb" *-?(?:[\d.]+|inf|nan)")
        pattern += piece
        names += line_names
    m = re.match(pattern, screen)
    require(m is not None, f"not a statistics screen: {screen[:1500]!r}")
    counters = dict(zip(names, (int(v) for v in m.groups()[4:])))
    start_text = m.group(1)
    playing = 0
    if start_text is not None:
        h, mi, se = (int(m.group(i)) for i in (2, 3, 4))
        playing = h * 3600 + mi * 60 + se
    expected = stats_screen(counters, start_text, playing)
    require(screen[:m.end()] == expected, f"statistics screen differs:\n{screen[:m.end()]!r}\n{expected!r}")
    counters["start_text"] = start_text
    counters["playing_seconds"] = playing
    counters["length"] = m.end()
    return counters


# ---- results ----------------------------------------------------------------

class Results:
    """Runs named cases; prints a last line "N passed, M failed" and exits."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def run(self, name, function, *args):
        print(f"--- {name}", flush=True)
        started = time.monotonic()
        try:
            function(*args)
        except Exception as e:  # a failed case must not stop the others
            self.failed += 1
            print(f"FAIL {name}: {e}", flush=True)
            if not isinstance(e, Failure):
                traceback.print_exc()
        else:
            self.passed += 1
            print(f"ok   {name} ({time.monotonic() - started:.1f} s)", flush=True)

    def finish(self):
        print(f"{self.passed} passed, {self.failed} failed", flush=True)
        sys.exit(1 if self.failed else 0)


def need_modules(*names):
    """Runs this test again under the system Python when the first python3
    on PATH lacks a module Debian's packages give the system one (pyserial,
    say); fails with a word when neither has it."""
    import importlib.util
    if all(importlib.util.find_spec(n) for n in names):
        return
    system = "/usr/bin/python3"
    check = "import " + ", ".join(("pexpect",) + names)
    if os.path.realpath(sys.executable) != os.path.realpath(system) and os.access(system, os.X_OK) and \
            subprocess.run([system, "-c", check], capture_output=True).returncode == 0:
        os.execv(system, [system, *sys.argv])
    print(f"needs {', '.join(names)} (scripts/setup.sh tests installs them)")
    print("0 passed, 1 failed")
    sys.exit(1)


def need_binaries(*paths):
    missing = [p for p in paths if not os.access(p, os.X_OK)]
    if missing:
        print(f"missing: {', '.join(missing)} (build first)")
        print("0 passed, 1 failed")
        sys.exit(1)
