"""DOSBox null-modem cables that run through tarve-tap: two DOS PCs, once
with transparent:1 (raw bytes), once with DOSBox's handshake (transparent:0)
and the tap told so, and a DOS PC calling the Linux tarve. The games play in
step, and the tap's trace decodes to every packet both games sent."""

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
    def start_tap(self, path, listen_port, handshake=False):
        argv = [TAP, "-o", path, "--speed", "115200",
                "listen:127.0.0.1:0" + (",handshake" if handshake else ""),
                "connect:127.0.0.1:%d" % listen_port]
        tap = subprocess.Popen(argv, stderr=subprocess.PIPE)
        first = tap.stderr.readline().decode()
        m = re.search(r"listening on 127\.0\.0\.1:(\d+),", first)
        self.assertIsNotNone(m, first)
        return tap, int(m.group(1))

    def stop_tap(self, tap):
        tap.terminate()
        self.assertEqual(tap.wait(10), 0)
        tap.stderr.close()

    def assert_trace_holds_the_games(self, path, caller_player):
        """Direction 0 comes from the caller, 1 from the listener."""
        analysis = tarve_trace.Analysis(tarve_trace.Trace(path))
        for d, player in ((0, caller_player), (1, 1 - caller_player)):
            got = [bytes(p.data) for p in analysis.packets[d] if p.end is not None and p.kind == "game"]
            got = [g for g in got if not g.startswith(b"VELT")]
            want = test_trace.game_packets(player, COUNT, SIZES, FILL_EVERY)
            self.assertEqual(len(got), len(want), "direction %d" % d)
            self.assertTrue(got == want, "direction %d: the packets differ" % d)
            self.assertTrue(any(p.kind == "sync" for p in analysis.packets[d]), "no sync packets")
        return analysis

    def test_dos_calls_host_through_the_tap(self):
        import test_mixed_pair as mixed
        if mixed.host_missing():
            self.skipTest("no host tarve")
        port = h.free_port()
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "tap.trc")
            host = mixed.HostTarve("listen:127.0.0.1:%d" % port)
            tap, tap_port = self.start_tap(path, port)
            dos = h.Machine("dos", "nullmodem server:127.0.0.1 port:%d transparent:1" % tap_port, mixed.MODEM_CFG)
            machines = (host, dos)
            try:
                mixed.play_against_dos(self, host, dos)
                self.assert_game_in_step(dos)
                self.assertIn(b"VELT: in step: all 150 packets intact and in order", host.output())
                dos_player = pair.number_after(pair.game_report(dos.output()), r"VELT: player (\d)")
            finally:
                for m in machines:
                    m.stop()
                self.stop_tap(tap)
            self.assert_trace_holds_the_games(path, dos_player)

    def play_through_tap(self, handshake):
        listen_port = h.free_port()
        transparent = "transparent:0" if handshake else "transparent:1"
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "tap.trc")
            tap, tap_port = self.start_tap(path, listen_port, handshake)
            listener = h.Machine("listener", "nullmodem port:%d %s" % (listen_port, transparent),
                                 pair.BASE_CFG + b"PLAYER=0\n")
            caller = h.Machine("caller", "nullmodem server:127.0.0.1 port:%d %s" % (tap_port, transparent),
                               pair.BASE_CFG + b"PLAYER=1\n")
            machines = (listener, caller)
            try:
                marks = pair.connect(machines)
                self.assertEqual(pair.play_and_quit(machines, marks), [0, 0])
                self.assert_played_in_step(machines)
            finally:
                for mc in machines:
                    mc.stop()
                self.stop_tap(tap)
            analysis = self.assert_trace_holds_the_games(path, 1)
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
