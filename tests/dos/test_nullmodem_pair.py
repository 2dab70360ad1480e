"""Two DOS PCs joined by DOSBox's null-modem cable over loopback TCP: both
operators declare the line connected, play the DOS stand-in game and quit."""

import unittest

import dosbox_harness as h
import pair


class NullModemPair(pair.DosPairCase):
    def test_connected_line_plays_a_game_in_step(self):
        port = h.free_port()
        listener = h.Machine("listener", "nullmodem port:%d transparent:1" % port,
                             pair.BASE_CFG + b"PLAYER=0\n")
        caller = h.Machine("caller", "nullmodem server:127.0.0.1 port:%d transparent:1" % port,
                           pair.BASE_CFG + b"PLAYER=1\n")
        machines = (listener, caller)
        try:
            listener.start()
            caller.start()
            marks = {}
            for m in machines:
                marks[m] = pair.start_up(m)
            for m in machines:
                m.key("c")
            # The first to reach the launch prompt waits there for its
            # operator while the other one synchronises too.
            for m in machines:
                marks[m] = m.wait_for(pair.MAIN_MENU, 30, marks[m])
                m.key("d")
            for m in machines:
                marks[m] = m.wait_for(pair.LAUNCH_PROMPT, 90, marks[m])
            for m in machines:
                m.key("space")
            for m in machines:
                marks[m] = m.wait_for(pair.RETURNED, 300, marks[m])
                marks[m] = m.wait_for(pair.MAIN_MENU, 30, marks[m])
            for m in machines:
                self.assertEqual(pair.quit_from_menu(m, marks[m]), 0, m.tail())
            players = {}
            for m in machines:
                self.assert_game_in_step(m)
                players[m] = pair.number_after(pair.game_report(m.output()), r"VELT: player (\d)")
            self.assertEqual(sorted(players.values()), [0, 1])
            for m in machines:
                self.assert_launch_listing(m, players[m])
        finally:
            for m in machines:
                m.stop()


if __name__ == "__main__":
    pair.skip_if_missing()
    unittest.main()
