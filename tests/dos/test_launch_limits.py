"""DOS limits of the game launch, on two synchronised DOS PCs: a command
line longer than DOS's 127-byte command tail is refused with an error
instead of being cut, so both VELT.EXE and VELT2.EXE fail to start and TARVE
comes back to its main menu. While the game runs TARVE keeps only its
resident part and reads its menus back from TARVE.EXE afterwards: with the
file cut short, it ends with exit code 1 instead of running what is not
there."""

import os
import unittest

import dosbox_harness as h
import pair

# "-devparm" and these words and "-net 47808" make more than 126 characters.
LONG_WORDS = b" ".join(b"word%02d=%s" % (i, b"x" * 6) for i in range(10))
NOT_RUN = (b"\r\nReturned error of 11 trying to run VELT. Trying VELT2."
           b"Returned error of 11 from VELT2\r\n\r\nReturned from VELT\r\n\r\n")


class LaunchLimits(pair.DosPairCase):
    def test_command_line_over_the_dos_tail_is_refused(self):
        port = h.free_port()
        cfg = b"COM=1\nBAUD=115200\nVECTOR=0x61\nDEVPARM=" + LONG_WORDS + b"\n"
        machines = (h.Machine("listener", "nullmodem port:%d transparent:1" % port, cfg + b"PLAYER=0\n"),
                    h.Machine("caller", "nullmodem server:127.0.0.1 port:%d transparent:1" % port,
                              cfg + b"PLAYER=1\n"))
        try:
            marks = pair.connect(machines)
            pair.play(machines, marks, 60, back=NOT_RUN)
            for m in machines:
                self.assertNotIn(b"VELT: ", m.output())
            self.assertEqual(pair.quit_all(machines), [0, 0], [m.tail() for m in machines])
        finally:
            for m in machines:
                m.stop()

    def test_menus_that_cannot_come_back_end_tarve(self):
        port = h.free_port()
        machines = (h.Machine("listener", "nullmodem port:%d transparent:1" % port, pair.BASE_CFG + b"PLAYER=0\n"),
                    h.Machine("caller", "nullmodem server:127.0.0.1 port:%d transparent:1" % port,
                              pair.BASE_CFG + b"PLAYER=1\n"))
        listener, caller = machines
        try:
            marks = pair.connect(machines)
            for m in machines:
                pair.wait_main_menu(m, marks)
            with open(os.path.join(listener.drive, "TARVE.EXE"), "r+b") as f:
                f.truncate(1000)
            for m in machines:
                m.key("d")
            for m in machines:
                marks[m] = m.wait_for(pair.LAUNCH_PROMPT, 90, marks[m])
            for m in machines:
                m.key("space")
            self.assertEqual(listener.wait_exit(300), 1, listener.tail())
            self.assert_game_in_step(listener)
            self.assertNotIn(pair.RETURNED, listener.output())
            marks[caller] = caller.wait_for(pair.RETURNED, 300, marks[caller])
            self.assertEqual(pair.quit_all([caller]), [0])
        finally:
            for m in machines:
                m.stop()


if __name__ == "__main__":
    pair.skip_if_missing()
    unittest.main()
