// modem_response while any bytes arrive from the modem and no key is pressed;
// after the last byte the operator presses ESC, so every wait ends. The lines
// shown and the result are compared with the lines the bytes make: a line
// ends at a line feed or after 79 characters (the byte that ends it is
// lost), control bytes are dropped, and the wait ends with 1 at the first
// line that begins with the text awaited, or with 0 through the ESC.
//
// Input: the first byte picks the text awaited, the rest arrives on the line.
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "modem/modem.h"
#include "platform/host/host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    static const char* const expected_texts[] = {"OK", "CONNECT", "RING", ""};
    const char* expected = expected_texts[data[0] % 4];
    FuzzLine* line = fresh_machine_with_port();
    line->say(data + 1, size - 1);
    line->escape_when_quiet = true;

    std::string transcript, current;
    bool match = false;
    for (size_t i = 1; i < size && !match; i++) {
        uint8_t c = data[i];
        if (c == '\n' || current.size() == 79) {
            transcript += "Modem response: " + current + "\r\n";
            match = current.compare(0, strlen(expected), expected) == 0;
            current.clear();
        } else if (c >= ' ') {
            current += char(c);
        }
    }
    if (!match) transcript += "Modem response: \r\nModem response aborted.\r\n";

    int16_t result = modem_response(expected);

    size_t length = 0;
    std::string shown(host::captured_console(&length), length);
    FUZZ_CHECK(result == (match ? 1 : 0));
    FUZZ_CHECK(shown.compare(0, transcript.size(), transcript) == 0);
    return 0;
}
