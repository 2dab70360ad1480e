"""What a program started from TARVE gets: the terminal on 0, 1 and 2 and
the descriptors its environment names (real-mode memory, the interrupt
socket, the doorbell), nothing else of TARVE's, on every kind of line and
with a trace file open. The program is a shell (COMSPEC) that hands itself
over to a Python listing its own /proc/self/fd, which is what the game, run
the same way, would see too.
"""

import ast
import os
import stat
import sys

import harness
from harness import MAIN_MENU, require

LISTER = (
    "import os, sys\n"
    "fds = {}\n"
    "for name in os.listdir('/proc/self/fd'):\n"
    "    try:\n"
    "        fds[int(name)] = os.readlink('/proc/self/fd/' + name)\n"
    "    except OSError:\n"
    "        pass\n"
    "env = {k: v for k, v in os.environ.items() if k.startswith('TARVE_')}\n"
    "with open(sys.argv[1], 'w') as f:\n"
    "    f.write(repr((fds, env)))\n"
)

SHELL = ("#!/bin/sh\nexec " + sys.executable + " -c \"$LISTER\" \"$LISTING\"\n").encode()


def expected(fds, env):
    """fds the child may hold, from its environment, with what each must be."""
    want = {n: fds.get(n) for n in (0, 1, 2)}
    require(all(t and t.startswith("/dev/pts/") for t in want.values()), f"0, 1, 2: {want}")
    memory = int(env["TARVE_MEMORY_FD"])
    want[memory] = "/memfd:tarve-real-mode (deleted)"
    interrupt = int(env["TARVE_INT_FD"])
    want[interrupt] = fds.get(interrupt) if str(fds.get(interrupt)).startswith("socket:") else "a socket"
    bell, ring = (int(n) for n in env["TARVE_DOORBELL"].split(","))
    want[bell] = "/memfd:tarve-doorbell (deleted)"
    want[ring] = "anon_inode:[eventfd]"
    # The listing's own directory.
    got = {n: t for n, t in fds.items() if not t.startswith("/proc/")}
    return want, got


def lines(s):
    """(name, TARVE_LINE, descriptors to pass to tarve) for each kind of line."""
    fd_line, fd = s.socketpair_lines()[0]
    return [
        ("tcp listener", s.unplugged_line(), ()),
        ("tcp caller", f"connect:127.0.0.1:{harness.free_port()}", ()),
        ("modem", f"modem:listen={harness.free_port()}", ()),
        ("pty", "pty", ()),
        ("tty", s.pty_lines()[0], ()),
        ("fd", fd_line, (fd,)),
    ]


def child_gets_only_its_own():
    failures = []
    with harness.Session() as s:
        for name, line, pass_fds in lines(s):
            d = s.game_dir(b"BAUD=9600\r\n", velt=False)
            shell = os.path.join(d, "SHELL.SH")
            with open(shell, "wb") as f:
                f.write(SHELL)
            os.chmod(shell, stat.S_IRWXU)
            listing = os.path.join(d, "listing")
            env = {"COMSPEC": "C:\\SHELL.SH", "LISTER": LISTER, "LISTING": listing,
                   "TARVE_TRACE": os.path.join(d, "line.trc")}
            t = s.tarve(d, line=line, env=env, pass_fds=pass_fds, name=name)
            harness.connect_to_main_menu(t)
            t.key(b"!")
            t.expect(MAIN_MENU)
            t.key(b"q")
            t.wait_exit()
            require(os.path.exists(listing), f"{name}: the shell did not run: {harness.tail(t.output())}")
            with open(listing) as f:
                fds, child_env = ast.literal_eval(f.read())
            want, got = expected(fds, child_env)
            if got != want:
                failures.append(f"{name}: the child holds {got}, expected {want}")
    require(not failures, "\n".join(failures))


if __name__ == "__main__":
    harness.need_binaries(harness.TARVE_BIN)
    results = harness.Results()
    results.run("a child holds the terminal and its own descriptors only", child_gets_only_its_own)
    results.finish()
