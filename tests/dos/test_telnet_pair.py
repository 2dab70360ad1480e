"""DOSBox's null-modem cable with telnet:1 against the Linux tarve on a
",telnet" line, each way round: DOSBox calls TARVE's listener, and TARVE
calls DOSBox's. Both play a whole game in step, and the host's trace shows
the game's own 0xFF and CR NUL bytes crossing and what Telnet agreed."""

import os
import sys
import tempfile
import unittest

import dosbox_harness as h
import pair
from test_mixed_pair import MODEM_CFG, HostTarve, host_missing, play_against_dos

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import tarve_trace  # noqa: E402

IN_STEP = b"VELT: in step: all 150 packets intact and in order"


class TelnetPair(pair.DosPairCase):
    def play(self, host_line, dos_cable):
        """A whole game; returns the host's trace, read."""
        port = h.free_port()
        trace = tempfile.NamedTemporaryFile(prefix="tarve-telnet-", suffix=".trace", delete=False).name
        host = HostTarve(host_line % port, env={"TARVE_TRACE": trace})
        dos = h.Machine("dos", dos_cable % port, MODEM_CFG)
        machines = (host, dos)
        try:
            play_against_dos(self, host, dos)
            self.assertIn(IN_STEP, host.output())
            self.assertIn(IN_STEP, dos.output())
            return tarve_trace.Trace(trace)
        finally:
            for m in machines:
                m.stop()
            os.unlink(trace)

    def check_trace(self, trace):
        notes = [tarve_trace._text(p) for kind, _, p in trace.records if kind == tarve_trace.INFO]
        print("\n".join(n for n in notes if n.startswith("telnet=")))
        self.assertTrue(any(n.startswith("telnet=") for n in notes), notes)
        # The bytes that Telnet escapes or pads crossed both ways as the
        # games wrote them, and the games agree on every packet.
        for direction in (0, 1):
            data = bytes(trace.stream[direction].data)
            self.assertIn(b"\xff", data)
            self.assertIn(b"\r\x00", data)

    def test_dosbox_calls_a_telnet_listener(self):
        self.check_trace(self.play("listen:127.0.0.1:%d,telnet",
                                   "nullmodem server:127.0.0.1 port:%d telnet:1"))

    def test_tarve_calls_a_dosbox_telnet_listener(self):
        self.check_trace(self.play("connect:127.0.0.1:%d,telnet", "nullmodem port:%d telnet:1"))


if __name__ == "__main__":
    pair.skip_if_missing()
    missing = host_missing()
    if missing:
        print("telnet pair skipped, missing: " + ", ".join(missing))
        sys.exit(77)
    unittest.main()
