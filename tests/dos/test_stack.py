"""The deepest use of TARVE.EXE's foreground stack, on two DOS PCs with the
stack report asked for: after a played game one operator goes through the
statistics screen, the options dialog, talk mode and the DOS shell before
quitting, the other quits at once. Each report must leave a margin below
the stack's size."""

import re
import unittest

import dosbox_harness as h
import pair

REPORT = rb"TARVE stack: (\d+) of (\d+) bytes used\r\n"
MARGIN = 256
OPTION_PROMPTS = 7  # "...]: " lines before the devparm one


class StackUse(pair.DosPairCase):
    def walk_the_menus(self, m, at):
        marks = {m: at}
        m.key("s")
        at = m.wait_for(b"Average bytes/minute", 30, at)
        pair.wait_main_menu(m, marks, 30)
        stats = m.output()[:at]
        averages = re.findall(rb"(\d+\.\d) Average", stats)
        self.assertTrue(any(float(a) > 0 for a in averages), stats[-800:])

        m.key("c")
        at = m.wait_for(b"Configure...", 30, at)
        pair.wait_cleared(m)
        for _ in range(OPTION_PROMPTS):
            at = m.wait_for(b"]: ", 30, at)
            m.key("Return")
        at = m.wait_for(b"new devparm string: ", 30, at)
        m.key("Return")
        pair.wait_main_menu(m, marks, 30)

        m.key("t")
        at = m.wait_for(b"Talk mode...  Press ESC to return\r\n\r\n", 30, at)
        pair.wait_cleared(m)
        m.key("h", "i")
        at = m.wait_for(b"hi", 30, at)
        m.key("Escape")
        pair.wait_main_menu(m, marks, 30)

        # The shell's own output reaches OUT.TXT only in part while it
        # runs; "exit" is typed ahead for it from the BIOS buffer, and the
        # menu after a cleared screen shows that it has ended.
        # The shell's heading goes straight to the screen, below the menu.
        m.key("exclam")
        lines = m.wait_screen(lambda lines: "Dos Shell......" in lines, "shell heading", 30)
        self.assertEqual(lines[lines.index("Dos Shell......") - 3], pair.MENU_LINES[-1])
        self.assertNotIn(b"Dos Shell", m.output())
        m.type_line("exit")
        m.menu_screen = None
        m.wait_screen(lambda lines: pair.ends_with_menu(lines) and "Dos Shell......" not in lines,
                      "main menu after the shell", 30)
        return at

    def report(self, m):
        """The report: once, and the last line of the output."""
        found = re.findall(REPORT, m.output())
        self.assertEqual(len(found), 1, m.tail())
        self.assertRegex(m.output(), REPORT + rb"\Z")
        return tuple(int(x) for x in found[0])

    def test_stack_use_leaves_a_margin(self):
        port = h.free_port()
        env = ("TARVE_STACK_REPORT=1",)
        walker = h.Machine("walker", "nullmodem port:%d transparent:1" % port,
                           pair.BASE_CFG + b"PLAYER=0\n", environment=env)
        player = h.Machine("player", "nullmodem server:127.0.0.1 port:%d transparent:1" % port,
                           pair.BASE_CFG + b"PLAYER=1\n", environment=env)
        machines = (walker, player)
        try:
            marks = pair.connect(machines)
            pair.play(machines, marks)
            self.assert_played_in_step(machines)
            marks[walker] = self.walk_the_menus(walker, marks[walker])
            self.assertEqual(pair.quit_all(machines), [0, 0], [m.tail() for m in machines])
            for m, path in ((player, "game"), (walker, "game, statistics, options, talk, shell")):
                used, size = self.report(m)
                print("%s: %d of %d stack bytes used (%s)" % (m.name, used, size, path))
                self.assertLessEqual(used + MARGIN, size)
        finally:
            for m in machines:
                m.stop()


if __name__ == "__main__":
    pair.skip_if_missing()
    unittest.main()
