// Talk mode: a plain terminal over the serial link.
#include <stdio.h>

#include "hw/pc.h"
#include "platform/platform.h"
#include "serial/queue.h"
#include "tools/tools.h"

namespace {

constexpr uint8_t KEY_ENTER = 13;
constexpr uint8_t LINE_FEED = 10;
// More keys than the BIOS type-ahead buffer holds (15): emptying the keyboard
// stops there even when a keyboard reports keys for ever.
constexpr int MOST_KEYS_TYPED_AHEAD = 64;

}  // namespace

void talk_mode()
{
    clear_screen();
    printf("Talk mode...  Press ESC to return\n\n");

    // One key and one received byte a pass: the loop never waits, so bytes
    // from the other side keep showing while nobody types.
    for (;;) {
        if (key_ready()) {
            uint8_t c = (uint8_t)(read_key() & 0xFF);
            if (c == KEY_ESCAPE)
                break;
            // The other side's screen starts a new line on a line feed.
            if (c == KEY_ENTER)
                c = LINE_FEED;
            serial_write(&c, 1);
            printf("%c", c);
        }
        int16_t received = serial_get_byte();
        if (received != -1)
            printf("%c", received);
    }

    // Neither what is still queued from the line nor keys typed ahead
    // belong to the menu that comes next.
    while (serial_get_byte() != -1) {
    }
    for (int n = 0; n < MOST_KEYS_TYPED_AHEAD && key_ready(); ++n)
        read_key();
    printf("\n\n");
}
