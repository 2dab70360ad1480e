// The emulated modem's "+++" guard: the escape character (S2) three times,
// with the guard time (S12) of silence from the computer before the first
// and after the last, and less than the guard time between them, returns an
// on-line modem to command state. The characters themselves still go to the
// far end.
#pragma once

#include <cstdint>

namespace host {

class EscapeGuard {
public:
    // On-line from now: the silence before a first escape counts from here.
    void start(uint64_t now)
    {
        last_byte_ = now;
        count_ = 0;
    }
    // Forgets escapes seen so far.
    void clear() { count_ = 0; }

    // A byte from the computer while on-line.
    void watch(uint8_t byte, uint8_t escape, uint64_t guard_ns, uint64_t now)
    {
        uint64_t quiet = now - last_byte_;
        if (escape > 127 || byte != escape) {
            count_ = 0;
        } else if (count_ > 0 && count_ < 3 && now - last_escape_ < guard_ns) {
            count_++;
        } else {
            count_ = quiet >= guard_ns ? 1 : 0;
        }
        if (count_ > 0) last_escape_ = now;
        if (count_ == 3) deadline_ = now + guard_ns;
        last_byte_ = now;
    }

    // Three escapes seen: the silence after them ends at deadline().
    bool waiting() const { return count_ == 3; }
    uint64_t deadline() const { return deadline_; }
    // The silence after the third escape has lasted the guard time.
    bool due(uint64_t now) const { return count_ == 3 && now >= deadline_; }

private:
    uint64_t last_byte_ = 0;
    uint64_t last_escape_ = 0;
    uint64_t deadline_ = UINT64_MAX;
    int count_ = 0;
};

}  // namespace host
