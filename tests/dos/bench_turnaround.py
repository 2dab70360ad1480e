#!/usr/bin/env python3
"""TARVE.EXE and the stand-in game against a bare lockstep loop.

For each setting, three times: two DOSBoxes with TARVE.EXE and VELT.EXE
play the lockstep exchange, and two DOSBoxes with LOCKSTEP.COM (the
reference: the same exchange on a UART it programs itself, polled and
interrupt-driven) play the same tics of the same sizes, all at once and
with the same DOSBox settings. Each side's figure is the bytes it sent per
second, from the other side's first packet to its last, against the line's
byte rate (bit/s / 10); a pair's figure is its slower side's. The ratio of
a repeat is TARVE's figure over the faster reference variant's of the same
repeat. A run counts only when both sides stayed in step with every packet
intact; a run that was not, or a ratio below TARGET, exits 1.

    TARVE_DOS_BUILD=build/dos python3 tests/dos/bench_turnaround.py [--runs N] [--jobs N] [FILTER]

The settings: cycles=3000, 6000 and max, each at 38400 and 115200 bit/s,
with 512-byte packets and with the mixed sizes; each run plays about 5 s
of line time. FILTER picks the settings whose label holds it. --runs: repeats of a
setting (3). --jobs:
pairs at once (each pair is two DOSBoxes; default: one pair per two
processors this process may use). The packets carry no run of 0x70 (every
packet's payload holds the byte now and then), so TARVE's framing sends
about as many bytes as the reference's 2-byte length does. Times are in
BIOS ticks of 55 ms on both sides, so a figure is good to about 1 %."""

import argparse
import concurrent.futures
import os
import re
import shutil
import statistics
import sys

import dosbox_harness as h
import pair

REPEATS = 3
TARGET = 0.95  # TARVE's figure over the reference's
MIXED = (12, 32, 7, 64, 0, 128, 512)
NULL = "transparent:1"
DIVISOR = {38400: 3, 115200: 1}
REFERENCE = "LOCKSTEP.COM"


def tics(sizes, baud):
    """About 5 s of line time, whole rounds of the sizes."""
    rounds = max(1, round(5.0 * baud / 10 / sum(sizes)))
    return rounds * len(sizes)


def settings():
    out = []
    for cycles in ("3000", "6000", "max"):
        for baud in (38400, 115200):
            for name, sizes in (("512-byte", (512,)), ("mixed", MIXED)):
                label = "cycles=%s, %d bit/s, %s" % (cycles, baud, name)
                out.append((label, cycles, baud, sizes))
    return out


def figure(sent, ms, baud):
    return sent * 1000.0 / max(ms, 1) / (baud / 10.0)


def pair_machines(name, cycles, program, cfg):
    port = h.free_port()
    a = h.Machine(name + "-listener", "nullmodem port:%d %s" % (port, NULL), cfg + b"PLAYER=0\n",
                  program=program, cycles=cycles)
    b = h.Machine(name + "-caller", "nullmodem server:127.0.0.1 port:%d %s" % (port, NULL), cfg + b"PLAYER=1\n",
                  program=program, cycles=cycles)
    return a, b


def tarve_run(cycles, baud, sizes, count):
    """(figure, None) or (None, what went wrong) for TARVE.EXE and VELT.EXE."""
    words = b"count=%d sizes=%s" % (count, ",".join(map(str, sizes)).encode())
    cfg = b"COM=1\nBAUD=%d\nVECTOR=0x61\nDEVPARM=%s\n" % (baud, words)
    machines = pair_machines("tarve", cycles, "TARVE.EXE", cfg)
    try:
        marks = pair.connect(machines)
        pair.play(machines, marks, 600)
        figures = []
        for m in machines:
            report = pair.game_report(m.output())
            if not any(line.startswith("VELT: in step:") for line in report):
                return None, "TARVE %s not in step: %s" % (m.name, "; ".join(report[-2:]))
            sent = pair.number_after(report, r"sent \d+ packets, (\d+) bytes")
            ms = pair.number_after(report, r"first to last packet received: (\d+) ms")
            figures.append(figure(sent, ms, baud))
        pair.quit_all(machines)
        return min(figures), None
    finally:
        for m in machines:
            m.stop()


def reference_report(output):
    return re.findall(r"LOCKSTEP: [^\r]*", output.decode("latin-1"))


def reference_run(variant, cycles, baud, sizes, count):
    """(figure, None) or (None, what went wrong) for LOCKSTEP.COM."""
    program = "%s %s %d %d %s" % (REFERENCE, variant, DIVISOR[baud], count, ",".join(map(str, sizes)))
    machines = pair_machines("lockstep-" + variant, cycles, program, b"")
    try:
        for m in machines:
            shutil.copy(os.path.join(h.DOS_BUILD, REFERENCE), m.drive)
            m.start()
        figures = []
        for m in machines:
            code = m.wait_exit(600)
            report = reference_report(m.output())
            if code != 0 or not any(line.startswith("LOCKSTEP: in step:") for line in report):
                return None, "%s %s not in step: %s" % (variant, m.name, "; ".join(report[-1:]) or m.tail())
            sent = pair.number_after(report, r"sent \d+ frames, (\d+) bytes")
            ms = pair.number_after(report, r"first to last frame received: (\d+) ms")
            figures.append(figure(sent, ms, baud))
        return min(figures), None
    finally:
        for m in machines:
            m.stop()


def guarded(run, *args):
    try:
        return run(*args)
    except h.Timeout as e:
        return None, str(e).splitlines()[0]


def spread(values):
    return "%.3f / %.3f / %.3f" % (min(values), statistics.median(values), max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=REPEATS)
    parser.add_argument("--jobs", type=int, default=max(1, len(os.sched_getaffinity(0)) // 2))
    parser.add_argument("filter", nargs="?", default="")
    args = parser.parse_args()
    missing = h.missing_tools()
    if not os.path.exists(os.path.join(h.DOS_BUILD, REFERENCE)):
        missing.append(os.path.join(h.DOS_BUILD, REFERENCE))
    if missing:
        print("DOS turnaround benchmark skipped, missing: " + ", ".join(missing))
        return 0
    chosen = [s for s in settings() if args.filter in s[0]]
    # Every run of a setting at once, so that TARVE and the reference share
    # the machine's load; the settings one after the other as places free.
    runs = [(s, repeat, kind) for s in chosen for repeat in range(args.runs) for kind in ("tarve", "P", "I")]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = {}
        for setting, repeat, kind in runs:
            label, cycles, baud, sizes = setting
            count = tics(sizes, baud)
            if kind == "tarve":
                futures[(label, repeat, kind)] = pool.submit(guarded, tarve_run, cycles, baud, sizes, count)
            else:
                futures[(label, repeat, kind)] = pool.submit(guarded, reference_run, kind, cycles, baud, sizes, count)
        failed = False
        print("goodput of the line, min / median / max of %d; the ratio is TARVE.EXE's over the faster"
              " reference's of the same repeat" % args.runs)
        print("%-36s %-23s %-23s %-23s %s" % ("setting", "TARVE.EXE", "reference, polled", "reference, interrupts",
                                             "ratio"))
        for label, cycles, baud, sizes in chosen:
            results = {kind: [futures[(label, r, kind)].result() for r in range(args.runs)]
                       for kind in ("tarve", "P", "I")}
            problems = [p for kind in results for _, p in results[kind] if p]
            ratios = []
            for r in range(args.runs):
                tarve = results["tarve"][r][0]
                refs = [results[k][r][0] for k in ("P", "I") if results[k][r][0] is not None]
                if tarve is not None and refs:
                    ratios.append(tarve / max(refs))
            cols = []
            for kind in ("tarve", "P", "I"):
                values = [f for f, _ in results[kind] if f is not None]
                cols.append(spread(values) if values else "no run in step")
            line = "%-36s %-23s %-23s %-23s %s" % (label, cols[0], cols[1], cols[2],
                                                   spread(ratios) if ratios else "-")
            if problems:
                line += "  (%d runs failed: %s)" % (len(problems), problems[0])
            if problems or not ratios or min(ratios) < TARGET:
                failed = True
                line += "  MISSED"
            print(line, flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
