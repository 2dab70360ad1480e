// What a PC's text screen shows for each byte written to it.
//
// The BIOS's teletype output acts on five bytes only (BEL, BS, TAB, LF, CR);
// every other byte is a glyph of the video card's font, code page 437. The
// host's terminal acts on many more (ESC and CSI sequences, OSC titles, a
// device status request that makes the terminal type an answer), so bytes
// that came from the line or from a file are turned into the glyphs a PC
// would have shown before they reach it.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "platform/host/services/services.h"

namespace host {
namespace {

// Unicode of each CP437 glyph below 0x20 (0x00 is a blank cell).
constexpr uint16_t LOW_GLYPHS[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};

constexpr uint16_t HOUSE = 0x2302;  // 0x7F

// 0x80 to 0xFF.
constexpr uint16_t HIGH_GLYPHS[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The bytes the BIOS's teletype output acts on rather than draws.
bool acted_on(uint8_t byte) { return byte == 7 || byte == 8 || byte == 9 || byte == 10 || byte == 13; }

void append_utf8(uint16_t code, std::string* out)
{
    if (code < 0x80) {
        out->push_back(char(code));
    } else if (code < 0x800) {
        out->push_back(char(0xC0 | (code >> 6)));
        out->push_back(char(0x80 | (code & 0x3F)));
    } else {
        out->push_back(char(0xE0 | (code >> 12)));
        out->push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(char(0x80 | (code & 0x3F)));
    }
}

}  // namespace

void render_screen_bytes(const char* bytes, size_t length, bool utf8, std::string* out)
{
    for (size_t i = 0; i < length; ++i) {
        uint8_t byte = uint8_t(bytes[i]);
        if ((byte >= 0x20 && byte < 0x7F) || acted_on(byte)) {
            out->push_back(char(byte));
            continue;
        }
        uint16_t glyph = byte < 0x20 ? LOW_GLYPHS[byte] : byte == 0x7F ? HOUSE : HIGH_GLYPHS[byte - 0x80];
        // A terminal in another character set has no way to show the glyph;
        // the raw byte could be a control of its own there.
        if (utf8)
            append_utf8(glyph, out);
        else
            out->push_back(glyph < 0x80 ? char(glyph) : '?');
    }
}

// The locale's character set as setlocale would find it: the first of
// LC_ALL, LC_CTYPE and LANG that is set and not empty names the locale, and
// its codeset stands between '.' and '@'.
bool locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang)
{
    const char* name = nullptr;
    for (const char* candidate : {lc_all, lc_ctype, lang})
        if (candidate != nullptr && candidate[0] != 0) {
            name = candidate;
            break;
        }
    if (name == nullptr)
        return false;
    const char* dot = strchr(name, '.');
    if (dot == nullptr)
        return false;
    const char* codeset = dot + 1;
    size_t length = strcspn(codeset, "@");
    return (length == 5 && strncasecmp(codeset, "utf-8", 5) == 0) ||
           (length == 4 && strncasecmp(codeset, "utf8", 4) == 0);
}

}  // namespace host
