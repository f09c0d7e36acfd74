// The ring of dispatches to guest addresses without code, with its table of distinct targets, and
// the dispatch ring the crash report quotes. Emulation thread; the crash report reads them too.
#pragma once

#include <cstdint>

struct UnknownDispatchRecord {
    uint64_t seq;
    uint32_t addr;
    uint32_t phys;
    uint32_t ra;
    uint32_t a0;
    uint32_t a1;
    uint32_t frame;  // host frame, low 32 bits
};

struct UnknownDispatchTarget {
    uint32_t phys;  // 0: empty
    uint64_t count;
};

inline constexpr uint32_t kUnknownDispatchRingSize = 65536;
inline constexpr uint32_t kUnknownDispatchTargets = 1024;
inline constexpr uint32_t kDispatchRingSize = 65536;

// Records one dispatch to an address without code (the unknown-dispatch trap, every time).
void psx_unknown_dispatch_record(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1);

// Every dispatch recorded, and the distinct targets counted.
extern uint64_t s_unknown_seq;
extern uint32_t s_unknown_unique_count;
uint64_t crash_trace_unknown_seq_get();
// The record in slot seq mod the ring's size (zeros before anything was recorded there).
void crash_trace_unknown_get(UnknownDispatchRecord* out, uint64_t seq);
// Slot i of the distinct-target table (zeros above its size).
UnknownDispatchTarget crash_trace_unknown_target_get(uint32_t slot);
// Forgets the distinct targets and counts again those of the records still in the ring, so the
// table describes only what the ring holds.
void unknown_dispatch_rebuild_targets();

// The dispatch ring has no writer in this program: total 0, every slot 0.
uint64_t crash_trace_dispatch_seq_get();
uint32_t crash_trace_dispatch_ring_get(uint64_t index);

// Forgets every record (tests); the ring keeps its storage.
void unknown_dispatch_reset_for_test();
