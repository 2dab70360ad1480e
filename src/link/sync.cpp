// Before a game both PCs must be ready at the same moment and hold different
// player numbers. Each announces a stage: 0 until it has heard the other, then
// one more than the stage it heard. Hearing a stage of 1 or more means the
// other side has heard this one: announce once more and start.
#include <stdio.h>
#include <string.h>

#include "hw/pc.h"
#include "link/link.h"
#include "platform/platform.h"
#include "serial/queue.h"
#include "settings/settings.h"

namespace {

constexpr int16_t SYNC_PACKET_LENGTH = 7;

// The launch prompt looks at the packets that arrive after the drain from
// where the packet reader left off: a packet it has begun goes on.
void arm_answer(int16_t player, int16_t remote_stage, const char* last_sent)
{
    SyncAnswer& a = sync_answer;
    a.player = player;
    a.remote_stage = remote_stage;
    strcpy(a.last_sent, last_sent);
    a.scanned = 0;
    a.escape = escape_pending;
    a.length = new_packet ? 0 : rx_packet_len;
    for (int16_t i = 0; i < a.length && i < int16_t(sizeof a.packet); i++) a.packet[i] = rx_packet[i];
    a.armed = 1;
}

// A repeat: the other player's PLAY packet with a stage no higher than the
// one accepted last, so it has not heard this side's last packet. Its last
// packet after hearing that one has a higher stage and is not answered.
bool is_repeat(const SyncAnswer& a)
{
    if (a.length != SYNC_PACKET_LENGTH || memcmp(a.packet, "PLAY", 4) != 0) return false;
    if (a.packet[4] != '0' + (a.player ^ 1)) return false;
    return a.packet[6] >= '0' && a.packet[6] - '0' <= a.remote_stage;
}

// Repeats can come back to back: the last answer's last byte may still be
// in the shift register, after the transmit interrupt found tx_queue empty,
// and only re-arming that interrupt sends this one.
void answer_again(const SyncAnswer& a)
{
    write_packet(reinterpret_cast<const uint8_t*>(a.last_sent), int16_t(strlen(a.last_sent)));
    kick_transmitter();
}

}  // namespace

SyncAnswer sync_answer;

void answer_sync_repeats()
{
    SyncAnswer& a = sync_answer;
    if (!a.armed) return;
    // Nothing takes from rx_queue while the prompt waits: its tail stays put
    // and the handler only adds behind the bytes already looked at.
    int16_t size = load(rx_queue.size);
    while (a.scanned < size) {
        int16_t slot = int16_t((load(rx_queue.tail) + a.scanned) % QUEUE_SIZE);
        uint8_t c = rx_queue.data[slot];
        a.scanned++;
        if (a.escape) {
            a.escape = 0;
            if (c != FRAME_BYTE) {
                if (is_repeat(a)) answer_again(a);
                a.length = 0;
                continue;
            }
        } else if (c == FRAME_BYTE) {
            a.escape = 1;
            continue;
        }
        if (a.length < int16_t(sizeof a.packet)) a.packet[a.length] = c;
        if (a.length < MAX_PACKET + 1) a.length++;
    }
}

int16_t synchronize_link()
{
    printf("Attempting to connect across serial link, press escape to abort.\n");
    sync_answer.armed = 0;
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
            arm_answer(block.player, remote_stage, text);
            return 1;
        }
    }
}
