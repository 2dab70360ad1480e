"""Two real TARVEs, each behind an emulated Hayes modem: A answers, B dials A
by a phone-book name, both show the whole modem dialogue, play a short game,
and quitting hangs up both sides.
"""

import os
import re

import harness
from harness import CONNECTION_MENU, ENTER, ESCAPE, LAUNCH_PROMPT, MAIN_MENU, RETURNED, require

GAME = b"count=40 sizes=0,7,33"

HANG_UP_ATH0 = b"\r\n\r\nDropping DTR\r\nModem command : +++\r\nModem command : ATH0\r\n"
HANG_UP_DEFAULT = (b"\r\n\r\nDropping DTR\r\nModem command : +++\r\n"
                   b"Warning: No HANGUP= string in MODEM.CFG file. Using default.\r\nModem command : ATH0\r\n")

# What the modem's echo and OK make of INIT1=ATZ.
INIT_ATZ = b"Modem command : ATZ\r\nModem response: ATZ\r\nModem response: OK\r\n"


def modem_book(s, directory, entries):
    """The emulated modem's own numbers: NUMBER HOST:PORT lines."""
    path = os.path.join(directory, "numbers.txt")
    with open(path, "wb") as f:
        for number, port in entries:
            f.write(b"%s 127.0.0.1:%d\n" % (number, port))
    return path


def check_modem_titles(t, patterns):
    """The modem's states as t's title showed them, in order."""
    titles = [title[7:] for title in t.titles() if title.startswith(b"TARVE: modem: ")]
    require(len(titles) == len(patterns) and all(re.fullmatch(p, x) for p, x in zip(patterns, titles)),
            f"{t.name}: modem titles {titles}")


def expect_next(t, text, timeout=harness.DEFAULT_TIMEOUT):
    before = t.expect(text, timeout)
    require(before == b"", f"{t.name}: {before!r} before {text!r}")


def dial_by_name_answer_play_and_hang_up():
    with harness.Session() as s:
        port = harness.free_port()
        dir_a = s.game_dir(b"BAUD=38400\nINIT1=ATZ\nHANGUP=ATH0\nDEVPARM=" + GAME + b"\n")
        a = s.tarve(dir_a, line=f"modem:listen={port}", name="A")
        dir_b = s.game_dir(b"BAUD=38400\nPLAYER=1\nINIT1=ATZ\nDEVPARM=" + GAME + b"\n"
                           b"NAME=Bob\nNUMBER=555-0199\nNAME=Alice\nNUMBER=555-0100\n")
        book = modem_book(s, dir_b, [(b"5550100", port)])
        b = s.tarve(dir_b, line=f"modem:book={book}", name="B")

        harness.start_to_connection_menu(a)
        a.key(b"a")
        expect_next(a, b"\r\n" + INIT_ATZ + b"\r\nWaiting for ring...\r\n\r\nModem response: ")

        harness.start_to_connection_menu(b)
        b.key(b"d")
        expect_next(b, b"\r\n" + INIT_ATZ + b"\r\nEnter number to dial or phonebook name: ")
        b.send(b"Ali" + ENTER)
        b.expect(b"\r\nDialing 555-0100\r\n\r\n")
        expect_next(b, b"Modem command : ATDT555-0100\r\nModem response: ATDT555-0100\r\n"
                       b"Modem response: CONNECT 38400\r\n\r\n" + MAIN_MENU)

        # The ring starts with the CR LF of its frame: an empty line first.
        expect_next(a, b"\r\nModem response: RING\r\nModem command : ATA\r\nModem response: ATA\r\n"
                       b"Modem response: CONNECT 38400\r\n\r\n" + MAIN_MENU)
        far, caller = rb"127\.0\.0\.1:%d" % port, rb"127\.0\.0\.1:\d+"
        a_titles = [rb"modem: on-hook, answers on " + far, rb"modem: ringing, a call from " + caller,
                    rb"modem: carrier, on-line with " + caller]
        b_titles = [rb"modem: on-hook, dials out only", rb"modem: dialling " + far,
                    rb"modem: " + far + rb" took the call, waiting for the carrier",
                    rb"modem: carrier, on-line with " + far]
        check_modem_titles(a, a_titles)
        check_modem_titles(b, b_titles)

        for t in (a, b):
            t.key(b"d")
        for t in (a, b):
            t.expect(LAUNCH_PROMPT, 30)
        for t in (a, b):
            t.send(b" ")
        games = {}
        for t in (a, b):
            games[t.name] = harness.game_report(t.expect(RETURNED, 60))
            t.expect(MAIN_MENU)
        require(games["A"]["in_step"] and games["B"]["in_step"], f"games: {games}")
        require({games["A"]["player"], games["B"]["player"]} == {0, 1}, f"players: {games}")

        a.key(b"q")
        expect_next(a, b"\r\n" + HANG_UP_ATH0)
        code = a.wait_exit(20)
        require(code == 0, f"A: exit code {code}")
        # Dropping DTR hung A's modem up.
        check_modem_titles(a, a_titles + [rb"modem: on-hook, answers on " + far])

        # A's hang-up took B's carrier away: B's modem said so on B's line,
        # and talk mode shows what came in meanwhile.
        b.key(b"t")
        b.expect(b"Talk mode...  Press ESC to return\r\n\r\n")
        b.expect(b"NO CARRIER")
        b.key(ESCAPE)
        b.expect(MAIN_MENU)
        b.key(b"q")
        expect_next(b, b"\r\n" + HANG_UP_DEFAULT)
        code = b.wait_exit(20)
        require(code == 0, f"B: exit code {code}")
        check_modem_titles(b, b_titles + [rb"modem: on-hook, dials out only"])


def nobody_answers_then_escape():
    with harness.Session() as s:
        d = s.game_dir(b"DIAL=555-0100\n")
        book = modem_book(s, d, [(b"5550100", harness.free_port())])
        t = s.tarve(d, line=f"modem:book={book}")
        harness.start_to_connection_menu(t)
        t.key(b"d")
        expect_next(t, b"\r\n\r\nDial 555-0100? (y/n): ")
        t.key(b"y")
        expect_next(t, b"\r\nDialing 555-0100\r\n\r\nModem command : ATDT555-0100\r\n"
                       b"Modem response: ATDT555-0100\r\nModem response: NO CARRIER\r\nModem response: ")
        t.key(ESCAPE)
        expect_next(t, b"\r\nModem response aborted.\r\n" + HANG_UP_DEFAULT + CONNECTION_MENU)
        t.key(b"q")
        expect_next(t, b"\r\n" + HANG_UP_DEFAULT)
        code = t.wait_exit(20)
        require(code == 0, f"exit code {code}")


if __name__ == "__main__":
    harness.need_binaries(harness.TARVE_BIN, harness.VELT_EXE)
    results = harness.Results()
    results.run("A answers, B dials A by a phone-book name, they play, quitting hangs up both",
                dial_by_name_answer_play_and_hang_up)
    results.run("a number nobody answers: NO CARRIER, then ESC hangs up", nobody_answers_then_escape)
    results.finish()
