"""What the install tests share: the files an install puts where, and a
two-player game played with installed files only."""

import json
import os
import re
import subprocess
import sys
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "scenario"))

import harness  # noqa: E402
from harness import require  # noqa: E402

SOURCE = harness.SOURCE
BUILD = harness.BUILD

# (path under the prefix, executable)
FILES = [
    ("bin/tarve", True),
    ("bin/tarve-tap", True),
    ("bin/tarve-trace", True),
    ("libexec/tarve/VELT.EXE", True),
    ("share/tarve/MODEM.CFG", False),
    ("share/man/man1/tarve.1.gz", False),
    ("share/man/man1/tarve-tap.1.gz", False),
    ("share/man/man1/tarve-trace.1.gz", False),
    ("share/doc/tarve/README.md", False),
    ("share/doc/tarve/copyright", False),
    ("share/doc/tarve/changelog.gz", False),
]


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"^project\(tarve VERSION ([0-9.]+)", f.read(), re.M).group(1)


# What a build with the DOS programs installs besides.
DOS_FILES = [
    ("share/tarve/dos/TARVE.EXE", False),
    ("share/tarve/dos/VELT.EXE", False),
]


def check_files(prefix, dos=True):
    """Every file where it belongs, executable or not as it should be."""
    for path, executable in FILES + (DOS_FILES if dos else []):
        full = os.path.join(prefix, path)
        require(os.path.isfile(full), f"{full}: not installed")
        require(os.access(full, os.X_OK) == executable,
                f"{full}: {'not ' if executable else ''}executable")


def check_trace(prefix, trace, report, picture):
    """The installed tarve-trace reads A's trace into exactly the game packets
    A's game sent and received; with picture, draws it too (and so finds a
    Python with matplotlib)."""
    reader = os.path.join(prefix, "bin/tarve-trace")
    done = subprocess.run([reader, "packets", trace, "--json"], capture_output=True, text=True)
    require(done.returncode == 0, f"tarve-trace packets: exit {done.returncode}: {done.stderr}")
    games = Counter(p["direction"] for p in json.loads(done.stdout) if p["kind"] == "game")
    # A leftover is a synchronisation packet that reached the game.
    expected = {"sent": report["sent_packets"], "received": report["received_packets"] - report["leftovers"]}
    require(games == expected,
            f"the trace's game packets {dict(games)}, the game's report {report}")
    if picture:
        svg = trace + ".svg"
        done = subprocess.run([reader, "picture", trace, "-o", svg], capture_output=True, text=True)
        require(done.returncode == 0, f"tarve-trace picture: exit {done.returncode}: {done.stderr}")
        with open(svg, "rb") as f:
            require(b"<svg" in f.read(4096), f"{svg} is no SVG picture")


def play_installed_pair(prefix, own_game_side=False, picture=False):
    """Two installed tarves, each in a game directory that holds only the
    installed sample MODEM.CFG, play a whole short game in step, and A's
    trace reads back as the packets of that game (check_trace). The game is
    the installed one; with own_game_side, B's directory has a VELT.EXE of its
    own (which says so and runs the installed game), and that one is run."""
    sample = os.path.join(prefix, "share/tarve/MODEM.CFG")
    with open(sample, "rb") as f:
        cfg = f.read()
    # The sample's settings with a shorter game.
    cfg = re.sub(rb"(?m)^DEVPARM=.*$", b"DEVPARM=count=40 fill70", cfg)
    require(b"DEVPARM=count=40" in cfg, "the sample MODEM.CFG has no DEVPARM= line")
    installed_game = os.path.join(prefix, "libexec/tarve/VELT.EXE")
    with harness.Session() as s:
        dirs = [s.game_dir(cfg, velt=False) for _ in range(2)]
        if own_game_side:
            own = os.path.join(dirs[1], "VELT.EXE")
            with open(own, "w") as f:
                f.write(f"#!/bin/sh\necho 'the game directory'\"'\"'s own game'\nexec '{installed_game}' \"$@\"\n")
            os.chmod(own, 0o755)
        harness.TARVE_BIN = os.path.join(prefix, "bin/tarve")
        lines = s.tcp_lines()
        trace = os.path.join(dirs[0], "a.trc")
        a = s.tarve(dirs[0], line=lines[0], env={"TARVE_TRACE": trace}, name="A")
        b = s.tarve(dirs[1], line=lines[1], name="B")
        for t in (a, b):
            harness.connect_to_main_menu(t)
        for t in (a, b):
            t.key(b"d")
        for t in (a, b):
            t.expect(harness.LAUNCH_PROMPT, 20)
        for t in (a, b):
            t.send(b" ")
        texts, reports = {}, {}
        for t in (a, b):
            texts[t.name] = t.expect(harness.RETURNED, 60)
            t.expect(harness.MAIN_MENU)
            report = harness.game_report(texts[t.name])
            reports[t.name] = report
            require(report["in_step"], f"{t.name}: not in step: {harness.tail(texts[t.name])}")
        own_text = b"the game directory's own game"
        require((own_text in texts["B"]) == own_game_side and own_text not in texts["A"],
                f"whose game ran: A {harness.tail(texts['A'], 300)}, B {harness.tail(texts['B'], 300)}")
        for t in (a, b):
            t.key(b"q")
        for t in (a, b):
            code = t.wait_exit()
            require(code == 0, f"{t.name}: exit code {code}")
        check_trace(prefix, trace, reports["A"], picture)
