"""Two DOS PCs whose DOSBox null-modem cable runs through tarve-tap: they
play the DOS stand-in game in step, and the tap's trace decodes to every
packet both games sent. Once with transparent:1 (raw bytes), once with
DOSBox's handshake (transparent:0) and the tap told so."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

import dosbox_harness as h
import pair

SOURCE = os.environ.get("TARVE_SOURCE") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TARVE_BUILD") or os.path.join(SOURCE, "build")
TAP = os.path.join(BUILD, "tarve-tap")
sys.path.insert(0, os.path.join(SOURCE, "tools"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "scenario"))
import tarve_trace  # noqa: E402
import test_trace  # noqa: E402  (the stand-in game's packets)

COUNT = 150
SIZES = [12, 32, 7, 64, 0, 128, 512]
FILL_EVERY = 5


class TapPair(pair.DosPairCase):
    def play_through_tap(self, handshake):
        listen_port = h.free_port()
        transparent = "transparent:0" if handshake else "transparent:1"
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "tap.trc")
            argv = [TAP, "-o", path, "--speed", "115200",
                    "listen:127.0.0.1:0" + (",handshake" if handshake else ""),
                    "connect:127.0.0.1:%d" % listen_port]
            tap = subprocess.Popen(argv, stderr=subprocess.PIPE)
            try:
                first = tap.stderr.readline().decode()
                m = re.search(r"listening on 127\.0\.0\.1:(\d+),", first)
                self.assertIsNotNone(m, first)
                listener = h.Machine("listener", "nullmodem port:%d %s" % (listen_port, transparent),
                                     pair.BASE_CFG + b"PLAYER=0\n")
                caller = h.Machine("caller", "nullmodem server:127.0.0.1 port:%s %s" % (m.group(1), transparent),
                                   pair.BASE_CFG + b"PLAYER=1\n")
                machines = (listener, caller)
                try:
                    marks = pair.connect(machines)
                    self.assertEqual(pair.play_and_quit(machines, marks), [0, 0])
                    self.assert_played_in_step(machines)
                finally:
                    for mc in machines:
                        mc.stop()
            finally:
                tap.terminate()
                tap.wait(10)
                tap.stderr.close()
            analysis = tarve_trace.Analysis(tarve_trace.Trace(path))
            # Direction 0 comes from the caller (player 1), 1 from the listener.
            for d, player in ((0, 1), (1, 0)):
                got = [bytes(p.data) for p in analysis.packets[d] if p.end is not None and p.kind == "game"]
                got = [g for g in got if not g.startswith(b"VELT")]
                want = test_trace.game_packets(player, COUNT, SIZES, FILL_EVERY)
                self.assertEqual(len(got), len(want), "direction %d" % d)
                self.assertTrue(got == want, "direction %d: the packets differ" % d)
                self.assertTrue(any(p.kind == "sync" for p in analysis.packets[d]), "no sync packets")
            controls = [p for k, _, p in analysis.trace.records if k == tarve_trace.CONTROL]
            if handshake:
                self.assertEqual({p[0] for p in controls}, {0, 1}, "control changes from both sides")
            else:
                self.assertEqual(controls, [])

    def test_raw_cable_through_the_tap(self):
        self.play_through_tap(False)

    def test_handshake_cable_through_the_tap(self):
        self.play_through_tap(True)


if __name__ == "__main__":
    pair.skip_if_missing()
    if not os.access(TAP, os.X_OK):
        print("DOS tests skipped, missing: tarve-tap (build first)")
        sys.exit(77)
    unittest.main()
