"""The Linux programs' own options: --help, -h and --version of tarve,
tarve-tap and the trace reader.

Each is answered at once and touches nothing: a listener holds the default
line's port, and a tarve that opened its line would call it; the emulated PC
writes no exit report, so it never started; the terminal on standard input is
a pty in packet mode, whose master would read a status byte for a change of
the terminal's mode (raw mode turns off IXON) and any byte written to it. What --help lists is checked against README's
tables, so that a new setting or line form shows up in both.
"""

import os
import re
import shutil
import socket
import fcntl
import subprocess
import sys
import tempfile
import termios

import harness
from harness import require

TAP = os.path.join(harness.BUILD, "tarve-tap")
TRACE_TOOL = os.path.join(harness.SOURCE, "tools", "tarve_trace.py")
TRACE_BUILT = os.path.join(harness.BUILD, "tarve-trace")


def project_version():
    with open(os.path.join(harness.SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"^project\(tarve VERSION ([0-9.]+)", f.read(), re.M).group(1)


def readme_settings_and_lines():
    """The TARVE_* variables of README's settings table and the first word
    of each TARVE_LINE form (listen, tty, pty, ...)."""
    with open(os.path.join(harness.SOURCE, "README.md")) as f:
        readme = f.read()
    section = readme.split("## Settings of the emulated PC", 1)[1].split("\n### ", 1)[0]
    settings = set(re.findall(r"^\| `(TARVE_[A-Z_]+)`(?:, `(TARVE_[A-Z_]+)`)?", section, re.M))
    names = {n for pair in settings for n in pair if n}
    forms = set(re.findall(r"^\| `([a-z]+)", section, re.M))
    return names, forms


def usage_of_tap():
    out = subprocess.run([TAP], capture_output=True, timeout=10)
    require(out.returncode == 2 and out.stderr.startswith(b"usage: tarve-tap"), f"tarve-tap alone: {out!r}")
    return out.stderr


def check_help(out):
    names, forms = readme_settings_and_lines()
    require(len(names) >= 10 and len(forms) >= 6, f"README's tables not found: {names} {forms}")
    text = out.decode()
    missing = [n for n in sorted(names) if not re.search(rf"^  {n} ", text, re.M)]
    missing += [f for f in sorted(forms) if not re.search(rf"^  {re.escape(f)}", text, re.M)]
    require(not missing, f"--help lacks {missing}")
    require(text.startswith("usage: tarve ") and "man tarve" in text, f"--help: {text[:200]!r}")
    require(all(len(line) <= 80 for line in text.splitlines()), "--help has lines wider than 80 columns")


def check_version(program):
    return lambda out: require(out == f"{program} {project_version()}\n".encode(), f"{out!r}")


def check_tap_usage(out):
    require(out == usage_of_tap(), f"tarve-tap --help: {out!r}")


# (command, what its standard output must be); every one exits 0 and writes
# nothing on standard error.
CASES = [
    ([harness.TARVE_BIN, "--help"], check_help),
    ([harness.TARVE_BIN, "-h"], check_help),
    ([harness.TARVE_BIN, "--help", "more"], check_help),
    ([harness.TARVE_BIN, "--version"], check_version("tarve")),
    ([TAP, "--help"], check_tap_usage),
    ([TAP, "-h"], check_tap_usage),
    ([TAP, "--version"], check_version("tarve-tap")),
    ([sys.executable, TRACE_TOOL, "--version"], check_version("tarve_trace.py")),
    # The build's copy, run away from the source tree as an installed one is.
    (["INSTALLED_TRACE", "--version"], check_version("tarve-trace")),
]


def answered_without_side_effects(command, check):
    name = " ".join(os.path.basename(c) for c in command[1 if command[0] == sys.executable else 0:])
    master, slave = os.openpty()
    fcntl.ioctl(master, termios.TIOCPKT, b"\x01\x00\x00\x00")
    os.set_blocking(master, False)
    report = os.path.join(tempfile.gettempdir(), f"tarve-cli-report-{os.getpid()}")
    # The default line would call this listener; a line that listened would
    # find the port taken and call it too.
    listener = socket.socket()
    try:
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.setblocking(False)
        port = listener.getsockname()[1]
        env = harness.base_environment({"TARVE_DEFAULT_PORT": str(port), "TARVE_EXIT_REPORT": report})
        before = termios.tcgetattr(slave)
        out = subprocess.run(command, stdin=slave, capture_output=True, env=env, timeout=10)
        require(out.returncode == 0, f"exit status {out.returncode}, stderr {out.stderr!r}")
        require(out.stderr == b"", f"stderr {out.stderr!r}")
        check(out.stdout)
        require(termios.tcgetattr(slave) == before, "the terminal's mode changed")
        try:
            touched = os.read(master, 4096)
        except BlockingIOError:
            touched = b""
        require(touched == b"", f"touched the terminal: {touched!r}")
        require(not os.path.exists(report), "the emulated PC started")
        try:
            caller, _ = listener.accept()
            caller.close()
            require(False, "opened the default line")
        except BlockingIOError:
            pass
    except harness.Failure as e:
        raise harness.Failure(f"{name}: {e}")
    finally:
        if os.path.exists(report):
            os.unlink(report)
        listener.close()
        os.close(master)
        os.close(slave)


def every_case():
    failures = []
    with tempfile.TemporaryDirectory() as elsewhere:
        installed = os.path.join(elsewhere, "tarve-trace")
        shutil.copy(TRACE_BUILT, installed)
        for command, check in CASES:
            command = [installed if c == "INSTALLED_TRACE" else c for c in command]
            try:
                answered_without_side_effects(command, check)
            except harness.Failure as e:
                failures.append(str(e))
    require(not failures, "\n".join(failures))


if __name__ == "__main__":
    harness.need_binaries(harness.TARVE_BIN, TAP, TRACE_BUILT)
    results = harness.Results()
    results.run("--help, -h and --version answered before anything starts", every_case)
    results.finish()
