/*
 * Keeps a bounded history of dispatches that found no code, and a hash table that counts how often
 * each target address was hit. Recording fills the ring slot given by the running sequence number,
 * advances that number and then counts the target. The getters hand out copies by slot, so a
 * reader holds no pointer into either store.
 */
#include "debug/unknown_dispatch.h"

#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"

uint64_t s_unknown_seq = 0;
uint32_t s_unknown_unique_count = 0;

namespace {
// 2 MiB, taken at the first dispatch without code: most runs never have one.
UnknownDispatchRecord* s_unknown_ring = nullptr;
bool s_unknown_ring_failed = false;
UnknownDispatchTarget s_unknown_unique[kUnknownDispatchTargets];

// Open addressing with linear probing: the search starts at the word address modulo 1024 and wraps
// at the end. 0x1000 and 0x2000 both start at slot 0, so the second one seen lands in slot 1.
// Single entries are never removed, so the first empty slot proves that a target is new. With the
// table full, a new target is dropped after 1024 probes.
void count_target(uint32_t phys)
{
    uint32_t slot = (phys >> 2) % kUnknownDispatchTargets;
    for (uint32_t probe = 0; probe < kUnknownDispatchTargets; ++probe) {
        UnknownDispatchTarget& t = s_unknown_unique[slot];
        // An empty slot's key is 0, so a target at physical 0 counts in the first empty slot.
        if (t.phys == phys) {
            ++t.count;
            return;
        }
        if (t.phys == 0) {
            t.phys = phys;
            t.count = 1;
            ++s_unknown_unique_count;
            return;
        }
        slot = (slot + 1) % kUnknownDispatchTargets;
    }
}
}  // namespace

void psx_unknown_dispatch_record(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1)
{
    // A failed allocation is remembered so that later dispatches do not retry it; they are still
    // numbered and counted, just not stored.
    if (s_unknown_ring == nullptr && !s_unknown_ring_failed) {
        s_unknown_ring = static_cast<UnknownDispatchRecord*>(std::calloc(kUnknownDispatchRingSize, sizeof *s_unknown_ring));
        s_unknown_ring_failed = s_unknown_ring == nullptr;
    }
    if (s_unknown_ring != nullptr) {
        s_unknown_ring[s_unknown_seq % kUnknownDispatchRingSize] =
            UnknownDispatchRecord{s_unknown_seq, addr, phys, ra, a0, a1, uint32_t(s_frame_count)};
    }
    ++s_unknown_seq;
    count_target(phys);
}

uint64_t crash_trace_unknown_seq_get() { return s_unknown_seq; }

void crash_trace_unknown_get(UnknownDispatchRecord* out, uint64_t seq)
{
    if (out == nullptr) {
        return;
    }
    *out = s_unknown_ring != nullptr ? s_unknown_ring[seq % kUnknownDispatchRingSize] : UnknownDispatchRecord{};
}

UnknownDispatchTarget crash_trace_unknown_target_get(uint32_t slot)
{
    return slot < kUnknownDispatchTargets ? s_unknown_unique[slot] : UnknownDispatchTarget{};
}

void unknown_dispatch_rebuild_targets()
{
    // Counts go too, not only the keys: a stale count would otherwise grow again under a target at
    // physical 0, which matches an empty slot.
    std::memset(s_unknown_unique, 0, sizeof s_unknown_unique);
    s_unknown_unique_count = 0;
    if (s_unknown_ring == nullptr) {
        return;
    }
    // After 70000 records the ring holds sequence numbers 4464 to 69999, so the walk starts at
    // 4464; below 65536 records it starts at 0.
    const uint64_t n = s_unknown_seq < kUnknownDispatchRingSize ? s_unknown_seq : kUnknownDispatchRingSize;
    for (uint64_t seq = s_unknown_seq - n; seq < s_unknown_seq; ++seq) {
        count_target(s_unknown_ring[seq % kUnknownDispatchRingSize].phys);
    }
}

uint64_t crash_trace_dispatch_seq_get() { return 0; }

uint32_t crash_trace_dispatch_ring_get(uint64_t) { return 0; }

void unknown_dispatch_reset_for_test()
{
    if (s_unknown_ring != nullptr) {
        std::memset(s_unknown_ring, 0, size_t(kUnknownDispatchRingSize) * sizeof *s_unknown_ring);
    }
    // Clearing the flag lets the next record try the allocation again.
    s_unknown_ring_failed = false;
    std::memset(s_unknown_unique, 0, sizeof s_unknown_unique);
    s_unknown_seq = 0;
    s_unknown_unique_count = 0;
}
