#!/usr/bin/env python3
"""Goodput of the DOS pair: two DOSBoxes play the stand-in game (300 tics of
12, 32, 7, 64, 0, 128 and 512 bytes, every fifth packet all 0x70) and each
reports how long it took from the other side's first packet to its last.
The figure is the game bytes one side sent per second against the line's
byte rate (bit/s / 10): 1.00 would be a line never idle. Each setting runs
three times (min / median / max); a run counts only when both games
stayed in step with every packet intact. Exits 1 when a run was not in step
or a figure fell below TARGET.

    TARVE_DOS_BUILD=build/dos python3 tests/dos/bench_dos.py [FILTER]

FILTER picks the settings whose label holds it (for example "3000" or
"txdelay")."""

import statistics
import sys

import dosbox_harness as h
import pair

GAME_WORDS = b"count=300 sizes=12,32,7,64,0,128,512 fill70=5"
REPEATS = 3
TARGET = 0.5  # of the line's byte rate, for the lockstep exchange

# (label, cycles, bit/s, environment, listener's serial1 options, caller's)
NULL = "transparent:1"
SETTINGS = [("%s cycles, %d bit/s, %s" % (cycles, baud, uart), cycles, baud, env, NULL, NULL)
            for cycles in ("3000", "max") for baud in (38400, 115200)
            for uart, env in (("16550A", ()), ("8250 path", ("TARVE_UART=8250",)))]
SETTINGS += [("max cycles, 115200 bit/s, null modem %s" % (opts or "defaults"), "max", 115200, (), opts, opts)
             for opts in ("", "transparent:1 txdelay:1", "txdelay:1", "transparent:1 nodelay:1")]
SETTINGS += [("max cycles, 115200 bit/s, soft modem", "max", 115200, (), "modem", "modem")]


def one_run(label, cycles, baud, env, listener_opts, caller_opts):
    cfg = b"COM=1\nBAUD=%d\nVECTOR=0x61\nDEVPARM=%s\n" % (baud, GAME_WORDS)
    port = h.free_port()
    modem = listener_opts == "modem"
    if modem:
        cfg += b"INIT1=ATZ\nHANGUP=ATH0\n"
        a = h.Machine("answerer", "modem listenport:%d" % port, cfg + b"PLAYER=0\n", environment=env, cycles=cycles)
        b = h.Machine("dialler", "modem", cfg + b"PLAYER=1\nDIAL=127.0.0.1:%d\n" % port, environment=env,
                      cycles=cycles)
    else:
        a = h.Machine("listener", ("nullmodem port:%d " % port + listener_opts).strip(), cfg + b"PLAYER=0\n",
                      environment=env, cycles=cycles)
        b = h.Machine("caller", ("nullmodem server:127.0.0.1 port:%d " % port + caller_opts).strip(),
                      cfg + b"PLAYER=1\n", environment=env, cycles=cycles)
    machines = (a, b)
    try:
        if modem:
            for m in machines:
                m.start()
            marks = {m: pair.start_up(m) for m in machines}
            a.key("a")
            marks[a] = a.wait_for(b"Waiting for ring...\r\n", 30, marks[a])
            b.key("d")
            marks[b] = b.wait_for(b"(y/n): ", 30, marks[b])
            b.key("y")
            for m in machines:
                marks[m] = m.wait_for(b"Modem response: CONNECT", 60, marks[m])
        else:
            marks = pair.connect(machines)
        pair.play(machines, marks, 900)
        ratios = []
        for m in machines:
            report = pair.game_report(m.output())
            if not any(line.startswith("VELT: in step:") for line in report):
                return None, "%s not in step: %s" % (m.name, "; ".join(report[-2:]))
            sent = pair.number_after(report, r"sent \d+ packets, (\d+) bytes")
            ms = pair.number_after(report, r"first to last packet received: (\d+) ms")
            uart = "8250" if b"UART is an 8250" in m.output() else "16550"
            if ("8250" in label) != (uart == "8250"):
                return None, "%s: took the %s path" % (m.name, uart)
            ratios.append(sent * 1000.0 / max(ms, 1) / (baud / 10.0))
        pair.quit_all(machines)
        return min(ratios), None
    finally:
        for m in machines:
            m.stop()


def main():
    missing = h.missing_tools()
    if missing:
        print("DOS benchmark skipped, missing: " + ", ".join(missing))
        return 0
    wanted = sys.argv[1] if len(sys.argv) > 1 else ""
    failed = False
    for setting in SETTINGS:
        label = setting[0]
        if wanted not in label:
            continue
        figures, problems = [], []
        for _ in range(REPEATS):
            try:
                ratio, problem = one_run(*setting)
            except h.Timeout as e:
                ratio, problem = None, str(e).splitlines()[0]
            if ratio is None:
                problems.append(problem)
            else:
                figures.append(ratio)
        if figures:
            line = "%-58s goodput %.2f / %.2f / %.2f of the line" % (
                label, min(figures), statistics.median(figures), max(figures))
        else:
            line = "%-58s no run in step" % label
        if problems:
            line += "  (%d of %d runs failed: %s)" % (len(problems), REPEATS, problems[0])
        if problems or not figures or min(figures) < TARGET:
            failed = True
            line += "  MISSED"
        print(line, flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
