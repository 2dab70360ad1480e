"""tarve on real Linux serial drivers: a QEMU guest's 16550 under the 8250
driver (/dev/ttyS0) and its USB serial adapter under ftdi_sio (/dev/ttyUSB0),
each wired to a host tarve on a listen: line.

For each device, UART model and speed, the guest's tarve plays a whole game in
step with the host's. Around it the guest's tty_probe watches the device from
the side: the speed the driver holds, raw mode, DTR and RTS, the flock and
the lock file; and QEMU's trace shows what reached the emulated hardware (the
16550's divisor and MCR, the adapter's baud and modem-control requests).
Quitting must leave the device unlocked and its termios as they were found.
A second program asking for the device meanwhile is refused. Talk mode runs
both ways on both devices, and a break goes on and off on each. Last, the USB
adapter is unplugged through QEMU's monitor mid-game, and the guest must come
out of it the way a host tarve comes out of losing its TCP peer mid-game.

Exit 77 (skipped) when QEMU, busybox or the kernel package cannot be had.
"""

import os
import re
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "scenario"))
sys.path.insert(0, HERE)

import guest  # noqa: E402
import harness  # noqa: E402
import test_talk_shell as talk  # noqa: E402
import test_two_players as two  # noqa: E402
from harness import LAUNCH_PROMPT, MAIN_MENU, RETURNED, require  # noqa: E402

SKIP = 77
PROBE_BIN = os.path.join(harness.BUILD, "tty_probe")
CHECK_BIN = os.path.join(harness.BUILD, "tty_line_check")
CACHE = os.environ.get("TARVE_QEMU_CACHE") or os.path.join(harness.BUILD, "qemu-guest")

DEVICES = {"ttyS0": "line", "ttyUSB0": "usb"}
GAME = [b"count=150", b"sizes=0,7,300,12,1,33", b"fill70=5", b"wait=20000"]

def lock_file(device):
    return f"/var/lock/LCK..{device}"


def parse_probe(text):
    """The probe's lines as dicts (fields as text), in order."""
    samples = []
    for line in text.splitlines():
        m = re.match(r"probe t=(\d+) (.*)", line.strip())
        if not m:
            continue
        fields = dict(f.split("=", 1) if "=" in f else (f, "") for f in m.group(2).split())
        fields["t"] = int(m.group(1))
        samples.append(fields)
    return samples


def established(port):
    """True once a TCP connection to 127.0.0.1:port is up (QEMU's chardev called)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            parts = line.split()
            local_port = int(parts[1].split(":")[1], 16)
            if local_port == port and parts[3] == "01":
                return True
    return False


class Rig:
    """The booted guest and the two host ports its devices call."""

    def __init__(self, work, vmlinuz, initrd):
        self.ports = {"ttyS0": harness.free_port(), "ttyUSB0": harness.free_port()}
        self.boot_files = (work, vmlinuz, initrd)
        self.g = guest.boot(work, vmlinuz, initrd, self.ports["ttyS0"], self.ports["ttyUSB0"])
        self.trace_mark = 0
        self.active = None

    def qemu_crashed(self):
        """The QEMU process ended by a signal of its own (not one of ours)."""
        code = self.g.process.poll()
        return code is not None and code < 0

    def reboot(self):
        self.g.close()
        self.active = None
        work, vmlinuz, initrd = self.boot_files
        self.g = guest.boot(work, vmlinuz, initrd, self.ports["ttyS0"], self.ports["ttyUSB0"], self.g.accel)

    def start_tarve(self, cwd, line, env=None):
        self.active = self.g.start_tarve(cwd, line, env)
        return self.active

    def tidy(self):
        """After a case, whatever became of it: no guest tarve and no probe left running."""
        if self.g.process.poll() is not None:
            return  # no guest left to tidy; the cases after this one fail
        if self.active:
            self.active.kill()
            self.active = None
        self.g.run("kill $(cat /tmp/probe.pid) 2>/dev/null; rm -f /tmp/probe.pid")

    def trace_since_mark(self):
        text = self.g.trace()
        return text[self.trace_mark:]

    def mark_trace(self):
        self.trace_mark = len(self.g.trace())

    def host_tarve(self, s, device, cfg, uart):
        t = s.tarve(s.game_dir(cfg), line=f"listen:127.0.0.1:{self.ports[device]}",
                    env={"TARVE_UART": uart}, name="host")
        # QEMU calls again every second; the USB adapter is plugged in only
        # while its chardev is connected.
        deadline = time.monotonic() + 20
        while not established(self.ports[device]):
            require(time.monotonic() < deadline, f"QEMU's {device} did not call the host tarve")
            time.sleep(0.1)
        if device == "ttyUSB0":
            while self.g.run("test -c /dev/ttyUSB0")[0] != 0:
                require(time.monotonic() < deadline, "/dev/ttyUSB0 did not appear in the guest")
                time.sleep(0.2)
        return t

    def guest_dir(self, cfg):
        d = "/game"
        self.g.check(f"rm -rf {d} && mkdir {d} && cp /VELT.EXE {d}/")
        body = cfg.decode().replace("\r", "\\r").replace("\n", "\\n")
        self.g.check(f"printf '{body}' > {d}/MODEM.CFG")
        return d

    def start_probe(self, device):
        self.g.check(f"/tty_probe watch /dev/{device} {lock_file(device)} 100 > /tmp/probe.log 2>&1 & "
                     "echo $! > /tmp/probe.pid")

    def stop_probe(self):
        self.g.run("kill $(cat /tmp/probe.pid) 2>/dev/null; wait $(cat /tmp/probe.pid) 2>/dev/null")
        return parse_probe(self.g.check("cat /tmp/probe.log"))

    def device_state(self, device):
        out = self.g.check(f"/tty_probe state /dev/{device} {lock_file(device)}; stty -F /dev/{device} -g")
        samples = parse_probe(out)
        require(len(samples) == 1, f"tty_probe state: {out}")
        return samples[0], out.strip().splitlines()[-1]


def check_watch(name, samples, bps):
    """While tarve ran (its flock held): its speed, raw mode, DTR and RTS on
    and its lock file; before it: DTR and RTS as the probe left them (off);
    after it: off again, the flock free, no lock file."""
    running = [s for s in samples if s["flock"] == "held"]
    require(len(running) >= 3, f"{name}: the probe saw tarve hold the device {len(running)} times: {samples[-5:]}")
    first = samples.index(running[0])
    last = samples.index(running[-1])
    require(first > 0 and last < len(samples) - 1, f"{name}: the probe did not see before and after: {samples}")
    # The probe's last look comes after tarve has exited.
    before, after = samples[first - 1], samples[-1]
    require(before["dtr"] == before["rts"] == "0" and before["lck"] == "absent" and before["ospeed"] == "2400",
            f"{name}: before tarve: {before}")
    # tarve takes the flock a moment before it sets the line up.
    settled = running[1:]
    for s in settled:
        require(s["ospeed"] == s["ispeed"] == str(bps), f"{name}: the driver holds {s['ospeed']}, not {bps}: {s}")
        require(s["raw"] == "1" and s["clocal"] == "1" and s["crtscts"] == s["ixoff"] == "0", f"{name}: not raw: {s}")
        require(s["dtr"] == s["rts"] == "1", f"{name}: DTR or RTS off while tarve ran: {s}")
        require(s["lck"] == "present", f"{name}: no lock file while tarve ran: {s}")
    require(after["dtr"] == after["rts"] == "0" and after["lck"] == "absent" and after["flock"] == "free"
            and after["ospeed"] == "2400" and after["crtscts"] == after["ixoff"] == "1", f"{name}: after tarve: {after}")
    return running


MCR = 0x04
MCR_DTR, MCR_RTS = 0x01, 0x02
FTDI_SET_MODEM_CTRL = 0x4001


def check_trace(name, device, trace, bps):
    """What reached the emulated hardware, as QEMU traced it."""
    if device == "ttyS0":
        speeds = [int(v) for v in re.findall(r"serial_update_parameters baudrate=(\d+)", trace)]
        require(bps in speeds, f"{name}: the 16550 was never set to {bps}: {sorted(set(speeds))}")
        mcr = [int(v, 16) for v in re.findall(r"serial_write write addr 0x0*4 val (0x[0-9a-f]+)", trace)]
        both = MCR_DTR | MCR_RTS
        on = [i for i, v in enumerate(mcr) if v & both == both]
        require(on, f"{name}: the 16550's MCR never had DTR and RTS: {[hex(v) for v in mcr]}")
        require(mcr[-1] & both == 0, f"{name}: the 16550's MCR still has DTR or RTS: {[hex(v) for v in mcr]}")
        return f"16550 MCR {' '.join(hex(v) for v in mcr)}, baud {sorted(set(speeds))}"
    speeds = [int(v) for v in re.findall(r"usb_serial_set_baud dev \S+ baud rate (\d+)", trace)]
    # The FTDI chip's divisor comes near the speed, not exactly on it.
    require(any(abs(s - bps) <= bps * 0.01 for s in speeds), f"{name}: the adapter never got {bps}: {speeds}")
    control = [int(v, 16) for v in re.findall(rf"got control {FTDI_SET_MODEM_CTRL:#x}, value (0x[0-9a-f]+)", trace)]
    # The high byte says which lines change, the low byte their new levels.
    levels = []
    state = 0
    for v in control:
        mask = v >> 8
        state = (state & ~mask) | (v & mask & 0xFF)
        levels.append(state)
    both = MCR_DTR | MCR_RTS  # the FTDI request puts DTR and RTS in the same bits
    require(any(v & both == both for v in levels), f"{name}: the adapter never raised DTR and RTS: {control}")
    require(levels[-1] & both == 0, f"{name}: the adapter's DTR or RTS still on: {[hex(v) for v in control]}")
    return f"FTDI modem control {' '.join(hex(v) for v in control)}, baud {sorted(set(speeds))}"


def game_on(rig, device, uart, bps):
    name = f"{device} {uart} {bps}"
    cfg = b"BAUD=%d\r\nDEVPARM=%s\r\n" % (bps, b" ".join(GAME))
    g = rig.g
    with harness.Session() as s:
        host = rig.host_tarve(s, device, cfg, uart)
        gdir = rig.guest_dir(cfg)
        # What another program left: a speed of its own, cooked mode, and
        # flow control that would hold a binary line back or put bytes in it.
        g.check(f"stty -F /dev/{device} 2400 icanon echo crtscts ixoff")
        found, found_g = rig.device_state(device)
        require(found["crtscts"] == found["ixoff"] == "1" and found["ospeed"] == "2400", f"{name}: {found}")
        # The kernel raises DTR and RTS at every open of a tty: the probe's
        # open comes last before tarve's, and it drops them again.
        rig.start_probe(device)
        g.check("sleep 0.3")  # the probe's look at the device as found
        rig.mark_trace()
        t = rig.start_tarve(gdir, f"tty:/dev/{device}", {"TARVE_UART": uart})
        for x in (host, t):
            harness.connect_to_main_menu(x, 30)
        for x in (t, host):
            x.key(b"d")
        for x in (t, host):
            x.expect(LAUNCH_PROMPT, 60)
        games = {}
        for x in (t, host):
            x.send(b" ")
        # stty's own look at the device while the game runs.
        shown = g.check(f"stty -F /dev/{device} -a")
        require(re.search(rf"\bspeed {bps} baud", shown) and re.search(r"(^|\s)-crtscts\b", shown)
                and re.search(r"(^|\s)-ixoff\b", shown) and re.search(r"(^|\s)-icanon\b", shown),
                f"{name}: stty while tarve runs: {shown}")
        second = g.check(f"/tty_line_check open /dev/{device} 2>&1")
        require("in use by another program" in second and "refused" in second,
                f"{name}: a second program on the device: {second}")
        for x in (t, host):
            text = x.expect(RETURNED, 120)
            x.expect(MAIN_MENU)
            games[x.name] = harness.game_report(text)
            games[x.name]["text"] = text
        for x in (t, host):
            r = games[x.name]
            require(r["in_step"], f"{name} {x.name}: the game was not in step: {harness.tail(r['text'])}")
            harness.check_arrivals(x.name, r)
            harness.check_accounts(x, r, harness.statistics(x))
        require({games["guest"]["player"], games["host"]["player"]} == {0, 1}, f"{name}: players {games}")
        t.key(b"q")
        require(t.wait_exit(20) == 0, f"{name}: guest tarve exit {t.exit_code}")
        # The hardware as tarve left it, before the probe's close (the last
        # one, when the found HUPCL drops DTR) or another open raises it.
        trace = rig.trace_since_mark()
        samples = rig.stop_probe()
        left, left_g = rig.device_state(device)
        host.key(b"q")
        require(host.wait_exit() == 0, f"{name}: host tarve exit {host.exit_code}")
    running = check_watch(name, samples, bps)
    require(left_g == found_g, f"{name}: termios found {found_g}, left {left_g}")
    require(left["flock"] == "free" and left["lck"] == "absent", f"{name}: after quitting: {left}")
    seen = check_trace(name, device, trace, bps)
    print(f"     {name}: driver speed {running[-1]['ospeed']}, dtr/rts {running[-1]['dtr']}/{running[-1]['rts']} "
          f"while running, {samples[-1]['dtr']}/{samples[-1]['rts']} after; {seen}", flush=True)


def talk_on(rig, device):
    cfg = b"BAUD=9600\r\n"
    with harness.Session() as s:
        host = rig.host_tarve(s, device, cfg, "16550A")
        gdir = rig.guest_dir(cfg)
        t = rig.start_tarve(gdir, f"tty:/dev/{device}")
        for x in (host, t):
            harness.connect_to_main_menu(x, 30)
        for x in (host, t):
            x.key(b"t")
            talk.expect_next(x, talk.TALK_SCREEN)
        talk.type_keys(t, host, b"Guest here, over a real driver.\r")
        talk.type_keys(host, t, b"Host here.\rReading you.\r")
        talk.type_keys(t, host, talk.burst(200))
        talk.type_keys(host, t, talk.burst(200)[::-1])
        for x in (t, host):
            x.key(harness.ESCAPE)
            talk.expect_next(x, talk.TALK_LEFT)
        t.key(b"q")
        require(t.wait_exit(20) == 0, f"guest tarve exit {t.exit_code}")
        host.key(b"q")
        require(host.wait_exit() == 0, f"host tarve exit {host.exit_code}")


LCR = 0x03
LCR_SBC = 0x40
FTDI_SET_DATA = 0x4004
FTDI_BREAK = 0x4000


def break_on(rig, device):
    """The line's break on the real device: it reaches the chip and goes off again."""
    with harness.Session() as s:
        if device == "ttyUSB0":
            rig.host_tarve(s, device, b"BAUD=9600\r\n", "16550A")  # the adapter is there while called
        rig.mark_trace()
        out = rig.g.check(f"/tty_line_check break /dev/{device}")
        require("break sent" in out, f"tty_line_check: {out}")
        trace = rig.trace_since_mark()
    if device == "ttyS0":
        values = [int(v, 16) for v in re.findall(r"serial_write write addr 0x0*3 val (0x[0-9a-f]+)", trace)]
        bit = LCR_SBC
    else:
        values = [int(v, 16) for v in re.findall(rf"got control {FTDI_SET_DATA:#x}, value (0x[0-9a-f]+)", trace)]
        bit = FTDI_BREAK
    on = [i for i, v in enumerate(values) if v & bit]
    require(on and not values[-1] & bit, f"{device}: no break on and off again: {[hex(v) for v in values]}")


LONG_GAME = [b"count=5000", b"sizes=0,7,64,12,1,33", b"wait=3000"]
GAVE_UP = rb"VELT: FAILED at tic \d+ of 5000: nothing from the other side for 3000 ms at tic \d+\r\n"


def after_loss(x, timeout=30):
    """What an operator sees once the other side is gone mid-game: the game
    gives up on its own, TARVE comes back to the main menu and quits cleanly."""
    text = x.expect(RETURNED, timeout)
    require(re.search(GAVE_UP, text), f"{x.name}: the game did not give up as expected: {harness.tail(text)}")
    x.expect(MAIN_MENU)
    x.key(b"q")
    require(x.wait_exit(20) == 0, f"{x.name}: exit {x.exit_code}")
    return text


def tcp_peer_lost():
    """The reference: two host TARVEs over TCP, one killed mid-game."""
    cfg = b"BAUD=115200\r\nDEVPARM=%s\r\n" % b" ".join(LONG_GAME)
    with harness.Session() as s:
        a, b = two.start_pair(s, cfg, cfg, s.tcp_lines())
        for x in (a, b):
            x.key(b"d")
        for x in (a, b):
            x.expect(LAUNCH_PROMPT, 30)
            x.send(b" ")
        a.expect(b"VELT: tic 500 of 5000", 60)
        b.kill()
        after_loss(a)


def usb_unplugged(rig):
    """QEMU 7.2 itself now and then dies of a segmentation fault in device_del
    of a usb-serial that is busy: then the case says so and runs once more on
    a fresh guest. A guest that goes wrong any other way fails the case."""
    try:
        unplug_mid_game(rig)
    except Exception:
        if not rig.qemu_crashed():
            raise
        print(f"     QEMU ended by signal {-rig.g.process.returncode} at the unplug; once more on a new guest",
              flush=True)
        rig.reboot()
        unplug_mid_game(rig)


def unplug_mid_game(rig):
    device = "ttyUSB0"
    cfg = b"BAUD=115200\r\nDEVPARM=%s\r\n" % b" ".join(LONG_GAME)
    g = rig.g
    with harness.Session() as s:
        host = rig.host_tarve(s, device, cfg, "16550A")
        gdir = rig.guest_dir(cfg)
        rig.start_probe(device)
        t = rig.start_tarve(gdir, f"tty:/dev/{device}")
        for x in (host, t):
            harness.connect_to_main_menu(x, 30)
        for x in (t, host):
            x.key(b"d")
        for x in (t, host):
            x.expect(LAUNCH_PROMPT, 60)
            x.send(b" ")
        t.expect(b"VELT: tic 500 of 5000", 120)
        answer = g.monitor("device_del usbline")
        require("Error" not in answer, f"device_del: {answer}")
        unplugged = time.monotonic()
        after_loss(t)
        took = time.monotonic() - unplugged
        samples = rig.stop_probe()
        require(any("gone" in line for line in g.check("cat /tmp/probe.log").splitlines()),
                f"the probe did not see the adapter go: {samples[-3:]}")
        out = g.check(f"test -e /dev/{device} && echo present || echo absent; "
                      f"test -e {lock_file(device)} && echo locked || echo unlocked")
        require(out.split() == ["absent", "unlocked"], f"after the unplug: {out}")
        after_loss(host)
    print(f"     the guest's game gave up and tarve was back at its menu {took:.1f} s after the unplug", flush=True)


def main():
    missing = guest.missing_tools()
    if missing:
        print(f"skipped: no {', '.join(missing)}")
        sys.exit(SKIP)
    harness.need_binaries(harness.TARVE_BIN, harness.VELT_EXE, PROBE_BIN, CHECK_BIN)
    try:
        vmlinuz, initrd = guest.build(CACHE, [harness.TARVE_BIN, harness.VELT_EXE, PROBE_BIN, CHECK_BIN])
    except guest.Skip as e:
        print(f"skipped: {e}")
        sys.exit(SKIP)
    only = sys.argv[1:]  # words that pick cases by name, for a run by hand
    results = harness.Results()

    work = tempfile.mkdtemp(prefix="tarve-qemu-")
    rig = Rig(work, vmlinuz, initrd)

    def case(name, *args):
        if not only or any(w in name for w in only):
            results.run(name, *args)
            rig.tidy()

    try:
        for device in DEVICES:
            for uart in ("16550A", "8250"):
                for bps in (9600, 115200):
                    case(f"whole game on {device}, {uart}, {bps}", game_on, rig, device, uart, bps)
        for device in DEVICES:
            case(f"talk mode both ways on {device}", talk_on, rig, device)
        for device in DEVICES:
            case(f"break on {device}", break_on, rig, device)
        case("reference: a host tarve whose TCP peer is lost mid-game", tcp_peer_lost)
        case("the USB adapter unplugged mid-game", usb_unplugged, rig)
    finally:
        rig.g.close()
    if results.failed:
        print(f"QEMU's log and trace are kept in {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    results.finish()


if __name__ == "__main__":
    main()
