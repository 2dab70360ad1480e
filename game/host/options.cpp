// The game's command line: TARVE's game options, then the extra words after
// "-devparm", then "-net ADDRESS". The game reads its own settings from the
// words of the form name or name=value and passes over the game options it
// has no use for (-deathmatch, -warp 1 5, -skill 4, ...).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <termios.h>
#include <unistd.h>

#include "velt.h"
#include "velt_packet.h"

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
        "  nudge=MS        after MS of silence, send a short nudge packet (0: never;",
        "                  4 frame times of the longest packet at the line's",
        "                  speed, at least 500)",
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
        "been silent for the nudge time: TARVE sends a packet queued just as the",
        "line goes idle only once the next one is queued. Both are 5 bytes, \"VELT\"",
        "and a letter, and are counted apart.",
    };
    for (const char* line : lines) say("%s", line);
}

namespace {

bool read_number(const char* text, uint32_t low, uint32_t high, uint32_t& value)
{
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    if (*end != 0 || v < low || v > high) return false;
    value = uint32_t(v);
    return true;
}

bool read_sizes(const char* text, std::vector<int>& sizes)
{
    std::vector<int> read;
    const char* p = text;
    for (;;) {
        char* end = nullptr;
        if (*p < '0' || *p > '9') return false;
        long v = strtol(p, &end, 10);
        if (v > VELT_MAX_PACKET) return false;
        read.push_back(int(v));
        if (*end == 0) break;
        if (*end != ',') return false;
        p = end + 1;
    }
    sizes = read;
    return true;
}

// One setting word; returns an empty text when it is not one of the game's.
std::string read_setting(const char* word, GameOptions& options, bool& known)
{
    known = true;
    const char* equals = strchr(word, '=');
    std::string name = equals ? std::string(word, size_t(equals - word)) : std::string(word);
    const char* value = equals ? equals + 1 : nullptr;
    auto bad = [&] { return std::string("bad value in \"") + word + "\""; };

    if (name == "count") {
        if (!value || !read_number(value, 1, MAX_COUNT, options.count)) return bad();
    } else if (name == "sizes") {
        if (!value || !read_sizes(value, options.sizes)) return bad();
    } else if (name == "fill70") {
        options.fill_every = 10;
        if (value && !read_number(value, 1, MAX_COUNT, options.fill_every)) return bad();
    } else if (name == "pace") {
        if (!value || !read_number(value, 0, 60000, options.pace_ms)) return bad();
    } else if (name == "wait") {
        if (!value || !read_number(value, 1, 600000, options.wait_ms)) return bad();
    } else if (name == "nudge") {
        if (!value || !read_number(value, 0, 600000, options.nudge_ms)) return bad();
        options.nudge_given = true;
    } else if (name == "startwait") {
        if (!value || !read_number(value, 1, 3600000, options.start_wait_ms)) return bad();
    } else if (name == "tolerant" && !value) {
        options.tolerant = true;
    } else if (name == "help" && !value) {
        options.help = true;
    } else {
        known = false;
    }
    return "";
}

}  // namespace

std::string parse_options(int argc, char** argv, GameOptions& options)
{
    // argv[0] is TARVE's own path, standing where a program name goes.
    for (int i = 1; i < argc; i++) {
        const char* word = argv[i];
        if (strcmp(word, "-net") == 0) {
            if (i + 1 >= argc || !read_number(argv[i + 1], 0, 0xFFFFF, options.net_address))
                return "\"-net\" must be followed by the control block's address in decimal";
            options.have_net = true;
            i++;
            continue;
        }
        if (word[0] == '-') continue;
        bool known = false;
        std::string error = read_setting(word, options, known);
        if (!error.empty()) return error;
        // A word with '=' looks like a setting of this game: a misspelt one
        // must not be passed over silently.
        if (!known && strchr(word, '=')) return std::string("unknown setting \"") + word + "\"";
    }
    if (!options.help && !options.have_net) return "no \"-net ADDRESS\": this game is started by TARVE";
    return "";
}
