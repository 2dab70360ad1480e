"""What tarve says on standard error when a line cannot be had: each message
starts "tarve:", names what was wrong (the path, the address, the value) and
what would do instead; tarve then exits 1 before its terminal is touched.
"""

import os
import re
import socket
import subprocess
import termios

import harness
from harness import require


def regular_file(s):
    path = os.path.join(s.scratch_dir(), "serial.txt")
    with open(path, "wb") as f:
        f.write(b"ATZ\r")
    return f"tty:{path}", re.escape(f"tarve: tty:{path} is a regular file; tty: takes a serial device or a pty")


def directory(s):
    path = s.scratch_dir()
    return f"tty:{path}", re.escape(f"tarve: tty:{path} is a directory; tty: takes")


def pipe(s):
    path = os.path.join(s.scratch_dir(), "fifo")
    os.mkfifo(path)
    return f"tty:{path}", re.escape(f"tarve: tty:{path} is a pipe; tty: takes")


# Each makes what it needs in Session s and returns (TARVE_LINE, the whole
# message as a pattern).
CASES = [regular_file, directory, pipe]


def run(s, line):
    """tarve on that line, standard input a terminal: (exit status, stderr,
    whether the terminal's mode changed)."""
    master, slave = os.openpty()
    s.fds += [master, slave]
    before = termios.tcgetattr(slave)
    env = harness.base_environment({"TARVE_LINE": line})
    try:
        out = subprocess.run([harness.TARVE_BIN], stdin=slave, capture_output=True, env=env,
                             cwd=s.game_dir(b"", velt=False), timeout=harness.DEFAULT_TIMEOUT)
    except subprocess.TimeoutExpired as e:
        return "none: it ran on", (e.stderr or b"").decode(errors="replace"), termios.tcgetattr(slave) != before
    return out.returncode, out.stderr.decode(errors="replace"), termios.tcgetattr(slave) != before


def every_message():
    failures = []
    for case in CASES:
        with harness.Session() as s:
            line, pattern = case(s)
            code, stderr, mode_changed = run(s, line)
            if code != 1 or mode_changed or not re.fullmatch(pattern + r"[^\n]*\n", stderr):
                failures.append(f"{case.__name__}: TARVE_LINE={line}: exit {code}, "
                                f"mode changed: {mode_changed}, stderr {stderr!r}")
    require(not failures, "\n".join(failures))


if __name__ == "__main__":
    harness.need_binaries(harness.TARVE_BIN)
    results = harness.Results()
    results.run("messages of lines that cannot be had", every_message)
    results.finish()
