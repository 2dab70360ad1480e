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

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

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


class Machine:
    """One DOS PC: DOSBox with a serial line, TARVE started on it."""

    def __init__(self, name, serial1, modem_cfg, program="TARVE.EXE", environment=()):
        self.name = name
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

    # ---- start and stop -------------------------------------------------

    def _config(self):
        return "\n".join([
            "[sdl]", "output=surface", "usescancodes=false",
            "[dosbox]", "machine=svga_s3", "memsize=16",
            "[cpu]", "core=normal", "cycles=max",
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

    def start(self):
        conf = os.path.join(self.drive, "dosbox.conf")
        with open(conf, "w") as f:
            f.write(self._config())
        # A busy machine can lose an X server's start (two choosing the same
        # display) or be slow to show DOSBox's window: try again, bounded.
        for attempt in range(3):
            if self._start_once(conf, 60):
                return
            self._end_processes()
        raise Timeout("%s: no DOSBox window" % self.name)

    def _start_once(self, conf, seconds):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(write_end)
        with os.fdopen(read_end) as r:
            number = r.readline().strip()
        if not number:
            return False
        self.display = ":" + number
        env = dict(os.environ, DISPLAY=self.display)
        env.pop("SDL_VIDEODRIVER", None)
        self.dosbox = subprocess.Popen(
            ["dosbox", "-conf", conf, "-noconsole"], cwd=self.drive, env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        # The display has no window manager: keyboard focus follows the
        # pointer, so with the pointer over DOSBox's only window every key
        # typed on this display (XTEST) reaches it.
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self.dosbox.poll() is None:
            found = subprocess.run(["xdotool", "search", "--name", "DOSBox"], env=env,
                                   capture_output=True, text=True).stdout.split()
            if found:
                self.window = found[-1]
                subprocess.run(["xdotool", "mousemove", "100", "100"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                return True
            time.sleep(0.2)
        return False

    def stop(self):
        self._end_processes()
        shutil.rmtree(self.drive, ignore_errors=True)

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
        try:
            self.dosbox.wait(timeout)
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
        deadline = time.monotonic() + timeout
        while True:
            out = self.output()
            at = out.find(text, after)
            if at >= 0:
                return at + len(text)
            if self.dosbox.poll() is not None:
                raise Timeout("%s: DOSBox ended before %r\n%s" % (self.name, text, self.tail()))
            if time.monotonic() > deadline:
                raise Timeout("%s: no %r after %ss\n%s" % (self.name, text, timeout, self.tail()))
            time.sleep(0.1)

    def key(self, *names):
        """Types keys as xdotool names them (a, y, space, Return, Escape)."""
        env = dict(os.environ, DISPLAY=self.display)
        for name in names:
            if self.dosbox.poll() is not None:
                raise Timeout("%s: DOSBox ended before key %s\n%s" % (self.name, name, self.tail()))
            sent = subprocess.run(["xdotool", "key", name], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if sent.returncode != 0:
                raise Timeout("%s: key %s could not be typed" % (self.name, name))
            time.sleep(0.05)

    def type_line(self, text):
        for c in text:
            self.key(KEY_NAMES.get(c, c))
        self.key("Return")
