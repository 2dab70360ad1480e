// The terminal's key sequences: any bytes, decoded as the keyboard does, one
// key after another. A decode must take at least one byte and never more than
// it was given, wait for more only when more could still come, never take a
// control byte into a sequence, and give a cursor or function key only as
// character 0 with a scan code.
//
// Input: the first byte says whether the terminal has stalled (bit 0); the
// rest are the bytes typed.
#include "fuzz_support.h"
#include "platform/host/services/services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    bool stalled = data[0] & 1;
    const uint8_t* bytes = data + 1;
    size_t count = size - 1;
    while (count > 0) {
        uint16_t key = 0;
        size_t used = 0;
        host::Decode result = host::decode_key(bytes, count, stalled, &key, &used);
        if (result == host::Decode::incomplete) {
            FUZZ_CHECK(!stalled);
            FUZZ_CHECK(bytes[0] == 27);
            break;
        }
        FUZZ_CHECK(used >= 1 && used <= count);
        // A sequence is printable after its Escape: it never takes a key such
        // as Enter with it.
        for (size_t i = 1; i < used; i++) FUZZ_CHECK(bytes[i] >= 0x20 && bytes[i] <= 0x7E);
        if (result == host::Decode::key) {
            if (used == 1)
                FUZZ_CHECK(key == host::plain_key(bytes[0]));
            else
                FUZZ_CHECK((key & 0xFF) == 0 && (key >> 8) != 0);
        } else {
            FUZZ_CHECK(result == host::Decode::dropped);
            FUZZ_CHECK(bytes[0] == 27 && used >= 2);
        }
        bytes += used;
        count -= used;
    }
    return 0;
}
