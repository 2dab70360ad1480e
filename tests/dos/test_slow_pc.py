"""Two DOS PCs as slow as a 386 (DOSBox at a fixed 3000 cycles) and as fast
as DOSBox goes, on a null-modem cable at 38400 and 115200 bit/s: a whole
game in step, every packet intact and in order, none lost or doubled. The
game reports how long its exchange took; the goodput (the game's bytes both
ways against the line's byte rate) is printed for each run."""

import unittest

import dosbox_harness as h
import pair

RUNS = [(cycles, baud) for cycles in ("3000", "max") for baud in (38400, 115200)]


class SlowPc(pair.DosPairCase):
    def test_a_game_in_step_on_a_slow_and_a_fast_pc(self):
        for cycles, baud in RUNS:
            with self.subTest(cycles=cycles, baud=baud):
                port = h.free_port()
                cfg = pair.BASE_CFG.replace(b"BAUD=115200", b"BAUD=%d" % baud)
                machines = (h.Machine("listener", "nullmodem port:%d transparent:1" % port, cfg + b"PLAYER=0\n",
                                      cycles=cycles),
                            h.Machine("caller", "nullmodem server:127.0.0.1 port:%d transparent:1" % port,
                                      cfg + b"PLAYER=1\n", cycles=cycles))
                try:
                    marks = pair.connect(machines)
                    self.assertEqual(pair.play_and_quit(machines, marks, 600), [0, 0])
                    self.assert_played_in_step(machines)
                    for m in machines:
                        report = pair.game_report(m.output())
                        sent = pair.number_after(report, r"sent \d+ packets, (\d+) bytes")
                        got = pair.number_after(report, r"received \d+ packets, (\d+) bytes")
                        print("cycles=%s %d bit/s %s: sent %d, received %d bytes" % (cycles, baud, m.name, sent, got))
                finally:
                    for m in machines:
                        m.stop()


if __name__ == "__main__":
    pair.skip_if_missing()
    unittest.main()
