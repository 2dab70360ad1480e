// The link's counters. The UART handler and the transmit queue count the
// line's events, the framing and NetISR the packets; the statistics screen
// (tools/stats.h) shows them. The record sits here, at the lowest layer that
// writes it, so that serial/ and link/ both reach it without looking up.
#pragma once

#include <atomic>
#include <cstdint>

struct LinkStats {
    int32_t start_time;
    int32_t end_time;
    int32_t playing_seconds;
    uint32_t write_overruns;
    uint32_t read_packets;
    uint32_t read_largest;
    uint32_t read_smallest;
    uint32_t read_overruns;
    uint32_t read_bytes;
    uint32_t read_oversize;
    uint32_t read_largest_oversize;
    uint32_t read_oversize_run;
    uint32_t netisr_recoveries;
    uint32_t write_packets;
    uint32_t write_largest;
    uint32_t write_smallest;
    uint32_t write_bytes;
    uint32_t write_oversize;
    uint32_t write_largest_oversize;
    uint32_t breaks;
    uint32_t framing_errors;
    uint32_t parity_errors;
    uint32_t overrun_errors;
    uint32_t tx_interrupts;
    uint32_t rx_interrupts;
};

extern LinkStats link_stats;

constexpr uint32_t NO_PACKET_YET = 0xFFFFFFFF;  // the smallest-packet counters before a packet

// Counters are written from the foreground, the UART handler and NetISR:
// every access is one indivisible 32-bit operation.
inline void bump(uint32_t& counter) { std::atomic_ref<uint32_t>(counter).fetch_add(1, std::memory_order_relaxed); }
inline void add_to(uint32_t& counter, uint32_t n) { std::atomic_ref<uint32_t>(counter).fetch_add(n, std::memory_order_relaxed); }
inline uint32_t load(uint32_t& counter) { return std::atomic_ref<uint32_t>(counter).load(std::memory_order_relaxed); }
inline void store(uint32_t& counter, uint32_t value) { std::atomic_ref<uint32_t>(counter).store(value, std::memory_order_relaxed); }
inline void raise_to(uint32_t& counter, uint32_t value) { if (value > load(counter)) store(counter, value); }
inline void lower_to(uint32_t& counter, uint32_t value) { if (value < load(counter)) store(counter, value); }
