"""The default line with more than two instances on one machine, and what
every line says of itself: in the terminal's title, and on standard error
when that is not the terminal.

Each case runs on a port of its own (TARVE_DEFAULT_PORT), so that parallel
test runs on one machine never meet.
"""

import os
import re

import harness
from harness import LAUNCH_PROMPT, require

CONFIG = b"BAUD=115200\r\nPLAYER=0\r\n"
SYNC_DONE = re.compile(rb"  player = (\d)\r\n")


def listening(where):
    return b"listening on " + where + b", waiting for a peer"


def start(s, port, name):
    t = s.tarve(s.game_dir(CONFIG), env={"TARVE_DEFAULT_PORT": str(port)}, name=name)
    harness.connect_to_main_menu(t)
    return t


def synchronise(pair):
    """Both press D; returns their player numbers once both are at the launch prompt."""
    for t in pair:
        t.key(b"d")
    players = []
    for t in pair:
        text = t.expect(LAUNCH_PROMPT, timeout=20)
        m = SYNC_DONE.search(text)
        require(m is not None, f"{t.name}: no player number before the launch prompt")
        players.append(int(m.group(1)))
    for t in pair:
        t.key(harness.ESCAPE)
        t.expect(harness.MAIN_MENU)
    return sorted(players)


def quit(*ts):
    for t in ts:
        t.key(b"q")
    for t in ts:
        code = t.wait_exit()
        require(code == 0, f"{t.name}: exit code {code}")


def four_instances_pair_off():
    """A third instance does not wait behind a linked pair: it listens, and
    a fourth links with it; each pair then plays on its own."""
    with harness.Session() as s:
        port = harness.free_port()
        where = b"127.0.0.1:%d" % port
        a = start(s, port, "A")
        a.wait_title(listening(where))
        b = start(s, port, "B")
        b.wait_title(b"connected to " + where)
        a.wait_title(rb"connected: 127\.0\.0\.1:\d+ called " + re.escape(where), regex=True)
        c = start(s, port, "C")
        c.wait_title(listening(where))
        d = start(s, port, "D")
        d.wait_title(b"connected to " + where)
        for pair in ((a, b), (c, d)):
            players = synchronise(pair)
            require(players == [0, 1], f"{pair[0].name} and {pair[1].name} settled {players}")
        # A pair's instance whose peer goes waits for the next one, which
        # links with it.
        quit(b)
        a.wait_title(b"peer gone; " + listening(where))
        e = start(s, port, "E")
        e.wait_title(b"connected to " + where)
        # A's queue may still hold B's last packet of their exchange, so the
        # two talk instead: what E types reaches A.
        for t in (a, e):
            t.key(b"t")
            t.expect(b"Talk mode...  Press ESC to return\r\n\r\n")
        e.send(b"hello from E")
        a.expect(b"hello from E")
        for t in (a, e):
            t.key(harness.ESCAPE)
            t.expect(harness.MAIN_MENU)
        quit(a, c, d, e)


def peer_gone_finds_the_one_waiting():
    """With a pair linked and a third waiting, an instance of the pair whose
    peer goes links with the third instead of waiting itself."""
    with harness.Session() as s:
        port = harness.free_port()
        where = b"127.0.0.1:%d" % port
        a = start(s, port, "A")
        b = start(s, port, "B")
        b.wait_title(b"connected to " + where)
        c = start(s, port, "C")
        c.wait_title(listening(where))
        quit(a)
        b.wait_title(b"peer gone; calling " + where)
        b.wait_title(b"connected to " + where)
        require(synchronise((b, c)) == [0, 1], "B and C did not settle 0 and 1")
        quit(b, c)


def state_on_standard_error():
    """Standard error in a file: the line's state arrives there as lines, in
    order, and none on the screen; a pty's fixed name comes and goes with it."""
    with harness.Session() as s:
        port = harness.free_port()
        d = s.game_dir(CONFIG)
        log = os.path.join(d, "stderr.txt")
        env = harness.base_environment({"TARVE_LINE": f"listen:{port}"})
        t = harness.Tarve("T", ["/bin/sh", "-c", 'exec "$0" 2>"$1"', harness.TARVE_BIN, log], d, env)
        s.tarves.append(t)
        harness.connect_to_main_menu(t)
        t.wait_title(listening(b"127.0.0.1:%d" % port))
        caller = s.tarve(s.game_dir(CONFIG), line=f"connect:127.0.0.1:{port}", name="caller")
        harness.connect_to_main_menu(caller)
        caller.wait_title(b"connected to 127.0.0.1:%d" % port)
        quit(caller)
        t.wait_title(b"peer gone; " + listening(b"127.0.0.1:%d" % port))
        quit(t)
        with open(log, "rb") as f:
            said = f.read()
        require(re.fullmatch(rb"tarve: line: listening on 127\.0\.0\.1:%d, waiting for a peer\n"
                             rb"tarve: line: connected: 127\.0\.0\.1:\d+ called 127\.0\.0\.1:%d\n"
                             rb"tarve: line: peer gone; listening on 127\.0\.0\.1:%d, waiting for a peer\n"
                             % (port, port, port), said), f"standard error: {said!r}")
        require(b"tarve: line:" not in t.output(), "the state reached the screen")

        link = os.path.join(d, "modem")
        p = s.tarve(d, line=f"pty:{link}", name="P")
        device = p.expect_re(rb"(/dev/pts/\d+)\r\n").group(1)
        p.wait_title(b"pty " + device + b", as " + link.encode())
        require(os.readlink(link).encode() == device, f"{link} -> {os.readlink(link)!r}, not {device!r}")
        harness.connect_to_main_menu(p)
        quit(p)
        require(not os.path.lexists(link), "the link outlived TARVE")
        titles = p.titles()
        require(titles[0] == b"<push>" and titles[-1] == b"<pop>" and titles.count(b"<pop>") == 1,
                f"the terminal's own title is not saved first and put back last: {titles!r}")


if __name__ == "__main__":
    harness.need_binaries(harness.TARVE_BIN, harness.VELT_EXE)
    results = harness.Results()
    results.run("four instances on the default line pair off", four_instances_pair_off)
    results.run("an instance whose peer went links with the one waiting", peer_gone_finds_the_one_waiting)
    results.run("the line's state on standard error and in the title; pty:LINK", state_on_standard_error)
    results.finish()
