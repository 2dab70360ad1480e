"""A packet of the synchronisation lost on the line: both sides still reach the
launch prompt with different players, and their game plays in step.

Two TARVEs call a relay in this test, which passes the bytes on both ways and
drops exactly one packet: the first copy of one packet text in one direction.
Every packet of the two exchanges is dropped in turn:

  PLAYER=0 and PLAYER=1, A first:  PLAY0_0, PLAY1_1, PLAY0_2, PLAY1_3
  PLAYER=0 on both, A first:       PLAY0_0, PLAY1_0, PLAY0_1, PLAY1_2, PLAY0_3

Most losses are mended by the copy each side sends again once a second. The
next to last packet (PLAY0_2, PLAY1_2) is another matter: the side that sent
it has finished and waits at its launch prompt, sending nothing more; the
other side goes on repeating its own packet. The side at the prompt answers
such a repeat with its last packet again, and the other side finishes too.

Which packets an exchange has depends a little on timing (a second copy of
A's first packet can be queued at B before B starts, and B takes both); a
case whose packet never came is run again.
"""

import select
import socket
import threading
import time

import harness
from harness import LAUNCH_PROMPT, RETURNED, require

GAME = b"DEVPARM=count=40 sizes=12,5\r\n"
TRIES = 3


class Relay:
    """A listens on one port, B on another; bytes go across, frame by frame,
    except the first frame whose data is `drop` going the direction `towards`."""

    def __init__(self, drop, towards):
        self.drop, self.towards = drop, towards
        self.dropped = False
        self.stop = False
        self.listeners = {}
        for side in "AB":
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", 0))
            s.listen(1)
            self.listeners[side] = s
        self.ports = {side: s.getsockname()[1] for side, s in self.listeners.items()}
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        conns = {}
        for side, s in self.listeners.items():
            s.settimeout(harness.DEFAULT_TIMEOUT)
            try:
                conns[side], _ = s.accept()
            except OSError:
                return
        other = {"A": "B", "B": "A"}
        pending = {"A": bytearray(), "B": bytearray()}  # bytes of the frame under way, by sender
        while not self.stop:
            ready, _, _ = select.select(list(conns.values()), [], [], 0.1)
            for side, conn in conns.items():
                if conn not in ready:
                    continue
                chunk = conn.recv(4096)
                if not chunk:
                    return
                for frame in self._frames(pending[side], chunk):
                    if not self.dropped and other[side] == self.towards and self._data(frame) == self.drop:
                        self.dropped = True
                        continue
                    conns[other[side]].sendall(frame)

    @staticmethod
    def _frames(buffer, chunk):
        """Complete frames (data, 0x70, end byte) out of buffer + chunk."""
        frames = []
        for byte in chunk:
            buffer.append(byte)
            n = len(buffer)
            if n >= 2 and buffer[-2] == 0x70 and byte != 0x70:
                # 0x70 0x70 is a data byte; count the run of 0x70 before byte.
                run = 0
                while run < n - 1 and buffer[n - 2 - run] == 0x70:
                    run += 1
                if run % 2 == 1:
                    frames.append(bytes(buffer))
                    buffer.clear()
        return frames

    @staticmethod
    def _data(frame):
        return frame[:-2].replace(b"\x70\x70", b"\x70")

    def close(self):
        self.stop = True
        self.thread.join(5)
        for s in self.listeners.values():
            s.close()


def config(player):
    return b"BAUD=115200\r\nPLAYER=%d\r\n" % player + GAME


def player_at_prompt(t, before):
    m = [line for line in before.split(b"\r\n") if line.startswith(b"  player = ")]
    require(m, f"{t.name}: no player line before the launch prompt")
    return int(m[-1].split(b"= ")[1])


def one_exchange(players, drop, towards):
    """True when the dropped packet came and both sides got over it; False when
    it never came (another exchange than the one named)."""
    relay = Relay(drop, towards)
    try:
        with harness.Session() as s:
            a = s.tarve(s.game_dir(config(players[0])), line=f"connect:127.0.0.1:{relay.ports['A']}", name="A")
            b = s.tarve(s.game_dir(config(players[1])), line=f"connect:127.0.0.1:{relay.ports['B']}", name="B")
            for t in (a, b):
                harness.connect_to_main_menu(t)
            a.key(b"d")
            a.expect(b"wrote: 'PLAY%d_0'\r\n" % players[0])
            b.key(b"d")
            before = {}
            for t in (a, b):
                before[t.name] = t.expect(LAUNCH_PROMPT, 10)
            if not relay.dropped:
                for t in (a, b):
                    t.key(harness.ESCAPE)
                return False
            got = sorted(player_at_prompt(t, before[t.name]) for t in (a, b))
            require(got == [0, 1], f"players {got}")
            for t in (a, b):
                t.key(b" ")
            for t in (a, b):
                t.expect(b"VELT: in step: all 40 packets intact and in order", 20)
                t.expect(RETURNED)
            # A lost packet is covered by the games' own waits; none of the
            # machine's wakes may have been covered by a timeout.
            for t in (a, b):
                t.expect(harness.MAIN_MENU)
                t.key(b"q")
            for t in (a, b):
                code = t.wait_exit()
                require(code == 0, f"{t.name}: exit code {code}")
            harness.require_no_late_wakes(a, b)
            return True
    finally:
        relay.close()


def each_packet_lost(players, exchange):
    for i, text in enumerate(exchange):
        towards = "B" if i % 2 == 0 else "A"  # A sends the first packet
        for attempt in range(TRIES):
            if one_exchange(players, text, towards):
                break
        else:
            raise harness.Failure(f"{text.decode()} towards {towards} never came in {TRIES} exchanges")


if __name__ == "__main__":
    harness.need_binaries(harness.TARVE_BIN, harness.VELT_EXE)
    results = harness.Results()
    results.run("PLAYER=0 and PLAYER=1: each packet lost in turn", each_packet_lost, (0, 1),
                [b"PLAY0_0", b"PLAY1_1", b"PLAY0_2", b"PLAY1_3"])
    results.run("PLAYER=0 on both: each packet lost in turn", each_packet_lost, (0, 0),
                [b"PLAY0_0", b"PLAY1_0", b"PLAY0_1", b"PLAY1_2", b"PLAY0_3"])
    results.finish()
