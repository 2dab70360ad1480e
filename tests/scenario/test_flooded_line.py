"""A far end that sends faster than the line carries costs TARVE little and
does not slow its answers to keys.

The far end writes to TARVE's TCP line as fast as the socket takes bytes, at
9600 bit/s (960 bytes a second carried), for the whole test. TARVE waits in
the main menu (where nobody reads rx_queue) and then in talk mode (where each
byte carried is shown). In each, over a few seconds:

  - TARVE's process, all its threads, uses under 10 % of one core
    (user + system time from /proc, against the wall time);
  - a key is answered within 100 ms: in the main menu 's' brings the
    statistics and the menu again, in talk mode a typed key's echo shows.
    The median of several presses counts, so that one slow moment of a
    loaded machine does not decide.

Depends on the device thread sleeping while the line is behind (it must not
poll a socket it is not going to read): the mend is the "honest speed"
issue's; until it is in, this test fails.
"""

import os
import socket
import statistics
import threading
import time

import harness
from harness import MAIN_MENU, require

CPU_SHARE = 0.10
KEY_SECONDS = 0.100
WINDOW = 3.0
PRESSES = 7
TALK = b"Talk mode...  Press ESC to return\r\n\r\n"
TICKS = os.sysconf("SC_CLK_TCK")


class Flood:
    """Accepts TARVE's call, then sends 'x' bytes for as long as it runs."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.sent = 0
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.listener.settimeout(harness.DEFAULT_TIMEOUT)
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        conn.settimeout(0.2)
        chunk = b"x" * 65536
        with conn:
            while not self.stop:
                try:
                    self.sent += conn.send(chunk)
                except socket.timeout:
                    continue
                except OSError:
                    return

    def close(self):
        self.stop = True
        self.thread.join(5)
        self.listener.close()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def cpu_share(t):
    before, start = cpu_seconds(t.child.pid), time.monotonic()
    time.sleep(WINDOW)
    return (cpu_seconds(t.child.pid) - before) / (time.monotonic() - start)


def answer_time(t, key, answer):
    start = time.monotonic()
    t.send(key)
    t.expect(answer)
    return time.monotonic() - start


def flooded():
    flood = Flood()
    try:
        with harness.Session() as s:
            t = s.tarve(s.game_dir(b"BAUD=9600\r\n"), line=f"connect:127.0.0.1:{flood.port}")
            t.child.delaybeforesend = None  # pexpect's own 50 ms before each send is not TARVE's
            harness.connect_to_main_menu(t)
            deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
            while flood.sent < 1 << 20 and time.monotonic() < deadline:
                time.sleep(0.1)  # the socket buffers full: the line is behind from here on
            require(flood.sent >= 1 << 20, f"the far end got only {flood.sent} bytes out")

            menu_cpu = cpu_share(t)
            menu_keys = []
            for _ in range(PRESSES):
                menu_keys.append(answer_time(t, b"s", MAIN_MENU))
                time.sleep(0.1)

            t.key(b"t")
            t.expect(TALK)
            talk_cpu = cpu_share(t)
            talk_keys = []
            for key in b"ABCDEFG"[:PRESSES]:
                talk_keys.append(answer_time(t, bytes([key]), bytes([key])))
                time.sleep(0.1)
            t.key(harness.ESCAPE)
            t.expect(MAIN_MENU)
            t.key(b"q")
            require(t.wait_exit() == 0, "exit code")

            print(f"main menu: {menu_cpu:.1%} of a core, keys answered in a median "
                  f"{statistics.median(menu_keys) * 1000:.0f} ms (max {max(menu_keys) * 1000:.0f} ms)")
            print(f"talk mode: {talk_cpu:.1%} of a core, keys answered in a median "
                  f"{statistics.median(talk_keys) * 1000:.0f} ms (max {max(talk_keys) * 1000:.0f} ms)")
            for where, share, keys in (("main menu", menu_cpu, menu_keys), ("talk mode", talk_cpu, talk_keys)):
                require(share < CPU_SHARE, f"{where}: a flooded line costs {share:.1%} of a core")
                require(statistics.median(keys) < KEY_SECONDS,
                        f"{where}: keys answered in a median {statistics.median(keys) * 1000:.0f} ms")
    finally:
        flood.close()


if __name__ == "__main__":
    harness.need_binaries(harness.TARVE_BIN)
    results = harness.Results()
    results.run("a flooded line: CPU and key answers", flooded)
    results.finish()
