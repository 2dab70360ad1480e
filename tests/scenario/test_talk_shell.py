"""Talk mode and the DOS shell as the operators at two PCs use them.

Talk mode runs between two real TARVEs (over TCP and over a pty pair) and
between TARVE and a terminal program (picocom) on a pty of its own. The DOS
shell runs a script named by COMSPEC that shows the PROMPT it was given and
waits for the operator's EXIT; a stand-in VELT.EXE shows the PROMPT a game
gets afterwards. Every screen is compared byte for byte, CR LF included.
"""

import os
import shutil
import stat
import time

import pexpect

import harness
from harness import ESCAPE, LAUNCH_PROMPT, MAIN_MENU, RETURNED, require

CLEAR = harness.CLEAR

CONFIG = b"BAUD=9600\r\n"

# 't' in the main menu: the menu's new line, then the cleared talk screen.
TALK_SCREEN = b"\r\n" + CLEAR + b"Talk mode...  Press ESC to return\r\n\r\n"
# Escape: talk mode's two new lines, then the menu again.
TALK_LEFT = b"\r\n\r\n" + MAIN_MENU
# '!' in the main menu: the menu's new line, then the heading, which goes
# straight to the screen (no carriage returns added).
SHELL_HEADING = b"\r\n" + b"\n\nDos Shell......\n\n"
WAY_BACK = "Type 'EXIT' to return to tarve$_"
# The shell's end: the line it took from the operator (the harness's terminal
# does not echo), the cleared screen, the menu.
SHELL_LEFT = b"shell: EXIT\r\n" + CLEAR + MAIN_MENU

UP = b"\x1b[A"  # a key without a character: TARVE's key 0x4800

# The operator's shell: shows its PROMPT, takes the operator's one line and ends.
SHELL_SCRIPT = (b"#!/bin/sh\nprintf '[%s]\\n' \"${PROMPT-(unset)}\"\n"
                b"read -r command\nprintf 'shell: %s\\n' \"$command\"\n")
# The stand-in game: shows the PROMPT it inherited and ends.
GAME_SCRIPT = b"#!/bin/sh\nprintf 'game: [%s]\\n' \"${PROMPT-(unset)}\"\n"


def expect_next(t, text):
    """The exact bytes next on t's screen, nothing before them."""
    before = t.expect(text)
    require(before == b"", f"{t.name}: {before!r} before {text!r}")


def screen_of_keys(keys):
    """What talk mode shows for typed keys, here and on the other side:
    Enter goes as a line feed, which the screen shows as CR LF."""
    return keys.replace(b"\r", b"\n").replace(b"\n", b"\r\n")


def burst(n):
    """n printable keys with an Enter now and then, none of them Escape."""
    keys = bytearray()
    for i in range(n):
        keys.append(ord("\r") if i % 37 == 36 else 0x21 + (i * 7) % 94)
    return bytes(keys)


def long_prompt(n):
    """A PROMPT of n characters; every cut of it tells where it was cut."""
    text = "$P$G"
    i = 0
    while len(text) < n:
        text += f"<{i:03d}>"
        i += 1
    return text[:n]


def write_script(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(text)
    os.chmod(path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP)


def shell_env(prompt, comspec="C:\\SHELL.SH"):
    return {"PROMPT": prompt, "COMSPEC": comspec}


def shell_dir(s, velt_script=False):
    """A game directory (drive C:) holding SHELL.SH, and the stand-in game
    instead of the real one when asked."""
    d = s.game_dir(CONFIG, velt=not velt_script)
    write_script(os.path.join(d, "SHELL.SH"), SHELL_SCRIPT)
    if velt_script:
        write_script(os.path.join(d, "VELT.EXE"), GAME_SCRIPT)
    return d


def quit_all(*ts):
    for t in ts:
        t.key(b"q")
    for t in ts:
        code = t.wait_exit()
        require(code == 0, f"{t.name}: exit code {code}")
    harness.require_no_late_wakes(*ts)


# ---- talk mode between two TARVEs -------------------------------------------------

def type_keys(sender, receiver, keys):
    """sender types keys at once; both screens show them, in order, nothing else."""
    sender.send(keys)
    shown = screen_of_keys(keys)
    expect_next(sender, shown)
    expect_next(receiver, shown)


def talk_between_two(kind):
    with harness.Session() as s:
        lines = s.tcp_lines() if kind == "tcp" else s.pty_lines()
        a = s.tarve(s.game_dir(CONFIG), line=lines[0], name="A")
        b = s.tarve(s.game_dir(CONFIG), line=lines[1], name="B")
        for t in (a, b):
            harness.connect_to_main_menu(t)
        for t in (a, b):
            t.key(b"t")
            expect_next(t, TALK_SCREEN)

        type_keys(a, b, b"Hello B, can you read me?\r")
        type_keys(b, a, b"Loud and clear.\rTwo lines even.\r")
        # 200 keys at once: at 9600 bit/s the line takes about 0.2 s for them.
        type_keys(a, b, burst(200))
        type_keys(b, a, burst(200)[::-1])
        # A key without a character goes as a 0 byte, which a PC's screen
        # shows as a blank.
        a.send(UP)
        expect_next(a, b" ")
        expect_next(b, b" ")

        # Escape is neither echoed nor sent: B's next byte is the one A types
        # after coming back.
        a.key(ESCAPE)
        expect_next(a, TALK_LEFT)
        a.key(b"t")
        expect_next(a, TALK_SCREEN)
        type_keys(a, b, b"z")
        for t in (b, a):
            t.key(ESCAPE)
            expect_next(t, TALK_LEFT)
        quit_all(a, b)


def talk_over_tcp():
    talk_between_two("tcp")


def talk_over_pty_pair():
    talk_between_two("pty")


# ---- talk mode with a terminal program ------------------------------------------------

class Terminal:
    """picocom on the far end of TARVE's pty, as a person at another computer."""

    def __init__(self, device, cwd, options=()):
        self.name = "picocom"
        self.child = pexpect.spawn("picocom", ["-b", "9600", "--noreset", *options, device], cwd=cwd,
                                   env=harness.base_environment({"HOME": cwd}), echo=False,
                                   dimensions=(25, 80), timeout=harness.DEFAULT_TIMEOUT)

    def expect(self, text):
        try:
            self.child.expect_exact(text)
        except (pexpect.TIMEOUT, pexpect.EOF) as e:
            what = "timed out" if isinstance(e, pexpect.TIMEOUT) else "ended"
            raise harness.Failure(f"picocom: {what} waiting for {text!r}; got {self.child.before!r}")
        return self.child.before

    def send(self, data):
        self.child.send(data)

    def leave(self):
        """C-a C-x; returns the exit code."""
        self.child.send(b"\x01\x18")
        self.expect(b"Thanks for using picocom\r\n")
        try:
            self.child.expect(pexpect.EOF)
        except pexpect.TIMEOUT:
            raise harness.Failure("picocom: still running after C-a C-x")
        self.child.close()
        return self.child.exitstatus

    def kill(self):
        self.child.close(force=True)


# picocom as it comes, and with the settings README gives: (its options, what
# TARVE shows for picocom's Enter, what picocom shows for TARVE's Enter).
TERMINAL_SETTINGS = [
    # Enter is the carriage return it is: on TARVE's screen it only returns
    # to the start of the line; TARVE's Enter reaches picocom as a bare line
    # feed, and picocom's screen staircases.
    ((), b"\r", b"\n"),
    # Enter goes out as LF, as TARVE's own Enter does, and LF is shown as CR
    # LF: both screens start new lines.
    (("--omap", "crlf", "--imap", "lfcrlf"), b"\r\n", b"\r\n"),
]


def talk_with_terminal_program(options, enter_on_tarve, enter_on_picocom):
    if shutil.which("picocom") is None:
        raise harness.Failure("picocom is not installed")
    with harness.Session() as s:
        t = s.tarve(s.game_dir(CONFIG), line="pty", name="TARVE")
        device = t.expect_re(rb"(/dev/pts/\d+)\r\n").group(1).decode()
        harness.connect_to_main_menu(t)
        t.key(b"t")
        expect_next(t, TALK_SCREEN)
        far = Terminal(device, s.game_dir(None, velt=False), options)
        try:
            far.expect(b"Terminal ready\r\n")
            for keys in (b"Good evening from the other computer\r", burst(200)):
                far.send(keys)
                expect_next(t, keys.replace(b"\r", enter_on_tarve))
            for keys in (b"Hello there\r", burst(200)[::-1]):
                t.send(keys)
                expect_next(t, screen_of_keys(keys))
                shown = far.expect(keys.replace(b"\r", enter_on_picocom))
                require(shown == b"", f"picocom: {shown!r} before what TARVE typed")
            t.key(ESCAPE)
            expect_next(t, TALK_LEFT)
            t.key(b"t")
            expect_next(t, TALK_SCREEN)
            t.send(b"z")
            expect_next(t, b"z")
            shown = far.expect(b"z")
            require(shown == b"", f"picocom: {shown!r} arrived for TARVE's Escape")
            code = far.leave()
            require(code == 0, f"picocom: exit code {code}")
        finally:
            far.kill()
        t.key(ESCAPE)
        expect_next(t, TALK_LEFT)
        quit_all(t)


# ---- the DOS shell -------------------------------------------------------------------

def run_shell(t, shown_prompt):
    """'!' with SHELL.SH: the heading, the prompt the shell got, EXIT, the menu."""
    t.key(b"!")
    expect_next(t, SHELL_HEADING + b"[" + shown_prompt.encode() + b"]\r\n")
    t.send(b"EXIT\r")
    expect_next(t, SHELL_LEFT)


# (PROMPT before TARVE, None: not set)
PROMPTS = [None, "$P$G", long_prompt(80), long_prompt(81), long_prompt(101), long_prompt(200)]


def shell_prompts():
    """The shell's prompt is the way back and the old prompt's first 80
    characters; a second shell finds the old prompt put back, not the
    temporary one."""
    for prompt in PROMPTS:
        with harness.Session() as s:
            t = s.tarve(shell_dir(s), line=s.unplugged_line(), env=shell_env(prompt))
            harness.connect_to_main_menu(t)
            old = prompt or ""
            run_shell(t, WAY_BACK + old[:80])
            run_shell(t, WAY_BACK + old[:100][:80])
            quit_all(t)


# (COMSPEC, whether that shell runs)
COMSPECS = [
    (None, False),
    ("", False),
    ("C:\\NOSUCH.COM", False),
    ("C:\\SHELLS\\ABCDEFGHIJKLMNOP.SH", True),    # 29 characters
    ("C:\\SHELLS\\ABCDEFGHIJKLMNOP.SHX", False),  # 30: too long to name it whole
]


def shell_comspec():
    for comspec, runs in COMSPECS:
        with harness.Session() as s:
            d = shell_dir(s)
            for name in ("ABCDEFGHIJKLMNOP.SH", "ABCDEFGHIJKLMNOP.SHX"):
                write_script(os.path.join(d, "SHELLS", name), SHELL_SCRIPT)
            t = s.tarve(d, line=s.unplugged_line(), env=shell_env("$P$G", comspec), name=f"COMSPEC={comspec!r}")
            harness.connect_to_main_menu(t)
            if runs:
                run_shell(t, WAY_BACK + "$P$G")
            else:
                t.key(b"!")
                expect_next(t, SHELL_HEADING + CLEAR + MAIN_MENU)
            quit_all(t)


# (A's PROMPT, B's PROMPT)
PROMPT_PAIRS = [(long_prompt(120), long_prompt(200)), (None, "$P$G")]


def shell_keeps_the_line():
    """While A's shell runs, B talks: the bytes wait for A's talk mode. After
    the shell the game inherits the old prompt cut to 100 characters."""
    for prompt_a, prompt_b in PROMPT_PAIRS:
        with harness.Session() as s:
            lines = s.tcp_lines()
            a = s.tarve(shell_dir(s, velt_script=True), line=lines[0], env=shell_env(prompt_a), name="A")
            b = s.tarve(shell_dir(s, velt_script=True), line=lines[1], env=shell_env(prompt_b), name="B")
            for t in (a, b):
                harness.connect_to_main_menu(t)
            b.key(b"t")
            expect_next(b, TALK_SCREEN)
            a.key(b"!")
            expect_next(a, SHELL_HEADING + b"[" + (WAY_BACK + (prompt_a or "")[:80]).encode() + b"]\r\n")
            # More than the UART's FIFO holds: only the receive interrupts,
            # running while the shell does, keep them all.
            message = burst(120) + b"\r"
            b.send(message)
            expect_next(b, screen_of_keys(message))
            # The echo shows them queued; the line carries them in about 0.13 s.
            time.sleep(0.4)
            a.send(b"EXIT\r")
            expect_next(a, SHELL_LEFT)
            a.key(b"t")
            expect_next(a, TALK_SCREEN + screen_of_keys(message))
            for t in (a, b):
                t.key(ESCAPE)
                expect_next(t, TALK_LEFT)
            run_shell(b, WAY_BACK + (prompt_b or "")[:80])

            for t in (a, b):
                t.key(b"d")
            for t in (a, b):
                t.expect(LAUNCH_PROMPT)
            for t, prompt in ((a, prompt_a), (b, prompt_b)):
                t.send(b" ")
                inherited = "(unset)" if prompt is None else prompt[:100]
                expect_next(t, b"game: [" + inherited.encode() + b"]\r\n" + RETURNED + MAIN_MENU)
            quit_all(a, b)


if __name__ == "__main__":
    harness.need_binaries(harness.TARVE_BIN)
    results = harness.Results()
    results.run("talk mode over TCP", talk_over_tcp)
    results.run("talk mode over a pty pair", talk_over_pty_pair)
    for options, on_tarve, on_picocom in TERMINAL_SETTINGS:
        results.run(f"talk mode with picocom {' '.join(options) or '(no options)'} on TARVE's pty",
                    talk_with_terminal_program, options, on_tarve, on_picocom)
    results.run("DOS shell: the temporary prompt and the one put back", shell_prompts)
    results.run("DOS shell: COMSPEC unset, empty, missing, 29 and 30 characters", shell_comspec)
    results.run("DOS shell: the line stays up, the game inherits the prompt", shell_keeps_the_line)
    results.finish()
