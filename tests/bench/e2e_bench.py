#!/usr/bin/env python3
"""What a player gets: two real tarves and two real stand-in games, measured
from outside.

Each configuration (line: TCP or a socat pty pair; UART: 16550A or 8250;
speed: 115200 or 9600; packets: 512 or 7 bytes) starts two `tarve`s in game
directories of their own, takes both to the main menu as an operator does
('C'onnected already) and plays the game RUNS times. A game is timed from the
launch key to "Returned from VELT" on the slower side.

  goodput   payload bytes of one direction over that time, against the
            line's byte rate (speed / 10), 512-byte packets
  delivery  that time per tic, in frame times of a 7-byte packet (9
            characters): in lockstep each tic waits for one packet's trip
  CPU       each tarve's (every thread, from its process CPU clock) and each
            game's (the child's time as its tarve reaped it), as a share of
            one core over the game's time

A game counts only when both games stayed in step with every packet intact
(each game checks every byte it gets), each game received exactly the bytes
the other sent, TARVE's statistics agree, no line error was counted and
NetISR never had to restart a stopped transmit chain. Any other game is a
failure: printed, never a figure.

Besides: the CPU of each tarve idle at the main menu, and of a tarve whose
TCP peer sends faster than the line. The targets are checked on the median
of the runs; the exit code is 1 when a target is missed or a run failed.

  e2e_bench.py [--runs N] [--only "WORDS"]   e.g. --only "tcp 16550A 115200 512-byte"
"""

import argparse
import os
import socket
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "scenario"))

import pexpect  # noqa: E402

import harness  # noqa: E402
from harness import LAUNCH_PROMPT, MAIN_MENU, RETURNED, Failure, require  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
SYNC_PACKET_MOST = len(b"PLAY1_65535")


# ---- CPU time of another process ------------------------------------------------

def process_cpu_seconds(pid):
    """Every thread of pid, from its process CPU clock (ns resolution)."""
    return time.clock_gettime(((~pid) << 3) | 2)


def reaped_children_seconds(pid):
    """User and system time of pid's children that it has waited for."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[13]) + int(fields[14])) / CLOCK_TICKS  # cutime, cstime


class CpuMeter:
    def __init__(self, tarves):
        self.tarves = tarves

    def start(self):
        self.t0 = time.monotonic()
        self.own = [process_cpu_seconds(t.child.pid) for t in self.tarves]
        self.kids = [reaped_children_seconds(t.child.pid) for t in self.tarves]

    def shares(self, elapsed=None):
        """(tarve shares, game shares) since start."""
        elapsed = elapsed or time.monotonic() - self.t0
        own = [(process_cpu_seconds(t.child.pid) - o) / elapsed for t, o in zip(self.tarves, self.own)]
        kids = [(reaped_children_seconds(t.child.pid) - k) / elapsed for t, k in zip(self.tarves, self.kids)]
        return own, kids


# ---- one configuration -----------------------------------------------------------

SPEEDS = {115200: "115200", 9600: "9600"}


class Config:
    def __init__(self, line, uart, baud, size):
        self.line, self.uart, self.baud, self.size = line, uart, baud, size
        line_rate = baud / 10.0
        if size == 512:
            self.count = 100 if baud == 115200 else 25
        else:
            # About a second and a half of tics at 1.6 frame times each.
            frame = 9 / line_rate
            self.count = int(1.5 / (1.6 * frame))
        self.words = [b"count=%d" % self.count, b"sizes=%d" % size, b"pace=0"]
        # A generous bound: ten times the line time of the whole game.
        self.limit = 10 + 10 * self.count * (size + 2) / line_rate

    @property
    def name(self):
        return f"{self.line:<4} {self.uart:<6} {self.baud:>6} {self.size:>3}-byte"


def modem_cfg(cfg, player):
    return b"BAUD=%d\r\nPLAYER=%d\r\nDEVPARM=%s\r\n" % (cfg.baud, player, b" ".join(cfg.words))


def start_pair(s, cfg):
    lines = s.tcp_lines() if cfg.line == "tcp" else s.pty_lines()
    env = {"TARVE_UART": cfg.uart}
    a = s.tarve(s.game_dir(modem_cfg(cfg, 0)), line=lines[0], env=env, name="A")
    b = s.tarve(s.game_dir(modem_cfg(cfg, 1)), line=lines[1], env=env, name="B")
    for t in (a, b):
        harness.connect_to_main_menu(t, timeout=20)
    return a, b


statistics_screen = harness.statistics


def wait_returns(tarves, limit):
    """Both games' reports and the moment each TARVE said it was back."""
    done = {}
    deadline = time.monotonic() + limit
    while len(done) < len(tarves):
        for t in tarves:
            if t.name in done:
                continue
            try:
                t.child.expect_exact(RETURNED, timeout=0.002)
            except pexpect.TIMEOUT:
                continue
            except pexpect.EOF:
                raise Failure(f"{t.name} ended during the game: {harness.tail(t.output())}")
            done[t.name] = (time.monotonic(), t.child.before)
        if len(done) < len(tarves) and time.monotonic() > deadline:
            raise Failure(f"no return from the game within {limit:.0f} s (a transmit chain stopped?)")
    return done


def play_once(cfg, a, b, recoveries_before):
    """One game; returns its figures or raises Failure."""
    for t in (a, b):
        t.key(b"d")
    for t in (a, b):
        t.expect(LAUNCH_PROMPT, timeout=20)
    meter = CpuMeter((a, b))
    meter.start()
    # Both launch keys at once, straight onto the terminals: pexpect's send
    # sleeps 50 ms before it writes, which would start the clock before the
    # first key and hold the second key back 50 ms behind the first.
    start = time.monotonic()
    for t in (a, b):
        os.write(t.child.child_fd, b" ")
    returns = wait_returns((a, b), cfg.limit)
    elapsed = max(at for at, _ in returns.values()) - start
    tarve_cpu, game_cpu = meter.shares(elapsed)
    for t in (a, b):
        t.expect(MAIN_MENU)
    reports = {name: harness.game_report(text) for name, (_, text) in returns.items()}
    stats = {t.name: statistics_screen(t) for t in (a, b)}

    # Delivery: every packet intact, each side got exactly what the other sent.
    for me, other in (("A", "B"), ("B", "A")):
        r, o = reports[me], reports[other]
        require(r["in_step"], f"{me}'s game did not stay in step: {r}")
        faults = {k: r[k] for k in ("damaged", "late", "duplicated", "timeouts", "lost") if r[k]}
        require(r["intact"] == cfg.count and not faults, f"{me}: {r['intact']} of {cfg.count} intact, {faults}")
        # A synchronisation packet still on its way when the games start
        # reaches the game as a leftover ("PLAYn_n"): the only extra allowed.
        extra = r["leftovers"]
        more = (r["received_packets"] - o["sent_packets"], r["received_bytes"] - o["sent_bytes"])
        require(more[0] == extra and 0 <= more[1] <= SYNC_PACKET_MOST * extra,
                f"{me} received {r['received_packets']} packets, {r['received_bytes']} bytes; "
                f"{other} sent {o['sent_packets']}, {o['sent_bytes']}; {extra} leftovers")
        st, so = stats[me], stats[other]
        # The other TARVE's writes hold its game's packets and any answers
        # its launch prompt gave to repeated synchronisation packets (7 bytes
        # each); those answers are among this game's leftovers.
        answers = so["write_packets"] - o["sent_packets"]
        require(0 <= answers <= extra and so["write_bytes"] - o["sent_bytes"] == 7 * answers,
                f"{other}'s TARVE wrote {so['write_packets']}/{so['write_bytes']}, its game sent "
                f"{o['sent_packets']}/{o['sent_bytes']}; {extra} leftovers here")
        more = (st["read_packets"] - so["write_packets"] + answers, st["read_bytes"] - so["write_bytes"] + 7 * answers)
        require(more[0] == extra and 0 <= more[1] <= SYNC_PACKET_MOST * extra,
                f"{me}'s TARVE read {st['read_packets']}/{st['read_bytes']}, "
                f"{other}'s wrote {so['write_packets']}/{so['write_bytes']}; {extra} leftovers")
        errors = {k: st[k] for k in ("overrun_errors", "framing_errors", "parity_errors", "breaks",
                                     "read_overruns", "write_overruns") if st[k]}
        require(not errors, f"{me}'s TARVE counted {errors}")
        require(st["netisr_recoveries"] == recoveries_before[me],
                f"{me}: NetISR restarted a stopped transmit chain "
                f"{st['netisr_recoveries'] - recoveries_before[me]} times")

    line_rate = cfg.baud / 10.0
    figure = {"elapsed": elapsed, "tarve_cpu": tarve_cpu, "game_cpu": game_cpu,
              "nudges": sum(reports[n]["nudges_sent"] for n in reports),
              "recoveries": {t: stats[t]["netisr_recoveries"] for t in stats}}
    if cfg.size == 512:
        figure["goodput"] = cfg.count * cfg.size / elapsed / line_rate
    else:
        figure["delivery"] = elapsed / cfg.count / (9 / line_rate)
    return figure


def idle_cpu(a, b, seconds):
    meter = CpuMeter((a, b))
    meter.start()
    time.sleep(seconds)
    return meter.shares()[0]


def run_config(cfg, runs, idle_seconds=0.0):
    """The figures of the games that delivered, the failures, and the idle CPU."""
    figures, failures, idle = [], [], None
    with harness.Session() as s:
        try:
            a, b = start_pair(s, cfg)
            if idle_seconds:
                time.sleep(0.5)
                idle = idle_cpu(a, b, idle_seconds)
            recoveries = {t.name: statistics_screen(t)["netisr_recoveries"] for t in (a, b)}
            for i in range(runs):
                try:
                    f = play_once(cfg, a, b, recoveries)
                    recoveries = f["recoveries"]
                    figures.append(f)
                except Failure as e:
                    failures.append(f"run {i + 1}: {e}")
                    break  # the pair's state is unknown after a failed game
        except Failure as e:
            failures.append(f"set-up: {e}")
    return figures, failures, idle


# ---- the peer that floods ----------------------------------------------------------

def flood_cpu(seconds):
    """A tarve at its main menu whose TCP peer sends as fast as the socket takes."""
    with harness.Session() as s:
        port = harness.free_port()
        t = s.tarve(s.game_dir(b"BAUD=115200\r\n"), line=f"listen:127.0.0.1:{port}", name="F")
        harness.start_to_connection_menu(t, timeout=20)
        peer = None
        for _ in range(100):
            try:
                peer = socket.create_connection(("127.0.0.1", port), timeout=1)
                break
            except OSError:
                time.sleep(0.05)
        require(peer is not None, "could not reach the flooded tarve's line")
        t.key(b"c")
        t.expect(MAIN_MENU)
        stop = threading.Event()
        sent = [0]

        def pour():
            chunk = bytes(range(256)) * 64
            peer.settimeout(0.1)
            while not stop.is_set():
                try:
                    sent[0] += peer.send(chunk)
                except socket.timeout:
                    pass
                except OSError:
                    return

        pourer = threading.Thread(target=pour, daemon=True)
        pourer.start()
        time.sleep(0.5)
        meter = CpuMeter((t,))
        meter.start()
        time.sleep(seconds)
        share = meter.shares()[0][0]
        stop.set()
        pourer.join(2)
        require(sent[0] > 2 * seconds * 11520, f"the peer sent only {sent[0]} bytes: not faster than the line")
        # Still an operator's program: the menu answers.
        t.key(b"s")
        t.expect(MAIN_MENU, timeout=10)
        peer.close()
        return share


# ---- report ------------------------------------------------------------------------

def spread(values, fmt):
    v = sorted(values)
    return "/".join(fmt % x for x in (v[0], statistics.median(v), v[-1]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=int(os.environ.get("BENCH_RUNS", "3")))
    parser.add_argument("--only", default="", help="configurations whose name holds each of these words")
    args = parser.parse_args()
    harness.need_binaries(harness.TARVE_BIN, harness.VELT_EXE)
    have_socat = any(os.access(os.path.join(p, "socat"), os.X_OK) for p in os.environ.get("PATH", "").split(":"))

    configs = [Config(line, uart, baud, size)
               for line in ("tcp", "pty") for uart in ("16550A", "8250")
               for baud in (115200, 9600) for size in (512, 7)]
    configs = [c for c in configs if all(word in c.name for word in args.only.split())]

    print(f"{args.runs} games a configuration, timed from the launch key to \"Returned from VELT\"; "
          "min/median/max of the games that delivered every packet intact")
    print(f"{'line uart    bit/s  packet':<27} {'goodput/(B/10)':>20} {'delivery/frame':>17}"
          f" {'CPU tarve A, B':>25} {'CPU game A, B':>25}")
    results, failed = {}, 0
    idle = None
    started = time.monotonic()
    for cfg in configs:
        if cfg.line == "pty" and not have_socat:
            print(f"{cfg.name:<27} skipped: socat is not installed")
            continue
        want_idle = idle is None and cfg.line == "tcp" and cfg.uart == "16550A" and cfg.baud == 115200
        figures, failures, idle_here = run_config(cfg, args.runs, 3.0 if want_idle else 0.0)
        if idle_here is not None:
            idle = idle_here
        for f in failures:
            print(f"{cfg.name:<27} FAILED {f}")
        failed += len(failures)
        if not figures:
            continue
        results[(cfg.line, cfg.uart, cfg.baud, cfg.size)] = figures
        goodput = spread([f["goodput"] for f in figures], "%.3f") if cfg.size == 512 else ""
        delivery = spread([f["delivery"] for f in figures], "%.2f") if cfg.size != 512 else ""
        cpu = lambda key, side: spread([f[key][side] for f in figures], "%.3f")  # noqa: E731
        nudges = sum(f["nudges"] for f in figures)
        print(f"{cfg.name:<27} {goodput:>20} {delivery:>17} {cpu('tarve_cpu', 0):>25} {cpu('game_cpu', 0):>25}"
              + (f"  nudges {nudges}" if nudges else ""), flush=True)
        print(f"{'':<27} {'':>20} {'':>17} {cpu('tarve_cpu', 1):>25} {cpu('game_cpu', 1):>25}", flush=True)

    flood = None
    if not args.only:
        try:
            flood = flood_cpu(3.0)
        except Failure as e:
            print(f"flood FAILED {e}")
            failed += 1
        if idle is not None:
            print(f"CPU of each tarve idle at the main menu, 3 s: A {idle[0] * 100:.2f} %, B {idle[1] * 100:.2f} % of a core")
        if flood is not None:
            print(f"CPU of a tarve whose peer sends faster than the line, 3 s: {flood:.3f} of a core")
    print(f"(bench time {time.monotonic() - started:.0f} s)")

    def median(key, line, uart, baud, size):
        figures = results.get((line, uart, baud, size))
        return statistics.median(f[key] for f in figures) if figures else None

    def median_cpu(line):
        figures = results.get((line, "16550A", 115200, 512))
        if not figures:
            return None
        return max(statistics.median(f["tarve_cpu"][side] for f in figures) for side in (0, 1))

    targets = []
    for line in ("tcp", "pty"):
        targets += [
            (f"goodput, {line}, 16550A, 115200, 512-byte packets >= 0.97",
             median("goodput", line, "16550A", 115200, 512), lambda v: v >= 0.97, "%.3f"),
            (f"goodput, {line}, 16550A, 9600, 512-byte packets (25 tics) >= 0.93",
             median("goodput", line, "16550A", 9600, 512), lambda v: v >= 0.93, "%.3f"),
            (f"goodput, {line}, 8250, 115200, 512-byte packets >= 0.93",
             median("goodput", line, "8250", 115200, 512), lambda v: v >= 0.93, "%.3f"),
            (f"7-byte packet one way, {line}, 16550A, 115200 <= 1.6 frame times",
             median("delivery", line, "16550A", 115200, 7), lambda v: v <= 1.6, "%.2f"),
            (f"CPU of one tarve during a 115200 game, {line} <= 0.10 of a core",
             median_cpu(line), lambda v: v <= 0.10, "%.3f"),
        ]
    targets += [
        ("CPU of one tarve idle at the main menu <= 0.2 % of a core",
         max(idle) * 100 if idle else None, lambda v: v <= 0.2, "%.2f %%"),
        ("CPU of a tarve whose peer floods faster than the line <= 0.10 of a core",
         flood, lambda v: v <= 0.10, "%.3f"),
    ]
    print("targets:")
    missed = 0
    for text, value, holds, fmt in targets:
        if value is None:
            if args.only:
                continue
            verdict, shown = "MISSED (no figure)", "-"
            missed += 1
        else:
            ok = holds(value)
            verdict, shown = ("met" if ok else "MISSED"), fmt % value
            missed += 0 if ok else 1
        print(f"  {verdict:<18} {shown:>9}  {text}")
    if failed:
        print(f"e2e: {failed} failed runs")
    if missed:
        print(f"e2e: {missed} targets missed")
    return 1 if failed or missed else 0


if __name__ == "__main__":
    sys.exit(main())
