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
            marks = pair.connect(machines)
            self.assertEqual(pair.play_and_quit(machines, marks), [0, 0])
            self.assert_played_in_step(machines)
        finally:
            for m in machines:
                m.stop()


if __name__ == "__main__":
    pair.skip_if_missing()
    unittest.main()
