// The stand-in game's packets: what each side sends at each tic.
//
// Both sides compute every packet of the game from the tic number and the
// sender's player number alone, so a receiver knows byte for byte what the
// other side's packet for a tic must be, and any damage, loss or reordering
// on the way shows as a difference. Plain integers only: the DOS build of the
// game uses this header too.
#pragma once

#include <cstdint>

constexpr int VELT_MAX_PACKET = 512;

// Layout of a packet of n bytes: the first n bytes of
//   0..3   tic number, little-endian
//   4      sender's player number
//   5      sender's move for this tic
//   6..7   n, little-endian
//   8..11  running checksum over both sides' moves of the tics before this one
//   12..   payload pattern of the tic, sender and position
// A packet shorter than 12 bytes carries only the start of the header; an
// "all 0x70" packet is n bytes of the line's framing byte and carries nothing
// of it.
constexpr int VELT_HEADER_SIZE = 12;
constexpr int VELT_TIC_BYTES = 4;  // packets at least this long name their tic
constexpr uint8_t VELT_FILL_BYTE = 0x70;
constexpr uint32_t VELT_CHECKSUM_START = 0x5645'4C54;

constexpr uint8_t velt_move(uint32_t tic, int player)
{
    uint32_t x = tic * 2654435761u + uint32_t(player) * 40503u + 0x9E37u;
    x ^= x >> 15;
    return uint8_t(x ^ (x >> 8));
}

// The checksum before tic + 1 from the checksum before tic.
constexpr uint32_t velt_checksum_step(uint32_t sum, uint32_t tic)
{
    sum = (sum ^ velt_move(tic, 0)) * 16777619u;
    sum = (sum ^ velt_move(tic, 1)) * 16777619u;
    return sum;
}

// The payload changes with tic, sender and position, so a byte moved, a
// packet of another tic or of the wrong sender never passes for the right one.
// It hits the framing byte now and then on purpose.
constexpr uint8_t velt_payload_byte(uint32_t tic, int player, int index)
{
    return uint8_t(tic * 29u + uint32_t(player) * 101u + uint32_t(index) * 7u + uint32_t(index >> 8) * 3u);
}

inline void velt_put_le(uint8_t* out, int count, uint32_t value)
{
    for (int i = 0; i < count; i++) out[i] = uint8_t(value >> (8 * i));
}

inline uint32_t velt_get_le(const uint8_t* in, int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; i++) value |= uint32_t(in[i]) << (8 * i);
    return value;
}

// Writes the packet of size bytes (0..512) for tic from player into out.
inline void velt_build_packet(uint8_t* out, int size, uint32_t tic, int player, uint32_t checksum, bool all_fill)
{
    if (all_fill) {
        for (int i = 0; i < size; i++) out[i] = VELT_FILL_BYTE;
        return;
    }
    uint8_t header[VELT_HEADER_SIZE];
    velt_put_le(header, 4, tic);
    header[4] = uint8_t(player);
    header[5] = velt_move(tic, player);
    velt_put_le(header + 6, 2, uint32_t(size));
    velt_put_le(header + 8, 4, checksum);
    int head = size < VELT_HEADER_SIZE ? size : VELT_HEADER_SIZE;
    for (int i = 0; i < head; i++) out[i] = header[i];
    // The payload a step at a time: velt_payload_byte adds 7 from one byte to
    // the next, and 3 more where the index enters its next 256.
    uint8_t byte = velt_payload_byte(tic, player, head);
    for (int i = head; i < size; byte = uint8_t(byte + 3)) {
        int stop = (i | 255) + 1 < size ? (i | 255) + 1 : size;
        for (; i < stop; i++) {
            out[i] = byte;
            byte = uint8_t(byte + 7);
        }
    }
}

// A leftover synchronisation packet of TARVE's ("PLAY0_3" and the like),
// which may reach the game before the other side's first packet.
inline bool velt_is_sync_leftover(const uint8_t* data, int length)
{
    return length == 7 && data[0] == 'P' && data[1] == 'L' && data[2] == 'A' && data[3] == 'Y';
}

// The game's own short packets, which belong to no tic: "VELT" and a kind.
// A tic's packet names a tic below 2^20, so its bytes 2 and 3 never read "LT".
//   nudge:   sent when the other side has been silent for a while. TARVE sends
//            a packet that is queued just as the previous one finishes leaving
//            only when the next one is queued; if both sides' packets of a tic
//            wait so, the next send on either side gets the line moving again.
//   closing: sent once after the last tic, for the same reason: it moves this
//            side's last packet, and is the last thing either side waits for.
constexpr int VELT_CONTROL_SIZE = 5;
constexpr uint8_t VELT_NUDGE = 'n';
constexpr uint8_t VELT_CLOSING = 'e';

inline void velt_build_control(uint8_t* out, uint8_t kind)
{
    out[0] = 'V';
    out[1] = 'E';
    out[2] = 'L';
    out[3] = 'T';
    out[4] = kind;
}

// The kind of a control packet, or 0 for any other packet.
inline uint8_t velt_control_kind(const uint8_t* data, int length)
{
    if (length != VELT_CONTROL_SIZE || data[0] != 'V' || data[1] != 'E' || data[2] != 'L' || data[3] != 'T') return 0;
    return data[4] == VELT_NUDGE || data[4] == VELT_CLOSING ? data[4] : 0;
}
