"""What the DOS pair tests share: the operator's walk through TARVE's menus
from start-up to a played game and the quit, and the game's verdict."""

import re
import sys
import unittest

import dosbox_harness as h

GAME_WORDS = b"count=150 sizes=12,32,7,64,0,128,512 fill70=5"
BASE_CFG = b"COM=1\nBAUD=115200\nVECTOR=0x61\nDEVPARM=" + GAME_WORDS + b"\n"

PRESS_ANY_KEY = b"Press any key to continue..."
CONNECTION_MENU = b"'C'onnected already, 'Q'uit: "
MAIN_MENU = b"[Q] Quit"
# The main menu as TARVE writes it straight to the screen (console_print),
# and as the screen shows it.
MENU_BYTES = (b"                               Main Menu\r\n\n"
              b"   [D] Play Velt     [C] Configure   [T] Talk to Remote    [Q] Quit\r\n"
              b"   [S] Serial Stats                                        [!] DOS Shell\r\n")
MENU_LINES = ["                               Main Menu", "",
              "   [D] Play Velt     [C] Configure   [T] Talk to Remote    [Q] Quit",
              "   [S] Serial Stats                                        [!] DOS Shell"]
LAUNCH_PROMPT = b"Press ESC to abort, or any other key to continue..."
RETURNED = b"\r\nReturned from VELT\r\n\r\n"
# What TARVE may keep of conventional memory while the game runs, as the
# game counts it (DOS's blocks owned by TARVE, their headers included).
RESIDENT_LIMIT = 24 * 1024


def skip_if_missing():
    missing = h.missing_tools()
    if missing:
        print("DOS tests skipped, missing: " + ", ".join(missing))
        sys.exit(77)


def start_up(machine):
    """Start-up to the connection menu."""
    at = machine.wait_for(PRESS_ANY_KEY, 60)
    machine.key("space")
    return machine.wait_for(CONNECTION_MENU, 30, at)


def ends_with_menu(lines):
    while lines and lines[-1] == "":
        lines = lines[:-1]
    return lines[-len(MENU_LINES):] == MENU_LINES


def wait_main_menu(m, marks, timeout=60):
    """Waits until the main menu is shown anew: on the DOS PC's screen (not
    in OUT.TXT, which it never reaches), in the Linux TARVE's transcript."""
    if not hasattr(m, "screen"):
        marks[m] = m.wait_for(MAIN_MENU, timeout, marks[m])
        return
    last = getattr(m, "menu_screen", None)
    m.menu_screen = m.wait_screen(lambda lines: ends_with_menu(lines) and lines != last, "new main menu", timeout)
    assert MAIN_MENU not in m.output()


def wait_cleared(m, timeout=30):
    """Waits until the DOS PC's screen holds no main menu (a tool cleared it
    and waits for the operator): the next menu shown is a new one."""
    m.wait_screen(lambda lines: not any(line == MENU_LINES[0] for line in lines), "cleared screen", timeout)
    m.menu_screen = None


def play(machines, marks, game_timeout=300, back=RETURNED):
    """From the main menu on both sides: play, synchronise, launch, and wait
    for `back` (the game's return) and the main menu again. `marks` holds
    each machine's offset into its transcript and is brought forward."""
    for m in machines:
        wait_main_menu(m, marks)
        m.key("d")
    # The first to reach the launch prompt waits there for its operator
    # while the other one synchronises too.
    for m in machines:
        marks[m] = m.wait_for(LAUNCH_PROMPT, 90, marks[m])
    for m in machines:
        m.key("space")
    for m in machines:
        marks[m] = m.wait_for(back, game_timeout, marks[m])
        wait_main_menu(m, marks, 30)


def quit_all(machines):
    """q on every machine; returns the exit codes."""
    codes = []
    for m in machines:
        m.key("q")
        codes.append(m.wait_exit(60))
    return codes


def play_and_quit(machines, marks, game_timeout=300):
    """play, then quit_all; returns the exit codes."""
    play(machines, marks, game_timeout)
    return quit_all(machines)


def connect(machines):
    """Starts the DOS machines and takes each to the main menu's way in over
    a line that is already connected; returns the transcript marks."""
    for m in machines:
        m.start()
    marks = {m: start_up(m) for m in machines}
    for m in machines:
        m.key("c")
    return marks


def game_report(output):
    """The VELT lines of the transcript, as text."""
    return re.findall(r"VELT: [^\r]*", output.decode("latin-1"))


def number_after(lines, pattern):
    for line in lines:
        m = re.search(pattern, line)
        if m:
            return int(m.group(1))
    return None


class DosPairCase(unittest.TestCase):
    """Checks shared by the pair tests."""

    def assert_game_in_step(self, machine):
        out = machine.output()
        report = game_report(out)
        self.assertTrue(any(line.startswith("VELT: in step:") for line in report),
                        "%s: game not in step:\n%s" % (machine.name, "\n".join(report) or machine.tail()))
        self.assertIn(b"registers changed: 0x0\r\n", out)
        stack = number_after(report, r"largest stack use of a call: (\d+) bytes")
        self.assertIsNotNone(stack)
        self.assertLess(stack, 100)
        resident = number_after(report, r"TARVE resident: (\d+) bytes")
        self.assertIsNotNone(resident)
        self.assertLessEqual(resident, RESIDENT_LIMIT, "%s: TARVE keeps too much memory" % machine.name)
        print("%s: %s" % (machine.name, "; ".join(l[6:] for l in report if "stack" in l or "resident" in l
                                                     or "free memory" in l)))
        return resident

    def assert_played_in_step(self, machines):
        """Both games in step, as player 0 and player 1, each launched with
        the listing TARVE must show."""
        players = {}
        for m in machines:
            self.assert_game_in_step(m)
            players[m] = number_after(game_report(m.output()), r"VELT: player (\d)")
        self.assertEqual(sorted(players.values()), [0, 1])
        for m in machines:
            self.assert_launch_listing(m, players[m])

    def assert_launch_listing(self, machine, player):
        """The launch listing: TARVE's own path as arg 0, the game words,
        "-net" and the control block's address, the player."""
        out = machine.output()
        start = out.find(b"About to launch velt.exe -- Passing these arguments:\r\n")
        self.assertGreaterEqual(start, 0, machine.tail())
        end = out.find(LAUNCH_PROMPT, start)
        listing = out[start:end]
        args = re.findall(rb"  arg (\d+) = ([^\r]*)\r\n", listing)
        words = [b"C:\\TARVE.EXE", b"-devparm"] + GAME_WORDS.split(b" ") + [b"-net"]
        self.assertEqual([a[1] for a in args[:-1]], words)
        self.assertEqual([int(a[0]) for a in args], list(range(len(words) + 1)))
        address = int(args[-1][1])
        self.assertTrue(0 < address < 0xA0000, address)
        self.assertIn(b"  player = %d\r\n  extratics = 1\r\n\r\n" % player, listing)
