// dial() with a word typed at its prompt and any MODEM.CFG as the phone
// book. The modem answers every command with CONNECT. Whatever the file
// holds, the number dialled is one word of at most 64 characters, and the
// modem receives exactly ATDT, that number and a CR.
//
// Input: the operator's line up to the first newline, then the file. A CR
// in the line ends it there, as Enter would; what follows it is not typed.
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "modem/modem.h"
#include "platform/host/host.h"
#include "settings/settings.h"

namespace {

bool has_blank(const char* text)
{
    for (; *text != '\0'; text++)
        if (strchr(" \t\n\v\f\r", *text) != nullptr) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* newline = static_cast<const uint8_t*>(memchr(data, '\n', size));
    size_t typed_length = newline != nullptr ? size_t(newline - data) : size;
    size_t file_start = newline != nullptr ? typed_length + 1 : size;

    const uint8_t* enter = static_cast<const uint8_t*>(memchr(data, '\r', typed_length));
    if (enter != nullptr) typed_length = size_t(enter - data);

    FuzzLine* line = fresh_machine_with_port();
    line->reply = "\r\nCONNECT 115200\r\n";
    write_modem_cfg(data + file_start, size - file_start);
    // The keys as typed, then Enter.
    host::push_keys(reinterpret_cast<const char*>(data), typed_length);
    host::push_keys("\r", 1);

    int16_t result = dial();
    if (result == 0) {
        // Only a line without a word gives up before dialling.
        FUZZ_CHECK(line->sent.empty());
        return 0;
    }
    FUZZ_CHECK(result == 1);
    FUZZ_CHECK(settings.dial[0] != '\0');
    FUZZ_CHECK(strlen(settings.dial) < sizeof settings.dial);
    FUZZ_CHECK(!has_blank(settings.dial));
    host::advance(10'000'000);  // the CR's last bits leave the UART
    FUZZ_CHECK(line->sent == std::string("ATDT") + settings.dial + "\r");
    return 0;
}
