#!/usr/bin/env python3
"""LOCKSTEP.COM, the benchmark's bare serial loop, in two DOSBoxes: each
variant plays every tic in step and reports what it sent and when the other
side's frames came, as the benchmark reads it; and sides that disagree on a
frame's size both fail, so a run that lost or gained bytes never counts."""

import os
import re
import shutil
import sys
import unittest

import dosbox_harness as h
import pair

MIXED = (12, 32, 7, 64, 0, 128, 512)
TICS = 70


def run_pair(variant, listener_sizes, caller_sizes):
    """Both sides' exit codes and reports."""
    port = h.free_port()
    sides = (("listener", "nullmodem port:%d transparent:1" % port, listener_sizes),
             ("caller", "nullmodem server:127.0.0.1 port:%d transparent:1" % port, caller_sizes))
    machines = [h.Machine(name, serial, b"", program="LOCKSTEP.COM %s 1 %d %s" % (
        variant, TICS, ",".join(map(str, sizes)))) for name, serial, sizes in sides]
    try:
        for m in machines:
            shutil.copy(os.path.join(h.DOS_BUILD, "LOCKSTEP.COM"), m.drive)
            m.start()
        return [(m.wait_exit(120), re.findall(r"LOCKSTEP: [^\r]*", m.output().decode("latin-1")))
                for m in machines]
    finally:
        for m in machines:
            m.stop()


class ReferenceLoop(unittest.TestCase):
    def test_variants_play_in_step(self):
        expected = sum(MIXED[t % len(MIXED)] for t in range(TICS))
        for variant in ("P", "I"):
            with self.subTest(variant=variant):
                for code, report in run_pair(variant, MIXED, MIXED):
                    text = "\n".join(report)
                    self.assertEqual(code, 0, text)
                    self.assertIn("LOCKSTEP: in step: all %d frames intact and in order" % TICS, report, text)
                    self.assertEqual(pair.number_after(report, r"sent (\d+) frames"), TICS, text)
                    self.assertEqual(pair.number_after(report, r"sent \d+ frames, (\d+) bytes"), expected, text)
                    self.assertEqual(pair.number_after(report, r"received \d+ frames, (\d+) bytes"), expected, text)
                    self.assertGreater(pair.number_after(report, r"first to last frame received: (\d+) ms"), 0, text)

    def test_frames_of_another_size_fail_both_sides(self):
        for code, report in run_pair("I", (12, 32), (12, 33)):
            text = "\n".join(report)
            self.assertEqual(code, 1, text)
            self.assertIn("LOCKSTEP: FAILED at tic 1 of %d: a damaged, lost or out-of-order frame" % TICS, report,
                          text)


if __name__ == "__main__":
    missing = h.missing_tools()
    if not os.path.exists(os.path.join(h.DOS_BUILD, "LOCKSTEP.COM")):
        missing.append(os.path.join(h.DOS_BUILD, "LOCKSTEP.COM"))
    if missing:
        print("DOS tests skipped, missing: " + ", ".join(missing))
        sys.exit(77)
    unittest.main()
