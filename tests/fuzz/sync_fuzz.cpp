// The synchronisation reading any bytes from the line, then the launch
// prompt's answering of repeats on more bytes. The synchronisation must end
// (the far end presses Escape once everything has arrived), settle a player
// of 0 or 1 and send only its own PLAY packets; at the prompt, nothing may be
// taken from rx_queue (the game gets every byte) and every packet sent must
// be the synchronisation's last one again, one for each repeat that a plain
// reading of the framing finds.
//
// Input: the first byte K; the next K bytes (as far as there are) arrive
// during the synchronisation, the rest at the prompt. A first byte with its
// top bit set puts a PLAY1_1 packet in front, so that most inputs get to the
// prompt.
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "link/link.h"
#include "platform/host/host.h"
#include "platform/host/machine/machine_internal.h"
#include "serial/queue.h"
#include "tools/stats.h"

namespace {

// The packets sent: each ends at FRAME_BYTE and another byte; FRAME_BYTE
// twice is one data byte.
std::vector<std::string> packets_of(const std::string& wire)
{
    std::vector<std::string> packets;
    std::string current;
    bool escape = false;
    for (char ch : wire) {
        uint8_t c = uint8_t(ch);
        if (escape) {
            escape = false;
            if (c != FRAME_BYTE) {
                packets.push_back(current);
                current.clear();
                continue;
            }
        } else if (c == FRAME_BYTE) {
            escape = true;
            continue;
        }
        current += char(c);
    }
    return packets;
}

// Until the line and the UART have handed over every byte, calling the
// prompt's look after each character time.
void all_arrived(FuzzLine* line, void (*each)() = nullptr)
{
    for (int i = 0; i < 100000 && (!line->pending.empty() || host::uart.hold_count || host::uart.rx_count); i++) {
        host::advance(host::uart_char_ns());
        if (each) each();
    }
}

bool is_play_packet(const std::string& p)
{
    return p.size() >= 7 && p.compare(0, 4, "PLAY") == 0 && (p[4] == '0' || p[4] == '1');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzLine* line = fresh_machine_with_port();
    size_t first = size > 0 ? data[0] & 0x7F : 0;
    size_t rest = size > 0 ? size - 1 : 0;
    if (first > rest) first = rest;
    if (size > 0 && (data[0] & 0x80)) line->say(std::string("PLAY1_1\x70\x00", 9));
    line->say(data + 1, first);
    line->escape_when_quiet = true;

    int16_t result = synchronize_link();
    FUZZ_CHECK(result == 0 || result == 1);
    FUZZ_CHECK(net_control_block.player == 0 || net_control_block.player == 1);
    // What was still on its way when the synchronisation ended arrives
    // before the prompt looks (and the last packet sent leaves).
    all_arrived(line);
    host::advance(40 * host::uart_char_ns());
    for (const std::string& p : packets_of(line->sent)) FUZZ_CHECK(is_play_packet(p));
    if (result == 0) {
        FUZZ_CHECK(sync_answer.armed == 0);
        return 0;
    }
    FUZZ_CHECK(sync_answer.armed == 1);
    // Where the packet reader left off: the plain reading starts there.
    const SyncAnswer start = sync_answer;

    // Two sends of the synchronisation one character time apart (stale
    // packets queued together make them) can leave the second in tx_queue:
    // the transmit interrupt found the queue empty while the first one's last
    // byte was still in the shift register, and nothing re-arms it. The
    // prompt's first answer does, and that packet goes out ahead of it.
    bool last_sync_packet_held = tx_queue.size > 0;
    // The prompt: the rest arrives while it looks.
    size_t sent_before = line->sent.size();
    std::string at_prompt(reinterpret_cast<const char*>(data + 1 + first), rest - first);
    int16_t queued_before = rx_queue.size;
    int16_t tail = rx_queue.tail;
    line->say(at_prompt);
    all_arrived(line, answer_sync_repeats);
    answer_sync_repeats();
    // Every answer leaves (a held tx_queue would stay: bounded).
    for (int i = 0; i < 100000 && tx_queue.size > 0; i++) host::advance(host::uart_char_ns());
    host::advance(20 * host::uart_char_ns());

    FUZZ_CHECK(rx_queue.tail == tail);
    FUZZ_CHECK(rx_queue.size >= queued_before);
    // Every byte said at the prompt is queued behind what was there, unless
    // the queue filled up.
    if (queued_before + int16_t(at_prompt.size()) < QUEUE_SIZE) {
        FUZZ_CHECK(rx_queue.size == queued_before + int16_t(at_prompt.size()));
        for (size_t k = 0; k < at_prompt.size(); k++)
            FUZZ_CHECK(rx_queue.data[(tail + queued_before + int16_t(k)) % QUEUE_SIZE] == uint8_t(at_prompt[k]));
    }
    std::vector<std::string> answers = packets_of(line->sent.substr(sent_before));
    for (const std::string& p : answers) FUZZ_CHECK(p == sync_answer.last_sent);

    // The plain reading of everything the prompt had to look at, whole.
    if (queued_before + int16_t(at_prompt.size()) < QUEUE_SIZE && link_stats.write_overruns == 0) {
        std::string looked_at;
        for (int16_t k = 0; k < queued_before; k++) looked_at += char(rx_queue.data[(tail + k) % QUEUE_SIZE]);
        looked_at += at_prompt;
        std::string head;  // the bytes the reader had stored, framed again
        for (int16_t k = 0; k < start.length && k < 8; k++) {
            head += char(start.packet[k]);
            if (start.packet[k] == FRAME_BYTE) head += char(FRAME_BYTE);
        }
        std::string wire = head + (start.escape ? std::string(1, char(FRAME_BYTE)) : std::string()) + looked_at;
        size_t repeats = 0;
        std::vector<std::string> packets = packets_of(wire);
        for (size_t k = 0; k < packets.size(); k++) {
            const std::string& p = packets[k];
            // The first packet's length counts what the reader had taken.
            size_t length = k == 0 && start.length > 8 ? p.size() + size_t(start.length - 8) : p.size();
            if (length == 7 && p.compare(0, 4, "PLAY") == 0 && p[4] == char('0' + (start.player ^ 1)) &&
                p[6] >= '0' && p[6] - '0' <= start.remote_stage)
                repeats++;
        }
        FUZZ_CHECK(answers.size() == repeats + (last_sync_packet_held && repeats > 0 ? 1 : 0));
    }
    return 0;
}
