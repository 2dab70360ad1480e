"""Two DOS PCs as slow as a 386 (DOSBox at a fixed 3000 cycles) and as fast
as DOSBox goes, on a null-modem cable at 38400 and 115200 bit/s: a whole
game in step, every packet intact and in order, none lost or doubled, on
TARVE's 16550A path and on its 8250 path (TARVE_UART=8250 hides the FIFO).
bench_dos.py measures the goodput of the same runs."""

import unittest

import dosbox_harness as h
import pair

RUNS = [("3000", baud, uart) for baud in (38400, 115200) for uart in ("16550", "8250")]
RUNS += [("max", baud, uart) for baud in (38400, 115200) for uart in ("16550", "8250")]


class SlowPc(pair.DosPairCase):
    def test_a_game_in_step_on_a_slow_and_a_fast_pc(self):
        for cycles, baud, uart in RUNS:
            with self.subTest(cycles=cycles, baud=baud, uart=uart):
                env = ("TARVE_UART=8250",) if uart == "8250" else ()
                port = h.free_port()
                cfg = pair.BASE_CFG.replace(b"BAUD=115200", b"BAUD=%d" % baud)
                machines = (h.Machine("listener", "nullmodem port:%d transparent:1" % port, cfg + b"PLAYER=0\n",
                                      environment=env, cycles=cycles),
                            h.Machine("caller", "nullmodem server:127.0.0.1 port:%d transparent:1" % port,
                                      cfg + b"PLAYER=1\n", environment=env, cycles=cycles))
                try:
                    marks = pair.connect(machines)
                    self.assertEqual(pair.play_and_quit(machines, marks, 600), [0, 0])
                    self.assert_played_in_step(machines)
                    for m in machines:
                        self.assertIn(b"UART is an 8250" if uart == "8250" else b"UART is a 16550", m.output())
                finally:
                    for m in machines:
                        m.stop()


if __name__ == "__main__":
    pair.skip_if_missing()
    unittest.main()
