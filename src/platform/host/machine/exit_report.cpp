// The exit report: what a program took from the machine and did not give
// back, against the machine as it was at power-on.
#include <stdio.h>
#include <stdlib.h>

#include "hw/pic.h"
#include "platform/host/machine/machine_internal.h"
#include "platform/host/machine/machine_state.h"

namespace host {

namespace {

// TARVE_EXIT_REPORT=FILE: at machine stop (which runs at exit) FILE gets one
// line for each thing a program took and did not give back, against the
// machine as it was at power-on:
//   vector NN: SSSS:OOOO at power-on, SSSS:OOOO now
//   IMR bit N: masked at power-on, unmasked now   (or the other way round)
//   UART IER: XX at power-on, XX now              (likewise MCR)
// and one line for each kind of late wake there was (LateCounts), N times:
//   late doorbell ring: N      late doorbell answer: N     late lent CPU: N
//   late line look: N          late control change: N
// An empty file: everything is as it was. The 8259's priority order is not
// in it: TARVE sets it on purpose and leaves it.
struct PowerOn {
    FarPtr vectors[256];
    uint8_t imr, ier, mcr;
};
PowerOn power_on;

}  // namespace

void remember_power_on()
{
    for (int n = 0; n < 256; n++) power_on.vectors[n] = read_ivt_entry(uint8_t(n));
    power_on.imr = pic.imr;
    power_on.ier = uart.ier;
    power_on.mcr = uart.mcr;
}

void write_exit_report()
{
    const char* path = getenv("TARVE_EXIT_REPORT");
    if (!path || !*path) return;
    FILE* report = fopen(path, "we");
    if (!report) {
        perror("tarve: TARVE_EXIT_REPORT");
        return;
    }
    for (int n = 0; n < 256; n++) {
        FarPtr was = power_on.vectors[n], now = read_ivt_entry(uint8_t(n));
        if (was == now) continue;
        fprintf(report, "vector %02X: %04X:%04X at power-on, %04X:%04X now\n", n, was.segment, was.offset,
                now.segment, now.offset);
    }
    for (int bit = 0; bit < PIC_IRQ_LINES; bit++) {
        bool was = power_on.imr & pic_irq_bit(bit), now = pic.imr & pic_irq_bit(bit);
        if (was != now)
            fprintf(report, "IMR bit %d: %s at power-on, %s now\n", bit, was ? "masked" : "unmasked",
                    now ? "masked" : "unmasked");
    }
    if (uart.ier != power_on.ier) fprintf(report, "UART IER: %02X at power-on, %02X now\n", power_on.ier, uart.ier);
    if (uart.mcr != power_on.mcr) fprintf(report, "UART MCR: %02X at power-on, %02X now\n", power_on.mcr, uart.mcr);
    const struct {
        const char* what;
        uint64_t count;
    } late[] = {{"doorbell ring", late_counts.doorbell_ring.load()},
                {"doorbell answer", late_counts.doorbell_answer.load()},
                {"lent CPU", late_counts.lent_cpu.load()},
                {"line look", late_counts.line_look.load()},
                {"control change", late_counts.control_change.load()}};
    for (const auto& kind : late)
        if (kind.count != 0) fprintf(report, "late %s: %llu\n", kind.what, (unsigned long long)kind.count);
    fclose(report);
}

}  // namespace host
