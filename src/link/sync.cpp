// Before a game both PCs must be ready at the same moment and hold different
// player numbers. Each announces a stage: 0 until it has heard the other, then
// one more than the stage it heard. Hearing a stage of 1 or more means the
// other side has heard this one: announce once more and start.
#include <stdio.h>
#include <string.h>

#include "link/link.h"
#include "platform/platform.h"
#include "serial/queue.h"
#include "settings/settings.h"

namespace {

constexpr int16_t SYNC_PACKET_LENGTH = 7;
constexpr int KEY_ESCAPE = 27;

}  // namespace

int16_t synchronize_link()
{
    printf("Attempting to connect across serial link, press escape to abort.\n");
    NetControlBlock& block = net_control_block;
    block.player = settings.player;
    int16_t last_second = -1;
    int16_t remote_stage = 0;
    int16_t own_stage = 0;
    char text[26];

    for (;;) {
        while (key_ready()) {
            if ((read_key() & 0xFF) == KEY_ESCAPE) {
                printf("\n\nNetwork game synchronization aborted.\n");
                while (serial_get_byte() != -1) {
                }
                return 0;
            }
        }

        while (read_packet()) {
            rx_packet[rx_packet_len] = 0;
            printf("read: '%s'\n", reinterpret_cast<const char*>(rx_packet));
            if (rx_packet_len != SYNC_PACKET_LENGTH) {
                printf("bad packet len = %d (should be 7)\n", rx_packet_len);
                break;
            }
            if (memcmp(rx_packet, "PLAY", 4) != 0) {
                printf("error: first 4 char's aren't 'PLAY'\n");
                break;
            }
            remote_stage = int16_t(static_cast<signed char>(rx_packet[6]) - '0');
            own_stage = int16_t(remote_stage + 1);
            if (rx_packet[4] == '0' + block.player) {
                // Both sides proposed the same number: this side takes the other.
                block.player = int16_t(block.player ^ 1);
                remote_stage = 0;
                own_stage = 0;
            }
            last_second = -1;
        }

        TimeOfDay now = time_of_day();
        if (now.second != last_second) {
            last_second = now.second;
            snprintf(text, sizeof text, "PLAY%i_%i", block.player, own_stage);
            write_packet(reinterpret_cast<const uint8_t*>(text), int16_t(strlen(text)));
            printf("wrote: '%s'\n", text);
        }

        if (remote_stage >= 1) {
            while (read_packet()) {
            }
            return 1;
        }
    }
}
