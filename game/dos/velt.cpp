// VELT.EXE for DOS: the stand-in game. It plays the same lockstep exchange
// as the Linux one (packets of velt_packet.h), through TARVE's control block
// in TARVE's memory and TARVE's software interrupt, and measures what a real
// game would suffer from: registers changed by the interrupt, stack used on
// the game's stack, memory left to the game, and TARVE's resident size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "abi/control_block.h"
#include "options.h"
#include "platform/probe.h"
#include "velt_packet.h"
#if TARVE_PROBE
#include "platform/dos/pit.h"
#endif

extern "C" {
// Takes no arguments: request and answer both pass through the control block, so its fields are
// filled in before the call. main calls velt_set_vector before the first raise.
void velt_raise();
void velt_set_vector(uint8_t vector);
// Read once the exchange is over: a nonzero value fails the run but does not stop it midway.
extern uint32_t velt_register_faults;
extern uint32_t velt_stack_used;
}

namespace {

// In bytes, and exclusive: a largest use of 99 passes, 100 fails.
constexpr uint32_t STACK_LIMIT = 100;

// ---- TARVE's memory ------------------------------------------------------------

uint16_t block_segment;
// Always 0 to 15, the low four bits of the linear address, so adding a field's offset stays far
// from the 64 KiB wrap.
uint16_t block_offset;

// The destination is ES:DI and ES is not loaded here, so `to` must lie in the segment ES already
// holds, the game's own data. DS points at the source for the copy alone.
void far_read(uint16_t segment, uint16_t offset, void* to, uint16_t n)
{
    uint16_t di = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(to));
    // rep movsb changes SI, DI and CX, hence the in-out operands; "memory" makes the compiler
    // reload the buffer afterwards. DS has to be back before any compiled code touches a variable.
    asm volatile("pushw %%ds\n\tmovw %3, %%ds\n\tcld\n\trep movsb\n\tpopw %%ds"
                 : "+S"(offset), "+D"(di), "+c"(n)
                 : "r"(segment)
                 : "memory");
}

// The mirror of far_read: the source is the game's DS:SI, and ES is the register borrowed and
// restored.
void far_write(uint16_t segment, uint16_t offset, const void* from, uint16_t n)
{
    uint16_t si = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(from));
    asm volatile("pushw %%es\n\tmovw %3, %%es\n\tcld\n\trep movsb\n\tpopw %%es"
                 : "+S"(si), "+D"(offset), "+c"(n)
                 : "r"(segment)
                 : "memory");
}

// `field` is a byte offset from offsetof. The word is copied afresh at each call, so it shows what
// the last interrupt left, and it is signed so that -1 comes through.
int16_t block_word(size_t field)
{
    int16_t value;
    far_read(block_segment, static_cast<uint16_t>(block_offset + field), &value, 2);
    return value;
}

void set_block_word(size_t field, int16_t value)
{
    far_write(block_segment, static_cast<uint16_t>(block_offset + field), &value, 2);
}

// Reads the BIOS tick count at 0040:006C. Callers use differences between two readings, not the
// value itself.
uint32_t bios_ticks()
{
    uint32_t ticks;
    far_read(0x40, 0x6C, &ticks, 4);
    return ticks;
}

// The BIOS tick is 1/18.2 s; one more tick than the rounding gives keeps a
// wait from ending early.
uint32_t ticks_for(uint32_t ms) { return ms / 55 + 2; }

// main reads the PSP's parent field at offset 0x16 of this segment, so the result is of use there
// only while the code segment begins at the PSP.
uint16_t own_segment()
{
    uint16_t cs;
    asm volatile("movw %%cs, %0" : "=r"(cs));
    return cs;
}

// ---- Memory measurements -----------------------------------------------------

uint32_t largest_free_block()
{
    // DOS function 48h asked for 0xFFFF paragraphs, more than can exist: the call fails, allocates
    // nothing and leaves the size of the largest free block in BX.
    uint16_t ax = 0x4800;
    uint16_t bx = 0xFFFF;
    asm volatile("int $0x21" : "+a"(ax), "+b"(bx) : : "cc", "memory");
    // BX counts 16-byte paragraphs; UL makes the product 32 bits wide, as 0x9000 paragraphs are
    // already 589,824 bytes.
    return bx * 16UL;
}

// Walks DOS's memory control blocks and adds up those owned by `owner`,
// each with its own header paragraph.
uint32_t memory_owned_by(uint16_t owner)
{
    uint16_t es_value;
    uint16_t bx = 0;
    uint16_t ax = 0x5200;
    // Function 52h answers in ES:BX. ES is copied out and restored at once, because far_read
    // relies on it holding the game's segment.
    asm volatile("pushw %%es\n\tint $0x21\n\tmovw %%es, %1\n\tpopw %%es"
                 : "+a"(ax), "=r"(es_value), "+b"(bx)
                 :
                 : "cc", "memory");
    uint16_t mcb;
    // The word just before the returned address holds the segment of the first memory control
    // block.
    far_read(es_value, static_cast<uint16_t>(bx - 2), &mcb, 2);
    uint32_t total = 0;
    // The bound ends the walk even if a broken chain never reaches its last block.
    for (int guard = 0; guard < 1000; ++guard) {
        uint8_t header[5];
        far_read(mcb, 0, header, 5);
        // Byte 0 is the block's type, bytes 1-2 its owner and bytes 3-4 its size in paragraphs,
        // low byte first.
        uint16_t block_owner = static_cast<uint16_t>(header[1] | (header[2] << 8));
        uint16_t paragraphs = static_cast<uint16_t>(header[3] | (header[4] << 8));
        // A block of 0x100 paragraphs counts as 257 * 16 = 4,112 bytes.
        if (block_owner == owner) total += (paragraphs + 1UL) * 16;
        // Tested after the addition, so that the last block, which is not marked 'M', is counted
        // too.
        if (header[0] != 'M') break;
        mcb = static_cast<uint16_t>(mcb + paragraphs + 1);
    }
    return total;
}

// ---- The measuring build ------------------------------------------------------

// The game's own steps, timed on the clock TARVE's measuring build keeps
// (pit.h), so that the game's share of a tic is a figure beside TARVE's.
enum GameStep { CHECK, NEXT_PACKET, GAME_STEPS };

#if TARVE_PROBE
ProbeTotal game_totals[GAME_STEPS];

// Interrupts are held off so that no handler runs in the middle of the reading. They are on
// afterwards whatever they were before, so call this only with interrupts enabled.
uint16_t probe_clock()
{
    asm volatile("cli");
    uint16_t now = pit_count();
    asm volatile("sti");
    return now;
}

// The clock counts down, so the earlier reading is the larger. The 16-bit cast absorbs one wrap:
// from 100 to 65,000 gives 636. A step must therefore stay under 65,536 counts, about 55 ms.
void game_probe(GameStep step, uint16_t since)
{
    game_totals[step].counts += static_cast<uint16_t>(since - probe_clock());
    game_totals[step].times++;
}

// Whole thousands and the remainder are converted apart to keep the products small: 1,500 counts
// give 838 + 419 = 1,257 us. A step that never ran prints 0 instead of dividing by zero.
void print_probe_line(const char* name, const ProbeTotal& total)
{
    // 1,193,182 counts a second: a count is 0.838 us.
    uint32_t us = total.counts / 1000 * 838 + total.counts % 1000 * 838 / 1000;
    printf("PROBE: %-24s %7lu times %9lu us %6lu us each\n", name, (unsigned long)total.times, (unsigned long)us,
           (unsigned long)(total.times != 0 ? us / total.times : 0));
}

void print_probe_table()
{
    // The names must follow the order of ProbeStep; the assertion below checks their number, not
    // their order.
    static const char* const tarve_steps[] = {"uart handler", "receive drain",          "transmit burst",
                                              "get",          "packet reader",          "send",
                                              "framing",      "send to first transmit", "clock reading"};
    static_assert(sizeof tarve_steps / sizeof tarve_steps[0] == uint8_t(ProbeStep::count));
    // Preset to -1 so that a length left untouched by the call cannot pass for a table. The table
    // then arrives in the area game packets use, so this runs after the exchange.
    set_block_word(offsetof(NetControlBlock, data_length), -1);
    set_block_word(offsetof(NetControlBlock, command), PROBE_TABLE_COMMAND);
    velt_raise();
    int length = block_word(offsetof(NetControlBlock, data_length));
    // An exact match is required before the copy: a longer answer would overrun the array, and
    // another size would mean a different layout.
    if (length != static_cast<int>(sizeof(ProbeTotal)) * uint8_t(ProbeStep::count)) {
        printf("PROBE: TARVE gave no table (%d bytes)\n", length);
        return;
    }
    ProbeTotal tarve[uint8_t(ProbeStep::count)];
    far_read(block_segment, static_cast<uint16_t>(block_offset + offsetof(NetControlBlock, data)), tarve,
             static_cast<uint16_t>(length));
    for (int i = 0; i < uint8_t(ProbeStep::count); i++) print_probe_line(tarve_steps[i], tarve[i]);
    print_probe_line("game check", game_totals[CHECK]);
    print_probe_line("game next packet", game_totals[NEXT_PACKET]);
}
#else
uint16_t probe_clock() { return 0; }
void game_probe(GameStep, uint16_t) {}
void print_probe_table() {}
#endif

// ---- The exchange ----------------------------------------------------------------

struct Tally {
    uint32_t sent_packets = 0;
    uint32_t sent_bytes = 0;
    // Counted in get before packets are sorted, so control packets and leftovers are included.
    uint32_t received_packets = 0;
    uint32_t received_bytes = 0;
    uint32_t leftovers = 0;
    uint32_t nudges_received = 0;
    uint32_t closings_sent = 0;
    uint32_t closings_received = 0;
    uint32_t calls = 0;
};

uint8_t packet[VELT_MAX_PACKET];
// Holds the last packet get copied, until the next one overwrites it; take_control and play both
// read it from here.
uint8_t arrived[VELT_MAX_PACKET];

int size_of(const GameOptions& o, uint32_t tic) { return o.size(tic); }
bool all_fill(const GameOptions& o, uint32_t tic)
{
    // With fill_every 10 these are tics 9, 19, 29 and so on. The zero test comes first, as it
    // guards the division.
    return o.fill_every != 0 && tic % o.fill_every == o.fill_every - 1;
}

void raise(Tally& t)
{
    velt_raise();
    ++t.calls;
}

// Data, length and command must all be in the block before the interrupt is raised. The probe
// stops before the raise, so TARVE's own time is not charged to the game.
void send(const GameOptions& o, Tally& t, uint32_t tic, int me, uint32_t checksum)
{
    uint16_t start = probe_clock();
    int length = size_of(o, tic);
    velt_build_packet(packet, length, tic, me, checksum, all_fill(o, tic));
    far_write(block_segment, static_cast<uint16_t>(block_offset + offsetof(NetControlBlock, data)), packet,
              static_cast<uint16_t>(length));
    game_probe(NEXT_PACKET, start);
    set_block_word(offsetof(NetControlBlock, data_length), static_cast<int16_t>(length));
    set_block_word(offsetof(NetControlBlock, command), NET_COMMAND_SEND);
    raise(t);
    ++t.sent_packets;
    t.sent_bytes += length;
}

void send_closing(Tally& t)
{
    velt_build_control(packet, VELT_CLOSING);
    far_write(block_segment, static_cast<uint16_t>(block_offset + offsetof(NetControlBlock, data)), packet,
              VELT_CONTROL_SIZE);
    set_block_word(offsetof(NetControlBlock, data_length), VELT_CONTROL_SIZE);
    set_block_word(offsetof(NetControlBlock, command), NET_COMMAND_SEND);
    raise(t);
    ++t.sent_packets;
    t.sent_bytes += VELT_CONTROL_SIZE;
    ++t.closings_sent;
}

// Counts a control packet of the other side's; false for any other packet.
bool take_control(Tally& t, int length)
{
    uint8_t kind = velt_control_kind(arrived, length);
    if (kind == VELT_NUDGE) ++t.nudges_received;
    if (kind == VELT_CLOSING) ++t.closings_received;
    return kind != 0;
}

// Length of the packet handed over, or -1 when none waited.
int get(Tally& t)
{
    set_block_word(offsetof(NetControlBlock, command), NET_COMMAND_GET);
    raise(t);
    // A remote_node other than 1 means nothing was handed over, and the length and data are then
    // not looked at.
    if (block_word(offsetof(NetControlBlock, remote_node)) != 1) return -1;
    int length = block_word(offsetof(NetControlBlock, data_length));
    // Returned without copying or counting, so that a bad length cannot write past `arrived`.
    if (length < 0 || length > VELT_MAX_PACKET) return length;
    far_read(block_segment, static_cast<uint16_t>(block_offset + offsetof(NetControlBlock, data)), arrived,
             static_cast<uint16_t>(length));
    ++t.received_packets;
    t.received_bytes += length;
    return length;
}

// Plays every tic; null when all went well, else what went wrong at *tic.
// BIOS ticks from the first packet of the other side to the last one.
uint32_t first_arrival = 0;
// Set before the packet is checked, so a damaged one counts as well. Both stay 0 if no game packet
// comes, and main then prints 0 ms.
uint32_t last_arrival = 0;

// The expected packet is rebuilt from the options, the tic and the running checksum and compared
// byte for byte, so both sides must run with the same sizes and fill settings.
const char* play(const GameOptions& o, Tally& t, int me, uint32_t* tic_out)
{
    int peer = 1 - me;
    uint32_t checksum = VELT_CHECKSUM_START;
    bool started = false;
    for (uint32_t tic = 0; tic < o.count; ++tic) {
        *tic_out = tic;
        uint32_t tic_start = bios_ticks();
        send(o, t, tic, me, checksum);
        // The first packet has its own, separate limit. A wait of 1,000 ms gives 1000 / 55 + 2 =
        // 20 ticks, and the loop gives up once more than 20 have passed, counted from before the
        // send.
        uint32_t limit = ticks_for(started ? o.wait_ms : o.start_wait_ms);
        for (;;) {
            int length = get(t);
            if (length >= 0) {
                if (take_control(t, length)) {
                    // Nothing comes after the other side's closing packet.
                    if (t.closings_received != 0) return "the other side finished without its packet of this tic";
                    continue;
                }
                // Accepted only until the first game packet; after that the same bytes are judged
                // like any other packet.
                if (!started && velt_is_sync_leftover(arrived, length)) {
                    ++t.leftovers;
                    continue;
                }
                if (!started) first_arrival = bios_ticks();
                last_arrival = bios_ticks();
                started = true;
                uint16_t start = probe_clock();
                uint8_t expected[VELT_MAX_PACKET];
                velt_build_packet(expected, size_of(o, tic), tic, peer, checksum, all_fill(o, tic));
                // The length is compared first, so memcmp never reads beyond what both buffers
                // hold.
                bool intact = length == size_of(o, tic) && memcmp(arrived, expected, length) == 0;
                game_probe(CHECK, start);
                if (!intact) return "a damaged, lost or out-of-order packet";
                break;
            }
            if (length < -1) return "a packet longer than the data area";
            if (bios_ticks() - tic_start > limit) return "no packet from the other side in time";
        }
        // Stepped only once the tic is settled, so this side's next packet and the one expected
        // from the peer start from the same value.
        checksum = velt_checksum_step(checksum, tic);
        // Whole ticks only: a pace of 100 ms waits for one tick since the tic began, and one below
        // 55 ms does not wait at all.
        if (o.pace_ms != 0)
            while (bios_ticks() - tic_start < o.pace_ms / 55) {
            }
    }
    *tic_out = o.count;
    return nullptr;
}

// After the last tic: the closing packet out, the other side's in, so that
// neither side waits out its wait= once the game is over.
void close(const GameOptions& o, Tally& t)
{
    send_closing(t);
    uint32_t start = bios_ticks();
    while (t.closings_received == 0) {
        int length = get(t);
        if (length >= 0) {
            // The result is ignored: any other packet still arriving is dropped, and the loop goes
            // on until the closing packet or the time limit.
            take_control(t, length);
            continue;
        }
        if (bios_ticks() - start > ticks_for(o.wait_ms)) {
            // Not a fault of the game: every tic is settled already.
            printf("VELT: no closing packet from the other side within %lu ms\n", (unsigned long)o.wait_ms);
            return;
        }
    }
}

// The settings this game plays; nudge= and tolerant belong to the Linux game
// and are only read here, so that one DEVPARM= suits both.
void print_usage()
{
    puts("VELT (stand-in game for TARVE, DOS): a two-player lockstep packet exchange.");
    puts("TARVE starts it as:  VELT.EXE [game options] [-devparm WORD...] -net ADDRESS");
    puts("Settings: count=N sizes=A,B,... fill70[=N] pace=MS wait=MS startwait=MS help");
    puts("nudge=MS and tolerant are read as by the Linux game and play no part here.");
}

char wrong[VELT_OPTIONS_ERROR_SIZE];

}  // namespace

int main(int argc, char** argv)
{
    GameOptions o;
    if (!parse_options(argc, argv, o, wrong, sizeof wrong)) {
        printf("VELT: %s\n", wrong);
        return 1;
    }
    if (o.help) {
        print_usage();
        return 0;
    }
    // Linear address to segment and offset: 0x12345 becomes 0x1234:5.
    block_segment = static_cast<uint16_t>(o.net_address >> 4);
    block_offset = static_cast<uint16_t>(o.net_address & 15);
    uint32_t id;
    // The mark is checked before any other field is used, since the player and the interrupt
    // number mean nothing without it.
    far_read(block_segment, block_offset, &id, 4);
    if (id != NET_BLOCK_ID) {
        printf("VELT: FAILED: no control block at %lu\n", (unsigned long)o.net_address);
        return 1;
    }
    int me = block_word(offsetof(NetControlBlock, player));
    uint8_t vector = static_cast<uint8_t>(block_word(offsetof(NetControlBlock, interrupt_number)));
    velt_set_vector(vector);

    uint16_t parent;
    far_read(own_segment(), 0x16, &parent, 2);  // the PSP's parent field
    // The parent is the program that started the game, here TARVE, so the blocks it owns are its
    // resident size.
    uint32_t resident = memory_owned_by(parent);
    uint32_t free_memory = largest_free_block();

    printf("\n");  // off the line of TARVE's launch prompt
    printf("VELT: player %d, interrupt 0x%x, control block at %lu\n", me, vector, (unsigned long)o.net_address);
    printf("VELT: %lu tics, %d sizes, pace %lu ms, wait %lu ms\n", (unsigned long)o.count, o.size_count,
           (unsigned long)o.pace_ms, (unsigned long)o.wait_ms);
    // play takes the peer as 1 - me, which is right only for 0 and 1.
    if (me != 0 && me != 1) {
        printf("VELT: FAILED: the control block names player %d\n", me);
        return 1;
    }
    Tally t;
    uint32_t tic = 0;
    const char* failure = play(o, t, me, &tic);
    // After a failure no closing packet is sent; the totals below are printed either way.
    if (failure == nullptr) close(o, t);
    printf("VELT: sent %lu packets, %lu bytes\n", (unsigned long)t.sent_packets, (unsigned long)t.sent_bytes);
    printf("VELT: received %lu packets, %lu bytes, leftovers %lu\n", (unsigned long)t.received_packets,
           (unsigned long)t.received_bytes, (unsigned long)t.leftovers);
    printf("VELT: nudges sent 0, received %lu; closing packets sent %lu, received %lu\n",
           (unsigned long)t.nudges_received, (unsigned long)t.closings_sent, (unsigned long)t.closings_received);
    printf("VELT: %lu interrupt calls, registers changed: 0x%lx\n", (unsigned long)t.calls,
           (unsigned long)velt_register_faults);
    printf("VELT: largest stack use of a call: %lu bytes (limit %lu)\n", (unsigned long)velt_stack_used,
           (unsigned long)STACK_LIMIT);
    printf("VELT: largest free memory block: %lu bytes\n", (unsigned long)free_memory);
    printf("VELT: first to last packet received: %lu ms\n", (unsigned long)((last_arrival - first_arrival) * 55));
    print_probe_table();
    // Hundredths come from the remainder: 30,000 bytes print as 1.22, from 5,424 * 100 / 24,576 =
    // 22.
    printf("VELT: TARVE resident: %lu bytes (%lu.%02lu of 24 KiB)\n", (unsigned long)resident,
           (unsigned long)(resident / 24576), (unsigned long)(resident % 24576 * 100 / 24576));
    // A missing closing packet does not count against the run.
    bool ok = failure == nullptr && velt_register_faults == 0 && velt_stack_used < STACK_LIMIT;
    if (failure != nullptr)
        printf("VELT: FAILED at tic %lu of %lu: %s\n", (unsigned long)tic, (unsigned long)o.count, failure);
    else if (velt_register_faults != 0)
        printf("VELT: FAILED: the interrupt changed registers\n");
    else if (velt_stack_used >= STACK_LIMIT)
        printf("VELT: FAILED: the interrupt used too much stack\n");
    else
        printf("VELT: in step: all %lu packets intact and in order\n", (unsigned long)o.count);
    return ok ? 0 : 1;
}
