"""DOSBox's null-modem cable as it comes (transparent:0: its handshake on)
against the Linux tarve. A raw TCP line takes the handshake's bytes for data
and the game reports the damage; ",handshake" on TARVE's line speaks it and
the game stays in step."""

import sys
import unittest

import dosbox_harness as h
import pair
from test_mixed_pair import MODEM_CFG, HostTarve, host_missing, play_against_dos


class Handshake(pair.DosPairCase):
    def play(self, suffix):
        """A whole game between the host TARVE on listen:PORT`suffix` and a
        DOSBox whose cable keeps DOSBox's default; returns both transcripts."""
        port = h.free_port()
        host = HostTarve("listen:127.0.0.1:%d%s" % (port, suffix))
        dos = h.Machine("dos", "nullmodem server:127.0.0.1 port:%d" % port, MODEM_CFG)
        machines = (host, dos)
        try:
            play_against_dos(self, host, dos)
            return host.output(), dos.output()
        finally:
            for m in machines:
                m.stop()

    def test_without_handshake_the_game_reports_damage(self):
        host, dos = self.play("")
        report = pair.game_report(host) + pair.game_report(dos)
        print("\n".join(report))
        self.assertFalse(any(line.startswith("VELT: in step:") for line in report), "\n".join(report))
        self.assertTrue(any(line.startswith("VELT: FAILED") for line in report), "\n".join(report))

    def test_with_handshake_the_game_is_in_step(self):
        host, dos = self.play(",handshake")
        self.assertIn(b"VELT: in step: all 150 packets intact and in order", host)
        self.assertIn(b"VELT: in step: all 150 packets intact and in order", dos)


if __name__ == "__main__":
    pair.skip_if_missing()
    missing = host_missing()
    if missing:
        print("handshake test skipped, missing: " + ", ".join(missing))
        sys.exit(77)
    unittest.main()
