"""scripts/demo.sh in terminals of several sizes: each is a detached tmux
session of that size, the demo runs in its pane (so inside tmux, with TMUX
set) and lays out the two TARVEs to fit: side by side only when each pane
gets TARVE's 80 columns, one above the other when each gets its 25 rows,
else a window each. In every layout the two games still play in step.

Each case runs on a port of its own (TARVE_DEFAULT_PORT) and a tmux server
of its own, so that nothing of anyone's tmux is touched.
"""

import os
import re
import shlex
import shutil
import subprocess
import tempfile
import time

import harness
from harness import require

DEMO = os.path.join(harness.SOURCE, "scripts", "demo.sh")
LAYOUT = re.compile(r"demo: layout (\S+): left pane (\d+)x(\d+) in window (\d+), "
                    r"right pane (\d+)x(\d+) in window (\d+)\n")
SCREEN_COLS, SCREEN_ROWS = 80, 25
# Far more than a demo takes; only a hung demo meets it.
HANG_LIMIT_S = 300

# (terminal columns, rows, the layout that fits)
CASES = [
    (200, 30, "side-by-side"),
    (160, 60, "stacked"),   # one column short of two screens side by side
    (100, 50, "windows"),   # one row short of two screens one above the other
    (80, 24, "windows"),
]


def run_demo(cols, rows):
    """The demo in a terminal of cols x rows; its exit code, standard error
    and standard output."""
    d = tempfile.mkdtemp(prefix="tarve-demo-test-")
    sock = f"tarve-demo-test-{os.getpid()}-{cols}x{rows}"
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVE_") and k != "TMUX"}
    env.update(DEMO_ATTACH="0", TARVE_DEMO_BUILD=harness.BUILD, TARVE_DEFAULT_PORT=str(harness.free_port()))
    command = (f"bash {shlex.quote(DEMO)} >{d}/out 2>{d}/err; echo $? >{d}/rc.new; mv {d}/rc.new {d}/rc")
    tmux = ["tmux", "-L", sock, "-f", "/dev/null"]
    try:
        subprocess.run(tmux + ["new-session", "-d", "-x", str(cols), "-y", str(rows), command],
                       env=env, check=True)
        deadline = time.monotonic() + HANG_LIMIT_S
        while not os.path.exists(f"{d}/rc") and time.monotonic() < deadline:
            time.sleep(0.2)
        require(os.path.exists(f"{d}/rc"), f"{cols}x{rows}: the demo did not end")
        with open(f"{d}/rc") as f:
            rc = int(f.read())
        with open(f"{d}/err") as f:
            err = f.read()
        with open(f"{d}/out") as f:
            out = f.read()
        return rc, err, out
    finally:
        subprocess.run(tmux + ["kill-server"], stderr=subprocess.DEVNULL)
        socket = os.path.join(os.environ.get("TMUX_TMPDIR", "/tmp"), f"tmux-{os.getuid()}", sock)
        if os.path.exists(socket):
            os.unlink(socket)
        shutil.rmtree(d, ignore_errors=True)


def fits(cols, rows, expected):
    rc, err, out = run_demo(cols, rows)
    m = LAYOUT.search(err)
    require(m is not None, f"{cols}x{rows}: no layout named:\n{err}")
    layout = m.group(1)
    lw, lh, lwin, rw, rh, rwin = (int(g) for g in m.groups()[1:])
    require(layout == expected, f"{cols}x{rows}: {layout}, not {expected}: {m.group(0)}")
    if layout == "windows":
        require(lwin != rwin, f"{cols}x{rows}: one window for both: {m.group(0)}")
        # A window each has the whole terminal but the status line.
        require((lw, lh) == (rw, rh) == (cols, rows - 1), f"{cols}x{rows}: {m.group(0)}")
    else:
        require(lwin == rwin, f"{cols}x{rows}: two windows: {m.group(0)}")
        for w, h in ((lw, lh), (rw, rh)):
            require(w >= SCREEN_COLS and h >= SCREEN_ROWS, f"{cols}x{rows}: a pane smaller than 80x25: {m.group(0)}")
    require(rc == 0 and "demo: both games stayed in step" in err, f"{cols}x{rows}: exit {rc}:\n{err}")
    require(out.count("VELT: in step: all ") == 2, f"{cols}x{rows}: not both games in step:\n{out[-1500:]}")


if __name__ == "__main__":
    harness.need_binaries(harness.TARVE_BIN, harness.VELT_EXE)
    results = harness.Results()
    for cols, rows, expected in CASES:
        results.run(f"a {cols}x{rows} terminal: {expected}", fits, cols, rows, expected)
    results.finish()
