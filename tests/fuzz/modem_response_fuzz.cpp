// modem_response while any bytes arrive from the modem and no key is pressed;
// after the last byte the operator presses ESC, so every wait ends. Whatever
// came, the result is 1 only for a line that begins with the text awaited,
// and 0 only through the ESC, which hangs up.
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

    int16_t result = modem_response(expected);

    size_t length = 0;
    std::string shown(host::captured_console(&length), length);
    if (result == 1) {
        // The last line shown ends the wait: it begins with the text.
        const std::string prompt = "Modem response: ";
        size_t last = shown.rfind(prompt);
        FUZZ_CHECK(last != std::string::npos);
        FUZZ_CHECK(shown.compare(last + prompt.size(), strlen(expected), expected) == 0);
    } else {
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(shown.find("\r\nModem response aborted.\r\n") != std::string::npos);
    }
    // Every line shown is at most 79 characters and holds no control byte.
    size_t at = 0;
    while ((at = shown.find("Modem response: ", at)) != std::string::npos) {
        at += strlen("Modem response: ");
        size_t end = shown.find("\r\n", at);
        if (end == std::string::npos) break;  // the wait that ESC ended
        FUZZ_CHECK(end - at <= 79);
        for (size_t i = at; i < end; i++) FUZZ_CHECK(uint8_t(shown[i]) >= ' ');
        at = end;
    }
    return 0;
}
