// The lockstep exchange: each tic, send this side's packet, then get the
// other side's packet of the same tic before going on.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "velt.h"
#include "velt_packet.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Every packet of the game, from the options alone.
struct Schedule {
    const GameOptions& options;
    std::vector<uint32_t> checksum_before;  // count + 1 entries

    explicit Schedule(const GameOptions& o) : options(o), checksum_before(o.count + 1)
    {
        checksum_before[0] = VELT_CHECKSUM_START;
        for (uint32_t t = 0; t < o.count; t++) checksum_before[t + 1] = velt_checksum_step(checksum_before[t], t);
    }
    int size(uint32_t tic) const { return options.size(tic); }
    bool all_fill(uint32_t tic) const
    {
        return options.fill_every != 0 && tic % options.fill_every == options.fill_every - 1;
    }
    // Only such packets can be matched to a tic other than the one awaited.
    bool names_tic(uint32_t tic) const { return size(tic) >= VELT_TIC_BYTES && !all_fill(tic); }
    void build(uint8_t* out, uint32_t tic, int player) const
    {
        velt_build_packet(out, size(tic), tic, player, checksum_before[tic], all_fill(tic));
    }
    bool is_packet(const uint8_t* data, int length, uint32_t tic, int player) const
    {
        if (length != size(tic)) return false;
        uint8_t expected[VELT_MAX_PACKET];
        build(expected, tic, player);
        return memcmp(data, expected, size_t(length)) == 0;
    }
};

struct Tally {
    uint32_t sent_packets = 0;
    uint64_t sent_bytes = 0;
    uint32_t received_packets = 0;
    uint64_t received_bytes = 0;
    uint32_t intact = 0;      // distinct tics of the other side received intact
    uint32_t damaged = 0;     // packets that are no packet of the other side
    uint32_t late = 0;        // intact, but after a packet of a later tic
    uint32_t duplicated = 0;  // intact packets of a tic already received
    uint32_t leftovers = 0;   // TARVE's synchronisation packets before the game's first
    uint32_t timeouts = 0;
    uint32_t nudges_sent = 0;
    uint32_t nudges_received = 0;
    uint32_t closings_sent = 0;
    uint32_t closings_received = 0;
    std::vector<double> round_trips_ms;
};

constexpr int MAX_EVENTS_SHOWN = 20;
constexpr uint32_t TIMEOUTS_BEFORE_GIVING_UP = 3;
// The nudge's default: this many times the longest frame the game can send
// at the line's speed (the other side may send its own only after it has
// ours), and never less than the nudge of a line of unknown speed.
constexpr uint32_t NUDGE_FRAMES = 4;
constexpr uint32_t NUDGE_FLOOR_MS = 500;
// On the line a frame ends in two bytes, and each 0x70 in it is doubled.
constexpr int FRAME_END_BYTES = 2;
// Before the closing packet: long enough for this side's last packet to have
// left the line, so that the closing packet does not itself come just as the
// transmitter goes idle. With the line's speed known, that packet's frame
// time and a few characters from when it was sent; else twice the round trip.
constexpr double SETTLE_MIN_MS = 20.0;
constexpr double SETTLE_MAX_MS = 2000.0;
constexpr int SETTLE_CHARS = 4;
// The first packet waits for the other operator's key at TARVE's launch
// prompt: after this much silence the game says so, and then again now and
// then with the time left.
constexpr auto FIRST_WORD_AFTER = std::chrono::seconds(1);
constexpr auto WORD_EVERY = std::chrono::seconds(10);

enum class Arrival { resolves_tic, keep_waiting, fatal };

struct Game {
    Net& net;
    const GameOptions& options;
    Schedule schedule;
    int me;
    int peer;
    Tally tally;
    std::vector<uint8_t> received;  // per tic of the other side: arrived intact
    int64_t newest = -1;            // latest tic of the other side received intact
    bool game_started = false;      // the other side's first game packet has arrived
    Clock::time_point first_arrival;
    double last_round_trip_ms = 0.0;
    Clock::time_point last_tic_done;
    int events_shown = 0;
    std::string failure;

    uint32_t nudge_ms;
    Clock::time_point last_sent_at;
    int last_sent_wire = 0;  // the last packet's bytes on the line

    Game(Net& n, const GameOptions& o)
        : net(n), options(o), schedule(o), me(n.block->player), peer(1 - n.block->player), received(o.count),
          nudge_ms(o.nudge_given ? o.nudge_ms : default_nudge_ms(n, o))
    {
    }

    // A few frame times of the longest packet at the speed TARVE gives (the
    // doorbell's character time), so that a slow line does not nudge on
    // every tic.
    static uint32_t default_nudge_ms(const Net& net, const GameOptions& o)
    {
        uint32_t char_ns = line_char_ns(net);
        if (char_ns == 0) return NUDGE_FLOOR_MS;
        int longest = 0;
        for (int i = 0; i < o.size_count; i++) longest = std::max(longest, o.sizes[i]);
        // A packet all 0x70 takes twice its length.
        int wire = (o.fill_every ? 2 * longest : longest) + FRAME_END_BYTES;
        double frame_ms = double(wire) * char_ns / 1e6;
        return std::max(NUDGE_FLOOR_MS, uint32_t(NUDGE_FRAMES * frame_ms + 0.5));
    }

    void event(const char* format, uint32_t a, uint32_t b = 0, uint32_t c = 0)
    {
        if (events_shown < MAX_EVENTS_SHOWN) {
            char text[160];
            snprintf(text, sizeof text, format, a, b, c);
            say("VELT: %s", text);
        } else if (events_shown == MAX_EVENTS_SHOWN) {
            say("VELT: (further faults not shown)");
        }
        events_shown++;
    }

    bool send_control(uint8_t kind)
    {
        NetControlBlock& block = *net.block;
        velt_build_control(block.data, kind);
        block.data_length = VELT_CONTROL_SIZE;
        block.command = NET_COMMAND_SEND;
        if (!raise_interrupt(net)) return false;
        tally.sent_packets++;
        tally.sent_bytes += VELT_CONTROL_SIZE;
        (kind == VELT_NUDGE ? tally.nudges_sent : tally.closings_sent)++;
        return true;
    }

    bool send(uint32_t tic)
    {
        NetControlBlock& block = *net.block;
        int length = schedule.size(tic);
        schedule.build(block.data, tic, me);
        block.data_length = int16_t(length);
        block.command = NET_COMMAND_SEND;
        last_sent_at = Clock::now();
        last_sent_wire = FRAME_END_BYTES;
        for (int i = 0; i < length; i++) last_sent_wire += block.data[i] == VELT_FILL_BYTE ? 2 : 1;  // the framing doubles 0x70
        if (!raise_interrupt(net)) return false;
        tally.sent_packets++;
        tally.sent_bytes += uint32_t(length);
        return true;
    }

    // Returns 1 with a packet in the block, 0 when none waits, -1 when TARVE is gone.
    int get()
    {
        NetControlBlock& block = *net.block;
        block.command = NET_COMMAND_GET;
        if (!raise_interrupt(net)) return -1;
        return block.remote_node == 1 ? 1 : 0;
    }

    // The same get once bytes have come in since the count `seen` was read
    // (at once when they already have), or 0 when `ms` pass first: the game
    // sleeps until a packet may be there, and raises no interrupt that
    // could only find nothing.
    int get_when_line_moves(uint32_t& seen, double ms)
    {
        NetControlBlock& block = *net.block;
        block.command = NET_COMMAND_GET;
        // Repeated by TARVE while remote_node says nothing came.
        uint32_t remote_node_at = options.net_address + uint32_t(offsetof(NetControlBlock, remote_node));
        int raised = raise_when_line_moves(net, seen, ms, remote_node_at, uint16_t(-1));
        if (raised <= 0) return raised;
        return block.remote_node == 1 ? 1 : 0;
    }

    Arrival strict_fault(const char* what)
    {
        if (options.tolerant) return Arrival::resolves_tic;
        failure = what;
        return Arrival::fatal;
    }

    // Judges a packet that arrived while tic `tic` is awaited; `tic` is the
    // count once every tic is done.
    Arrival judge(const uint8_t* data, int length, uint32_t tic, Clock::time_point sent_at)
    {
        tally.received_packets++;
        tally.received_bytes += uint32_t(length);
        if (uint8_t kind = velt_control_kind(data, length)) {
            (kind == VELT_NUDGE ? tally.nudges_received : tally.closings_received)++;
            return Arrival::keep_waiting;
        }
        if (!game_started && velt_is_sync_leftover(data, length)) {
            tally.leftovers++;
            return Arrival::keep_waiting;
        }
        if (!game_started) {
            game_started = true;
            first_arrival = Clock::now();
        }
        if (tic < options.count && schedule.is_packet(data, length, tic, peer)) {
            received[tic] = 1;
            tally.intact++;
            newest = std::max<int64_t>(newest, tic);
            last_round_trip_ms = ms_between(sent_at, Clock::now());
            // The first tic's wait is the other operator's, not the line's.
            if (tic > 0) tally.round_trips_ms.push_back(last_round_trip_ms);
            return Arrival::resolves_tic;
        }
        if (length >= VELT_TIC_BYTES) {
            uint32_t other = velt_get_le(data, VELT_TIC_BYTES);
            bool named = other < options.count && schedule.names_tic(other);
            if (named && other != tic && schedule.is_packet(data, length, other, peer)) {
                if (received[other]) {
                    tally.duplicated++;
                    event("tic %u: the other side's packet of tic %u again", tic, other);
                } else if (other > tic) {
                    received[other] = 1;
                    tally.intact++;
                    newest = other;
                    event("tic %u: the other side's packet of tic %u came first", tic, other);
                    return strict_fault("a packet was lost");
                } else {
                    received[other] = 1;
                    tally.intact++;
                    tally.late++;
                    event("tic %u: the other side's packet of tic %u arrived late", tic, other);
                }
                Arrival verdict = strict_fault("a packet arrived out of order");
                return verdict == Arrival::fatal ? verdict : Arrival::keep_waiting;
            }
            if (named && length > 4 && schedule.is_packet(data, length, other, me)) {
                failure = "the other side is also player " + std::to_string(me);
                return Arrival::fatal;
            }
        }
        tally.damaged++;
        event("tic %u: damaged packet of %u bytes (expected %u)", tic, uint32_t(length), uint32_t(schedule.size(tic)));
        return strict_fault("a packet arrived damaged");
    }

    // Waits for the other side's packet of this tic. False: the game ends.
    bool await(uint32_t tic, Clock::time_point sent_at, uint32_t& consecutive_timeouts)
    {
        uint32_t limit_ms = game_started ? options.wait_ms : options.start_wait_ms;
        auto deadline = sent_at + std::chrono::milliseconds(limit_ms);
        auto last_heard = sent_at;  // the send, the last packet in or our last nudge
        auto next_word = sent_at + FIRST_WORD_AFTER;
        bool said_waiting = false;
        uint32_t seen = line_activity(net);
        int got = get();
        for (;;) {
            if (got < 0) {
                failure = "TARVE stopped answering the game's interrupt";
                return false;
            }
            if (got == 1) {
                NetControlBlock& block = *net.block;
                int length = std::clamp<int>(block.data_length, 0, VELT_MAX_PACKET);
                bool nudged = velt_control_kind(block.data, length) == VELT_NUDGE;
                Arrival verdict = judge(block.data, length, tic, sent_at);
                if (verdict == Arrival::fatal) return false;
                consecutive_timeouts = 0;
                // A nudge says the other side is waiting too, perhaps for a
                // packet of ours held in its receiver until more of our bytes
                // come: it must not put off our own nudge, or two waiting
                // sides keep each other quiet until the wait runs out.
                if (!nudged) last_heard = Clock::now();
                if (verdict == Arrival::resolves_tic) return true;
                if (tally.closings_received) {
                    // The other side has finished: all it sent is here.
                    event("tic %u: the other side finished without its packet of this tic", tic);
                    if (strict_fault("a packet was lost") == Arrival::fatal) return false;
                    return true;
                }
                seen = line_activity(net);
                got = get();
                continue;
            }
            auto now = Clock::now();
            if (!game_started && now >= next_word && now < deadline) {
                say_waiting(deadline - now, said_waiting);
                said_waiting = true;
                next_word = now + WORD_EVERY;
            }
            if (game_started && nudge_ms && now >= last_heard + std::chrono::milliseconds(nudge_ms)) {
                if (!send_control(VELT_NUDGE)) {
                    failure = "TARVE stopped answering the game's interrupt";
                    return false;
                }
                last_heard = now;
            }
            if (now >= deadline) {
                if (!game_started) {
                    failure = "the other side never sent a packet (waited " + std::to_string(limit_ms) +
                              " ms; startwait=MS waits longer)";
                    return false;
                }
                tally.timeouts++;
                event("tic %u: nothing from the other side for %u ms", tic, limit_ms);
                if (!options.tolerant) {
                    failure = "nothing from the other side for " + std::to_string(limit_ms) + " ms at tic " +
                              std::to_string(tic);
                    return false;
                }
                if (++consecutive_timeouts >= TIMEOUTS_BEFORE_GIVING_UP) {
                    failure = "the other side stopped: nothing for " + std::to_string(consecutive_timeouts) +
                              " waits of " + std::to_string(limit_ms) + " ms, at tic " + std::to_string(tic);
                    return false;
                }
                return true;
            }
            auto until = deadline;
            if (game_started && nudge_ms) until = std::min(deadline, last_heard + std::chrono::milliseconds(nudge_ms));
            if (!game_started) until = std::min(until, next_word);
            got = get_when_line_moves(seen, ms_between(Clock::now(), until));
        }
    }

    void say_waiting(Clock::duration left, bool again) const
    {
        auto seconds = unsigned(std::chrono::ceil<std::chrono::seconds>(left).count());
        if (again)
            say("VELT: still waiting for the other side's first packet; giving up in %u s", seconds);
        else
            say("VELT: waiting for the other side's first packet: its operator has to press a key at the launch "
                "prompt; giving up in %u s (startwait=%u)",
                seconds, options.start_wait_ms);
    }

    void announce() const
    {
        std::string sizes;
        for (int i = 0; i < options.size_count; i++) sizes += (i ? "," : "") + std::to_string(options.sizes[i]);
        say("%s", "");  // off the line of TARVE's launch prompt
        say("VELT: player %d, interrupt 0x%x, control block at %u", me, unsigned(net.vector), options.net_address);
        std::string fill = options.fill_every ? "every " + std::to_string(options.fill_every) + " all 0x70" : "none all 0x70";
        say("VELT: %u tics, sizes %s, %s, pace %u ms, wait %u ms, nudge %u ms, %s", options.count, sizes.c_str(),
            fill.c_str(), options.pace_ms, options.wait_ms, nudge_ms, options.tolerant ? "tolerant" : "strict");
    }

    int run()
    {
        announce();
        if (me != 0 && me != 1) {
            say("VELT: FAILED: the control block names player %d", me);
            return 1;
        }
        uint32_t progress_every = options.count >= 100 ? options.count / 10 : 0;
        uint32_t consecutive_timeouts = 0;
        uint32_t played = 0;
        Clock::time_point tic_start = Clock::now();
        for (uint32_t tic = 0; tic < options.count; tic++) {
            if (options.pace_ms && tic > 0) {
                tic_start += std::chrono::milliseconds(options.pace_ms);
                std::this_thread::sleep_until(tic_start);
            }
            auto sent_at = Clock::now();
            if (!send(tic)) {
                failure = "TARVE stopped answering the game's interrupt";
                break;
            }
            // Already there, or a later packet came first: nothing to wait for.
            bool resolved = received[tic] || newest > int64_t(tic);
            if (!resolved && tally.closings_received) {
                event("tic %u: the other side finished without its packet of this tic", tic);
                if (strict_fault("a packet was lost") == Arrival::fatal) break;
            } else if (!resolved && !await(tic, sent_at, consecutive_timeouts)) {
                break;
            }
            played = tic + 1;
            last_tic_done = Clock::now();
            if (progress_every && played % progress_every == 0 && played < options.count)
                say("VELT: tic %u of %u", played, options.count);
        }
        if (played == options.count && failure.empty()) close();
        return report(played);
    }

    // After the last tic: the closing packet out, the other side's in.
    void close()
    {
        if (uint32_t char_ns = line_char_ns(net)) {
            auto left = std::chrono::nanoseconds(uint64_t(last_sent_wire + SETTLE_CHARS) * char_ns);
            std::this_thread::sleep_until(last_sent_at + left);
        } else {
            double settle_ms = std::clamp(2 * last_round_trip_ms + SETTLE_MIN_MS, SETTLE_MIN_MS, SETTLE_MAX_MS);
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(settle_ms));
        }
        auto sent_at = Clock::now();
        if (!send_control(VELT_CLOSING)) {
            failure = "TARVE stopped answering the game's interrupt";
            return;
        }
        auto deadline = sent_at + std::chrono::milliseconds(options.wait_ms);
        uint32_t seen = line_activity(net);
        int got = get();
        while (!tally.closings_received) {
            if (got < 0) {
                failure = "TARVE stopped answering the game's interrupt";
                return;
            }
            if (got == 1) {
                NetControlBlock& block = *net.block;
                int length = std::clamp<int>(block.data_length, 0, VELT_MAX_PACKET);
                if (judge(block.data, length, options.count, sent_at) == Arrival::fatal) return;
                seen = line_activity(net);
                got = get();
                continue;
            }
            if (Clock::now() >= deadline) {
                // Not a fault of the game: every tic is settled already.
                say("VELT: no closing packet from the other side within %u ms", options.wait_ms);
                return;
            }
            got = get_when_line_moves(seen, ms_between(Clock::now(), deadline));
        }
    }

    int report(uint32_t played)
    {
        uint32_t lost = options.count - tally.intact;
        // The first tic ends with the other side's first packet; the clock runs from there.
        double seconds = game_started && played > 1 ? ms_between(first_arrival, last_tic_done) / 1000.0 : 0.0;
        double rate = seconds > 0 ? (played - 1) / seconds : 0.0;
        double median = 0.0;
        double longest = 0.0;
        if (!tally.round_trips_ms.empty()) {
            auto& samples = tally.round_trips_ms;
            longest = *std::max_element(samples.begin(), samples.end());
            std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
            median = samples[samples.size() / 2];
        }
        say("VELT: sent %u packets, %llu bytes", tally.sent_packets, (unsigned long long)tally.sent_bytes);
        say("VELT: received %u packets, %llu bytes", tally.received_packets, (unsigned long long)tally.received_bytes);
        say("VELT: intact %u, damaged %u, late %u, duplicated %u, leftovers %u, timeouts %u", tally.intact,
            tally.damaged, tally.late, tally.duplicated, tally.leftovers, tally.timeouts);
        say("VELT: lost %u of the other side's %u packets", lost, options.count);
        say("VELT: nudges sent %u, received %u; closing packets sent %u, received %u", tally.nudges_sent,
            tally.nudges_received, tally.closings_sent, tally.closings_received);
        say("VELT: %.1f tics per second, round trip median %.2f ms, longest %.2f ms", rate, median, longest);
        bool clean = failure.empty() && lost == 0 && tally.damaged == 0 && tally.late == 0 &&
                     tally.duplicated == 0 && tally.timeouts == 0;
        if (clean) {
            say("VELT: in step: all %u packets intact and in order", options.count);
            return 0;
        }
        if (failure.empty())
            say("VELT: FAILED: ran all %u tics with faults", options.count);
        else
            say("VELT: FAILED at tic %u of %u: %s", played, options.count, failure.c_str());
        return 1;
    }
};

}  // namespace

int play(Net& net, const GameOptions& options)
{
    Game game(net, options);
    return game.run();
}
