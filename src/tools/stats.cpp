// The link counters and the statistics screen.
#include <stdio.h>

#include "platform/platform.h"
#include "tools/stats.h"

LinkStats link_stats = {0, 0, 0, 0, 0, 0, NO_PACKET_YET, 0, 0, 0, 0, 0, 0, 0, 0, NO_PACKET_YET, 0, 0, 0, 0, 0, 0, 0, 0, 0};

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

double per_minute(uint32_t bytes)
{
    const LinkStats& s = link_stats;
    if (s.start_time == 0 || s.playing_seconds == 0) return 0.0;
    return double(bytes) / (double(s.playing_seconds) / 60.0);
}

double per_interrupt(uint32_t bytes, uint32_t interrupts)
{
    return interrupts ? double(bytes) / double(interrupts) : 0.0;
}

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
    printf("%9lu Total bytes         %9.1f Average bytes/minute\n", (unsigned long)bytes, per_minute(bytes));
    printf(interrupt_line, (unsigned long)interrupts, per_interrupt(bytes, interrupts));
}

}  // namespace

void show_read_stats()
{
    LinkStats& s = link_stats;
    printf("Read statistics:\n");
    show_direction({s.read_largest, s.read_smallest, s.read_oversize, s.read_largest_oversize, s.read_packets,
                    s.read_overruns, s.read_bytes, s.rx_interrupts},
                   "%9lu Receive interrupts  %9.1f Average bytes/interrupt\n");
    printf("%9lu NetISR Recovery invocations\n", (unsigned long)load(s.netisr_recoveries));
    printf("\n");
}

void show_write_stats()
{
    LinkStats& s = link_stats;
    printf("Write statistics:\n");
    show_direction({s.write_largest, s.write_smallest, s.write_oversize, s.write_largest_oversize, s.write_packets,
                    s.write_overruns, s.write_bytes, s.tx_interrupts},
                   "%9lu Transmit interrupts %9.1f Average bytes/interrupt\n");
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
