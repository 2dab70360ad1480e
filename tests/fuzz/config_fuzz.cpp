// Start-up's reading of any MODEM.CFG: it must not write past a field, must leave
// every ranged setting inside its range, and must fill what is automatic.
#include <string.h>

#include "abi/control_block.h"
#include "control/startup.h"
#include "fuzz_support.h"
#include "settings/settings.h"

namespace {

bool terminated(const char* field, size_t size) { return memchr(field, '\0', size) != nullptr; }

bool in_range_or(int16_t value, int low, int high, int fallback)
{
    return (value >= low && value <= high) || value == fallback;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fresh_machine();
    write_modem_cfg(data, size);
    take_settings();

    const uint32_t baud = settings.baud;
    FUZZ_CHECK(baud == 9600 || baud == 14400 || baud == 19200 || baud == 38400 || baud == 57600 || baud == 115200);
    FUZZ_CHECK(settings.com >= 1 && settings.com <= 4);
    FUZZ_CHECK(in_range_or(settings.episode, 1, 3, -1));
    FUZZ_CHECK(in_range_or(settings.map, 1, 9, -1));
    FUZZ_CHECK(in_range_or(settings.skill, 1, 5, -1));
    FUZZ_CHECK(in_range_or(settings.loadgame, 0, 5, -1));
    FUZZ_CHECK(settings.player == 0 || settings.player == 1);
    FUZZ_CHECK(settings.irq != -1);
    FUZZ_CHECK(settings.port != AUTOMATIC_PORT);
    FUZZ_CHECK(settings.vector != -1);
    FUZZ_CHECK(net_control_block.interrupt_number == settings.vector);
    FUZZ_CHECK(terminated(settings.init1, sizeof settings.init1));
    FUZZ_CHECK(terminated(settings.init2, sizeof settings.init2));
    FUZZ_CHECK(terminated(settings.hangup, sizeof settings.hangup));
    FUZZ_CHECK(terminated(settings.dial, sizeof settings.dial));
    FUZZ_CHECK(terminated(settings.config, sizeof settings.config));
    FUZZ_CHECK(terminated(settings.devparm, sizeof settings.devparm));
    // A text value is the rest of one line: its newline is never kept.
    for (const char* text : {settings.init1, settings.init2, settings.hangup, settings.dial, settings.config,
                             settings.devparm})
        FUZZ_CHECK(strchr(text, '\n') == nullptr);
    return 0;
}
