// What a child program (the game TARVE runs) gets from TARVE: real-mode
// memory and a way to raise a software interrupt. The game includes this
// and nothing else of the emulated PC.
#pragma once

#include <atomic>
#include <cstdint>

namespace host {

constexpr uint32_t MEMORY_SIZE = 1u << 20;

// ---- Child programs ------------------------------------------------------------
//
// A child gets the real-mode memory and a channel on which it raises a software
// interrupt, named in its environment:
//   TARVE_MEMORY_FD  the memfd of real-mode memory (map 1 MiB shared, read/write)
//   TARVE_INT_FD     a stream socket: the child writes one byte, the vector
//                    number, and reads one byte (0) once the handler has returned.
//   TARVE_DOORBELL   "M,E": a memfd M holding a ChildDoorbell (map
//                    sizeof(ChildDoorbell) shared, read/write) and an eventfd
//                    E: the same interrupt for the price of shared memory.
//                    A child may use either; the socket closes when TARVE
//                    has gone.
constexpr const char* CHILD_MEMORY_ENV = "TARVE_MEMORY_FD";
constexpr const char* CHILD_INTERRUPT_ENV = "TARVE_INT_FD";
constexpr const char* CHILD_DOORBELL_ENV = "TARVE_DOORBELL";

// To raise: set `ringing`, store `vector`, add 1 to `raised`, write the
// eventfd (8 bytes, any count) when `host_asleep` is set, and clear
// `ringing`; the handler has returned once `done` equals the new `raised`.
// TARVE sets `done` and, when it finds `child_asleep` set, clears it and
// wakes FUTEX_WAIT sleepers on `done`. A child whose sleep on `done` ended
// by its own timeout with `done` moved and `child_asleep` still set was
// not woken by the answer: it adds 1 to `late_answers`, which TARVE reports
// (and TARVE counts a raise it found, after a timeout, that nobody rang
// while `ringing` was clear).
// `line_activity` goes up by one each time the UART's handler has taken
// received bytes; TARVE wakes FUTEX_WAIT sleepers on it while
// `activity_waiters` is not 0: a game can sleep until a packet may be
// there. `char_ns`: one character's time at the UART's programmed speed and
// framing (0: unknown). Every field is a 32-bit word, one futex each.
//
// A raise can also wait for the line (a get that found nothing): store
// `vector` and in `armed_seen` the `line_activity` read before that get,
// set `armed` to 1, then read `line_activity` again; if it has moved
// already, set `armed` from 1 back to 0 and raise at once. Otherwise TARVE
// takes the armed raise (`armed` 1 to 2) once `line_activity` differs from
// `armed_seen`, stores in `armed_seen` the activity it saw, runs it as a
// raise (`raised` and then `done` one up) and sets `armed` to 0. A child
// that stops waiting sets `armed` from 1 to 0; when that fails the raise is
// running: `done` follows, or `armed` goes back to 1 (below). With
// `repeat_at` not 0, the linear address of a 16-bit word in real-mode
// memory, TARVE arms the raise again instead of answering while that word
// holds `repeat_while` after it (a get that still found nothing): the child
// sleeps until its answer is worth waking for.
struct ChildDoorbell {
    std::atomic<uint32_t> raised, done, vector, host_asleep, child_asleep;
    std::atomic<uint32_t> line_activity, activity_waiters;
    std::atomic<uint32_t> char_ns;
    std::atomic<uint32_t> armed, armed_seen;
    std::atomic<uint32_t> repeat_at, repeat_while;
    std::atomic<uint32_t> ringing, late_answers;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == 4);

}  // namespace host
