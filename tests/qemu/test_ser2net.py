"""A host tarve on rfc2217: driving a real Linux serial driver through
ser2net: the QEMU guest's /dev/ttyS0 (QEMU's 16550 under the 8250 driver),
served by ser2net in telnet(rfc2217) mode on the guest's network, which QEMU
forwards from a port on the host's loopback. The 16550's far side is QEMU's
socket to a second host tarve, so the two play whole games across the
guest's UART:

    tarve A (rfc2217:) -> QEMU user net -> ser2net -> /dev/ttyS0 (8250, 16550)
        -> QEMU's chardev -> tarve B (listen:)

QEMU's trace shows what reached the emulated hardware: the divisor follows
A's BAUD=, the MCR has DTR and RTS while A runs and drops them when A goes.

Exit 77 (skipped) when QEMU, busybox, ser2net or the kernel package cannot be
had.
"""

import glob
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
import test_real_tty as real  # noqa: E402
import test_trace as tt  # noqa: E402
from harness import require  # noqa: E402

SKIP = 77
SER2NET = shutil.which("ser2net") or "/usr/sbin/ser2net"
GUEST_PORT = 2000
CONFIG = f"""connection: &ttyS0
  accepter: telnet(rfc2217),tcp,{GUEST_PORT}
  connector: serialdev,/dev/ttyS0,9600n81,local
  options:
    kickolduser: true
"""
MCR_DTR, MCR_RTS = 0x01, 0x02
LCR_BREAK = 0x40


def game_through_ser2net(g, ports, bps):
    cfg = tt.two.config(tt.WORDS).replace(b"BAUD=115200", b"BAUD=%d" % bps)
    with harness.Session() as s:
        path = os.path.join(s.scratch_dir(), "a.trc")
        b = s.tarve(s.game_dir(cfg), line=f"listen:127.0.0.1:{ports['line']}", name="B")
        deadline = time.monotonic() + 20
        while not real.established(ports["line"]):
            require(time.monotonic() < deadline, "QEMU's ttyS0 did not call B")
            time.sleep(0.1)
        mark = len(g.trace())
        a = s.tarve(s.game_dir(cfg), line=f"rfc2217:127.0.0.1:{ports['forward']}", env={"TARVE_TRACE": path},
                    name="A")
        for t in (a, b):
            harness.connect_to_main_menu(t, 30)
        # What ser2net answers for the break is its own (it says "on" to
        # BREAK-OFF): the 16550's LCR in QEMU's trace is the word on that.
        a.wait_title(rb"rfc2217: connected to 127\.0\.0\.1:\d+, port %d 8N1, DTR on RTS on break \w+, flow none, "
                     rb".*" % bps, timeout=30, regex=True)
        a.key(b"d")
        a.expect(b"wrote: 'PLAY0_0'\r\n", 30)
        b.key(b"d")
        for t in (a, b):
            t.expect(harness.LAUNCH_PROMPT, 60)
        ga, gb = tt.two.play_both(a, b, 240)
        for game in (ga, gb):
            require(game["in_step"], f"{bps}: the game fell out of step: {game}")
        for t, game in ((a, ga), (b, gb)):
            harness.check_accounts(t, game, harness.statistics(t))
        running = g.trace()[mark:]
        tt.quit_both(a, b)
        tt.expect_game_in_trace(tt.decode(path), a, b, ga, gb, "sent", "received")
        # ser2net closes the device once A has gone: the driver drops DTR and RTS.
        deadline = time.monotonic() + 10
        while True:
            after = g.trace()[mark:]
            mcr = [int(v, 16) for v in re.findall(r"serial_write write addr 0x0*4 val (0x[0-9a-f]+)", after)]
            if mcr and mcr[-1] & (MCR_DTR | MCR_RTS) == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
    speeds = [int(v) for v in re.findall(r"serial_update_parameters baudrate=(\d+)", running)]
    require(bps in speeds, f"{bps}: the 16550 was never set to {bps}: {sorted(set(speeds))}")
    running_mcr = [int(v, 16) for v in re.findall(r"serial_write write addr 0x0*4 val (0x[0-9a-f]+)", running)]
    both = MCR_DTR | MCR_RTS
    require(any(v & both == both for v in running_mcr), f"{bps}: the MCR never had DTR and RTS: {running_mcr}")
    lcr = [int(v, 16) for v in re.findall(r"serial_write write addr 0x0*3 val (0x[0-9a-f]+)", running)]
    require(not any(v & LCR_BREAK for v in lcr), f"{bps}: a break on the line: {[hex(v) for v in lcr]}")
    require(mcr and mcr[-1] & both == 0, f"{bps}: DTR or RTS still on after A went: {[hex(v) for v in mcr]}")
    print(f"     {bps}: 16550 baud {sorted(set(speeds))}, MCR {' '.join(hex(v) for v in mcr)}", flush=True)


def main():
    missing = guest.missing_tools()
    if not os.path.exists(SER2NET):
        missing.append("ser2net (package ser2net)")
    if missing:
        print(f"skipped: no {', '.join(missing)}")
        sys.exit(SKIP)
    harness.need_binaries(harness.TARVE_BIN, harness.VELT_EXE)
    try:
        # gensio, under ser2net, loads each kind of connection as a plugin.
        plugins = [p for kind in ("net", "serialdev", "telnet")
                   for p in glob.glob(f"/usr/libexec/*/gensio/*/libgensio_{kind}.so")]
        vmlinuz, initrd = guest.build(real.CACHE, [SER2NET], "initrd-ser2net.gz", plugins)
    except guest.Skip as e:
        print(f"skipped: {e}")
        sys.exit(SKIP)
    results = harness.Results()
    work = tempfile.mkdtemp(prefix="tarve-ser2net-")
    ports = {"line": harness.free_port(), "usb": harness.free_port(), "forward": harness.free_port()}
    g = guest.boot(work, vmlinuz, initrd, ports["line"], ports["usb"], forward=(ports["forward"], GUEST_PORT))
    try:
        body = CONFIG.replace("\n", "\\n")
        g.check(f"printf '{body}' > /ser2net.yaml")
        g.check("/ser2net -n -c /ser2net.yaml > /tmp/ser2net.log 2>&1 & echo $! > /tmp/ser2net.pid")
        for bps in (9600, 115200):
            results.run(f"a whole game through ser2net on ttyS0 at {bps}", game_through_ser2net, g, ports, bps)
    finally:
        if results.failed:
            print(g.run("cat /tmp/ser2net.log")[1])
        g.close()
    if results.failed:
        print(f"QEMU's log and trace are kept in {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    results.finish()


if __name__ == "__main__":
    main()
