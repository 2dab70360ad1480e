// The measuring build's timing points (platform/probe.h) on the DOS PC:
// channel 2 of the 8253 (pit.h) read at each point, summed per step.
#if TARVE_PROBE
#include "platform/probe.h"

#include <string.h>

#include "platform/dos/pit.h"
#include "platform/platform.h"

namespace {

ProbeTotal totals[uint8_t(ProbeStep::count)];
uint16_t first_transmit_from;
bool first_transmit_armed;

}  // namespace

uint16_t probe_now()
{
    static bool started;
    if (!started) {
        pit_start();
        started = true;
    }
    InterruptState state = save_and_disable_interrupts();
    uint16_t now = pit_count();
    restore_interrupts(state);
    return now;
}

// The channel counts down: the time since is since - now, modulo 2^16.
void probe_add(ProbeStep step, uint16_t since)
{
    ProbeTotal& total = totals[uint8_t(step)];
    total.counts += uint16_t(since - probe_now());
    total.times++;
}

void probe_arm_first_transmit()
{
    first_transmit_from = probe_now();
    first_transmit_armed = true;
}

void probe_first_transmit()
{
    if (!first_transmit_armed) return;
    first_transmit_armed = false;
    probe_add(ProbeStep::first_transmit, first_transmit_from);
}

int16_t probe_copy_table(uint8_t* to)
{
    memcpy(to, totals, sizeof totals);
    return int16_t(sizeof totals);
}
#endif
