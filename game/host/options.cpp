// The game's screen lines and its help text; the command line itself is read
// by game/options.cpp, which the DOS game shares.
#include <cstdarg>
#include <cstdio>

#include <termios.h>
#include <unistd.h>

#include "velt.h"

namespace {

// The screen must show CR LF at every line end, as under DOS. A terminal that
// turns LF into CR LF itself (TARVE gives the game its terminal back in the
// mode it found it) gets LF alone; anything else, raw terminals, pipes and
// files, gets CR LF.
const char* line_end()
{
    static const char* end = [] {
        termios mode;
        if (isatty(1) && tcgetattr(1, &mode) == 0 && (mode.c_oflag & OPOST) && (mode.c_oflag & ONLCR)) return "\n";
        return "\r\n";
    }();
    return end;
}

}  // namespace

void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fputs(line_end(), stdout);
    fflush(stdout);
}

void print_usage()
{
    static const char* const lines[] = {
        "VELT (stand-in game for TARVE): a two-player lockstep packet exchange.",
        "",
        "TARVE starts it as:  VELT.EXE [game options] [-devparm WORD...] -net ADDRESS",
        "ADDRESS is the linear address of TARVE's network control block, in decimal.",
        "",
        "Each tic, each side sends one packet and waits for the other side's packet",
        "of the same tic. Every packet is fixed by its tic and its sender, so the",
        "receiver checks it byte for byte; the first 12 bytes carry the tic, the",
        "sender, its move, the length and the running checksum of both sides' moves.",
        "",
        "Game settings, as words of DEVPARM= in MODEM.CFG (or of the Configure entry):",
        "  count=N         tics to play, 1 to 1000000 (1000)",
        "  sizes=A,B,...   packet size of each tic in turn, 0 to 512",
        "                  (12,32,7,64,0,128,512)",
        "  fill70[=N]      every Nth packet is all 0x70 bytes (N=10 when not given)",
        "  pace=MS         at least MS milliseconds per tic (0: as fast as the line)",
        "  wait=MS         longest wait for the other side's packet (5000)",
        "  startwait=MS    longest wait for the other side's first packet (60000)",
        "  nudge=MS        after MS with nothing from the other side but its own",
        "                  nudges, send a short nudge packet (0: never; 4 frame",
        "                  times of the longest packet at the line's speed, at",
        "                  least 500)",
        "  tolerant        go on after damaged or lost packets and report them",
        "  help            this text",
        "Other words are game options for another game and are passed over.",
        "",
        "Without tolerant, the game stops at the first damaged, lost, late or",
        "repeated packet. Exit code 0: all packets arrived intact and in order and",
        "both sides stayed in step; 1: anything else.",
        "Round trip: from sending a tic's packet to having the other side's packet",
        "of that tic.",
        "",
        "Besides one packet a tic, each side sends a closing packet after its last",
        "tic and waits for the other side's, and a nudge when the other side has",
        "sent nothing but nudges for the nudge time: a nudge frees a packet of",
        "ours that waits in the other side's receiver for more bytes, so the",
        "other side's nudges must not hold ours back. Both are 5 bytes, \"VELT\"",
        "and a letter, and are counted apart.",
    };
    for (const char* line : lines) say("%s", line);
}
