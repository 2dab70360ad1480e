// The statistics screen.
#include <stdio.h>

#include "platform/platform.h"
#include "tools/stats.h"

void reset_stats()
{
    LinkStats& s = link_stats;
    uint32_t* counters[] = {
        &s.write_overruns, &s.read_packets, &s.read_largest, &s.read_overruns, &s.read_bytes,
        &s.read_oversize, &s.read_largest_oversize, &s.read_oversize_run, &s.write_packets,
        &s.write_largest, &s.write_bytes, &s.write_oversize, &s.write_largest_oversize, &s.breaks,
        &s.framing_errors, &s.parity_errors, &s.overrun_errors, &s.tx_interrupts, &s.rx_interrupts,
    };
    for (uint32_t* counter : counters) store(*counter, 0);
    store(s.read_smallest, NO_PACKET_YET);
    store(s.write_smallest, NO_PACKET_YET);
}

namespace {

struct DirectionCounters {
    uint32_t& largest;
    uint32_t& smallest;
    uint32_t& oversize;
    uint32_t& largest_oversize;
    uint32_t& packets;
    uint32_t& overruns;
    uint32_t& bytes;
    uint32_t& interrupts;
};

// One decimal of scale * numerator / divisor as "%9.1f" prints the exact
// quotient: rounded to the nearest tenth, a tie to the even tenth, a minus
// sign for a negative divisor even when the figure rounds to zero (a double
// would be -0.0 then). Integer arithmetic only: a PC without a math
// coprocessor shows this screen too. The quotient needs up to 42 bits, so
// the division is done a bit at a time, which a 16-bit build can do without
// a helper library.
uint64_t divide(uint64_t n, uint32_t d, uint32_t& remainder)
{
    uint64_t quotient = 0;
    uint64_t rest = 0;
    for (int bit = 63; bit >= 0; --bit) {
        rest = (rest << 1) | ((n >> bit) & 1);
        if (rest >= d) {
            rest -= d;
            quotient |= uint64_t(1) << bit;
        }
    }
    remainder = uint32_t(rest);
    return quotient;
}

}  // namespace

void average_text(char* text, uint32_t numerator, uint32_t scale, uint32_t divisor, bool negative)
{
    uint64_t tenths = 0;
    if (divisor != 0) {
        uint32_t rest;
        tenths = divide(uint64_t(numerator) * scale * 10, divisor, rest);
        uint64_t twice = uint64_t(rest) * 2;
        if (twice > divisor || (twice == divisor && (tenths & 1) != 0)) ++tenths;
    }
    char digits[AVERAGE_TEXT_SIZE];
    int n = 0;
    uint32_t digit;
    tenths = divide(tenths, 10, digit);
    digits[n++] = char('0' + digit);
    digits[n++] = '.';
    do {
        tenths = divide(tenths, 10, digit);
        digits[n++] = char('0' + digit);
    } while (tenths != 0);
    if (negative) digits[n++] = '-';
    int length = 0;
    for (int pad = AVERAGE_WIDTH - n; pad > 0; --pad) text[length++] = ' ';
    while (n > 0) text[length++] = digits[--n];
    text[length] = 0;
}

namespace {

// A side that has seen no packet shows 0 as its smallest; the counter keeps
// its mark, so that the first packet still sets the true smallest.
void show_direction(const DirectionCounters& c, const char* interrupt_line)
{
    uint32_t smallest = load(c.smallest);
    if (smallest == NO_PACKET_YET) smallest = 0;
    uint32_t bytes = load(c.bytes);
    uint32_t interrupts = load(c.interrupts);
    printf("%9lu Largest packet      %9lu Smallest packet\n", (unsigned long)load(c.largest), (unsigned long)smallest);
    printf("%9lu Oversize packets    %9lu Largest oversize packet\n", (unsigned long)load(c.oversize),
           (unsigned long)load(c.largest_oversize));
    printf("%9lu Total packets       %9lu Buffer overruns\n", (unsigned long)load(c.packets),
           (unsigned long)load(c.overruns));
    const LinkStats& s = link_stats;
    int32_t seconds = s.start_time != 0 ? s.playing_seconds : 0;
    uint32_t magnitude = seconds < 0 ? 0u - uint32_t(seconds) : uint32_t(seconds);
    char average[AVERAGE_TEXT_SIZE];
    average_text(average, bytes, 60, magnitude, seconds < 0);
    printf("%9lu Total bytes         %s Average bytes/minute\n", (unsigned long)bytes, average);
    average_text(average, bytes, 1, interrupts, false);
    printf(interrupt_line, (unsigned long)interrupts, average);
}

}  // namespace

void show_read_stats()
{
    LinkStats& s = link_stats;
    printf("Read statistics:\n");
    show_direction({s.read_largest, s.read_smallest, s.read_oversize, s.read_largest_oversize, s.read_packets,
                    s.read_overruns, s.read_bytes, s.rx_interrupts},
                   "%9lu Receive interrupts  %s Average bytes/interrupt\n");
    printf("%9lu NetISR Recovery invocations\n", (unsigned long)load(s.netisr_recoveries));
    printf("\n");
}

void show_write_stats()
{
    LinkStats& s = link_stats;
    printf("Write statistics:\n");
    show_direction({s.write_largest, s.write_smallest, s.write_oversize, s.write_largest_oversize, s.write_packets,
                    s.write_overruns, s.write_bytes, s.tx_interrupts},
                   "%9lu Transmit interrupts %s Average bytes/interrupt\n");
    printf("\n");
}

void show_line_stats()
{
    LinkStats& s = link_stats;
    puts("UART line status");
    printf("%9lu Breaks detected     %9lu Framing errors\n", (unsigned long)load(s.breaks),
           (unsigned long)load(s.framing_errors));
    printf("%9lu Parity errors       %9lu Overrun errors\n", (unsigned long)load(s.parity_errors),
           (unsigned long)load(s.overrun_errors));
}

void show_stats()
{
    LinkStats& s = link_stats;
    clear_screen();
    if (s.start_time != 0) {
        printf("Start Time:    %s", calendar_text(s.start_time));
        s.playing_seconds = s.end_time - s.start_time;
        int32_t hours = s.playing_seconds / 3600;
        int32_t rest = s.playing_seconds - hours * 3600;
        int32_t minutes = rest / 60;
        int32_t seconds = rest - minutes * 60;
        printf("Playing Time:  %d:%02d:%02d\n\n", int(int16_t(hours)), int(int16_t(minutes)), int(int16_t(seconds)));
    }
    show_read_stats();
    show_write_stats();
    show_line_stats();
    printf("\n");
}
