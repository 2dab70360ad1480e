"""What the far end (or MODEM.CFG) puts on the screen cannot act on the
operator's terminal.

TARVE's screen is a PC's text screen: every byte it prints shows as the PC
shows it, a code page 437 glyph, written as UTF-8 in a UTF-8 locale; only BEL,
BS, TAB, LF and CR act. A far end that sends a window title (OSC 2 ... BEL), a
device status request (ESC [ 6 n: the terminal would type its answer into
TARVE's keyboard), a screen clear or any byte from 0x80 up gets glyphs on the
screen, in talk mode, in the synchronisation's "read:" lines and in the modem
responses shown while answering (whose reader keeps no byte below 0x20, but
0x9B is CSI to a terminal that takes 8-bit controls); so does a DIAL= text
from MODEM.CFG. TARVE's
own screen clears still clear. In another locale the glyphs are '?'.

The line is one end of a socketpair; this test holds the other end.
"""

import os
import socket

import harness
from harness import MAIN_MENU, require

CLEAR = b"\x1b[H\x1b[2J"
TALK_SCREEN = b"\r\n" + CLEAR + b"Talk mode...  Press ESC to return\r\n\r\n"
HOSTILE = b"\x1b]2;owned\x07\x1b[6n\x1b[2J\x01\x9b" + bytes(range(0x80, 0x100)) + b"\x7f\x00END"


def shown(data, utf8=True):
    """The screen's bytes for data, as a PC shows them."""
    low = "\u0020\u263a\u263b\u2665\u2666\u2663\u2660\u2022\u25d8\u25cb\u25d9\u2642\u2640\u266a\u266b\u263c" \
          "\u25ba\u25c4\u2195\u203c\u00b6\u00a7\u25ac\u21a8\u2191\u2193\u2192\u2190\u221f\u2194\u25b2\u25bc"
    out = bytearray()
    for b in data:
        if 0x20 <= b < 0x7F or b in (7, 8, 9, 10, 13):
            out.append(b)
        elif not utf8:
            out += b" " if b == 0 else b"?"
        elif b < 0x20:
            out += low[b].encode()
        elif b == 0x7F:
            out += "\u2302".encode()
        else:
            out += bytes([b]).decode("cp437").encode()
    return bytes(out)


def frame(data):
    return data.replace(b"\x70", b"\x70\x70") + b"\x70\x00"


def tarve_on_socket(s, cfg=b"BAUD=115200\r\n", lang="C.UTF-8"):
    ours, theirs = socket.socketpair()
    fd = theirs.detach()
    os.set_inheritable(fd, True)
    s.fds.append(fd)
    env = {"LANG": lang, "LC_ALL": "", "LC_CTYPE": ""}
    t = s.tarve(s.game_dir(cfg), line=f"fd:{fd}", env=env, pass_fds=(fd,), name=f"LANG={lang}")
    return t, ours


def no_escape(t, what):
    require(b"\x1b" not in what, f"{t.name}: an escape byte reached the terminal: {what!r}")


def talk_mode():
    for lang, utf8 in (("C.UTF-8", True), ("en_US.ISO-8859-1", False)):
        with harness.Session() as s:
            t, far = tarve_on_socket(s, lang=lang)
            try:
                harness.connect_to_main_menu(t)
                t.key(b"t")
                t.expect(TALK_SCREEN)
                far.sendall(HOSTILE)
                before = t.expect(b"END")
                require(before == shown(HOSTILE[:-3], utf8), f"{t.name}: talk mode showed {before!r}")
                no_escape(t, before)
                t.key(harness.ESCAPE)
                t.expect(MAIN_MENU)
            finally:
                far.close()


def synchronisation_read():
    with harness.Session() as s:
        t, far = tarve_on_socket(s)
        try:
            harness.connect_to_main_menu(t)
            t.key(b"d")
            t.expect(b"wrote: 'PLAY0_0'\r\n")
            packet = b"\x1b]2;owned\x07\x1b[6n"
            far.sendall(frame(packet))
            before = t.expect(b"bad packet len = 14 (should be 7)\r\n")
            require(before.endswith(b"read: '" + shown(packet) + b"'\r\n"), f"{t.name}: {before!r}")
            no_escape(t, before)
            t.key(harness.ESCAPE)
            t.expect(MAIN_MENU)
        finally:
            far.close()


def modem_responses_and_dial_text():
    """Answering: the responses as they come; then dialling the DIAL= text."""
    dial = b"\x1b[6n\x9b5n"
    with harness.Session() as s:
        t, far = tarve_on_socket(s, b"BAUD=115200\r\nDIAL=" + dial + b"\r\n")
        try:
            t.expect(b"Press any key to continue...")
            t.key(b" ")
            t.expect(harness.CONNECTION_MENU)
            t.key(b"a")
            t.expect(b"Waiting for ring...\r\n\r\n")
            # The response reader keeps no byte below 0x20 (ESC and BEL are
            # gone); 0x9B is CSI to a terminal that takes 8-bit controls.
            response = b"\x1b]2;owned\x07\x9b6n\x8d"
            far.sendall(response + b"\r\n")
            kept = bytes(b for b in response if b >= 0x20)
            before = t.expect(b"Modem response: " + shown(kept) + b"\r\n")
            require(before == b"", f"{t.name}: before the response: {before!r}")
            far.sendall(b"RING\r\n")
            t.expect(b"Modem command : ATA\r\n")
            far.sendall(b"CONNECT 115200\r\n")
            t.expect(MAIN_MENU)
            no_escape(t, t.output()[t.output().index(b"Waiting for ring"):])
        finally:
            far.close()
    with harness.Session() as s:
        t, far = tarve_on_socket(s, b"BAUD=115200\r\nDIAL=" + dial + b"\r\n")
        try:
            t.expect(b"Press any key to continue...")
            t.key(b" ")
            t.expect(harness.CONNECTION_MENU)
            t.key(b"d")
            t.expect(b"\r\nDial " + shown(dial) + b"? (y/n): ")
            t.key(harness.ESCAPE)
            t.expect(b"Enter number to dial or phonebook name: ")
        finally:
            far.close()


if __name__ == "__main__":
    harness.need_binaries(harness.TARVE_BIN)
    results = harness.Results()
    results.run("talk mode shows the far end's bytes as glyphs, UTF-8 and not", talk_mode)
    results.run("the synchronisation's read: line", synchronisation_read)
    results.run("modem responses while answering and the DIAL= text", modem_responses_and_dial_text)
    results.finish()
