"""Two real TARVEs on one line: the synchronisation, whole games of the
stand-in VELT.EXE, and both statistics screens against what the games saw.
"""

import re
import time

import harness
from harness import LAUNCH_PROMPT, MAIN_MENU, RETURNED, require

SYNC_START = b"Attempting to connect across serial link, press escape to abort.\r\n"


def launch_text(player, words):
    """What launch_game prints for a MODEM.CFG that sets only BAUD and DEVPARM:
    a pattern, since TARVE's own path and the block's address are the machine's."""
    args = [b"-devparm", *words, b"-net"]
    pattern = re.escape(b"About to launch velt.exe -- Passing these arguments:\r\n") + rb"  arg 0 = [^\r\n]+\r\n"
    for i, a in enumerate(args, start=1):
        pattern += re.escape(b"  arg %d = %s\r\n" % (i, a))
    pattern += re.escape(b"  arg %d = " % (len(args) + 1)) + rb"\d+\r\n"
    pattern += re.escape(b"  player = %d\r\n  extratics = 1\r\n" % player)
    return pattern


def config(words, player=0):
    return b"BAUD=115200\r\nPLAYER=%d\r\nDEVPARM=%s\r\n" % (player, b" ".join(words))


def start_pair(s, cfg_a, cfg_b, lines, env=None, pass_fds=((), ())):
    """A and B at their main menus; A's line is started first (the listener)."""
    a = s.tarve(s.game_dir(cfg_a), line=lines[0], env=env, pass_fds=pass_fds[0], name="A")
    b = s.tarve(s.game_dir(cfg_b), line=lines[1], env=env, pass_fds=pass_fds[1], name="B")
    for t in (a, b):
        harness.connect_to_main_menu(t)
    return a, b


def early_in_a_second():
    """Waits for the start of a clock second: the worked exchange must not
    straddle a change of second, or an extra copy of a packet goes out."""
    while time.time() % 1.0 > 0.1:
        time.sleep(0.01)


def synchronise(a, b, a_sends):
    """A presses D first; B once A's first packet is on B's line. Returns the
    two transcripts of the exchange up to the launch prompts."""
    early_in_a_second()
    a.send(b"d")
    before = a.expect(a_sends)
    require(before == b"\r\n" + SYNC_START, f"A before its first packet: {before!r}")
    time.sleep(0.1)
    b.send(b"d")
    return a.expect(LAUNCH_PROMPT), b.expect(LAUNCH_PROMPT)


def check_exchange(name, got, expected_sync, player, words):
    pattern = re.escape(expected_sync) + launch_text(player, words)
    require(re.fullmatch(pattern, got), f"{name}: {got!r}")


def play_both(a, b, timeout):
    """Any key at both launch prompts; both games' reports once TARVE is back."""
    a.send(b" ")
    b.send(b" ")
    games = {}
    for t in (a, b):
        text = t.expect(RETURNED, timeout)
        t.expect(MAIN_MENU)
        games[t.name] = harness.game_report(text)
        games[t.name]["text"] = text
    return games["A"], games["B"]


def quit_both(a, b):
    for t in (a, b):
        t.key(b"q")
    for t in (a, b):
        code = t.wait_exit()
        require(code == 0, f"{t.name}: exit code {code}")
    harness.require_no_late_wakes(a, b)


# ---- cases ------------------------------------------------------------------------

SHORT_GAME = [b"count=40", b"sizes=0,7,33"]


def worked_exchange():
    """Both PLAYER=0, A first: B collides and becomes player 1; the packets are
    those of the worked exchange, and PLAY0_3 reaches B's game as a leftover."""
    with harness.Session() as s:
        a, b = start_pair(s, config(SHORT_GAME), config(SHORT_GAME), s.tcp_lines())
        got_a, got_b = synchronise(a, b, b"wrote: 'PLAY0_0'\r\n")
        check_exchange("A", got_a, b"read: 'PLAY1_0'\r\nwrote: 'PLAY0_1'\r\nread: 'PLAY1_2'\r\nwrote: 'PLAY0_3'\r\n",
                       0, SHORT_GAME)
        check_exchange("B", got_b, b"\r\n" + SYNC_START + b"read: 'PLAY0_0'\r\nwrote: 'PLAY1_0'\r\n"
                       b"read: 'PLAY0_1'\r\nwrote: 'PLAY1_2'\r\n", 1, SHORT_GAME)
        ga, gb = play_both(a, b, 30)
        require(ga["player"] == 0 and gb["player"] == 1, f"players {ga['player']}, {gb['player']}")
        require(ga["in_step"] and gb["in_step"], f"{ga} {gb}")
        require(ga["leftovers"] == 0 and gb["leftovers"] == 1, f"leftovers {ga['leftovers']}, {gb['leftovers']}")
        quit_both(a, b)


def players_zero_and_one():
    """PLAYER=0 on A, PLAYER=1 on B: no collision. Escape at the launch prompt
    abandons the game on both sides."""
    with harness.Session() as s:
        a, b = start_pair(s, config(SHORT_GAME, 0), config(SHORT_GAME, 1), s.tcp_lines())
        got_a, got_b = synchronise(a, b, b"wrote: 'PLAY0_0'\r\n")
        check_exchange("A", got_a, b"read: 'PLAY1_1'\r\nwrote: 'PLAY0_2'\r\n", 0, SHORT_GAME)
        check_exchange("B", got_b, b"\r\n" + SYNC_START + b"read: 'PLAY0_0'\r\nwrote: 'PLAY1_1'\r\n"
                       b"read: 'PLAY0_2'\r\nwrote: 'PLAY1_3'\r\n", 1, SHORT_GAME)
        for t in (a, b):
            t.key(harness.ESCAPE)
            before = t.expect(MAIN_MENU)
            require(before == b"\r\n\r\n", f"{t.name}: after Escape: {before!r}")
        quit_both(a, b)


def playing_time_includes_the_launch_prompt():
    """The statistics' clock starts when the synchronisation ends: the time
    at the launch prompt is playing time, and the bytes per minute are
    taken over it."""
    wait = 4
    with harness.Session() as s:
        a, b = start_pair(s, config(SHORT_GAME), config(SHORT_GAME), s.tcp_lines())
        for t in (a, b):
            t.key(b"d")
        for t in (a, b):
            t.expect(LAUNCH_PROMPT)
        waited_from = time.monotonic()
        time.sleep(wait)
        play_both(a, b, 30)
        took = time.monotonic() - waited_from
        for t in (a, b):
            st = harness.statistics(t)
            # Whole seconds of the calendar clock: one either way.
            require(wait <= st["playing_seconds"] <= took + 1.5, f"{t.name}: Playing Time {st['playing_seconds']} s"
                    f" after {wait} s at the prompt and {took - wait:.1f} s of game")
        quit_both(a, b)


# (line, UART, packets each side sends)
GAMES = [
    ("tcp", "16550A", 3000),
    ("pty", "8250", 3000),
    ("tcp", "8250", 1000),
    ("pty", "16550A", 1000),
    ("socketpair", "16550A", 500),
]

GAME_SIZES = b"sizes=0,7,512,12,1,33,3,64"  # with fill70=5, tic 34 is 512 bytes of 0x70


def lines_for(s, kind):
    if kind == "tcp":
        return s.tcp_lines(), ((), ())
    if kind == "pty":
        return s.pty_lines(), ((), ())
    (la, fa), (lb, fb) = s.socketpair_lines()
    return (la, lb), ((fa,), (fb,))


def whole_games():
    for kind, uart, count in GAMES:
        name = f"{kind} {uart} {count}"
        words = [b"count=%d" % count, GAME_SIZES, b"fill70=5", b"wait=10000"]
        started = time.monotonic()
        with harness.Session() as s:
            lines, fds = lines_for(s, kind)
            a, b = start_pair(s, config(words), config(words), lines, env={"TARVE_UART": uart}, pass_fds=fds)
            a.key(b"d")
            b.key(b"d")
            for t in (a, b):
                t.expect(LAUNCH_PROMPT)
            ga, gb = play_both(a, b, 60 + count / 10)
            games = {"A": ga, "B": gb}
            for t in (a, b):
                g, st = games[t.name], harness.statistics(t)
                require(g["in_step"], f"{name} {t.name}: the game failed: {g}")
                harness.check_accounts(t, g, st)
                require(st["read_largest"] == st["write_largest"] == 512, f"{name} {t.name}: largest {st}")
                require(st["read_smallest"] == st["write_smallest"] == 0, f"{name} {t.name}: smallest {st}")
                clean = ("read_oversize", "read_largest_oversize", "read_overruns", "write_oversize",
                         "write_largest_oversize", "write_overruns", "breaks", "framing_errors",
                         "parity_errors", "overrun_errors", "netisr_recoveries")
                require(all(st[k] == 0 for k in clean), f"{name} {t.name}: {dict((k, st[k]) for k in clean)}")
            require({ga["player"], gb["player"]} == {0, 1}, f"{name}: players {ga['player']}, {gb['player']}")
            for x, y in ((ga, gb), (gb, ga)):
                # Besides its tics' packets each game sends nudges and a closing packet
                # of 5 bytes; all of them must have reached the other game.
                sent_extra = x["nudges_sent"] + x["closings_sent"]
                got_extra = y["nudges_received"] + y["closings_received"]
                require(x["closings_sent"] == 1 and got_extra == sent_extra, f"{name}: {x} {y}")
                require(x["sent_packets"] - sent_extra == count, f"{name}: {x}")
                require(y["received_packets"] - y["leftovers"] - got_extra == count, f"{name}: {y}")
                require(y["received_bytes"] - 7 * y["leftovers"] == x["sent_bytes"], f"{name}: {x} {y}")
            quit_both(a, b)
        print(f"     {name}: {time.monotonic() - started:.1f} s", flush=True)


FAULTS = "drop:0.0004,corrupt:0.0004,framing:0.0002,break:0.0001,overrun_burst:0.0001"


def faults_injected():
    """Faults on both sides' received bytes: each game runs to its end and
    reports the damage, TARVE survives, and the counters still add up."""
    count = 800
    words = [b"count=%d" % count, b"sizes=0,7,64,12,512,33", b"fill70=7", b"wait=1000", b"tolerant"]
    with harness.Session() as s:
        env = {"TARVE_FAULTS": FAULTS, "TARVE_FAULT_SEED": "12345"}
        a, b = start_pair(s, config(words), config(words), s.tcp_lines(), env=env)
        a.key(b"d")
        b.key(b"d")
        for t in (a, b):
            t.expect(LAUNCH_PROMPT, 60)
        ga, gb = play_both(a, b, 180)
        games = {"A": ga, "B": gb}
        for t in (a, b):
            verdict = re.search(rb"VELT: (in step|FAILED: ran all)", games[t.name]["text"])
            require(verdict is not None, f"{t.name}: the game did not run to its end: {harness.tail(games[t.name]['text'])}")
        screens = {}
        for t in (a, b):
            screens[t.name] = harness.statistics(t)
            harness.check_accounts(t, games[t.name], screens[t.name])
        seen = sum(g["damaged"] + g["lost"] for g in games.values())
        require(seen > 0, f"no damage reported: {games}")
        quit_both(a, b)
        line_errors = 0
        for t in (a, b):
            m = re.search(rb"tarve: faults injected: dropped (\d+), corrupted (\d+), framing (\d+), parity (\d+), "
                          rb"breaks (\d+), overruns (\d+)", t.output())
            require(m is not None, f"{t.name}: the machine does not report the faults it injected")
            dropped, corrupted, framing, parity, breaks, overruns = (int(g) for g in m.groups())
            st = screens[t.name]
            # The counters run from the reset after the synchronisation, and
            # error bits read while the receive step drains the FIFO are not
            # counted: never more than was injected (a break shows as a framing
            # error too).
            require(st["breaks"] <= breaks and st["framing_errors"] <= framing + breaks and
                    st["parity_errors"] <= parity and st["overrun_errors"] <= overruns,
                    f"{t.name}: counted more line errors than were injected: {st} {m.group(0)!r}")
            line_errors += st["breaks"] + st["framing_errors"] + st["overrun_errors"]
        require(line_errors > 0, "no line error was counted")


if __name__ == "__main__":
    harness.need_binaries(harness.TARVE_BIN, harness.VELT_EXE)
    results = harness.Results()
    results.run("worked exchange: both PLAYER=0, A first", worked_exchange)
    results.run("PLAYER=0 and PLAYER=1: no collision; Escape at the launch prompt", players_zero_and_one)
    results.run("Playing Time includes the time at the launch prompt", playing_time_includes_the_launch_prompt)
    results.run("whole games: TCP, pty pair and socketpair; 16550A and 8250", whole_games)
    results.run("faults injected", faults_injected)
    results.finish()
