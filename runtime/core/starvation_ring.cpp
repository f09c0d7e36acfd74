/*
 * Empty bodies that keep the ring's callers linking; totals and lookups give 0, and the output
 * record is left unwritten.
 */
#include "runtime/core/starvation_ring.h"

void starvation_ring_record(uint32_t, uint32_t, uint32_t, uint32_t) {}
void starvation_watchdog_heartbeat() {}
void starvation_watchdog_check() {}
void starvation_ring_dump() {}
void starvation_ring_reset() {}
void starvation_ring_pc_sample() {}
uint64_t starvation_ring_total() { return 0; }
int starvation_ring_get(uint64_t, StarvationRecord*) { return 0; }
