"""The line monitor: TARVE_TRACE on the real tarve, tarve-tap between two
programs, and the decoder and picture of tools/tarve_trace.py.

A game of the stand-in VELT.EXE is fully known in advance (every packet
follows from the tic and the player), so its trace must decode to exactly
the packets the game sent and got.
"""

import json
import os
import random
import re
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

import harness
from harness import require
import test_two_players as two

TOOL = os.path.join(harness.SOURCE, "tools", "tarve_trace.py")
TAP = os.path.join(harness.BUILD, "tarve-tap")
sys.path.insert(0, os.path.dirname(TOOL))
import tarve_trace  # noqa: E402

COUNT = 90
SIZES = [0, 7, 512, 33, 1, 112]
FILL_EVERY = 4
WORDS = [b"count=%d" % COUNT, b"sizes=" + b",".join(b"%d" % s for s in SIZES), b"fill70=%d" % FILL_EVERY]


# ---- The stand-in game's packets, as game/velt_packet.h builds them ---------------

def _move(tic, player):
    x = (tic * 2654435761 + player * 40503 + 0x9E37) & 0xFFFFFFFF
    x ^= x >> 15
    return (x ^ (x >> 8)) & 0xFF


def game_packets(player, count=COUNT, sizes=SIZES, fill_every=FILL_EVERY):
    out, checksum = [], 0x56454C54
    for tic in range(count):
        size = sizes[tic % len(sizes)]
        if fill_every and tic % fill_every == fill_every - 1:
            out.append(b"\x70" * size)
        else:
            header = tic.to_bytes(4, "little") + bytes([player, _move(tic, player)]) + \
                size.to_bytes(2, "little") + checksum.to_bytes(4, "little")
            body = bytes((tic * 29 + player * 101 + i * 7 + (i >> 8) * 3) & 0xFF for i in range(size))
            out.append((header + body[12:])[:size])
        checksum = ((checksum ^ _move(tic, 0)) * 16777619) & 0xFFFFFFFF
        checksum = ((checksum ^ _move(tic, 1)) * 16777619) & 0xFFFFFFFF
    return out


def decode(path, *extra):
    result = subprocess.run([sys.executable, TOOL, "packets", path, "--json", *extra],
                            capture_output=True, timeout=120)
    require(result.returncode == 0, f"decoder: {result.stderr.decode()}")
    return json.loads(result.stdout)


def by_direction(packets, name):
    return [p for p in packets if p["direction"] == name]


def check_game_direction(name, packets, player, game, sync_texts):
    """One direction of a recorded game: the synchronisation packets, then
    every tic's packet in order with the game's nudges among them, then the
    closing packet; all of them ended, none oversize."""
    require(all(p["unfinished"] is None and p["end_byte"] == 0 for p in packets),
            f"{name}: unfinished or odd packets: {[p for p in packets if p['unfinished'] or p['end_byte']][:3]}")
    data = [bytes.fromhex(p["data"]) for p in packets]
    kinds = [p["kind"] for p in packets]
    syncs = [d for d, k in zip(data, kinds) if k == "sync"]
    require(syncs == sync_texts, f"{name}: sync packets {syncs}, expected {sync_texts}")
    rest = [d for d, k in zip(data, kinds) if k != "sync"]
    nudges = rest.count(b"VELTn")
    rest = [d for d in rest if d != b"VELTn"]
    expected = game_packets(player) + [b"VELTe"]
    require(len(rest) == len(expected), f"{name}: {len(rest)} game packets, expected {len(expected)}")
    for n, (got, want) in enumerate(zip(rest, expected)):
        require(got == want, f"{name}: packet {n} is {got[:16].hex()}..., expected {want[:16].hex()}...")
    require(sum(len(d) for d in rest) + 5 * nudges == game["bytes"], f"{name}: bytes differ from the game's {game}")
    require(nudges == game["nudges"], f"{name}: {nudges} nudges, the game says {game['nudges']}")
    escapes = sum(p["escapes"] for p in packets)
    require(escapes == sum(d.count(0x70) for d in data), f"{name}: escapes {escapes}")


def sync_lines(transcript, verb):
    return [m.group(1) for m in re.finditer(rb"%s: '([^']*)'\r\n" % verb, transcript)]


def both_to_launch_prompt(a, b):
    """Both to the main menu, then 'D' on both: each waits at the launch prompt."""
    for t in (a, b):
        harness.connect_to_main_menu(t)
    for t in (a, b):
        t.key(b"d")
    for t in (a, b):
        t.expect(harness.LAUNCH_PROMPT, 30)


def play_recorded(s, lines, env_a=None, env_b=None, baud=115200):
    """A and B play one game over the given lines; returns both games'
    reports and transcripts once both are back at the main menu."""
    cfg = two.config(WORDS).replace(b"BAUD=115200", b"BAUD=%d" % baud)
    a = s.tarve(s.game_dir(cfg), line=lines[0], env=env_a, name="A")
    b = s.tarve(s.game_dir(cfg), line=lines[1], env=env_b, name="B")
    for t in (a, b):
        harness.connect_to_main_menu(t)
    a.key(b"d")
    a.expect(b"wrote: 'PLAY0_0'\r\n")
    b.key(b"d")
    for t in (a, b):
        t.expect(harness.LAUNCH_PROMPT)
    ga, gb = two.play_both(a, b, 90)
    for g in (ga, gb):
        require(g["in_step"], f"the game fell out of step: {g}")
    return a, b, ga, gb


def expect_game_in_trace(packets, a, b, ga, gb, sent_name, received_name):
    """The trace, seen from A: what A sent is A's game, what came is B's.
    Every sync packet a side wrote crossed the line, whether the other side
    printed it, dropped it at the end of its exchange or gave it to its game."""
    check_game_direction(sent_name, by_direction(packets, sent_name), ga["player"],
                         {"bytes": ga["sent_bytes"], "nudges": ga["nudges_sent"]}, sync_lines(a.output(), b"wrote"))
    check_game_direction(received_name, by_direction(packets, received_name), gb["player"],
                         {"bytes": gb["sent_bytes"], "nudges": gb["nudges_sent"]}, sync_lines(b.output(), b"wrote"))


def quit_both(a, b):
    two.quit_both(a, b)


# ---- The tap as a program --------------------------------------------------------

class Tap:
    def __init__(self, session, target_port, trace=None, handshake=False, speed=None):
        argv = [TAP, "listen:127.0.0.1:0" + (",handshake" if handshake else ""), f"connect:127.0.0.1:{target_port}"]
        if trace:
            argv[1:1] = ["-o", trace]
        if speed:
            argv[1:1] = ["--speed", str(speed)]
        self.process = subprocess.Popen(argv, stderr=subprocess.PIPE, env=harness.base_environment())
        session.helpers.append(self.process)
        first = self.process.stderr.readline().decode()
        m = re.search(r"listening on 127\.0\.0\.1:(\d+),", first)
        require(m is not None, f"tap said {first!r}")
        self.port = int(m.group(1))

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=10)
        require(code == 0, f"tap exit {code}")


def tap_pair(session, **options):
    """A listening socket, a tap in front of it and a caller through the tap:
    (caller, called) sockets and the tap."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    tap = Tap(session, server.getsockname()[1], **options)
    caller = socket.create_connection(("127.0.0.1", tap.port), timeout=10)
    server.settimeout(10)
    called, _ = server.accept()
    server.close()
    for sk in (caller, called):
        sk.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sk.settimeout(30)
    return caller, called, tap


def collect(sock, count, got):
    """A thread that takes count bytes from sock into got."""
    def run():
        while len(got) < count:
            chunk = sock.recv(65536)
            if not chunk:
                break
            got.extend(chunk)
    t = threading.Thread(target=run)
    t.start()
    return t


def one_way_latency(caller, called, rounds):
    """Round trips of one byte through caller -> called -> caller; half of
    each, in ms."""
    out = []
    for i in range(rounds):
        b = bytes([i & 0xFF])
        start = time.perf_counter()
        caller.sendall(b)
        require(called.recv(1) == b, "a byte changed")
        called.sendall(b)
        require(caller.recv(1) == b, "a byte changed")
        out.append((time.perf_counter() - start) * 1e3 / 2)
    return out


def direct_pair():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    caller = socket.create_connection(server.getsockname(), timeout=10)
    called, _ = server.accept()
    server.close()
    for sk in (caller, called):
        sk.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sk.settimeout(30)
    return caller, called


# ---- cases ---------------------------------------------------------------------------

def recorded_game_decodes_to_the_games_packets():
    """TARVE_TRACE on A: the decoded trace is exactly what A's game sent and
    B's game sent, sync packets as the transcripts show them; the trace
    also has the connection, the speed and A's control lines."""
    with harness.Session() as s:
        tmp = s.scratch_dir()
        path = os.path.join(tmp, "a.trc")
        a, b, ga, gb = play_recorded(s, s.tcp_lines(), env_a={"TARVE_TRACE": path})
        quit_both(a, b)
        packets = decode(path)
        expect_game_in_trace(packets, a, b, ga, gb, "sent", "received")
        trace = tarve_trace.Trace(path)
        require(not trace.truncated and trace.speed == 115200 and trace.clock == 1, "header or speed")
        kinds = {k for k, _, _ in trace.records}
        require({tarve_trace.CONNECT, tarve_trace.DISCONNECT, tarve_trace.CONTROL, tarve_trace.STATUS,
                 tarve_trace.BACKLOG} <= kinds, f"records seen: {sorted(kinds)}")
        # DTR and RTS on while the UART was in use, off at the way out.
        controls = [p[1] for k, _, p in trace.records if k == tarve_trace.CONTROL]
        require(any(c & 3 == 3 for c in controls) and controls[-1] == 0, f"control lines {controls}")
        # Only the speed TARVE programmed, before it raised DTR and RTS: not
        # the divisor the UART had at power-on.
        setup = [(k, p) for k, _, p in trace.records if k in (tarve_trace.SPEED, tarve_trace.CONTROL)]
        require(setup[0] == (tarve_trace.SPEED, bytes(uvarint_bytes(115200))) and
                all(p == setup[0][1] for k, p in setup if k == tarve_trace.SPEED), f"speed and control records {setup}")
        summary = tarve_trace.Analysis(trace).summary(0)
        require(0.3 < summary["goodput_ratio"] <= 1.0, f"goodput {summary}")


def uvarint_bytes(v):
    out = []
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    return out + [v]


def _uvarint(data, i):
    value = shift = 0
    while True:
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, i


def trace_records(path):
    """A trace's records as trace_file.h defines them, read here on its own:
    (type, time ns, payload) in file order."""
    data = open(path, "rb").read()
    require(data[:8] == b"TARVETRC", f"{path}: no trace header")
    i, time = 12, 0
    while i < len(data):
        kind = data[i]
        dt, i = _uvarint(data, i + 1)
        length, i = _uvarint(data, i)
        p, i = data[i:i + length], i + length
        time += (dt >> 1) ^ -(dt & 1)
        yield kind, time, p


def byte_times(path):
    """{direction: [(time ns, byte)]}: BYTES and CONDITION units in file order."""
    out = {0: [], 1: []}
    for kind, time, p in trace_records(path):
        if kind == 0x01:
            n, j = _uvarint(p, 1)
            t, gaps = time, j + n
            for k in range(n):
                if k:
                    gap, gaps = _uvarint(p, gaps)
                    t += gap
                out[p[0]].append((t, p[j + k]))
        elif kind == 0x03:
            out[p[0]].append((time, p[1]))
    return out


def received_bytes_come_after_their_sending():
    """Both sides record, on each UART model at a speed of its own. Read by
    byte order against what the other side sent (both on this machine's
    clock), no byte is received before its last bit left the sender (the
    sent time, one character after its start bit), and the bytes of one
    direction come in at least a character time apart."""
    for uart, baud in (("16550A", 115200), ("8250", 9600)):
        with harness.Session() as s:
            tmp = s.scratch_dir()
            paths = {"A": os.path.join(tmp, "a.trc"), "B": os.path.join(tmp, "b.trc")}
            envs = [{"TARVE_TRACE": paths[n], "TARVE_UART": uart} for n in ("A", "B")]
            a, b, ga, gb = play_recorded(s, s.tcp_lines(), envs[0], envs[1], baud=baud)
            quit_both(a, b)
            streams = {n: byte_times(p) for n, p in paths.items()}
            char_ns = 10 * 10**9 // baud
            for sender, receiver in (("A", "B"), ("B", "A")):
                what = f"{uart} at {baud}, {sender} to {receiver}"
                sent, got = streams[sender][0], streams[receiver][1]
                require(len(got) > 1000 and [b for _, b in got] == [b for _, b in sent[:len(got)]],
                        f"{what}: {len(got)} bytes received, not those sent ({len(sent)})")
                early = [(n, (st - rt) / 1e3) for n, ((st, _), (rt, _)) in enumerate(zip(sent, got)) if rt < st]
                require(not early, f"{what}: {len(early)} bytes received before they were sent, "
                        f"(byte, us early): {early[:5]}")
                close = [(n, got[n][0] - got[n - 1][0]) for n in range(1, len(got))
                         if got[n][0] - got[n - 1][0] < char_ns]
                require(not close, f"{what}: {len(close)} received bytes closer than a character "
                        f"({char_ns} ns): {close[:5]}")


def picture_of_a_game():
    """The picture of a real game's trace: well-formed SVG with one busy
    band and one mark per packet in each direction, and both distributions."""
    python = None
    for candidate in (sys.executable, "/usr/bin/python3"):
        if os.access(candidate, os.X_OK) and subprocess.run(
                [candidate, "-c", "import matplotlib"], capture_output=True).returncode == 0:
            python = candidate
            break
    require(python is not None, "no Python with matplotlib (scripts/setup.sh installs python3-matplotlib)")
    with harness.Session() as s:
        tmp = s.scratch_dir()
        path, svg = os.path.join(tmp, "a.trc"), os.path.join(tmp, "a.svg")
        a, b, ga, gb = play_recorded(s, s.tcp_lines(), env_a={"TARVE_TRACE": path})
        quit_both(a, b)
        result = subprocess.run([python, TOOL, "picture", path, "-o", svg], capture_output=True, timeout=120)
        require(result.returncode == 0, f"picture: {result.stderr.decode()}")
        root = ET.parse(svg).getroot()
        require(root.tag == "{http://www.w3.org/2000/svg}svg", f"root {root.tag}")
        groups = {g.get("id"): g for g in root.iter("{http://www.w3.org/2000/svg}g") if g.get("id")}
        packets = decode(path)
        for d, name in ((0, "sent"), (1, "received")):
            mine = by_direction(packets, name)
            for kind in ("sync", "game"):
                g = groups.get(f"packets-{d}-{kind}")
                require(g is not None, f"no packets-{d}-{kind} in the picture")
                marks = len(list(g.iter("{http://www.w3.org/2000/svg}path")))
                want = sum(1 for p in mine if p["kind"] == kind)
                require(marks == want, f"{name} {kind}: {marks} marks for {want} packets")
            require(f"busy-{d}" in groups, f"no busy band for {name}")
        for gid in ("sizes", "gaps"):
            require(gid in groups and len(list(groups[gid].iter("{http://www.w3.org/2000/svg}path"))) > 4,
                    f"no {gid} distribution")
        texts = "".join(t.text or "" for t in root.iter("{http://www.w3.org/2000/svg}text"))
        require("115200" in texts and "packet sizes" in texts, f"texts: {texts[:200]}")


def tap_between_two_tarves():
    """A listens, B calls through the tap: the game stays in step, the tap's
    trace decodes to the same packets, and agrees with A's own trace."""
    with harness.Session() as s:
        tmp = s.scratch_dir()
        port = harness.free_port()
        tap_path, a_path = os.path.join(tmp, "tap.trc"), os.path.join(tmp, "a.trc")
        tap = Tap(s, port, trace=tap_path, speed=115200)
        a, b, ga, gb = play_recorded(s, (f"listen:127.0.0.1:{port}", f"connect:127.0.0.1:{tap.port}"),
                                     env_a={"TARVE_TRACE": a_path})
        quit_both(a, b)
        tap.stop()
        packets = decode(tap_path)
        to_a, from_a = f"to 127.0.0.1:{port}", f"from 127.0.0.1:{port}"
        expect_game_in_trace(packets, a, b, ga, gb, from_a, to_a)
        mine = decode(a_path)
        for tap_name, a_name in ((from_a, "sent"), (to_a, "received")):
            require([p["data"] for p in by_direction(packets, tap_name)] ==
                    [p["data"] for p in by_direction(mine, a_name)], f"tap and A differ on {a_name}")
        trace = tarve_trace.Trace(tap_path)
        require(trace.clock == 2 and trace.recorder == 2, "the tap's header")
        # A's own times and the tap's socket reads give the same figures, and a
        # line that stayed in step stood idle inside no frame.
        tap_figures, a_figures = tarve_trace.Analysis(trace), tarve_trace.Analysis(tarve_trace.Trace(a_path))
        char = a_figures.char_ns
        for tap_d, a_d in ((1, 0), (0, 1)):
            got, mine = tap_figures.summary(tap_d), a_figures.summary(a_d)
            name = f"{mine['direction']} and {got['direction']}"
            packets = mine["packets"]
            require(got["packets"] == packets and got["delivered_bytes"] == mine["delivered_bytes"], f"{name}: counts")
            require(abs(got["game_span_s"] - mine["game_span_s"]) * 1e9 <= packets * char, f"{name}: game spans "
                    f"{got['game_span_s']:.6f} s and {mine['game_span_s']:.6f} s")
            for s in (got, mine):
                require_little_idle(s)


# A line in step stands idle inside no frame, but on a loaded machine a
# process that is not scheduled for a few milliseconds while it moves a frame
# makes a real pause, which the sender's own trace and a tap both show. The
# exact zero is checked on fixtures (test_trace_decoder.py); here a game's
# idle inside frames must stay under a twentieth of its span, where the old
# rule, counting raw read gaps, found most of the game idle.
IDLE_SHARE = 0.05


def require_little_idle(summary):
    idle, span = summary["idle_in_frames_s"], summary["game_span_s"]
    require(idle <= IDLE_SHARE * span, f"{summary['direction']}: idle inside frames {idle * 1e3:.3f} ms "
                                       f"of a {span * 1e3:.0f} ms game on a line in step")


def paused_peer_shows_as_a_stall():
    """B calls A through the tap and is stopped for a second in the middle
    of the game: A's received side and the tap's side from B show the
    second without a byte, A's sent side and the tap's side to B no idle
    inside a frame."""
    words = [b"count=1000", b"sizes=0,7,64,33,1,112", b"fill70=4", b"wait=5000"]
    with harness.Session() as s:
        tmp = s.scratch_dir()
        port = harness.free_port()
        tap_path, a_path = os.path.join(tmp, "tap.trc"), os.path.join(tmp, "a.trc")
        tap = Tap(s, port, trace=tap_path, speed=115200)
        a = s.tarve(s.game_dir(two.config(words)), line=f"listen:127.0.0.1:{port}", env={"TARVE_TRACE": a_path},
                    name="A")
        b = s.tarve(s.game_dir(two.config(words, 1)), line=f"connect:127.0.0.1:{tap.port}", name="B")
        both_to_launch_prompt(a, b)

        def pause():
            time.sleep(1.5)
            os.killpg(b.child.pid, signal.SIGSTOP)
            time.sleep(1.0)
            os.killpg(b.child.pid, signal.SIGCONT)
        pauser = threading.Thread(target=pause)
        pauser.start()
        ga, gb = two.play_both(a, b, 120)
        pauser.join()
        require(ga["in_step"] and gb["in_step"], f"the game fell out of step: {ga} {gb}")
        quit_both(a, b)
        tap.stop()
        mine = tarve_trace.Analysis(tarve_trace.Trace(a_path))
        tapped = tarve_trace.Analysis(tarve_trace.Trace(tap_path))
        for figures, from_b, to_b in ((mine, 1, 0), (tapped, 0, 1)):
            stalled, other = figures.summary(from_b), figures.summary(to_b)
            require(stalled["longest_silence_ms"] >= 900, f"{stalled['direction']}: longest silence "
                                                         f"{stalled['longest_silence_ms']:.3f} ms")
            require_little_idle(other)


def tap_changes_no_byte():
    """A megabyte of random bytes each way at once, raw and with the
    handshake form: every byte arrives as it was sent, and the trace holds
    the data (handshake undone) and the control changes."""
    rng = random.Random(16)
    for handshake in (False, True):
        with harness.Session() as s:
            tmp = s.scratch_dir()
            path = os.path.join(tmp, "tap.trc")
            caller, called, tap = tap_pair(s, trace=path, handshake=handshake)
            data = [bytes(rng.getrandbits(8) for _ in range(1 << 20)) for _ in range(2)]
            payload = list(data)
            if handshake:
                # Data FF doubled, and a control byte (RTS and DTR on) in front.
                payload = [b"\xff\x03" + d.replace(b"\xff", b"\xff\xff") for d in data]
            got = [bytearray(), bytearray()]
            collectors = [collect(called, len(payload[0]), got[0]), collect(caller, len(payload[1]), got[1])]
            senders = [threading.Thread(target=caller.sendall, args=(payload[0],)),
                       threading.Thread(target=called.sendall, args=(payload[1],))]
            for t in senders:
                t.start()
            for t in senders + collectors:
                t.join(60)
            require(bytes(got[0]) == payload[0] and bytes(got[1]) == payload[1],
                    f"handshake={handshake}: bytes changed or lost ({len(got[0])}, {len(got[1])})")
            caller.close()
            called.close()
            time.sleep(0.2)
            tap.stop()
            trace = tarve_trace.Trace(path)
            for d in (0, 1):
                recorded = bytes(b for _, b, _ in trace.stream[d])
                require(recorded == data[d], f"handshake={handshake}: the trace's direction {d} differs")
            controls = [p for k, _, p in trace.records if k == tarve_trace.CONTROL]
            # Both sides send theirs at once: either may come first.
            require(sorted(controls) == ([bytes([0, 3]), bytes([1, 3])] if handshake else []), f"controls {controls}")


def tap_names_each_control_line():
    """Through a handshake tap, each side moves DTR, RTS and break one at a
    time among its data: the trace names each line as the wire byte set it
    (RTS 1, DTR 2, break 4 on the wire; DTR 1, RTS 2, break 4 in the file),
    in the order they came, and the data with the handshake undone. (A
    control change is not a byte of the stream: the file keeps its order
    among the changes, not its place among the bytes.)"""
    on_wire = {"DTR": 0x02, "RTS": 0x01, "break": 0x04}
    in_file = {"DTR": 0x01, "RTS": 0x02, "break": 0x04}
    moves = {0: [["DTR"], ["RTS"], ["DTR", "RTS"], ["DTR", "break"], []],
             1: [["RTS"], ["DTR"], []]}
    with harness.Session() as s:
        path = os.path.join(s.scratch_dir(), "tap.trc")
        caller, called, tap = tap_pair(s, trace=path, handshake=True)
        want = {}
        for d, sock, other in ((0, caller, called), (1, called, caller)):
            payload, want[d] = b"", []
            for i, lines in enumerate(moves[d]):
                payload += bytes([0xFF, sum(on_wire[n] for n in lines)]) + bytes([0x61 + i])
                want[d] += [("control", sum(in_file[n] for n in lines))]
            want[d] += [("byte", 0x61 + i) for i in range(len(moves[d]))]
            sock.sendall(payload)
            got = bytearray()
            while len(got) < len(payload):
                chunk = other.recv(len(payload) - len(got))
                require(chunk, f"direction {d}: the tap closed after {len(got)} bytes")
                got += chunk
            require(bytes(got) == payload, f"direction {d}: {bytes(got)!r}, not {payload!r}")
        caller.close()
        called.close()
        tap.stop()
        controls = {0: [], 1: []}
        for kind, _, p in trace_records(path):
            if kind == 0x10:  # CONTROL
                controls[p[0]].append(("control", p[1]))
        got = {d: controls[d] + [("byte", b) for _, b in units] for d, units in byte_times(path).items()}
        require(got == want, f"the trace has {got}, not {want}")


def tap_adds_little_delay():
    """One byte there and back, through the tap and straight: the tap's
    share of a one-way trip stays far below a frame time at 9600 bit/s (the
    benchmark measures it against its 1 ms target)."""
    with harness.Session() as s:
        tmp = s.scratch_dir()
        caller, called, tap = tap_pair(s, trace=os.path.join(tmp, "tap.trc"))
        through = one_way_latency(caller, called, 300)
        c2, d2 = direct_pair()
        direct = one_way_latency(c2, d2, 300)
        added = statistics.median(through) - statistics.median(direct)
        print(f"one-way ms through the tap median {statistics.median(through):.3f}, direct "
              f"{statistics.median(direct):.3f}, added {added:.3f}")
        require(added < 5.0, f"the tap adds {added:.3f} ms")
        for sk in (caller, called, c2, d2):
            sk.close()
        tap.stop()


def killed_run_leaves_a_readable_file():
    """A SIGKILL in the middle of a game: the file reads, and holds the
    packets up to a moment ago; any cut of a whole trace reads as a prefix
    of it, the last packet perhaps unfinished."""
    with harness.Session() as s:
        tmp = s.scratch_dir()
        path = os.path.join(tmp, "a.trc")
        # Small packets: the file grows slowly, so only the writer's clock
        # flushes it in time.
        long_game = two.config([b"count=100000", b"sizes=8"])
        la, lb = s.tcp_lines()
        a = s.tarve(s.game_dir(long_game), line=la, env={"TARVE_TRACE": path}, name="A")
        b = s.tarve(s.game_dir(long_game), line=lb, name="B")
        for t in (a, b):
            harness.connect_to_main_menu(t)
        for t in (a, b):
            t.key(b"d")
        for t in (a, b):
            t.expect(harness.LAUNCH_PROMPT)
        for t in (a, b):
            t.send(b" ")
        time.sleep(2.0)
        killed_at = time.monotonic_ns()  # the emulated PC's clock runs on CLOCK_MONOTONIC too
        os.killpg(a.child.pid, signal.SIGKILL)
        a.kill()
        packets = decode(path)
        sent = [p for p in by_direction(packets, "sent") if p["kind"] == "game" and p["unfinished"] is None]
        require(len(sent) > 20, f"only {len(sent)} packets before the kill")
        lag = (killed_at - tarve_trace.Trace(path).end) / 1e9
        require(lag < 0.25, f"the file ends {lag:.3f} s before the kill")
    # Cuts of a whole trace.
    with harness.Session() as s:
        tmp = s.scratch_dir()
        path = os.path.join(tmp, "a.trc")
        a, b, ga, gb = play_recorded(s, s.tcp_lines(), env_a={"TARVE_TRACE": path})
        quit_both(a, b)
        whole = tarve_trace.Analysis(tarve_trace.Trace(path))
        data = open(path, "rb").read()
        cut_path = os.path.join(tmp, "cut.trc")
        for cut in range(12, len(data), max(1, len(data) // 40)):
            with open(cut_path, "wb") as f:
                f.write(data[:cut])
            part = tarve_trace.Analysis(tarve_trace.Trace(cut_path))
            for d in (0, 1):
                mine, full = part.packets[d], whole.packets[d]
                done = [bytes(p.data) for p in mine if p.end is not None]
                require(done == [bytes(p.data) for p in full[:len(done)]], f"cut at {cut}: not a prefix")
                require(len([p for p in mine if p.end is None]) <= 1, f"cut at {cut}: several unfinished")


def faults_and_line_errors_in_the_trace():
    """Faults injected on A's line and the errors A's UART raised: the trace
    holds each one, as many of each kind as A's exit report counts."""
    import test_soak as soak
    words = [b"count=1500", b"sizes=12,0,24,7,16,3,40", b"fill70=9", b"wait=2000", b"nudge=100", b"tolerant"]
    faults = "after:300,drop:0.002,corrupt:0.002,framing:0.002,parity:0.002,break:0.001,overrun_burst:0.001"
    with harness.Session() as s:
        tmp = s.scratch_dir()
        path = os.path.join(tmp, "a.trc")
        la, lb = s.tcp_lines()
        a = s.tarve(s.game_dir(two.config(words)), line=la, name="A",
                    env={"TARVE_TRACE": path, "TARVE_FAULTS": faults, "TARVE_FAULT_SEED": "16"})
        b = s.tarve(s.game_dir(two.config(words, 1)), line=lb, name="B")
        both_to_launch_prompt(a, b)
        two.play_both(a, b, 120)
        quit_both(a, b)
        counted, raised = soak.injected(a.output()), soak.tally(a.output())
        trace = tarve_trace.Trace(path)
        kinds = {1: "dropped", 2: "corrupted", 3: "framing", 4: "parity", 5: "breaks", 6: "overruns"}
        seen = {name: 0 for name in kinds.values()}
        for k, _, p in trace.records:
            if k == tarve_trace.FAULT:
                seen[kinds[p[0]]] += 1
                flipped = p[1] ^ p[2]
                require((flipped != 0 and flipped & (flipped - 1) == 0) if p[0] == 2 else flipped == 0,
                        f"fault {p.hex()}: a corruption flips one bit, nothing else changes a byte")
        require(seen == counted and sum(seen.values()) > 10, f"faults in the trace {seen}, A counted {counted}")
        errors = {"overrun": 0x02, "parity": 0x04, "framing": 0x08, "break": 0x10}
        for name, bit in errors.items():
            n = sum(1 for k, _, p in trace.records if k == tarve_trace.LINE_ERROR and p[0] & bit)
            require(n == raised[name]["raised"], f"{name}: {n} in the trace, A raised {raised[name]['raised']}")
        text = subprocess.run([sys.executable, TOOL, "events", path], capture_output=True, timeout=120).stdout
        require(b"fault injected: corrupted" in text and b"line error raised: framing" in text, "events listing")


def modem_dialogue_and_talk_text():
    """B dials A through the emulated modems, both talk: B's trace shows
    the AT commands and the modem's answers as modem dialogue, the typed
    text as talk, both ways, with the call's coming and going and the
    carrier; A's shows the ring."""
    import test_modem_dial as modem
    with harness.Session() as s:
        tmp = s.scratch_dir()
        path = os.path.join(tmp, "b.trc")
        port = harness.free_port()
        a_path = os.path.join(tmp, "a.trc")
        a = s.tarve(s.game_dir(b"BAUD=38400\nINIT1=ATZ\nHANGUP=ATH0\n"), line=f"modem:listen={port}", name="A",
                    env={"TARVE_TRACE": a_path})
        dir_b = s.game_dir(b"BAUD=38400\nPLAYER=1\nINIT1=ATZ\nHANGUP=ATH0\n")
        book = modem.modem_book(s, dir_b, [(b"5550100", port)])
        b = s.tarve(dir_b, line=f"modem:book={book}", name="B", env={"TARVE_TRACE": path})
        harness.start_to_connection_menu(a)
        a.key(b"a")
        a.expect(b"Waiting for ring...")
        harness.start_to_connection_menu(b)
        b.key(b"d")
        b.expect(b"Enter number to dial or phonebook name: ")
        b.send(b"555-0100" + harness.ENTER)
        for t in (a, b):
            t.expect(b"CONNECT 38400\r\n\r\n" + harness.MAIN_MENU, 20)
        for t in (a, b):
            t.key(b"t")
            t.expect(b"Talk mode...  Press ESC to return\r\n\r\n")
        b.send(b"hello there\r")
        a.expect(b"hello there")
        a.send(b"hi")
        b.expect(b"hi")
        for t in (a, b):
            t.key(harness.ESCAPE)
            t.expect(harness.MAIN_MENU)
        b.key(b"q")
        require(b.wait_exit(20) == 0, "B's exit")
        a.key(b"q")
        a.wait_exit(20)
        analysis = tarve_trace.Analysis(tarve_trace.Trace(path))
        lines = {d: [(ln.kind, ln.text()) for ln in analysis.lines[d]] for d in (0, 1)}
        for want in (("modem", "ATZ"), ("modem", "ATDT555-0100"), ("talk", "hello there"), ("modem", "ATH0")):
            require(want in lines[0], f"{want} not among B's sent lines {lines[0]}")
        for want in (("modem", "OK"), ("modem", "CONNECT 38400"), ("talk", "hi")):
            require(want in lines[1], f"{want} not among B's received lines {lines[1]}")
        require(not analysis.packets[0] and not analysis.packets[1], "text taken for packets")
        kinds = [k for k, _, _ in analysis.trace.records]
        require(tarve_trace.CONNECT in kinds and tarve_trace.DISCONNECT in kinds, "the call's coming and going")
        # The modem's carrier came with the call and went at the hang-up.
        dcd = [p[0] & 0x08 for k, _, p in analysis.trace.records if k == tarve_trace.STATUS]
        require(dcd[0] == 0 and 0x08 in dcd and dcd[-1] == 0, f"DCD in the trace: {dcd}")
        # A's modem rang: RI went up and down before the carrier came.
        a_status = [p[0] for k, _, p in tarve_trace.Trace(a_path).records if k == tarve_trace.STATUS]
        first_dcd = next(i for i, v in enumerate(a_status) if v & 0x08)
        require(any(v & 0x04 for v in a_status[:first_dcd]), f"no ring in A's status {a_status}")


def handshake_peer_break_and_signals():
    """A peer on a handshake line sends data, FF FF, its RTS and DTR and a
    break: the trace has the bytes, the break as a byte with its condition,
    and CTS and DSR coming up in the UART's modem status."""
    with harness.Session() as s:
        tmp = s.scratch_dir()
        path = os.path.join(tmp, "a.trc")
        port = harness.free_port()
        t = s.tarve(s.game_dir(b"BAUD=9600\n"), line=f"listen:127.0.0.1:{port},handshake",
                    env={"TARVE_TRACE": path})
        harness.start_to_connection_menu(t)
        peer = socket.create_connection(("127.0.0.1", port), timeout=10)
        peer.sendall(b"\xff\x03AB\xff\xffC")
        time.sleep(0.3)
        peer.sendall(b"\xff\x07")  # break on
        time.sleep(0.3)
        peer.sendall(b"\xff\x03D")
        time.sleep(0.3)
        t.key(b"q")
        t.wait_exit()
        peer.close()
        trace = tarve_trace.Trace(path)
        got = [(b, c) for _, b, c in trace.stream[1]]
        require(got == [(0x41, 0), (0x42, 0), (0xFF, 0), (0x43, 0), (0x00, 1), (0x44, 0)], f"received {got}")
        status = [p[0] for k, _, p in trace.records if k == tarve_trace.STATUS]
        require(0x0B in status, f"no CTS DSR DCD among {status}")


def main():
    harness.need_binaries(harness.TARVE_BIN, harness.VELT_EXE, TAP)
    r = harness.Results()
    r.run("recorded game decodes to the game's packets", recorded_game_decodes_to_the_games_packets)
    r.run("received bytes come after their sending", received_bytes_come_after_their_sending)
    r.run("picture of a game", picture_of_a_game)
    r.run("tap between two TARVEs", tap_between_two_tarves)
    r.run("paused peer shows as a stall", paused_peer_shows_as_a_stall)
    r.run("tap changes no byte", tap_changes_no_byte)
    r.run("tap names each control line", tap_names_each_control_line)
    r.run("tap adds little delay", tap_adds_little_delay)
    r.run("killed run leaves a readable file", killed_run_leaves_a_readable_file)
    r.run("faults and line errors in the trace", faults_and_line_errors_in_the_trace)
    r.run("modem dialogue and talk text", modem_dialogue_and_talk_text)
    r.run("handshake peer: break and signals", handshake_peer_break_and_signals)
    r.finish()


if __name__ == "__main__":
    main()
