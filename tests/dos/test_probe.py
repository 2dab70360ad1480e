"""The measuring build (dos/probe): two DOS PCs at 3000 cycles play a game
with the timing points compiled into TARVE.EXE and VELT.EXE, and each game
prints at its end a table of every step's summed time, every step having
run and taken time. The normal TARVE.EXE carries none of it."""

import os
import re
import unittest

if os.environ.get("TARVE_DOS_PROBE_BUILD"):
    os.environ["TARVE_DOS_BUILD"] = os.environ["TARVE_DOS_PROBE_BUILD"]

import dosbox_harness as h  # noqa: E402
import pair  # noqa: E402

STEPS = ["uart handler", "receive drain", "transmit burst", "get", "packet reader", "send", "framing",
         "send to first transmit", "clock reading", "game check", "game next packet"]
LINE = re.compile(r"PROBE: (.+?) +(\d+) times +(\d+) us +(\d+) us each")


def probe_table(output):
    """{step: (times, total us)} from a game's transcript."""
    return {m.group(1): (int(m.group(2)), int(m.group(3))) for m in LINE.finditer(output.decode("latin-1"))}


class ProbeBuild(pair.DosPairCase):
    def test_each_side_prints_every_step_timed(self):
        port = h.free_port()
        machines = (h.Machine("listener", "nullmodem port:%d transparent:1" % port, pair.BASE_CFG + b"PLAYER=0\n",
                              cycles="3000"),
                    h.Machine("caller", "nullmodem server:127.0.0.1 port:%d transparent:1" % port,
                              pair.BASE_CFG + b"PLAYER=1\n", cycles="3000"))
        try:
            marks = pair.connect(machines)
            self.assertEqual(pair.play_and_quit(machines, marks, 600), [0, 0])
            self.assert_played_in_step(machines)
            for m in machines:
                table = probe_table(m.output())
                print("%s: %s" % (m.name, table))
                self.assertEqual(sorted(table), sorted(STEPS), m.tail())
                for step, (times, us) in table.items():
                    self.assertGreater(times, 0, "%s: %s never ran" % (m.name, step))
                    self.assertGreater(us, 0, "%s: %s took no time" % (m.name, step))
                # Each of the 150 tics sends one packet and takes one in;
                # the closing packet after the last tic is a send of its own.
                self.assertEqual(table["send"][0], 151)
                self.assertEqual(table["game next packet"][0], 150)
                self.assertEqual(table["game check"][0], 150)
        finally:
            for m in machines:
                m.stop()

    def test_the_normal_build_has_no_timing_point(self):
        normal = os.path.dirname(os.path.normpath(h.DOS_BUILD))
        with open(os.path.join(normal, "TARVE.EXE.elf.map")) as f:
            self.assertNotIn("probe_", f.read())
        with open(os.path.join(h.DOS_BUILD, "TARVE.EXE.elf.map")) as f:
            self.assertIn("probe_now", f.read())


if __name__ == "__main__":
    pair.skip_if_missing()
    unittest.main()
