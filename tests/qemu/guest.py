"""A small Linux guest under QEMU whose serial devices are real drivers: its
/dev/ttyS0 is QEMU's 16550 under Linux's 8250 driver, its /dev/ttyUSB0 QEMU's
USB serial adapter (an FTDI chip to the guest) under ftdi_sio. Each device's
far side is a TCP connection to 127.0.0.1, where a host tarve listens.

The guest is built at test time from Debian's packages: the kernel package's
vmlinuz and the modules the devices need, busybox-static, and the host-built
tarve, VELT.EXE and tty_probe with the libraries they link. Two virtio
consoles on Unix sockets: /dev/hvc0 is the terminal of the tarve under test,
/dev/hvc1 a shell that runs what the test sends, also while tarve runs. The
QEMU monitor is on a third socket. A guest booted with a port to forward
also has a network (QEMU's user network, shut off from all else) on which
127.0.0.1:that port on the host reaches the guest's port.

    with Guest(work_dir, line_port=P0, usb_port=P1) as g:
        g.run("ls /dev/ttyS0")           # -> (status, output)
        t = g.start_tarve(...)           # a harness.Tarve-like object
"""

import glob
import gzip
import io
import os
import re
import shutil
import socket
import subprocess
import sys
import time

import pexpect
import pexpect.fdpexpect

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "scenario"))
import harness  # noqa: E402

KERNEL_PACKAGE = "linux-image-amd64"

# In load order: each after what it needs.
MODULES = ["virtio_ring", "virtio", "virtio_pci_modern_dev", "virtio_pci_legacy_dev", "virtio_pci",
           "virtio_console", "usb-common", "usbcore", "uhci-hcd", "usbserial", "ftdi_sio",
           "failover", "net_failover", "virtio_net"]
# The guest's address on QEMU's user network, when it has one.
GUEST_ADDRESS = "10.0.2.15"

INIT = r"""#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /dev /tmp /var/lock /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
for m in %(modules)s; do insmod /modules/$m.ko || echo "guest: insmod $m failed" >&2; done
ifconfig lo 127.0.0.1 up
[ -e /sys/class/net/eth0 ] && ifconfig eth0 %(address)s netmask 255.255.255.0 up
i=0
while [ ! -e /dev/hvc1 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
export HOME=/ TERM=xterm PATH=/bin:/sbin:/usr/bin:/usr/sbin
stty -F /dev/hvc0 rows 25 cols 80
setsid sh -c 'exec </dev/hvc1 >/dev/hvc1 2>&1; stty -echo; echo "guest: ready $(uname -r)"
                while IFS= read -r command; do eval "$command"; done'
poweroff -f
"""


class Skip(Exception):
    """The guest cannot be had here; the text says why."""


def missing_tools():
    need = {"qemu-system-x86_64": "qemu-system-x86", "busybox": "busybox-static",
            "dpkg-deb": "dpkg", "apt-get": "apt"}
    return [f"{tool} (package {package})" for tool, package in need.items() if not shutil.which(tool)]


def kernel_deb(cache):
    """The Debian kernel package in cache, fetched with apt-get download when it is not there yet."""
    os.makedirs(cache, exist_ok=True)
    found = sorted(glob.glob(os.path.join(cache, "linux-image-*-amd64_*.deb")))
    if found:
        return found[-1]
    depends = subprocess.run(["apt-cache", "depends", KERNEL_PACKAGE], capture_output=True, text=True).stdout
    m = re.search(r"Depends: (linux-image-\S+)", depends)
    if not m:
        raise Skip(f"apt-cache names no kernel for {KERNEL_PACKAGE} (run apt-get update?)")
    r = subprocess.run(["apt-get", "download", m.group(1)], cwd=cache, capture_output=True, text=True)
    found = sorted(glob.glob(os.path.join(cache, "linux-image-*-amd64_*.deb")))
    if r.returncode != 0 or not found:
        raise Skip(f"apt-get download {m.group(1)} failed: {r.stderr.strip()[-300:]}")
    return found[-1]


def kernel_files(cache):
    """vmlinuz and the modules' directory, unpacked from the package once."""
    deb = kernel_deb(cache)
    unpacked = os.path.join(cache, os.path.basename(deb)[:-4])
    if not os.path.isdir(unpacked):
        subprocess.run(["dpkg-deb", "-x", deb, unpacked + ".part"], check=True)
        os.rename(unpacked + ".part", unpacked)
    vmlinuz = glob.glob(os.path.join(unpacked, "boot", "vmlinuz-*"))
    modules = glob.glob(os.path.join(unpacked, "lib", "modules", "*"))
    if not vmlinuz or not modules:
        raise Skip(f"{deb} holds no vmlinuz or no modules")
    return vmlinuz[0], modules[0]


def libraries(program):
    """(path in the guest, file on the host) for each library ldd names."""
    out = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        m = re.search(r"(?:=>\s*)?(/\S+)\s+\(0x", line)
        if m:
            found.append((m.group(1), os.path.realpath(m.group(1))))
    return found


class Cpio:
    """An initramfs: the cpio "newc" format, gzip-compressed."""

    def __init__(self):
        self.data = bytearray()
        self.inode = 1
        self.dirs = set()

    def _entry(self, name, mode, body=b""):
        name_bytes = name.encode() + b"\0"
        header = b"070701" + b"".join(b"%08X" % v for v in (
            self.inode, mode, 0, 0, 1, 0, len(body), 0, 0, 0, 0, len(name_bytes), 0))
        self.inode += 1
        self.data += header + name_bytes
        self.data += b"\0" * (-len(self.data) % 4)
        self.data += body
        self.data += b"\0" * (-len(self.data) % 4)

    def directory(self, path):
        path = path.strip("/")
        parts = path.split("/")
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d and d not in self.dirs:
                self.dirs.add(d)
                self._entry(d, 0o040755)

    def file(self, path, body, mode=0o100755):
        path = path.strip("/")
        if "/" in path:
            self.directory(os.path.dirname(path))
        self._entry(path, mode, body)

    def write(self, out):
        self._entry("TRAILER!!!", 0)
        with gzip.open(out, "wb", compresslevel=1) as f:
            f.write(bytes(self.data))


def build(cache, programs, initrd_name="initrd.gz", files=()):
    """Writes the guest's initramfs into cache as initrd_name; returns
    (vmlinuz, initrd). programs: host files to put in the guest's root under
    their own names; files: host files to put at their own paths (a program's
    plugins), each also with the libraries it links."""
    missing = missing_tools()
    if missing:
        raise Skip("missing " + ", ".join(missing))
    vmlinuz, module_dir = kernel_files(cache)
    image = Cpio()
    image.directory("bin")
    image.file("init", (INIT % {"modules": " ".join(MODULES), "address": GUEST_ADDRESS}).encode())
    with open(shutil.which("busybox"), "rb") as f:
        image.file("bin/busybox", f.read())
    for name in MODULES:
        found = glob.glob(os.path.join(module_dir, "kernel", "**", name + ".ko"), recursive=True)
        if not found:
            raise Skip(f"the kernel package has no {name}.ko")
        with open(found[0], "rb") as f:
            image.file(f"modules/{name}.ko", f.read(), 0o100644)
    libs = {}
    for program in programs:
        with open(program, "rb") as f:
            image.file(os.path.basename(program), f.read())
        libs.update(libraries(program))
    for path in files:
        with open(path, "rb") as f:
            image.file(path, f.read())
        libs.update(libraries(path))
    for guest_path, host_path in sorted(libs.items()):
        with open(host_path, "rb") as f:
            image.file(guest_path, f.read())
    initrd = os.path.join(cache, initrd_name)
    image.write(initrd)
    return vmlinuz, initrd


def kvm_usable():
    try:
        fd = os.open("/dev/kvm", os.O_RDWR)
    except OSError:
        return False
    os.close(fd)
    return True


class GuestTarve(harness.Tarve):
    """A tarve inside the guest, its terminal the guest's hvc0: the same
    expect / key / send as a host tarve under a pty."""

    def __init__(self, guest, name):
        self.name = name
        self.guest = guest
        self.child = guest.console
        self.child.logfile_read = self.transcript = io.BytesIO()
        self.mark = 0
        self.exit_code = None

    def wait_exit(self, timeout=harness.DEFAULT_TIMEOUT):
        m = self.expect_re(rb"@@EXIT (\d+)\r?\n", timeout)
        self.exit_code = int(m.group(1))
        self.child.logfile_read = None
        return self.exit_code

    def kill(self):
        """Ends it (and its game) if it still runs, and drops what it left on the console."""
        if self.exit_code is None:
            self.guest.run("kill -KILL -$(cat /tmp/tarve.pid) 2>/dev/null; stty -F /dev/hvc0 sane")
            self.exit_code = -9
        self.child.logfile_read = None
        try:
            while self.child.read_nonblocking(4096, timeout=0.2):
                pass
        except (pexpect.TIMEOUT, pexpect.EOF):
            pass


def boot(work, vmlinuz, initrd, line_port, usb_port, accel=None, say=print, forward=None):
    """A guest at its shell: under KVM when /dev/kvm boots one in time (a
    nested /dev/kvm can open and still hang a guest), else under TCG; or
    under the accelerator named. forward: (host port, guest port), a
    network for the guest on which 127.0.0.1:host port reaches the guest's
    port."""
    tries = [("kvm", 15)] if kvm_usable() and accel in (None, "kvm") else []
    if accel != "kvm":
        tries.append(("tcg", 120))
    for accel, limit in tries:
        started = time.monotonic()
        g = Guest(work, vmlinuz, initrd, line_port, usb_port, accel, forward=forward)
        try:
            g.wait_ready(limit)
        except harness.Failure:
            g.close()
            if accel == "tcg":
                raise
            say(f"guest: KVM did not boot it in {limit} s, using TCG")
            continue
        say(f"guest: Linux {g.version} up under {accel.upper()} in {time.monotonic() - started:.1f} s")
        return g


class Guest:
    def __init__(self, work, vmlinuz, initrd, line_port, usb_port, accel, trace=True, forward=None):
        self.work = work
        self.trace_file = os.path.join(work, "qemu-trace.log")
        self.console_path = os.path.join(work, "console.sock")
        self.control_path = os.path.join(work, "control.sock")
        self.monitor_path = os.path.join(work, "monitor.sock")
        self.accel = accel
        argv = ["qemu-system-x86_64", "-M", "pc", "-m", "256", "-smp", "1", "-nodefaults", "-no-user-config",
                "-display", "none", "-no-reboot",
                "-kernel", vmlinuz, "-initrd", initrd, "-append", "quiet panic=-1",
                # ttyS0: the 16550 at COM1, its far side a TCP call to the host's tarve
                "-chardev", f"socket,id=line0,host=127.0.0.1,port={line_port},reconnect=1",
                "-serial", "chardev:line0",
                # ttyUSB0: a USB serial adapter on the UHCI controller, the same way
                "-usb", "-chardev", f"socket,id=line1,host=127.0.0.1,port={usb_port},reconnect=1",
                "-device", "usb-serial,id=usbline,chardev=line1",
                # hvc0: the terminal of the tarve under test; hvc1: the test's shell
                "-device", "virtio-serial-pci",
                "-chardev", f"socket,id=console,path={self.console_path},server=on,wait=off",
                "-device", "virtconsole,chardev=console",
                "-chardev", f"socket,id=control,path={self.control_path},server=on,wait=off",
                "-device", "virtconsole,chardev=control",
                "-monitor", f"unix:{self.monitor_path},server=on,wait=off"]
        if forward:
            # QEMU's user network, shut off from everything but the one port
            # forwarded from the host's loopback.
            host_port, guest_port = forward
            argv += ["-netdev", f"user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:{host_port}-"
                     f"{GUEST_ADDRESS}:{guest_port}", "-device", "virtio-net-pci,netdev=net0"]
        if self.accel == "kvm":
            argv += ["-accel", "kvm", "-cpu", "host"]
        else:
            argv += ["-accel", "tcg"]
        if trace:
            # What reaches the emulated hardware, seen from outside the guest:
            # the 16550's register writes and line parameters, the USB adapter's
            # control requests.
            for event in ("serial_write", "serial_update_parameters", "usb_serial_set_baud",
                          "usb_serial_handle_control", "usb_serial_set_data"):
                argv += ["-trace", event]
            argv += ["-D", self.trace_file]
        self.qemu_log = open(os.path.join(work, "qemu.log"), "wb")
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.qemu_log,
                                        stderr=subprocess.STDOUT)
        self.console_socket = self._connect(self.console_path)
        self.console = pexpect.fdpexpect.fdspawn(self.console_socket.fileno(), timeout=harness.DEFAULT_TIMEOUT)
        self.control_socket = self._connect(self.control_path)
        self.control = pexpect.fdpexpect.fdspawn(self.control_socket.fileno(), timeout=harness.DEFAULT_TIMEOUT)
        self.monitor_socket = self._connect(self.monitor_path)
        self.version = None

    def _connect(self, path, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            if self.process.poll() is not None:
                raise harness.Failure(f"QEMU ended ({self.process.returncode}): {self.log_tail()}")
            try:
                s = socket.socket(socket.AF_UNIX)
                s.connect(path)
                return s
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise harness.Failure(f"QEMU's socket {path} never came up: {self.log_tail()}")
                time.sleep(0.1)

    def log_tail(self):
        self.qemu_log.flush()
        try:
            with open(os.path.join(self.work, "qemu.log"), "rb") as f:
                return f.read()[-600:].decode(errors="replace")
        except OSError:
            return ""

    def wait_ready(self, timeout):
        try:
            self.control.expect(rb"guest: ready (\S+)\r?\n", timeout=timeout)
        except (pexpect.TIMEOUT, pexpect.EOF):
            raise harness.Failure(f"the guest did not come up in {timeout} s ({self.accel}): "
                                  f"{self.control.before!r} {self.log_tail()}")
        self.version = self.control.match.group(1).decode()

    def run(self, command, timeout=harness.DEFAULT_TIMEOUT):
        """Runs a shell command in the guest; returns (status, output)."""
        # One line, which the guest's shell evaluates whole: a command that
        # ends in & takes the marker after it as a command of its own.
        joint = " " if command.rstrip().endswith("&") else "; "
        self.control.send(command.encode() + joint.encode() + b"echo \"@@DO\"\"NE $?\"\n")
        try:
            self.control.expect(rb"@@DONE (\d+)\r?\n", timeout=timeout)
        except (pexpect.TIMEOUT, pexpect.EOF):
            raise harness.Failure(f"guest: {command!r} did not finish in {timeout} s: {self.control.before!r}")
        return int(self.control.match.group(1)), self.control.before.decode(errors="replace").replace("\r\n", "\n")

    def check(self, command, timeout=harness.DEFAULT_TIMEOUT):
        status, out = self.run(command, timeout)
        harness.require(status == 0, f"guest: {command!r} exited {status}: {out}")
        return out

    def start_tarve(self, cwd, line, env=None, name="guest"):
        """Starts tarve in cwd on hvc0, in a session of its own (its pid in /tmp/tarve.pid)."""
        settings = {"TARVE_LINE": line, **(env or {})}
        words = " ".join(f"{k}={v}" for k, v in settings.items())
        t = GuestTarve(self, name)
        self.check(f"setsid sh -c 'cd {cwd} && {words} /tarve; echo \"@@EX\"\"IT $?\"' "
                   "</dev/hvc0 >/dev/hvc0 2>&1 & echo $! > /tmp/tarve.pid")
        return t

    def monitor(self, command, timeout=5):
        """A human monitor command; returns what the monitor answered."""
        self.monitor_socket.settimeout(0.2)
        try:
            while self.monitor_socket.recv(4096):
                pass
        except (socket.timeout, BlockingIOError):
            pass
        self.monitor_socket.sendall(command.encode() + b"\n")
        answer = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not answer.endswith(b"(qemu) "):
            try:
                answer += self.monitor_socket.recv(4096)
            except socket.timeout:
                pass
        return answer.decode(errors="replace")

    def trace(self):
        try:
            with open(self.trace_file, "r", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        if self.process.poll() is None:
            try:
                self.monitor_socket.sendall(b"quit\n")
                self.process.wait(timeout=5)
            except Exception:
                pass
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for s in (getattr(self, "console_socket", None), getattr(self, "control_socket", None),
                  getattr(self, "monitor_socket", None)):
            if s:
                s.close()
        self.qemu_log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
