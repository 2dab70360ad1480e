// Faults put on the line on purpose, for tests and soak runs: bytes dropped or
// corrupted, framing and parity errors, breaks, and overruns (a burst the
// receiver cannot take in time). Off unless TARVE_FAULTS asks for them.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "platform/host/machine/machine_internal.h"
#include "platform/host/trace/trace.h"

namespace host {

namespace {

struct FaultRates {
    double drop, corrupt, framing, parity, brk, overrun;
};

FaultRates rates;
FaultCounts counts;
bool active;
// Bytes let through untouched before the faults begin (after:N), so that a
// soak run can keep them off the link's set-up.
uint64_t clean_bytes;
uint64_t bytes_seen;
uint64_t rng_state = 1;

// xorshift64*: repeatable from the seed, which is what a failing soak run needs.
uint64_t next_random()
{
    rng_state ^= rng_state >> 12;
    rng_state ^= rng_state << 25;
    rng_state ^= rng_state >> 27;
    return rng_state * 0x2545F4914F6CDD1Dull;
}

bool chance(double p) { return p > 0 && double(next_random() >> 11) * (1.0 / 9007199254740992.0) < p; }

struct RateName {
    const char* name;
    double FaultRates::*rate;
};
constexpr RateName RATE_NAMES[] = {
    {"drop", &FaultRates::drop},       {"corrupt", &FaultRates::corrupt},
    {"framing", &FaultRates::framing}, {"parity", &FaultRates::parity},
    {"break", &FaultRates::brk},       {"overrun_burst", &FaultRates::overrun},
};

}  // namespace

bool configure_faults(const char* spec, uint64_t seed)
{
    rates = FaultRates{};
    counts = FaultCounts{};
    rng_state = seed ? seed : 1;
    active = false;
    clean_bytes = bytes_seen = 0;
    if (!spec || !*spec) return true;
    // The whole value, however long: a fixed buffer would cut the last item
    // and report the cut piece as a bad one.
    std::vector<char> copy(spec, spec + strlen(spec) + 1);
    for (char* save = nullptr, *item = strtok_r(copy.data(), ",", &save); item;
         item = strtok_r(nullptr, ",", &save)) {
        char* colon = strchr(item, ':');
        char* end = nullptr;
        if (colon && !strncmp(item, "after:", 6)) {
            unsigned long long n = strtoull(colon + 1, &end, 10);
            if (colon[1] >= '0' && colon[1] <= '9' && !*end) {
                clean_bytes = n;
                continue;
            }
        }
        double p = colon ? strtod(colon + 1, &end) : -1;
        const RateName* found = nullptr;
        if (colon) {
            *colon = 0;
            for (const RateName& r : RATE_NAMES)
                if (!strcmp(item, r.name)) found = &r;
        }
        if (!found || !end || *end || p < 0 || p > 1) {
            fprintf(stderr, "tarve: TARVE_FAULTS item \"%s\" is not NAME:CHANCE (drop, corrupt, framing, parity, "
                    "break, overrun_burst; chance 0 to 1) or after:BYTES\n", item);
            rates = FaultRates{};
            return false;
        }
        rates.*(found->rate) = p;
    }
    active = true;
    return true;
}

bool faults_active() { return active; }

namespace {

uint8_t fault_bit(TraceFault kind) { return uint8_t(1u << int(kind)); }

}  // namespace

// The faults go into the trace when the receiver takes the unit, beside the
// byte as it came off the line.
int inject_faults(LineByte in, HeldByte* out)
{
    HeldByte unit{in.byte, in.condition, false, false, true, 0, in.byte, in.condition};
    if (!active || bytes_seen++ < clean_bytes) {
        out[0] = unit;
        return 1;
    }
    // A dropped byte still took its time on the wire: the bytes behind it
    // do not come sooner.
    if (chance(rates.drop)) {
        counts.dropped++;
        unit.dropped = true;
        unit.faults = fault_bit(TraceFault::drop);
        out[0] = unit;
        return 1;
    }
    if (chance(rates.corrupt)) {
        unit.byte ^= uint8_t(1u << (next_random() % 8));
        counts.corrupted++;
        unit.faults |= fault_bit(TraceFault::corrupt);
    }
    // The burst's effect: this byte finds the receiver full and is lost,
    // and with it whatever framing or parity error it would have shown.
    if (chance(rates.overrun)) {
        unit.forced_overrun = true;
        counts.overruns++;
        unit.faults |= fault_bit(TraceFault::overrun);
    } else {
        if (chance(rates.framing)) {
            unit.condition |= LINE_FRAMING;
            counts.framing++;
            unit.faults |= fault_bit(TraceFault::framing);
        }
        if (chance(rates.parity)) {
            unit.condition |= LINE_PARITY;
            counts.parity++;
            unit.faults |= fault_bit(TraceFault::parity);
        }
    }
    int n = 0;
    if (chance(rates.brk)) {
        out[n++] = HeldByte{0x00, LINE_BREAK, false, false, false, 0, 0, 0};
        counts.breaks++;
        unit.faults |= fault_bit(TraceFault::brk);
    }
    out[n++] = unit;
    return n;
}

FaultCounts fault_counts() { return counts; }

void print_fault_counts()
{
    fprintf(stderr, "tarve: faults injected: dropped %llu, corrupted %llu, framing %llu, parity %llu, breaks %llu, "
            "overruns %llu\n", (unsigned long long)counts.dropped, (unsigned long long)counts.corrupted,
            (unsigned long long)counts.framing, (unsigned long long)counts.parity,
            (unsigned long long)counts.breaks, (unsigned long long)counts.overruns);
}

}  // namespace host
