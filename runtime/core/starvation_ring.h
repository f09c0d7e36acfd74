// Starvation ring and watchdog: an interface kept for its callers; nothing is recorded.
#pragma once

#include <cstdint>

struct StarvationRecord {
    uint64_t seq;
    uint64_t cycle;
    uint64_t us;
    uint32_t func;
    uint32_t store_pc;
    uint8_t kind;
    uint8_t in_exception;
};

void starvation_ring_record(uint32_t kind, uint32_t a, uint32_t b, uint32_t control);
void starvation_watchdog_heartbeat();
void starvation_watchdog_check();
void starvation_ring_dump();
void starvation_ring_reset();
void starvation_ring_pc_sample();
uint64_t starvation_ring_total();                                   // always 0
int starvation_ring_get(uint64_t seq, StarvationRecord* out);       // always 0: nothing held
