"""DOS machines for the tests: Debian's DOSBox 0.74 under Xvfb.

Each machine is one DOSBox with its own X display (so that keys typed with
xdotool cannot reach the wrong window) and its own C: drive, a temporary
directory holding TARVE.EXE, VELT.EXE and MODEM.CFG. TARVE runs as
`TARVE.EXE > OUT.TXT`: standard output goes into that file, which TARVE
commits after every write, while its keys still come from the keyboard
(INT 16h and INT 21h AH=07h read the console, not standard output). The
test reads OUT.TXT as it grows and types the operator's keys when the
prompt it waits for has appeared.
"""

import atexit
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import zlib

DOS_BUILD = os.environ.get("TARVE_DOS_BUILD", "")
TOOLS = ("dosbox", "Xvfb", "xdotool")


def missing_tools():
    """What this machine lacks to run the DOS tests."""
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    for exe in ("TARVE.EXE", "VELT.EXE"):
        if not os.path.exists(os.path.join(DOS_BUILD, exe)):
            missing.append(os.path.join(DOS_BUILD or "$TARVE_DOS_BUILD", exe))
    return missing


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# xdotool's names of the characters a dial string can hold.
KEY_NAMES = {".": "period", ":": "colon", "-": "minus", " ": "space", ",": "comma"}


class Timeout(Exception):
    pass


# The wait that came nearest its limit in this run, as (fraction, seconds,
# limit, what): printed at exit, so that a log shows how much room a slow
# machine left the fixed limits.
_closest = [(0.0, 0.0, 0, "")]


def _waited(started, limit, what):
    took = time.monotonic() - started
    if limit and took / limit > _closest[0][0]:
        _closest[0] = (took / limit, took, limit, what)


@atexit.register
def _say_closest():
    fraction, took, limit, what = _closest[0]
    if what:
        print("dosbox harness: closest wait to its limit: %s, %.1f s of %s s" % (what, took, limit))


# ---- The screen -------------------------------------------------------------

COLUMNS, ROWS = 80, 25
# The calibration text: row 0 and 1 of the screen, after CLS (79 characters:
# a full row would move the cursor on by itself).
GLYPH_ROWS = ["".join(chr(c) for c in range(33, 112)), "".join(chr(c) for c in range(112, 127))]


def read_png(path):
    """(width, height, rows of booleans: pixel lit) of DOSBox's screenshot,
    an 8-bit palette or RGB PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("%s: not a PNG" % path)
    at, idat, palette = 8, b"", None
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            width, height = int.from_bytes(body[0:4], "big"), int.from_bytes(body[4:8], "big")
            depth, color = body[8], body[9]
        elif kind == b"PLTE":
            palette = [tuple(body[i:i + 3]) for i in range(0, len(body), 3)]
        elif kind == b"IDAT":
            idat += body
    if depth != 8 or color not in (2, 3):
        raise ValueError("%s: PNG of depth %d, colour type %d" % (path, depth, color))
    bpp = 1 if color == 3 else 3
    raw = zlib.decompress(idat)
    stride = width * bpp
    previous = bytearray(stride)
    rows = []
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for i in range(stride):
            left = row[i - bpp] if i >= bpp else 0
            up = previous[i]
            corner = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                row[i] = (row[i] + left) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + up) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                row[i] = (row[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        previous = row
        if color == 3:
            pixels = [palette[v] for v in row]
        else:
            pixels = [tuple(row[i:i + 3]) for i in range(0, stride, 3)]
        rows.append([sum(p) > 3 * 64 for p in pixels])
    return width, height, rows


def cells(png):
    """The screen's 80 x 25 character cells, each as a tuple of its pixel
    rows (bit masks of the lit pixels)."""
    width, height, rows = png
    cw, ch = width // COLUMNS, height // ROWS
    grid = []
    for r in range(ROWS):
        line = []
        for c in range(COLUMNS):
            cell = []
            for y in range(r * ch, (r + 1) * ch):
                bits = 0
                for x in range(c * cw, (c + 1) * cw):
                    bits = bits << 1 | rows[y][x]
                cell.append(bits)
            line.append(tuple(cell))
        grid.append(line)
    return grid


_glyphs = None


def glyphs():
    """The glyph table {cell: character}, calibrated once per test run."""
    global _glyphs
    if _glyphs is None:
        m = Calibration()
        try:
            m.start()
            deadline = time.monotonic() + 60
            while True:
                grid = cells(read_png(m.screenshot()))
                table = {}
                for r, text in enumerate(GLYPH_ROWS):
                    for c, char in enumerate(text):
                        table[grid[r][c]] = char
                blank = grid[ROWS - 1][COLUMNS - 1]
                if len(table) == sum(len(t) for t in GLYPH_ROWS) and blank not in table and not any(blank):
                    table[blank] = " "
                    _glyphs = table
                    break
                if time.monotonic() > deadline:
                    raise Timeout("calibration: the glyphs did not appear")
                time.sleep(0.5)
        finally:
            m.stop()
    return _glyphs


class Machine:
    """One DOS PC: DOSBox with a serial line, TARVE started on it."""

    def __init__(self, name, serial1, modem_cfg, program="TARVE.EXE", environment=(), cycles="max"):
        self.name = name
        self.cycles = cycles  # DOSBox's [cpu] cycles: "max", or a fixed count for a slow PC
        self.environment = environment  # ("NAME=value", ...) set before TARVE starts
        self.serial1 = serial1
        self.drive = tempfile.mkdtemp(prefix="tarve-dos-%s-" % name)
        for exe in ("TARVE.EXE", "VELT.EXE"):
            shutil.copy(os.path.join(DOS_BUILD, exe), self.drive)
        with open(os.path.join(self.drive, "MODEM.CFG"), "wb") as f:
            f.write(modem_cfg.replace(b"\n", b"\r\n"))
        self.program = program
        self.xvfb = None
        self.dosbox = None
        self.display = None
        self.window = None
        # Outside the drive: DOS must not see it among its files.
        self.dosbox_log = self.drive.rstrip("/") + ".dosbox.log"
        # What the operator typed last and how long the transcript was then:
        # a wait that times out says whether DOSBox took that key at all.
        self.last_key = None

    # ---- start and stop -------------------------------------------------

    def _config(self):
        return "\n".join([
            "[sdl]", "output=surface", "usescancodes=false",
            "[dosbox]", "machine=svga_s3", "memsize=16",
            "[cpu]", "core=normal", "cycles=%s" % self.cycles,
            "[mixer]", "nosound=true",
            "[speaker]", "pcspeaker=false",
            "[serial]", "serial1=" + self.serial1, "serial2=disabled",
            "[dos]",
            "[autoexec]",
            "mount c " + self.drive,
            "c:",
            "ECHO 1 > RC.TXT",
        ] + ["SET " + assignment for assignment in self.environment] + [
            self.program + " > OUT.TXT",
            # Not "IF NOT ERRORLEVEL 1 ECHO 0 > RC.TXT": DOSBox's shell
            # opens the redirection even when the condition is false, which
            # would empty RC.TXT after an exit code of 1.
            "IF ERRORLEVEL 1 GOTO END",
            "ECHO 0 > RC.TXT",
            ":END",
            "exit",
            "",
        ])

    def start(self, seconds=60):
        """Starts Xvfb and DOSBox on it. Done when DOSBox's window is mapped
        under the pointer, so that keys typed on this display reach it, or
        when DOSBox has already run its program to the end (a program that
        needs no key can finish before its window is looked for)."""
        conf = os.path.join(self.drive, "dosbox.conf")
        with open(conf, "w") as f:
            f.write(self._config())
        read_end, write_end = os.pipe()
        # -noreset: an X server resets when its last client leaves, and SDL
        # opens and closes a probe connection before its real one. A DOSBox
        # that connects while the server resets finds no display ("Can't
        # init SDL Couldn't open X11 display") or a window that the reset
        # takes away, which a loaded machine made likely.
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(write_end)
        with os.fdopen(read_end) as r:
            number = r.readline().strip()
        if not number:
            raise Timeout("%s: Xvfb gave no display number (exit code %s)" % (self.name, self.xvfb.poll()))
        self.display = ":" + number
        env = dict(os.environ, DISPLAY=self.display)
        env.pop("SDL_VIDEODRIVER", None)
        with open(self.dosbox_log, "wb") as log:
            self.dosbox = subprocess.Popen(
                ["dosbox", "-conf", conf, "-noconsole"], cwd=self.drive, env=env,
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        # The display has no window manager: keyboard focus follows the
        # pointer, so with the pointer over DOSBox's only window every key
        # typed on this display (XTEST) reaches it. A window that exists
        # but is not yet mapped takes no keys.
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.dosbox.poll() is not None:
                if os.path.exists(os.path.join(self.drive, "RC.TXT")):
                    return
                raise Timeout("%s: DOSBox ended at start-up (exit code %d):\n%s"
                              % (self.name, self.dosbox.returncode, self.dosbox_said()))
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "DOSBox"], env=env,
                                   capture_output=True, text=True).stdout.split()
            if found:
                _waited(deadline - seconds, seconds, "%s: DOSBox window" % self.name)
                self.window = found[-1]
                subprocess.run(["xdotool", "mousemove", "100", "100"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                return
            time.sleep(0.2)
        raise Timeout("%s: no DOSBox window mapped after %ss:\n%s" % (self.name, seconds, self.dosbox_said()))

    def dosbox_said(self, n=1500):
        """The end of what DOSBox printed, for a failure's message."""
        try:
            with open(self.dosbox_log, "rb") as f:
                return f.read()[-n:].decode("latin-1")
        except FileNotFoundError:
            return ""

    def screenshot(self, timeout=20):
        """A new screenshot of DOSBox's screen; its path."""
        capture = os.path.join(self.drive, "capture")
        before = set(os.listdir(capture)) if os.path.isdir(capture) else set()
        env = dict(os.environ, DISPLAY=self.display)
        deadline = time.monotonic() + timeout
        pressed = 0
        while time.monotonic() < deadline:
            # Pressed again should DOSBox not yet have taken it.
            if time.monotonic() > pressed + 3:
                subprocess.run(["xdotool", "key", "ctrl+F5"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                pressed = time.monotonic()
            if os.path.isdir(capture):
                new = sorted(set(os.listdir(capture)) - before)
                if new:
                    path = os.path.join(capture, new[-1])
                    # Written when its end is there.
                    with open(path, "rb") as f:
                        if f.read()[-8:-4] == b"IEND":
                            return path
            time.sleep(0.1)
        raise Timeout("%s: no screenshot" % self.name)

    def screen(self):
        """The text screen as the operator sees it: 25 lines, trailing blanks
        cut; a cell of no known glyph reads as '?'."""
        table = glyphs()
        grid = cells(read_png(self.screenshot()))
        return ["".join(table.get(cell, "?") for cell in line).rstrip() for line in grid]

    def wait_screen(self, predicate, what, timeout=60):
        """Waits until `predicate(lines)` holds for the screen; returns it."""
        started = time.monotonic()
        deadline = started + timeout
        while True:
            lines = self.screen()
            if predicate(lines):
                _waited(started, timeout, "%s: %s" % (self.name, what))
                return lines
            if self.dosbox.poll() is not None or time.monotonic() > deadline:
                raise Timeout("%s: no %s on the screen:\n%s" % (self.name, what, "\n".join(lines)))
            time.sleep(0.3)

    def stop(self):
        self._end_processes()
        shutil.rmtree(self.drive, ignore_errors=True)
        try:
            os.unlink(self.dosbox_log)
        except FileNotFoundError:
            pass

    def _end_processes(self):
        for proc in (self.dosbox, self.xvfb):
            if proc is not None and proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                    proc.wait(5)
                except (ProcessLookupError, subprocess.TimeoutExpired):
                    try:
                        os.killpg(proc.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    proc.wait()

    def wait_exit(self, timeout):
        """Waits for DOSBox to end; returns TARVE's exit code (0 or 1)."""
        started = time.monotonic()
        try:
            self.dosbox.wait(timeout)
            _waited(started, timeout, "%s: DOSBox's end" % self.name)
        except subprocess.TimeoutExpired:
            raise Timeout("%s: DOSBox still running after %ss\n%s" % (self.name, timeout, self.tail()))
        with open(os.path.join(self.drive, "RC.TXT"), "rb") as f:
            return int(f.read().split()[0])

    # ---- the operator ---------------------------------------------------

    def output(self):
        try:
            with open(os.path.join(self.drive, "OUT.TXT"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def tail(self, n=1500):
        return self.output()[-n:].decode("latin-1")

    def wait_for(self, text, timeout=60, after=0):
        """Waits until OUT.TXT holds `text` at or after byte `after`;
        returns the offset just behind it."""
        started = time.monotonic()
        deadline = started + timeout
        while True:
            out = self.output()
            at = out.find(text, after)
            if at >= 0:
                _waited(started, timeout, "%s: %r" % (self.name, text))
                return at + len(text)
            if self.dosbox.poll() is not None:
                raise Timeout("%s: DOSBox ended before %r\n%s" % (self.name, text, self.tail()))
            if time.monotonic() > deadline:
                raise Timeout("%s: no %r after %ss%s\n%s" % (self.name, text, timeout, self.key_note(out), self.tail()))
            time.sleep(0.1)

    def key_note(self, out):
        """Whether TARVE wrote anything after the last key typed: a key that
        DOSBox never took leaves the transcript as it was."""
        if self.last_key is None:
            return ""
        name, length = self.last_key
        if len(out) == length:
            return "; nothing was written after the last key typed (%s): DOSBox did not take it" % name
        return "; %d bytes were written after the last key typed (%s)" % (len(out) - length, name)

    def key(self, *names):
        """Types keys as xdotool names them (a, y, space, Return, Escape)."""
        env = dict(os.environ, DISPLAY=self.display)
        for name in names:
            if self.dosbox.poll() is not None:
                raise Timeout("%s: DOSBox ended before key %s\n%s" % (self.name, name, self.tail()))
            before = len(self.output())
            sent = subprocess.run(["xdotool", "key", name], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if sent.returncode != 0:
                raise Timeout("%s: key %s could not be typed" % (self.name, name))
            self.last_key = (name, before)
            time.sleep(0.05)

    def type_line(self, text):
        for c in text:
            self.key(KEY_NAMES.get(c, c))
        self.key("Return")


class Calibration(Machine):
    """A DOSBox that shows GLYPH_ROWS at the top of a cleared screen."""

    def __init__(self):
        super().__init__("glyphs", "disabled", b"")
        with open(os.path.join(self.drive, "GLYPHS.TXT"), "w") as f:
            f.write("\r\n".join(GLYPH_ROWS) + "\r\n")

    def _config(self):
        return super()._config().split("[autoexec]")[0] + "\n".join([
            "[autoexec]", "@echo off", "mount c " + self.drive, "c:", "cls", "type GLYPHS.TXT", ""])
