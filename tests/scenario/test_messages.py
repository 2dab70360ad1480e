"""What tarve says of its line. When a line cannot be had: each message on
standard error starts "tarve:", names what was wrong (the path, the address,
the value) and what would do instead, and tarve exits 1 with its terminal as
it was. While it runs: the terminal's title says what the line is.
"""

import os
import re
import socket
import subprocess
import termios

import harness
from harness import require


def regular_file(s):
    path = os.path.join(s.scratch_dir(), "serial.txt")
    with open(path, "wb") as f:
        f.write(b"ATZ\r")
    return {"TARVE_LINE": f"tty:{path}"}, f"tarve: tty:{path} is a regular file; tty: takes a serial device or a pty"


def directory(s):
    path = s.scratch_dir()
    return {"TARVE_LINE": f"tty:{path}"}, f"tarve: tty:{path} is a directory; tty: takes"


def pipe(s):
    path = os.path.join(s.scratch_dir(), "fifo")
    os.mkfifo(path)
    return {"TARVE_LINE": f"tty:{path}"}, f"tarve: tty:{path} is a pipe; tty: takes"


def taken_port(s):
    """A port somebody else listens on, held for the session."""
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    port = holder.getsockname()[1]
    s.fds.append(holder.detach())
    return port


def listen_in_use(s):
    port = taken_port(s)
    return {"TARVE_LINE": f"listen:{port}"}, f"tarve: cannot listen on 127.0.0.1:{port}: Address already in use"


def modem_listen_in_use(s):
    port = taken_port(s)
    return ({"TARVE_LINE": f"modem:listen={port}"},
            f"tarve: modem: cannot answer on 127.0.0.1:{port}: Address already in use")


def modem_option(options, said):
    """A wrong value in TARVE_LINE=modem:OPTIONS, and what is said of it."""
    def case(s):
        return {"TARVE_LINE": f"modem:{options}"}, f"tarve: TARVE_LINE=modem:{options}: {said}"
    case.__name__ = f"modem:{options}"
    return case


def listen_on_a_name(s):
    return {"TARVE_LINE": "modem:listen=host.example:5000"}, "tarve: modem: listen=host.example is not an IP address"


def missing_book(s):
    path = os.path.join(s.scratch_dir(), "book")
    return ({"TARVE_LINE": f"modem:book={path}"},
            f"tarve: modem: cannot read the phone book {path}: No such file or directory")


def uart_elsewhere(com, tarve_com, said):
    """MODEM.CFG's COM= where the emulated PC has no UART: TARVE says no UART
    answers, the host says where it is."""
    def case(s):
        env = {"MODEM_CFG": f"COM={com}\r\n", "TARVE_LINE": s.unplugged_line()}
        if tarve_com:
            env["TARVE_COM"] = tarve_com
        return env, said
    case.__name__ = f"COM={com}, TARVE_COM={tarve_com}"
    return case


SPEED_SAYS = "is not a speed in bit/s from 1 to 4000000"
OPTIONS_SAY = "the options are listen=[ADDR:]PORT, book=FILE, speed=BPS and telnet, comma-separated"

# Each makes what it needs in Session s and returns (the environment, the
# message's whole line); tarve exits 1 with that line among what it says.
CASES = [
    regular_file,
    directory,
    pipe,
    listen_in_use,
    modem_listen_in_use,
    modem_option("speed=fast", f"speed=fast {SPEED_SAYS}"),
    modem_option("speed=0", f"speed=0 {SPEED_SAYS}"),
    modem_option("speed=4000001", f"speed=4000001 {SPEED_SAYS}"),
    modem_option("listen=x", "listen=x is not listen=[ADDR:]PORT with a port from 0 (any free one) to 65535"),
    modem_option("book=", "book= needs a file: book=FILE"),
    modem_option("tone=1", f"no option \"tone\"; {OPTIONS_SAY}"),
    listen_on_a_name,
    missing_book,
    uart_elsewhere(2, None, "tarve: nothing answers at 0x2F8 (COM2): the emulated UART sits at 0x3F8 (COM1); "
                            "TARVE_COM=2 puts it there"),
    uart_elsewhere(1, "4", "tarve: nothing answers at 0x3F8 (COM1): the emulated UART sits at 0x2E8 (COM4); "
                           "TARVE_COM=1 puts it there"),
]


def run(s, env):
    """tarve with env, standard input a terminal: (exit status, stderr,
    whether the terminal's mode changed)."""
    env = dict(env)
    cwd = s.game_dir(env.pop("MODEM_CFG", "").encode(), velt=False)
    master, slave = os.openpty()
    s.fds += [master, slave]
    before = termios.tcgetattr(slave)
    try:
        out = subprocess.run([harness.TARVE_BIN], stdin=slave, capture_output=True, cwd=cwd,
                             env=harness.base_environment(env), timeout=harness.DEFAULT_TIMEOUT)
    except subprocess.TimeoutExpired as e:
        return "none: it ran on", (e.stderr or b"").decode(errors="replace"), termios.tcgetattr(slave) != before
    return out.returncode, out.stderr.decode(errors="replace"), termios.tcgetattr(slave) != before


def every_message():
    failures = []
    for case in CASES:
        with harness.Session() as s:
            env, message = case(s)
            code, stderr, mode_changed = run(s, env)
            said = stderr.splitlines()
            if code != 1 or mode_changed or not any(line.startswith(message) for line in said) or \
                    not all(line.startswith("tarve: ") for line in said):
                failures.append(f"{env}: exit {code}, mode changed: {mode_changed}, stderr {stderr!r}")
    require(not failures, "\n".join(failures))


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def tty_title(s):
    line, _ = s.pty_lines()
    return line, None, rb"tty %s at 9600 bit/s" % re.escape(line[4:].encode())


def ipv6_caller(s):
    """An IPv6 peer shows as [ADDRESS]:PORT, and so does the listener, however
    its address was written."""
    port = harness.free_port()

    def call():
        caller = socket.create_connection(("::1", port))
        s.fds.append(caller.detach())
    return f"listen:::1:{port}", call, rb"connected: \[::1\]:\d+ called \[::1\]:%d" % port


def modem_title(s):
    port = harness.free_port()
    return f"modem:listen={port}", None, rb"modem: on-hook, answers on 127\.0\.0\.1:%d" % port


def modem_ringing(s):
    port = harness.free_port()

    def call():
        caller = socket.create_connection(("127.0.0.1", port))
        s.fds.append(caller.detach())
    return f"modem:listen={port}", call, rb"modem: ringing, a call from 127\.0\.0\.1:\d+"


# Each returns (TARVE_LINE, what to do once TARVE runs or None, the title as
# a pattern).
TITLES = [tty_title, ipv6_caller, modem_title, modem_ringing]


def every_title():
    failures = []
    for case in TITLES:
        if case is ipv6_caller and not ipv6_loopback():
            print("    (no IPv6 loopback here: the IPv6 title is not checked)")
            continue
        with harness.Session() as s:
            line, then, title = case(s)
            t = s.tarve(s.game_dir(b"BAUD=9600\r\n", velt=False), line=line, name=case.__name__)
            t.expect(b"Press any key to continue...")
            if then:
                then()
            try:
                t.wait_title(title, regex=True)
            except harness.Failure as e:
                failures.append(str(e))
            t.key(b" ")
            t.expect(harness.CONNECTION_MENU)
            t.key(b"q")
            t.wait_exit()
    require(not failures, "\n".join(failures))


if __name__ == "__main__":
    harness.need_binaries(harness.TARVE_BIN)
    results = harness.Results()
    results.run("messages of lines that cannot be had", every_message)
    results.run("what the title says of each kind of line", every_title)
    results.finish()
