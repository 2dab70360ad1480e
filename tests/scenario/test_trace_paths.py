"""Where a trace goes: TARVE_TRACE on the real tarve and tarve-tap -o, with
a path someone else may have prepared, an earlier trace at it, and a disk
that fills up.

What is planted at the path is refused with a message that stays on the
terminal, and nothing is written through it; an earlier trace is replaced
with a word; a full disk costs records, and the writer says how many at
its end. A file size limit stands in for the full disk: the kernel then
cuts a write short and fails the next, as a full disk does.
"""

import os
import resource
import signal
import socket
import subprocess
import time

import harness
from harness import require
import test_trace

TAP = test_trace.TAP
VICTIM_TEXT = b"the operator's own file\n"
CLEAR = b"\x1b[2J"
LIMIT = 4096


def plant_link(tmp, victim):
    path = os.path.join(tmp, "link.trc")
    os.symlink(victim, path)
    return path


def plant_dangling(tmp, victim):
    path = os.path.join(tmp, "dangling.trc")
    os.symlink(os.path.join(tmp, "made-through-the-link"), path)
    return path


def plant_fifo(tmp, victim):
    path = os.path.join(tmp, "fifo.trc")
    os.mkfifo(path)
    return path


def plant_directory(tmp, victim):
    path = os.path.join(tmp, "dir.trc")
    os.mkdir(path)
    return path


def plant_nothing_in_a_missing_directory(tmp, victim):
    return os.path.join(tmp, "no-such-directory", "x.trc")


REFUSED = [
    ("a symbolic link to the operator's file", plant_link, b"is a symbolic link"),
    ("a symbolic link to nothing yet", plant_dangling, b"is a symbolic link"),
    ("a FIFO nobody reads", plant_fifo, b"is a FIFO"),
    ("a directory", plant_directory, b"is a directory"),
    ("a directory that is not there", plant_nothing_in_a_missing_directory,
     b"cannot be written: No such file or directory"),
]


def refused_paths_stop_tarve_before_its_screen():
    """Each planted path: tarve exits 1 at once (a FIFO does not hold it),
    its message is the last thing on the terminal and no screen was drawn
    to wipe it, the line was never made, and the link's target is as it was
    (a dangling link's target is not created)."""
    with harness.Session() as s:
        tmp = s.scratch_dir()
        victim = os.path.join(tmp, "victim")
        for what, plant, because in REFUSED:
            with open(victim, "wb") as f:
                f.write(VICTIM_TEXT)
            path = plant(tmp, victim)
            t = s.tarve(s.game_dir(b"BAUD=115200\n"), line=s.unplugged_line(), env={"TARVE_TRACE": path})
            code = t.wait_exit()
            out = t.output()
            message = b"tarve: TARVE_TRACE=" + path.encode() + b" " + because
            require(code == 1, f"{what}: exit {code}; output {harness.tail(out)}")
            last_line = out.rstrip().split(b"\n")[-1].strip()
            require(last_line.startswith(message), f"{what}: the message is not the last line: {harness.tail(out)}")
            require(CLEAR not in out and b"TARVE.EXE" not in out, f"{what}: a screen was drawn: {harness.tail(out)}")
            require(not [x for x in t.titles() if x.startswith(b"TARVE: ")],
                    f"{what}: the line was made: {t.titles()}")
            require(open(victim, "rb").read() == VICTIM_TEXT, f"{what}: the operator's file changed")
        require(not os.path.exists(os.path.join(tmp, "made-through-the-link")), "a file made through a link")


def earlier_trace_replaced_with_a_word():
    """An earlier trace at the path: the run's trace replaces it, and at the
    way out, after the last screen, tarve says it did and how large the old
    one was."""
    with harness.Session() as s:
        tmp = s.scratch_dir()
        path = os.path.join(tmp, "game.trc")
        with open(path, "wb") as f:
            f.write(b"x" * 1000)
        t = s.tarve(s.game_dir(b"BAUD=115200\n"), line=s.unplugged_line(), env={"TARVE_TRACE": path})
        harness.start_to_connection_menu(t)
        t.key(b"q")
        require(t.wait_exit() == 0, f"exit {t.exit_code}")
        out = t.output()
        notice = b"tarve: trace " + path.encode() + b" replaced the file of 1000 bytes that was there"
        require(notice in out[out.rfind(CLEAR):], f"no notice after the last screen: {harness.tail(out)}")
        trace = test_trace.tarve_trace.Trace(path)
        require(trace.recorder == 1 and not trace.truncated, "the new trace")


def limited(nbytes):
    """For a child: a soft file size limit of nbytes."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (nbytes, hard))


def full_disk_counted_at_tarves_way_out():
    """tarve records a peer's flood into a trace that may not grow past 4 KB:
    the game goes on, the file stops at the limit and still reads, and at
    the way out tarve says how many records it lost."""
    with harness.Session() as s:
        tmp = s.scratch_dir()
        path = os.path.join(tmp, "full.trc")
        port = harness.free_port()
        t = s.tarve(s.game_dir(b"BAUD=115200\n"), line=f"listen:127.0.0.1:{port}", env={"TARVE_TRACE": path})
        harness.start_to_connection_menu(t)
        # Set once tarve runs: its real-mode memory is a file too.
        resource.prlimit(t.child.pid, resource.RLIMIT_FSIZE, (LIMIT, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
        peer = socket.create_connection(("127.0.0.1", port), timeout=10)
        for _ in range(20):
            peer.sendall(bytes(range(256)) * 4)
            time.sleep(0.05)
        t.key(b"q")
        require(t.wait_exit() == 0, f"exit {t.exit_code}")
        peer.close()
        out = t.output()
        require(os.path.getsize(path) == LIMIT, f"the file is {os.path.getsize(path)} bytes")
        test_trace.tarve_trace.Trace(path)
        tail = out[out.rfind(CLEAR):]
        prefix = b"tarve: trace " + path.encode() + b" lost its last "
        require(prefix in tail and b"the file stops after 4096 bytes" in tail,
                f"no report of the loss after the last screen: {harness.tail(out)}")
        lost = int(tail[tail.index(prefix) + len(prefix):].split()[0])
        require(lost > 0, f"lost {lost}")


def tap_refuses_a_link_and_counts_a_full_disk():
    """tarve-tap -o: a planted link is refused at the start (exit 1, the
    target as it was); a trace that may not grow past 4 KB stops there while
    every byte still passes, and the tap says what was lost when it ends."""
    with harness.Session() as s:
        tmp = s.scratch_dir()
        victim = os.path.join(tmp, "victim")
        with open(victim, "wb") as f:
            f.write(VICTIM_TEXT)
        link = plant_link(tmp, victim)
        result = subprocess.run([TAP, "-o", link, "listen:127.0.0.1:0", "connect:127.0.0.1:1"],
                                capture_output=True, timeout=10, env=harness.base_environment())
        require(result.returncode == 1 and b"tarve-tap: trace file " + link.encode() + b" is a symbolic link"
                in result.stderr, f"tap on a link: {result.returncode} {result.stderr!r}")
        require(open(victim, "rb").read() == VICTIM_TEXT, "the operator's file changed")

        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        path = os.path.join(tmp, "full.trc")
        tap = subprocess.Popen([TAP, "-o", path, "listen:127.0.0.1:0", f"connect:127.0.0.1:{server.getsockname()[1]}"],
                               stderr=subprocess.PIPE, env=harness.base_environment(), preexec_fn=limited(LIMIT))
        s.helpers.append(tap)
        first = tap.stderr.readline().decode()
        port = int(first.split("listening on 127.0.0.1:")[1].split(",")[0])
        caller = socket.create_connection(("127.0.0.1", port), timeout=10)
        called, _ = server.accept()
        called.settimeout(30)
        data = os.urandom(256 * 1024)
        got = bytearray()
        reader = test_trace.collect(called, len(data), got)
        for i in range(0, len(data), 8192):
            caller.sendall(data[i:i + 8192])
            time.sleep(0.002)
        reader.join(30)
        require(bytes(got) == data, f"{len(got)} of {len(data)} bytes passed")
        caller.close()
        called.close()
        tap.send_signal(signal.SIGTERM)
        rest = tap.stderr.read()
        code = tap.wait(timeout=10)
        require(code == 0, f"tap exit {code}: {rest!r}")
        require(os.path.getsize(path) == LIMIT, f"the file is {os.path.getsize(path)} bytes")
        require(b"tarve-tap: trace " + path.encode() + b" lost its last " in rest, f"tap said {rest!r}")


def main():
    harness.need_binaries(harness.TARVE_BIN, TAP)
    r = harness.Results()
    r.run("refused paths stop tarve before its screen", refused_paths_stop_tarve_before_its_screen)
    r.run("an earlier trace is replaced with a word", earlier_trace_replaced_with_a_word)
    r.run("a full disk is counted at tarve's way out", full_disk_counted_at_tarves_way_out)
    r.run("the tap refuses a link and counts a full disk", tap_refuses_a_link_and_counts_a_full_disk)
    r.finish()


if __name__ == "__main__":
    main()
