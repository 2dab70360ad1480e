"""The line monitor's costs, measured from outside through the real programs.

1. TARVE_TRACE at 115200 bit/s: two tarves play the stand-in game with
   512-byte packets, with and without both recording; goodput is the game's
   bytes over the time from the launch key to "Returned from VELT", as a
   share of the line's byte rate; CPU is each tarve's own CPU time (all
   its threads, to the nanosecond) over the same span, as a share of a
   core. Targets: goodput no lower than 0.98 of the untraced figure, CPU at
   most 5 % more.
2. tarve-tap: one byte there and back between two sockets, through the tap
   and straight; the tap's share of a one-way trip. Target: under 1 ms.

Every figure is repeated (min / median / max). Exits 1 when a target is
missed; scripts/bench.sh reports it without failing.
"""

import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scenario"))
import harness  # noqa: E402
import test_two_players as two  # noqa: E402
import test_trace  # noqa: E402

RUNS = int(os.environ.get("TRACE_BENCH_RUNS", "3"))
TICS = 200
WORDS = [b"count=%d" % TICS, b"sizes=512"]
LINE_BYTES_PER_S = 115200 / 10


def cpu_seconds(pid):
    """Every thread of pid, from its process CPU clock (ns resolution), as
    the end-to-end bench reads it: /proc/PID/stat counts in 10 ms ticks, about
    4 % of what a tarve spends in one of these games, too coarse for a 5 %
    target."""
    return time.clock_gettime(((~pid) << 3) | 2)


def one_game(traced, tmp):
    with harness.Session() as s:
        lines = s.tcp_lines()
        tarves = []
        for i, (name, line) in enumerate((("A", lines[0]), ("B", lines[1]))):
            env = {"TARVE_TRACE": os.path.join(tmp, f"{name}.trc")} if traced else None
            tarves.append(s.tarve(s.game_dir(two.config(WORDS, i)), line=line, env=env, name=name))
        a, b = tarves
        for t in tarves:
            harness.connect_to_main_menu(t)
        for t in tarves:
            t.key(b"d")
        for t in tarves:
            t.expect(harness.LAUNCH_PROMPT, 30)
        cpu0 = [cpu_seconds(t.child.pid) for t in tarves]
        # Both keys at once: pexpect's send sleeps 50 ms before each write.
        start = time.monotonic()
        for t in tarves:
            os.write(t.child.child_fd, b" ")
        games = []
        for t in tarves:
            games.append(harness.game_report(t.expect(harness.RETURNED, 300)))
        elapsed = time.monotonic() - start
        cpu = [(cpu_seconds(t.child.pid) - c) / elapsed for t, c in zip(tarves, cpu0)]
        for t in tarves:
            t.expect(harness.MAIN_MENU)
        harness.require(all(g["in_step"] for g in games), f"a game fell out of step: {games}")
        two.quit_both(a, b)
        goodput = games[0]["sent_bytes"] / elapsed / LINE_BYTES_PER_S
        size = sum(os.path.getsize(os.path.join(tmp, f"{n}.trc")) for n in "AB") if traced else 0
        return goodput, statistics.mean(cpu), size, games[0]["sent_bytes"] + games[1]["sent_bytes"]


def spread(values, fmt="{:.3f}"):
    return "/".join(fmt.format(v) for v in (min(values), statistics.median(values), max(values)))


def trace_cost():
    print(f"== TARVE_TRACE at 115200 bit/s: {TICS} tics of 512-byte packets, {RUNS} runs each, "
          "traced and untraced in turn")
    results = {False: [], True: []}
    size = data = 0
    with tempfile.TemporaryDirectory() as tmp:
        for _ in range(RUNS):
            for traced in (False, True):
                g, c, n, d = one_game(traced, tmp)
                results[traced].append((g, c))
                if traced:
                    size, data = n, d
    good = {k: [g for g, _ in v] for k, v in results.items()}
    cpu = {k: [c for _, c in v] for k, v in results.items()}
    ratio = statistics.median(good[True]) / statistics.median(good[False])
    more = statistics.median(cpu[True]) / statistics.median(cpu[False]) - 1
    print(f"goodput, of the line's byte rate, min/median/max: untraced {spread(good[False])}, "
          f"traced {spread(good[True])}; traced/untraced {ratio:.3f} (target >= 0.98)")
    print(f"CPU of one tarve, of a core, min/median/max: untraced {spread(cpu[False])}, "
          f"traced {spread(cpu[True])}; {more * 100:+.1f} % (target < +5 %)")
    print(f"trace files: {size} bytes for a game of {data} data bytes ({size / max(1, data):.2f} a byte, "
          "both sides' files)")
    return ratio >= 0.98 and more < 0.05


def tap_latency():
    rounds = 1000
    print(f"== tarve-tap: one byte there and back, {rounds} round trips, {RUNS} runs, through the tap and straight")
    added, through_all = [], []
    with harness.Session() as s, tempfile.TemporaryDirectory() as tmp:
        for _ in range(RUNS):
            caller, called, tap = test_trace.tap_pair(s, trace=os.path.join(tmp, "tap.trc"))
            through = test_trace.one_way_latency(caller, called, rounds)
            c2, d2 = test_trace.direct_pair()
            direct = test_trace.one_way_latency(c2, d2, rounds)
            for sk in (caller, called, c2, d2):
                sk.close()
            tap.stop()
            added.append(statistics.median(through) - statistics.median(direct))
            through_all += through
    through_all.sort()
    print(f"added one-way ms, run medians min/median/max {spread(added)} (target < 1 ms); "
          f"one-way through the tap ms min {through_all[0]:.3f} median {statistics.median(through_all):.3f} "
          f"p99 {through_all[int(len(through_all) * 0.99)]:.3f} max {through_all[-1]:.3f}")
    return statistics.median(added) < 1.0


def main():
    harness.need_binaries(harness.TARVE_BIN, harness.VELT_EXE, test_trace.TAP)
    ok = tap_latency()
    ok = trace_cost() and ok
    print("targets met" if ok else "a target was missed")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
