"""The stand-in game VELT.EXE against a scripted machine in place of TARVE.

The script gives each of two games its own real-mode memory (a memfd with a
control block in it) and interrupt channel, exactly as TARVE's emulated PC
does, serves commands 1 and 2, and carries the packets between the two games.
It can drop, damage, repeat or hold back chosen packets, so every verdict of
the game is checked against faults placed on purpose.
"""

import collections
import mmap
import os
import re
import selectors
import socket
import struct
import subprocess
import time

import harness
from harness import require

MEMORY_SIZE = 1 << 20
BLOCK_ADDRESS = 0x1234 * 16 + 0x0100
VECTOR = 0x60


class FakeSide:
    def __init__(self, player, words, block_player=None, tarve_args=()):
        self.player = player
        self.memory_fd = os.memfd_create("real-mode", 0)
        os.ftruncate(self.memory_fd, MEMORY_SIZE)
        self.memory = mmap.mmap(self.memory_fd, MEMORY_SIZE)
        p = BLOCK_ADDRESS
        struct.pack_into("<Ih", self.memory, p, 0x12345678, VECTOR)
        struct.pack_into("<hhh", self.memory, p + 12, 2, 1, 1)  # node_count, tic_dup, extratics
        struct.pack_into("<hh", self.memory, p + 28, player if block_player is None else block_player, 2)
        self.channel, child_end = socket.socketpair()
        env = harness.base_environment({"TARVE_MEMORY_FD": str(self.memory_fd),
                                        "TARVE_INT_FD": str(child_end.fileno())})
        argv = ["C:\\TARVE.EXE", *tarve_args, "-devparm", *words, "-net", str(BLOCK_ADDRESS)]
        self.process = subprocess.Popen(argv, executable=harness.VELT_EXE, env=env,
                                        pass_fds=(self.memory_fd, child_end.fileno()),
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        child_end.close()
        self.inbox = collections.deque()
        self.sent = []  # every packet the game handed over, in order
        self.open = True

    def field(self, offset):
        return struct.unpack_from("<h", self.memory, BLOCK_ADDRESS + offset)[0]

    def set_field(self, offset, value):
        struct.pack_into("<h", self.memory, BLOCK_ADDRESS + offset, value)

    def serve(self, route):
        """One raised interrupt: the vector byte in, the answer byte out."""
        vector = self.channel.recv(1)
        if not vector:
            self.open = False
            return
        require(vector[0] == VECTOR, f"game raised vector {vector[0]:#x}")
        command = self.field(6)
        if command == 1:
            length = self.field(10)
            data = bytes(self.memory[BLOCK_ADDRESS + 36:BLOCK_ADDRESS + 36 + length])
            self.sent.append(data)
            route(self, len(self.sent) - 1, data)
            if not self.open:
                return
        elif command == 2:
            if self.inbox:
                data = self.inbox.popleft()
                self.memory[BLOCK_ADDRESS + 36:BLOCK_ADDRESS + 36 + len(data)] = data
                self.set_field(10, len(data))
                self.set_field(8, 1)
            else:
                self.set_field(8, -1)
        self.channel.send(b"\0")

    def hang_up(self):
        self.channel.close()
        self.open = False


def run_pair(words, route=None, prefill=(), players=(0, 1), only_one=False, tarve_args=(), time_limit=60,
             own_words=((), ())):
    """Two games (or one) through the scripted machine; returns the sides.
    own_words[i] are further words for player i's game alone."""
    sides = [FakeSide(0, [*words, *own_words[0]], players[0], tarve_args)]
    if not only_one:
        sides.append(FakeSide(1, [*words, *own_words[1]], players[1], tarve_args))
    for data in prefill:
        sides[-1].inbox.append(data)

    def deliver(sender, index, data, sides):
        if len(sides) > 1:
            sides[1 - sender.player].inbox.append(data)

    route = route or deliver
    serve = lambda side: side.serve(lambda s, i, d: route(s, i, d, sides))
    selector = selectors.DefaultSelector()
    for s in sides:
        selector.register(s.channel, selectors.EVENT_READ, s)
    deadline = time.monotonic() + time_limit
    try:
        while any(s.process.poll() is None for s in sides):
            require(time.monotonic() < deadline, "the games did not end in time")
            for key, _ in selector.select(timeout=0.1):
                side = key.data
                if side.open:
                    serve(side)
                    if not side.open:
                        selector.unregister(side.channel)
    finally:
        for s in sides:
            if s.process.poll() is None:
                s.process.kill()
            s.output = s.process.communicate(timeout=10)[0]
            s.code = s.process.returncode
    return sides


def report(side):
    r = harness.game_report(side.output)
    harness.check_arrivals(f"player {side.player}", r)
    return r


def last_line(side):
    return side.output.rstrip(b"\r\n").split(b"\r\n")[-1]


# ---- cases ------------------------------------------------------------------------

SIZES = [0, 7, 512, 12, 1]


def clean_exchange():
    count = 240
    sides = run_pair([f"count={count}", "sizes=" + ",".join(map(str, SIZES)), "fill70=4"],
                     tarve_args=("-deathmatch", "-warp", "1", "5", "-skill", "4"))
    for s in sides:
        require(s.code == 0, f"player {s.player} exit {s.code}: {harness.tail(s.output)}")
        r = report(s)
        # One packet a tic and the closing packet.
        require((r["sent_packets"], r["received_packets"], r["intact"], r["lost"]) == (count + 1, count + 1, count, 0),
                f"player {s.player}: {r}")
        require(s.sent[count:] == [b"VELTe"], f"player {s.player} ended with {s.sent[count:]}")
        require(r["sent_bytes"] == sum(SIZES[t % len(SIZES)] for t in range(count)) + 5, f"bytes: {r}")
        require(r["received_bytes"] == r["sent_bytes"], f"received bytes: {r}")
        require(r["player"] == s.player and r["in_step"], f"verdict: {r}")
        require(b"\n" not in s.output.replace(b"\r\n", b""), "every line ends in CR LF")
        sizes = [len(p) for p in s.sent[:count]]
        require(sizes == [SIZES[t % len(SIZES)] for t in range(count)], "packet sizes follow sizes=")
        fills = range(3, count, 4)
        require(all(s.sent[t] == bytes([0x70]) * len(s.sent[t]) for t in fills), "fill70=4 packets are all 0x70")
        require(any(len(s.sent[t]) == 512 for t in fills), "a 512-byte all-0x70 packet was sent")
        tics = [int.from_bytes(p[:4], "little") for t, p in enumerate(s.sent[:count]) if len(p) >= 4 and t not in fills]
        require(tics == [t for t in range(count) if SIZES[t % len(SIZES)] >= 4 and t % 4 != 3], "tic numbers")
    a, b = sides
    same_tic_differs = [t for t in range(count) if len(a.sent[t]) > 4 and t % 4 != 3 and a.sent[t] == b.sent[t]]
    require(not same_tic_differs, f"both sides sent the same packet at tics {same_tic_differs[:5]}")


def leftovers_skipped():
    sides = run_pair(["count=30", "sizes=7,20"], prefill=(b"PLAY0_3", b"PLAY0_3"))
    r = report(sides[1])
    require(sides[1].code == 0 and r["leftovers"] == 2 and r["received_packets"] == 33, f"{r}")
    require(r["received_bytes"] == report(sides[0])["sent_bytes"] + 14, f"{r}")


def fault_route(kind, tic):
    """A router that spoils the packet of `tic` from player 0 in one way."""
    held = []

    def route(sender, index, data, sides):
        other = sides[1 - sender.player]
        if sender.player != 0 or index != tic:
            other.inbox.append(data)
            if held and index == tic + 1:
                other.inbox.append(held.pop())
            return
        if kind == "drop":
            return
        if kind == "flip":
            spoiled = bytearray(data)
            spoiled[len(data) // 2] ^= 0x01
            other.inbox.append(bytes(spoiled))
        elif kind == "cut":
            other.inbox.append(data[:-1])
        elif kind == "repeat":
            other.inbox.append(data)
            other.inbox.append(data)
        elif kind == "hold":  # goes out after the next packet: the two swap places
            held.append(data)
    return route


# (fault, tolerant?, expected from player 1's report, player 1's last line starts with)
FAULTS = [
    ("drop", True, dict(lost=1, damaged=0, late=0, duplicated=0), b"VELT: FAILED: ran all"),
    ("flip", True, dict(lost=1, damaged=1, late=0, duplicated=0), b"VELT: FAILED: ran all"),
    ("cut", True, dict(lost=1, damaged=1, late=0, duplicated=0), b"VELT: FAILED: ran all"),
    ("repeat", True, dict(lost=0, damaged=0, late=0, duplicated=1), b"VELT: FAILED: ran all"),
    ("hold", True, dict(lost=0, damaged=0, late=1, duplicated=0, timeouts=0), b"VELT: FAILED: ran all"),
    ("drop", False, dict(), b"VELT: FAILED at tic 5 of 40: a packet was lost"),
    ("flip", False, dict(damaged=1), b"VELT: FAILED at tic 5 of 40: a packet arrived damaged"),
    ("repeat", False, dict(duplicated=1), b"VELT: FAILED at tic 6 of 40: a packet arrived out of order"),
]


def faults():
    for kind, tolerant, expected, verdict in FAULTS:
        words = ["count=40", "sizes=16,40", "wait=300"] + (["tolerant"] if tolerant else [])
        started = time.monotonic()
        a, b = run_pair(words, route=fault_route(kind, 5))
        r = report(b)
        label = f"{kind} {'tolerant' if tolerant else 'strict'}"
        require(b.code == 1, f"{label}: player 1 exit {b.code}")
        for field, value in expected.items():
            if value is not None:
                require(r[field] == value, f"{label}: {field} {r[field]}, expected {value}: {r}")
        require(last_line(b).startswith(verdict), f"{label}: {last_line(b)!r}")
        if tolerant:
            require(r["intact"] + r["lost"] == 40 and r["sent_packets"] == 41, f"{label}: {r}")
            require(a.code == 0 and report(a)["in_step"], f"{label}: player 0 got everything: {last_line(a)!r}")
        else:
            require(a.code == 1, f"{label}: player 0, left waiting, exit {a.code}")
        require(time.monotonic() - started < 10, f"{label}: took too long")


def stall_route(stuck_at, lost=()):
    """Imitates TARVE's transmitter going idle under a packet: the packets in
    stuck_at ((player, index) pairs) leave only when that side sends again.
    Those in lost never arrive (a damaged frame end can merge a packet into
    the next one, which then waits in the receiver for more bytes)."""
    stuck = {0: [], 1: []}

    def route(sender, index, data, sides):
        other = sides[1 - sender.player]
        other.inbox.extend(stuck[sender.player])
        stuck[sender.player].clear()
        if (sender.player, index) in lost:
            return
        if (sender.player, index) in stuck_at:
            stuck[sender.player].append(data)
        else:
            other.inbox.append(data)
    return route


# (what sticks, words, nudges the two sides must have sent together at least)
STALLS = [
    ("both sides' packets of tic 5", {(0, 5), (1, 5)}, ["nudge=100"], 1),
    ("player 0's last packet", {(0, 29)}, [], 0),
    ("both sides' last packets", {(0, 29), (1, 29)}, [], 0),
]


def stalls():
    for name, stuck_at, words, nudges in STALLS:
        started = time.monotonic()
        sides = run_pair(["count=30", "sizes=16,7", "wait=5000", *words], route=stall_route(stuck_at))
        reports = [report(s) for s in sides]
        for s, r in zip(sides, reports):
            require(s.code == 0 and r["in_step"], f"{name}: player {s.player}: {last_line(s)!r}")
            require(r["closings_received"] == 1, f"{name}: {r}")
        require(sum(r["nudges_sent"] for r in reports) >= nudges, f"{name}: {reports}")
        require(time.monotonic() - started < 4, f"{name}: waited for a time-out")


def stall_behind_a_lost_packet():
    """Player 1's packet of tic 5 is lost and its next one waits for more of
    its bytes. Player 0 waits for tic 5 and nudges; player 1 waits for player
    0's tic 6, which comes only after tic 5. Only player 1's own nudge frees
    its packet: player 0's nudges, every 100 ms, must not keep player 1's
    (due after 150 ms of silence) from going until wait= runs out. A count:
    no side may time out."""
    sides = run_pair(["count=30", "sizes=16,7", "wait=2000", "tolerant"], own_words=(["nudge=100"], ["nudge=150"]),
                     route=stall_route({(1, 6)}, lost={(1, 5)}))
    a, b = (report(s) for s in sides)
    require(a["timeouts"] == 0 and b["timeouts"] == 0, f"a wait ran out: {a} {b}")
    require(b["nudges_sent"] >= 1, f"player 1 never nudged: {b}")
    require((a["lost"], a["intact"], a["damaged"]) == (1, 29, 0), f"player 0: {a}")
    require(sides[1].code == 0 and b["in_step"], f"player 1: {last_line(sides[1])!r}")


def both_players_zero():
    sides = run_pair(["count=20", "sizes=16"], players=(0, 0))
    for s in sides:
        require(s.code == 1, f"exit {s.code}")
        require(last_line(s).endswith(b": the other side is also player 0"), f"{last_line(s)!r}")


def other_side_never_starts():
    started = time.monotonic()
    (a,) = run_pair(["count=20", "startwait=300"], only_one=True)
    require(a.code == 1 and last_line(a).endswith(b"the other side never sent a packet (waited 300 ms; "
                                                  b"startwait=MS waits longer)"), f"{a.code} {last_line(a)!r}")
    require(b"waiting" not in a.output, "a wait shorter than a second is not announced")
    require(time.monotonic() - started < 5, "bounded wait")
    # A longer wait says what it waits for, and then how long is left.
    (a,) = run_pair(["count=20", "startwait=11800"], only_one=True)
    said = re.findall(rb"VELT: [^\r\n]*waiting[^\r\n]*", a.output)
    require(said == [b"VELT: waiting for the other side's first packet: its operator has to press a key at the "
                     b"launch prompt; giving up in 11 s (startwait=11800)",
                     b"VELT: still waiting for the other side's first packet; giving up in 1 s"], f"{said!r}")


def other_side_stops():
    def route(sender, index, data, sides):
        if sender.player == 1 or index < 10:
            sides[1 - sender.player].inbox.append(data)
    started = time.monotonic()
    a, b = run_pair(["count=40", "sizes=16", "wait=150", "tolerant"], route=route)
    r = report(b)
    require(b.code == 1 and r["timeouts"] == 3 and r["intact"] == 10, f"{r}")
    require(b"the other side stopped: nothing for 3 waits of 150 ms, at tic 12" in last_line(b), f"{last_line(b)!r}")
    require(time.monotonic() - started < 10, "bounded")


def tarve_goes_away():
    def route(sender, index, data, sides):
        sides[1 - sender.player].inbox.append(data)
        if sender.player == 1 and index == 3:
            sender.hang_up()
    a, b = run_pair(["count=40", "sizes=16", "wait=300"], route=route)
    require(b.code == 1 and last_line(b).endswith(b"TARVE stopped answering the game's interrupt"),
            f"{last_line(b)!r}")


def pacing():
    started = time.monotonic()
    sides = run_pair(["count=12", "sizes=16", "pace=50"])
    elapsed = time.monotonic() - started
    for s in sides:
        r = report(s)
        rate = float(re.search(rb"VELT: ([\d.]+) tics per second", s.output).group(1))
        require(s.code == 0 and r["in_step"] and rate <= 20.5, f"player {s.player}: {rate} tics per second")
    require(elapsed >= 0.55, f"12 tics at 50 ms took {elapsed:.2f} s")


# (words, exit code, text expected in the output)
COMMAND_LINES = [
    (["count=0"], 1, b'VELT: bad value in "count=0"\r\n'),
    (["sizes=0,513"], 1, b'VELT: bad value in "sizes=0,513"\r\n'),
    (["sizes=7,,9"], 1, b'VELT: bad value in "sizes=7,,9"\r\n'),
    (["countt=5"], 1, b'VELT: unknown setting "countt=5"\r\n'),
    (["help"], 0, b"  fill70[=N]      every Nth packet is all 0x70 bytes (N=10 when not given)\r\n"),
]


def command_lines():
    for words, code, text in COMMAND_LINES:
        p = subprocess.run(["C:\\TARVE.EXE", "-devparm", *words, "-net", "4096"], executable=harness.VELT_EXE,
                           capture_output=True, timeout=10, env=harness.base_environment())
        require(p.returncode == code and text in p.stdout, f"{words}: exit {p.returncode}: {p.stdout[:200]!r}")
    p = subprocess.run(["C:\\TARVE.EXE", "count=5"], executable=harness.VELT_EXE, capture_output=True, timeout=10)
    require(p.returncode == 1 and p.stdout.startswith(b'VELT: no "-net ADDRESS"'), f"{p.stdout[:80]!r}")
    p = subprocess.run(["C:\\TARVE.EXE", "-net", "4096"], executable=harness.VELT_EXE, capture_output=True,
                       timeout=10, env=harness.base_environment())
    require(p.returncode == 1 and b"TARVE_MEMORY_FD is not set" in p.stdout, f"{p.stdout[:80]!r}")


if __name__ == "__main__":
    harness.need_binaries(harness.VELT_EXE)
    results = harness.Results()
    results.run("clean exchange: empty, 512-byte and all-0x70 packets", clean_exchange)
    results.run("leftover synchronisation packets are skipped", leftovers_skipped)
    results.run("dropped, damaged, repeated and reordered packets", faults)
    results.run("packets that wait in TARVE until the next send", stalls)
    results.run("a packet waiting behind a lost one: freed by its own side's nudge", stall_behind_a_lost_packet)
    results.run("both sides player 0", both_players_zero)
    results.run("the other side never starts: bounded wait", other_side_never_starts)
    results.run("the other side stops: tolerant game gives up", other_side_stops)
    results.run("TARVE stops answering", tarve_goes_away)
    results.run("pace=", pacing)
    results.run("command lines", command_lines)
    results.finish()
