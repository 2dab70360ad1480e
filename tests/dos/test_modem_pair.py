"""Two DOS PCs with DOSBox's soft modems: one operator answers, the other
dials the first one's listening port by the DIAL= number of MODEM.CFG; both
play the DOS stand-in game and quit, which hangs the modems up."""

import unittest

import dosbox_harness as h
import pair

MODEM_CFG = pair.BASE_CFG + b"INIT1=ATZ\nHANGUP=ATH0\n"


class ModemPair(pair.DosPairCase):
    def test_dial_and_answer_then_play_a_game_in_step(self):
        port = h.free_port()
        answerer = h.Machine("answerer", "modem listenport:%d" % port, MODEM_CFG + b"PLAYER=0\n")
        dialler = h.Machine("dialler", "modem", MODEM_CFG + b"PLAYER=1\nDIAL=127.0.0.1:%d\n" % port)
        machines = (answerer, dialler)
        try:
            answerer.start()
            dialler.start()
            marks = {m: pair.start_up(m) for m in machines}
            answerer.key("a")
            marks[answerer] = answerer.wait_for(b"Waiting for ring...\r\n", 30, marks[answerer])
            dialler.key("d")
            marks[dialler] = dialler.wait_for(b"Dial 127.0.0.1:%d? (y/n): " % port, 30, marks[dialler])
            dialler.key("y")
            marks[dialler] = dialler.wait_for(b"Dialing 127.0.0.1:%d\r\n" % port, 30, marks[dialler])
            for m in machines:
                marks[m] = m.wait_for(b"Modem response: CONNECT", 60, marks[m])
            self.assertIn(b"Modem command : ATA\r\n", answerer.output())
            self.assertIn(b"Modem command : ATDT127.0.0.1:%d\r\n" % port, dialler.output())
            self.assertEqual(pair.play_and_quit(machines, marks), [0, 0])
            self.assert_played_in_step(machines)
            for m in machines:
                self.assertIn(b"Modem command : ATH0\r\n", m.output()[marks[m]:])
        finally:
            for m in machines:
                m.stop()


if __name__ == "__main__":
    pair.skip_if_missing()
    unittest.main()
