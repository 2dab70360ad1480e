"""Start-up, the two menus and quitting, as an operator sees them on the screen.

Each case compares TARVE's output byte for byte, CR LF and screen clears
included, from the first byte to the exit.
"""

import os
import re

import harness
from harness import BANNER, CONNECTION_MENU, DELETE, ENTER, ESCAPE, F10, MAIN_MENU, PAGE_DOWN, require

CLEAR = harness.CLEAR

USAGE = (b"\r\n\r\n\r\n\r\n\r\nTARVE.EXE is run without arguments.  Just type \"tarve.exe\"\r\n\r\n"
         b"To change computer-related settings, edit the MODEM.CFG file,\r\n"
         b"and to change game settings, use the CONFIGURE option while running.\r\n\r\n"
         b"Yes, this means setup.exe won't work, but don't sweat the small stuff. :-)\r\n\r\n"
         b"Press a key to continue...\r\n")

NO_CONFIG = b"Couldn't read MODEM.CFG file.\r\n\r\n"

READING = b"\r\n\r\n\r\n\r\nReading MODEM.CFG file...\r\n\r\n"
PRESS_KEY = b"Press any key to continue..."

SUMMARY_OF_EMPTY_FILE = (
    b"\r\nUsing the following settings:\r\n"
    b"  INIT1=\r\n  INIT2=\r\n  HANGUP=\r\n  CONFIG=\r\n  DEVPARM=\r\n  BAUD=9600\r\n  DIAL=\r\n"
    b"  COM=1\r\n  IRQ=4\r\n  PORT=0x3f8\r\n  VECTOR=0x60\r\n  LOADGAME= \r\n  EPISODE=1\r\n  MAP=1\r\n"
    b"  SKILL=3\r\n  PLAYER=0\r\n  PULSEDIAL=0\r\n  DEATHMATCH=0\r\n  NOMONSTERS=0\r\n  RESPAWN=0\r\n")

SYNC_START = b"Attempting to connect across serial link, press escape to abort.\r\n"
SYNC_ABORTED = b"\r\n\r\nNetwork game synchronization aborted.\r\n"


def startup_bytes(uart_line=b"UART is a 16550\r\n\r\n", looking=b"Looking for UART at port 0x3f8, irq 4...\r\n\r\n"):
    return CLEAR + BANNER + READING + looking + uart_line + PRESS_KEY


def session_to(s, modem_cfg=b"", env=None):
    d = s.game_dir(modem_cfg, velt=False)
    return s.tarve(d, line=s.unplugged_line(), env=env)


def expect_next(t, text, timeout=harness.DEFAULT_TIMEOUT):
    before = t.expect(text, timeout)
    require(before == b"", f"{t.name}: unexpected {before!r} before {text!r}")


# ---- cases ------------------------------------------------------------------------

def missing_config():
    """No MODEM.CFG, and a directory of that name under either spelling,
    which DOS cannot open as a file either."""
    for directory in (None, "MODEM.CFG", "modem.cfg"):
        with harness.Session() as s:
            d = s.game_dir(None, velt=False)
            if directory is not None:
                os.mkdir(os.path.join(d, directory))
            t = s.tarve(d, line=s.unplugged_line(), name=f"directory {directory}")
            code = t.wait_exit()
            require(code == 1, f"{t.name}: exit code {code}")
            require(t.output() == CLEAR + BANNER + NO_CONFIG, f"{t.name}: output {t.output()!r}")


USAGE_ARGUMENTS = [("x",), ("-?",), ("tarve.exe", "/h"), ("",), ("x", "--help"), ("--helps",), ("-H",)]


def usage_on_any_argument():
    for args in USAGE_ARGUMENTS:
        with harness.Session() as s:
            t = s.tarve(s.game_dir(None, velt=False), line=s.unplugged_line(), args=args)
            expect_next(t, CLEAR + USAGE)
            t.key(b"z")
            code = t.wait_exit()
            require(code == 1, f"{args}: exit code {code}")
            require(t.output() == CLEAR + USAGE + CLEAR + BANNER + NO_CONFIG, f"{args}: {t.output()!r}")


# (TARVE_UART, what init_port reports)
UART_MODELS = [
    ("16550A", b"UART is a 16550\r\n\r\n"),
    ("16550", b"UART is an 8250\r\n\r\n"),
    ("8250", b"UART is an 8250\r\n\r\n"),
]


def summary_of_empty_file():
    for model, report in UART_MODELS:
        with harness.Session() as s:
            t = session_to(s, env={"TARVE_UART": model})
            expect_next(t, startup_bytes(report))
            t.key(b" ")
            expect_next(t, CLEAR + SUMMARY_OF_EMPTY_FILE + CONNECTION_MENU)
            t.key(b"q")
            code = t.wait_exit()
            require(code == 0, f"{model}: exit code {code}")
            require(t.since_mark() == b"\r\n", f"{model}: after q: {t.since_mark()!r}")


# Every key but d, a and c quits the connection menu; an extended key's 0 already does.
CONNECTION_QUIT_KEYS = [b"q", b"Q", ESCAPE, ENTER, b"x", b"1", PAGE_DOWN]


def connection_menu_quits():
    for key in CONNECTION_QUIT_KEYS:
        with harness.Session() as s:
            t = session_to(s)
            harness.start_to_connection_menu(t)
            t.key(key)
            code = t.wait_exit()
            require(code == 0, f"{key!r}: exit code {code}")
            require(t.since_mark() == b"\r\n", f"{key!r}: after the key: {t.since_mark()!r}")


# (keys in the main menu, the exact output they give, pattern?)
# The main menu is printed after "C" with the line end of the key and of the
# connection step; an extended key's 0 prints the menu again and its scan code
# counts as the next key.
MAIN_MENU_CASES = [
    ("q quits", [b"q"], b"\r\n"),
    ("Q quits", [b"Q"], b"\r\n"),
    ("other keys show the menu again", [b"z", ENTER, b"q"], b"\r\n" + MAIN_MENU + b"\r\n" + MAIN_MENU + b"\r\n"),
    ("Page Down quits", [PAGE_DOWN], b"\r\n" + MAIN_MENU + b"\r\n"),
]


def main_menu_keys():
    for name, keys, expected in MAIN_MENU_CASES:
        with harness.Session() as s:
            t = session_to(s)
            harness.start_to_connection_menu(t)
            t.key(b"C")
            expect_next(t, b"\r\n\r\n" + MAIN_MENU)
            for k in keys:
                t.key(k)
            code = t.wait_exit()
            require(code == 0, f"{name}: exit code {code}")
            require(t.since_mark() == expected, f"{name}: {t.since_mark()!r}")


def statistics_keys():
    """'s' and Delete (scan code 0x53, S) show the statistics, without a start
    or playing time before any game, and the menu follows at once."""
    for keys, lead in (([b"s"], b"\r\n"), ([DELETE], b"\r\n" + MAIN_MENU + b"\r\n")):
        with harness.Session() as s:
            t = session_to(s)
            harness.connect_to_main_menu(t)
            start = t.mark
            for k in keys + [b"q"]:
                t.key(k)
            require(t.wait_exit() == 0, f"{keys}: exit code")
            after = t.output()[start:]
            require(after.startswith(lead), f"{keys}: {after[:200]!r}")
            stats = harness.parse_stats(after[len(lead):])
            require(stats["start_text"] is None, f"{keys}: a start time before any game")
            # Nothing was ever sent or received; the smallest-packet counters show 0.
            quiet = {k: v for k, v in stats.items()
                     if k not in ("rx_interrupts", "tx_interrupts", "start_text", "playing_seconds", "length")}
            require(set(quiet.values()) == {0}, f"{keys}: {quiet}")
            require(after[len(lead) + stats["length"]:] == MAIN_MENU + b"\r\n", f"{keys}: after the screen")


def f10_starts_play():
    """F10 (scan code 0x44, D) starts the synchronisation; Escape aborts it and
    the main menu comes back."""
    with harness.Session() as s:
        t = session_to(s)
        harness.connect_to_main_menu(t)
        t.key(F10)
        expect_next(t, b"\r\n" + MAIN_MENU + b"\r\n" + SYNC_START + b"wrote: 'PLAY0_0'\r\n")
        t.key(ESCAPE)
        # Another copy goes out whenever the clock's second changes before Escape lands.
        t.expect(SYNC_ABORTED + MAIN_MENU)
        require(re.fullmatch(rb"(wrote: 'PLAY0_0'\r\n)*", t.child.before), f"{t.child.before!r}")
        t.key(b"q")
        require(t.wait_exit() == 0 and t.since_mark() == b"\r\n", f"after q: {t.since_mark()!r}")


if __name__ == "__main__":
    harness.need_binaries(harness.TARVE_BIN)
    results = harness.Results()
    results.run("missing MODEM.CFG", missing_config)
    results.run("usage screen on any argument", usage_on_any_argument)
    results.run("summary of an empty MODEM.CFG, each UART model", summary_of_empty_file)
    results.run("connection menu: every other key quits", connection_menu_quits)
    results.run("main menu keys", main_menu_keys)
    results.run("statistics from 's' and Delete", statistics_keys)
    results.run("F10 starts play, Escape aborts it", f10_starts_play)
    results.finish()
