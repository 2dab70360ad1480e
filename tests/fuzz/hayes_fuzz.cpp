// The emulated Hayes modem's command state: any bytes from the computer, with
// DTR drops and pauses among them. It must answer without ever reaching the
// network: a dial string without a colon names no HOST:PORT, and no phone
// book is loaded, so every ':' of the input is turned into ';' and every dial
// ends in NO CARRIER at once.
//
// Input: bytes for the modem; 0xFE drops DTR and raises it again, 0xFF lets
// two seconds pass. Every other byte is sent 1 ms after the one before.
#include <memory>

#include "fuzz_support.h"
#include "platform/host/lines/line.h"
#include "platform/host/lines/modem_line.h"

namespace {

uint64_t clock_ns;
uint64_t fuzz_clock() { return clock_ns; }

void drain(host::Line& modem)
{
    host::LineByte out[64];
    size_t n;
    while ((n = modem.receive(out, 64)) > 0) FUZZ_CHECK(n <= 64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    clock_ns = 1'000'000'000;
    std::unique_ptr<host::Line> modem(host::make_modem_line_with_clock("", fuzz_clock));
    FUZZ_CHECK(modem != nullptr);
    modem->set_control(true, true);
    for (size_t i = 0; i < size; i++) {
        uint8_t byte = data[i];
        if (byte == 0xFE) {
            modem->set_control(false, true);
            modem->set_control(true, true);
        } else if (byte == 0xFF) {
            clock_ns += 2'000'000'000;
            modem->poll(clock_ns);
        } else {
            clock_ns += 1'000'000;
            modem->send(byte == ':' ? ';' : byte);
        }
        FUZZ_CHECK(modem->send_ready());
        // No call can come in or go out, so the phone never rings.
        FUZZ_CHECK(!modem->signals().ri);
        drain(*modem);
    }
    return 0;
}
