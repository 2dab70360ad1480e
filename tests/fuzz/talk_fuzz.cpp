// Talk mode with any bytes from the far end and any keys, and what reaches
// the terminal: the printed text put through the screen's rendering as fd 1
// gets it. Whatever arrived, the terminal must get nothing it acts on but
// BEL, BS, TAB, LF and CR: in a UTF-8 locale valid UTF-8 without any other
// C0 or C1 control and without ESC; otherwise printable ASCII only. And each
// received byte shows as one glyph, in order: the printed text holds the
// line's bytes (with the keys' echo among them) as they came.
//
// Input: the first byte K; the next K bytes (as far as there are) are keys,
// Escape taken out; the rest is what the far end sends. The far end presses
// Escape once everything has arrived and been shown.
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "platform/host/host.h"
#include "platform/host/services/services.h"
#include "serial/queue.h"
#include "tools/tools.h"

namespace {

bool acted_on(uint8_t c) { return c == 7 || c == 8 || c == 9 || c == 10 || c == 13; }

// Valid UTF-8 whose only controls are the five a PC's screen acts on.
void check_utf8_screen(const std::string& s)
{
    for (size_t i = 0; i < s.size();) {
        uint8_t c = uint8_t(s[i]);
        uint32_t code;
        size_t length;
        if (c < 0x80) {
            code = c;
            length = 1;
        } else if ((c & 0xE0) == 0xC0) {
            code = c & 0x1F;
            length = 2;
        } else if ((c & 0xF0) == 0xE0) {
            code = c & 0x0F;
            length = 3;
        } else {
            fuzz_fail("a byte that starts no UTF-8 sequence reached the screen");
        }
        FUZZ_CHECK(i + length <= s.size());
        for (size_t k = 1; k < length; k++) {
            uint8_t next = uint8_t(s[i + k]);
            FUZZ_CHECK((next & 0xC0) == 0x80);
            code = code << 6 | (next & 0x3F);
        }
        FUZZ_CHECK(code >= 0x20 || acted_on(uint8_t(code)));
        FUZZ_CHECK(code != 0x7F && !(code >= 0x80 && code < 0xA0));
        i += length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzLine* line = fresh_machine_with_port();
    size_t keys = size > 0 ? data[0] : 0;
    if (keys > size - (size > 0)) keys = size - (size > 0);
    std::string typed;
    for (size_t i = 1; i <= keys; i++)
        if (data[i] != 27) typed += char(data[i]);
    if (!typed.empty()) host::push_keys(typed.data(), typed.size());
    line->say(data + 1 + keys, size - (size > 0) - keys);
    line->escape_when_quiet = true;

    talk_mode();

    size_t length = 0;
    const char* printed_text = host::captured_console(&length);
    std::string printed(printed_text, length);
    for (bool utf8 : {true, false}) {
        std::string screen;
        host::render_screen_bytes(printed.data(), printed.size(), utf8, &screen);
        if (utf8) {
            check_utf8_screen(screen);
        } else {
            for (char c : screen) FUZZ_CHECK((c >= 0x20 && c < 0x7F) || acted_on(uint8_t(c)));
        }
    }

    // The far end's bytes, in order, among the printed ones (a line feed
    // printed leaves as CR LF).
    std::string expected(reinterpret_cast<const char*>(data + 1 + keys), size - (size > 0) - keys);
    size_t at = 0;
    for (char c : printed) {
        if (at < expected.size() && c == expected[at]) at++;
    }
    FUZZ_CHECK(at == expected.size());
    FUZZ_CHECK(line->pending.empty());
    return 0;
}
