/*
 * Records calls twice over: a wrapping ring holds the latest 65,536 in full, and an open-addressed
 * hash table counts them by table and index. psx_bioscall_record feeds both, and the getters
 * return copies. One sequence counter serves as the running total, the next record's seq and,
 * modulo the ring size, its slot.
 */
#include "debug/bioscall_trace.h"

#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "runtime/core/exceptions.h"
#include "runtime/recompiled/psx_cps.h"

namespace {
// 3.5 MiB, taken at the first recorded call.
BiosCallRecord* s_bioscall_ring = nullptr;
// Set when calloc fails, so later calls don't retry it; the reset clears it.
bool s_bioscall_ring_failed = false;
uint64_t s_bioscall_seq = 0;
BiosCallTarget s_bioscall_unique[kBiosCallTargets];
uint32_t s_bioscall_unique_count = 0;

void count_call(uint32_t table, uint32_t index)
{
    // Index 0 of table 0xA0 starts at slot 0x28 = 40; a collision moves on to 41, wrapping after
    // 2047.
    uint32_t slot = ((index * 0x9E3779B1u) ^ (table >> 2)) % kBiosCallTargets;
    for (uint32_t probe = 0; probe < kBiosCallTargets; ++probe) {
        BiosCallTarget& t = s_bioscall_unique[slot];
        // Entries are never removed singly, so an empty slot proves the pair is new. With all
        // slots taken, a new pair goes uncounted.
        if (t.count == 0) {
            t = BiosCallTarget{table, index, 1};
            ++s_bioscall_unique_count;
            return;
        }
        if (t.table == table && t.index == index) {
            ++t.count;
            return;
        }
        slot = (slot + 1) % kBiosCallTargets;
    }
}
}  // namespace

void psx_bioscall_record(uint32_t table, uint32_t index, uint32_t func, uint32_t a0, uint32_t a1, uint32_t a2,
                         uint32_t a3, uint32_t ra)
{
    if (s_bioscall_ring == nullptr && !s_bioscall_ring_failed) {
        s_bioscall_ring = static_cast<BiosCallRecord*>(std::calloc(kBiosCallRingSize, sizeof *s_bioscall_ring));
        s_bioscall_ring_failed = s_bioscall_ring == nullptr;
    }
    if (s_bioscall_ring != nullptr) {
        s_bioscall_ring[s_bioscall_seq % kBiosCallRingSize] =
            BiosCallRecord{s_bioscall_seq, table, index, func, a0, a1, a2, a3, ra, g_debug_current_func_addr,
                           uint32_t(s_frame_count), uint8_t(psx_get_in_exception() != 0)};
    }
    // Advances even without a ring, so the total and the pair counts still cover every call.
    ++s_bioscall_seq;
    count_call(table, index);
}

uint64_t bioscall_trace_total() { return s_bioscall_seq; }
uint32_t bioscall_trace_unique_count() { return s_bioscall_unique_count; }

BiosCallRecord bioscall_trace_get(uint64_t seq)
{
    // After wrapping, seq 0 yields record 65536; the returned seq tells which call it is.
    return s_bioscall_ring != nullptr ? s_bioscall_ring[seq % kBiosCallRingSize] : BiosCallRecord{};
}

BiosCallTarget bioscall_trace_target_get(uint32_t slot)
{
    return slot < kBiosCallTargets ? s_bioscall_unique[slot] : BiosCallTarget{};
}

void bioscall_trace_reset_for_test()
{
    if (s_bioscall_ring != nullptr) {
        std::memset(s_bioscall_ring, 0, size_t(kBiosCallRingSize) * sizeof *s_bioscall_ring);
    }
    s_bioscall_ring_failed = false;
    std::memset(s_bioscall_unique, 0, sizeof s_bioscall_unique);
    s_bioscall_seq = 0;
    s_bioscall_unique_count = 0;
}
