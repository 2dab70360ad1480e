"""Soak: two TARVEs and the stand-in game exchange 100,000 packets at 115200
bit/s over a line that spoils what each side receives, with a fixed seed.

A receives every kind of fault: bytes dropped and corrupted, breaks, framing
and parity errors, overrun bursts. B receives framing and parity errors only:
those never change a byte, so B's game must stay exactly in step, which shows
that a line error costs nothing but its count. Neither TARVE may crash or
hang; a stall is ended with Escape and keys, within bounds.

Then every count must agree:

  line status (each side)  The UART model reports what became of each error it
                           raised: answered (LSR read straight after IIR named
                           line status, i.e. by the handler's line-status
                           step), passed over (cleared by another LSR read: the
                           16550 receive step's drain loop, serial_write's TEMT
                           test), merged into one still unread, or pending.
                           TARVE's four counters must equal the answered ones
                           exactly; raised must split exactly into those four
                           fates; and raised must equal what was injected (a
                           break is a framing error too), so no error is lost
                           on the way. An overrun burst must show as overrun
                           errors on the statistics screen.
  packets (A's game)       No counter sees a dropped or corrupted byte; the
                           game does. With data-changing faults injected
                           (drops, corruptions, breaks, overruns: D of them),
                           A's game must report damage or loss; each such fault
                           changes the number of frames by at most one, so A's
                           frames differ from B's sent packets by at most D;
                           and one fault can cost at most K tics, K being two
                           plus the longest run of tics whose packets do not
                           name their tic (a lost frame shifts the lockstep by
                           one until such a packet comes).
  packets (B's game)       Exact: every packet A sent arrived intact and in
                           order; nothing lost, damaged, late or repeated.
  both                     TARVE's write and read counters equal what the game
                           sent and received; each side's intact + lost is the
                           other side's tic count; no packet is ever repeated
                           and no wait ever timed out (a 2 s silence would be a
                           stall of the link); no queue overran.

Faults start after the first 2000 bytes each side receives, so that the
synchronisation before the game (whose line errors the statistics reset wipes)
stays clean and the line counters cover exactly the faulted bytes.
"""

import re
import time

import harness
from harness import LAUNCH_PROMPT, MAIN_MENU, RETURNED, require

TICS = 50000  # per side: with nudges and closing packets, over 100,000 packets in all
SIZES = [12, 0, 24, 7, 16, 3, 40, 12, 1, 33]
FILL70 = 9  # every 9th packet is all 0x70 bytes, doubled on the line
WORDS = [b"count=%d" % TICS, b"sizes=" + b",".join(b"%d" % n for n in SIZES), b"fill70=%d" % FILL70,
         b"wait=2000", b"nudge=100", b"tolerant"]
CLEAN_BYTES = 2000
SEED = "20240611"
FAULTS = {
    "A": f"after:{CLEAN_BYTES},drop:0.0002,corrupt:0.0002,framing:0.0003,parity:0.0003,break:0.0001,"
         "overrun_burst:0.0001",
    "B": f"after:{CLEAN_BYTES},framing:0.0003,parity:0.0003",
}
GAME_TIMEOUT = 600  # the run takes about two minutes here
TIC_BYTES = 12  # a packet names its tic when it has at least this many bytes and is not all 0x70

ERRORS = ("overrun", "parity", "framing", "break")
COUNTER = {"overrun": "overrun_errors", "parity": "parity_errors", "framing": "framing_errors", "break": "breaks"}


def names_tic(tic):
    return SIZES[tic % len(SIZES)] >= TIC_BYTES and tic % FILL70 != FILL70 - 1


def tics_per_fault():
    """Two plus the longest run of tics that do not name themselves."""
    run = longest = 0
    for tic in range(len(SIZES) * FILL70 * 2):
        run = 0 if names_tic(tic) else run + 1
        longest = max(longest, run)
    return 2 + longest


def config(player):
    return b"BAUD=115200\r\nPLAYER=%d\r\nDEVPARM=%s\r\n" % (player, b" ".join(WORDS))


def injected(output):
    m = re.search(rb"tarve: faults injected: dropped (\d+), corrupted (\d+), framing (\d+), parity (\d+), "
                  rb"breaks (\d+), overruns (\d+)", output)
    require(m is not None, "no report of the faults injected")
    return dict(zip(("dropped", "corrupted", "framing", "parity", "breaks", "overruns"), map(int, m.groups())))


def tally(output):
    t = {}
    for name in ERRORS:
        m = re.search(rb"tarve: %s errors raised (\d+): answered (\d+), passed over (\d+), merged (\d+), "
                      rb"pending (\d)" % name.encode(), output)
        require(m is not None, f"no line error report for {name}")
        t[name] = dict(zip(("raised", "answered", "passed", "merged", "pending"), map(int, m.groups())))
    return t


def end_stalled(t):
    """Escape and q until TARVE is gone, each wait bounded."""
    for key in (harness.ESCAPE, harness.ESCAPE, b"q", harness.ESCAPE, b"q"):
        if not t.child.isalive():
            break
        try:
            t.key(key)
        except OSError:
            break
        time.sleep(0.5)
    return t.wait_exit(10)


def print_table(games, stats, faults, tallies):
    rows = [
        ("game: packets sent", lambda n: games[n]["sent_packets"]),
        ("game: packets received", lambda n: games[n]["received_packets"]),
        ("game: intact", lambda n: games[n]["intact"]),
        ("game: damaged", lambda n: games[n]["damaged"]),
        ("game: lost", lambda n: games[n]["lost"]),
        ("game: late", lambda n: games[n]["late"]),
        ("game: nudges sent / received", lambda n: f"{games[n]['nudges_sent']} / {games[n]['nudges_received']}"),
        ("game: timeouts", lambda n: games[n]["timeouts"]),
    ]
    rows += [(f"injected: {k}", lambda n, k=k: faults[n][k]) for k in faults["A"]]
    rows += [(f"UART {e}: raised/answered/passed/merged",
              lambda n, e=e: "{raised}/{answered}/{passed}/{merged}".format(**tallies[n][e])) for e in ERRORS]
    names = [k for k in stats["A"] if k not in ("start_text", "length")]
    rows += [(f"screen: {k}", lambda n, k=k: stats[n][k]) for k in names]
    print(f"     {'':44} {'A':>16} {'B':>16}")
    for label, value in rows:
        print(f"     {label:44} {str(value('A')):>16} {str(value('B')):>16}")


def soak():
    with harness.Session() as s:
        lines = s.tcp_lines()
        tarves = {}
        for name, player, line in (("A", 0, lines[0]), ("B", 1, lines[1])):
            env = {"TARVE_FAULTS": FAULTS[name], "TARVE_FAULT_SEED": SEED}
            tarves[name] = s.tarve(s.game_dir(config(player)), line=line, env=env, name=name)
        a, b = tarves["A"], tarves["B"]
        for t in (a, b):
            harness.connect_to_main_menu(t)
        started = time.monotonic()
        a.key(b"d")
        b.key(b"d")
        for t in (a, b):
            t.expect(LAUNCH_PROMPT, 30)
        a.send(b" ")
        b.send(b" ")
        games = {}
        try:
            for t in (a, b):
                text = t.expect(RETURNED, GAME_TIMEOUT)
                t.expect(MAIN_MENU)
                games[t.name] = harness.game_report(text)
                games[t.name]["text"] = text
        except harness.Failure:
            for t in (a, b):
                print(f"     {t.name} stalled; ended with Escape and q: exit code {end_stalled(t)}")
            raise
        print(f"     games took {time.monotonic() - started:.1f} s", flush=True)
        time.sleep(0.5)  # the last bytes on the line are in
        stats = {t.name: harness.statistics(t) for t in (a, b)}
        for t in (a, b):
            t.key(b"q")
        for t in (a, b):
            code = t.wait_exit()
            require(code == 0, f"{t.name}: exit code {code}")
        faults = {t.name: injected(t.output()) for t in (a, b)}
        tallies = {t.name: tally(t.output()) for t in (a, b)}
        print_table(games, stats, faults, tallies)

        total = games["A"]["sent_packets"] + games["B"]["sent_packets"]
        require(total >= 100000, f"only {total} packets sent")
        for name, other in (("A", "B"), ("B", "A")):
            g, o, st, f, u = games[name], games[other], stats[name], faults[name], tallies[name]
            require(re.search(rb"VELT: (in step|FAILED: ran all)", g["text"]) is not None,
                    f"{name}: the game did not run to its end: {harness.tail(g['text'])}")
            # TARVE's packet counters against the game's own.
            require((st["write_packets"], st["write_bytes"]) == (g["sent_packets"], g["sent_bytes"]),
                    f"{name}: written {st['write_packets']}/{st['write_bytes']}, game sent {g}")
            require((st["read_packets"], st["read_bytes"]) == (g["received_packets"], g["received_bytes"]),
                    f"{name}: read {st['read_packets']}/{st['read_bytes']}, game received {g}")
            harness.check_arrivals(name, g)
            require(o["sent_packets"] - o["nudges_sent"] - o["closings_sent"] == g["count"] == TICS,
                    f"{name}: the other side's tics: {o}")
            require(g["duplicated"] == 0 and g["timeouts"] == 0, f"{name}: repeated packets or a stall: {g}")
            require(all(st[k] == 0 for k in ("read_overruns", "write_overruns", "read_oversize", "write_oversize")),
                    f"{name}: a queue overran or a packet grew too long: {st}")
            # Line status: every injected error reached the LSR, and every one
            # the handler's line-status step read is on the screen.
            expected_raised = {"overrun": f["overruns"], "parity": f["parity"], "framing": f["framing"] + f["breaks"],
                               "break": f["breaks"]}
            for e in ERRORS:
                x = u[e]
                require(st[COUNTER[e]] == x["answered"],
                        f"{name}: {COUNTER[e]} {st[COUNTER[e]]} on the screen, {x['answered']} answered: {x}")
                require(x["raised"] == x["answered"] + x["passed"] + x["merged"] + x["pending"],
                        f"{name}: the UART's {e} errors do not add up: {x}")
                require(x["raised"] == expected_raised[e],
                        f"{name}: {x['raised']} {e} errors raised, {expected_raised[e]} injected")
            if f["overruns"]:
                require(st["overrun_errors"] > 0, f"{name}: overrun bursts did not show as overrun errors")

        # A: the data-changing faults show in A's game and only there.
        g, o, f = games["A"], games["B"], faults["A"]
        changing = f["dropped"] + f["corrupted"] + f["breaks"] + f["overruns"]
        require(changing > 0 and all(faults["A"][k] > 0 for k in faults["A"]), f"A: not every fault was injected: {f}")
        require(all(stats["A"][COUNTER[e]] > 0 for e in ERRORS), f"A: a line error kind was never counted")
        require(g["damaged"] + g["lost"] > 0, f"A: {changing} bytes spoilt and the game saw nothing: {g}")
        frames = g["received_packets"] - g["leftovers"]
        require(abs(frames - o["sent_packets"]) <= changing,
                f"A: {frames} frames for B's {o['sent_packets']} packets, more apart than {changing} faults explain")
        k = tics_per_fault()
        require(g["lost"] <= k * changing, f"A: {g['lost']} tics lost for {changing} faults (at most {k} each)")
        # B: framing and parity errors change no byte.
        g, o, f = games["B"], games["A"], faults["B"]
        require(f["framing"] > 0 and f["parity"] > 0 and f["dropped"] + f["corrupted"] + f["breaks"] + f["overruns"] == 0,
                f"B: {f}")
        require(g["in_step"] and g["lost"] == 0 and g["damaged"] == 0 and g["late"] == 0,
                f"B: line errors alone spoilt packets: {g}")
        require(g["received_packets"] - g["leftovers"] == o["sent_packets"] and
                g["received_bytes"] - 7 * g["leftovers"] == o["sent_bytes"], f"B: {g} against A's {o}")


if __name__ == "__main__":
    harness.need_binaries(harness.TARVE_BIN, harness.VELT_EXE)
    results = harness.Results()
    results.run(f"soak: {2 * TICS} tics at 115200 bit/s with faults, seed {SEED}", soak)
    results.finish()
