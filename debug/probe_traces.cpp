/*
 * Holds two statically allocated rings served by the same three templates for push, lookup and
 * clear. A ring's running total is both the number of records written and the next sequence
 * number, and its low bits pick the slot. Clearing restarts the numbering at 0, so sequence
 * numbers kept from before then name different records.
 */
#include "debug/probe_traces.h"

#include <cstring>

uint32_t g_capture_freeze_frame = 0;

namespace {

// Zero until written: only the slots a recorder touched cost memory.
ProbeTraceRecord s_probe_trace[kProbeTraceCapacity];
uint64_t s_probe_trace_seq = 0;
SregTraceRecord s_sreg_trace[kSregTraceCapacity];
uint64_t s_sreg_trace_seq = 0;
// The previous s0-s7 of each of 40 threads, for the prev_s fields (the recorder's own table).
uint32_t s_sreg_last[40][8];

template <typename Record>
const Record* ring_get(const Record* ring, uint32_t capacity, uint64_t total, uint64_t seq)
{
    // Needed besides the seq comparison below: an unwritten slot 0 holds seq 0 and would pass for
    // record 0.
    if (seq >= total) {
        return nullptr;
    }
    // The mask works only for power-of-two capacities. With 65536 slots and a total of 70000, seq
    // 100 maps to slot 100, which now holds 65636, so the result is null; the oldest record left
    // is 4464.
    const Record* r = &ring[seq & (capacity - 1)];
    return r->seq == seq ? r : nullptr;
}

// Zeroes the slots ever written; the others are still zero.
template <typename Record>
void ring_clear(Record* ring, uint32_t capacity, uint64_t* total)
{
    const uint64_t used = *total < capacity ? *total : capacity;
    std::memset(static_cast<void*>(ring), 0, size_t(used) * sizeof(Record));
    *total = 0;
}

template <typename Record>
void ring_push(Record* ring, uint32_t capacity, uint64_t* total, const Record& r)
{
    Record& slot = ring[*total & (capacity - 1)];
    slot = r;
    // Set after the copy, so the seq in the caller's record is overwritten.
    slot.seq = (*total)++;
}

}  // namespace

uint64_t probe_trace_total() { return s_probe_trace_seq; }

const ProbeTraceRecord* probe_trace_get(uint64_t seq)
{
    return ring_get(s_probe_trace, kProbeTraceCapacity, s_probe_trace_seq, seq);
}

void probe_trace_clear() { ring_clear(s_probe_trace, kProbeTraceCapacity, &s_probe_trace_seq); }

uint64_t sreg_trace_total() { return s_sreg_trace_seq; }

const SregTraceRecord* sreg_trace_get(uint64_t seq)
{
    return ring_get(s_sreg_trace, kSregTraceCapacity, s_sreg_trace_seq, seq);
}

void sreg_trace_clear()
{
    ring_clear(s_sreg_trace, kSregTraceCapacity, &s_sreg_trace_seq);
    std::memset(s_sreg_last, 0, sizeof s_sreg_last);
}

void probe_trace_test_push(const ProbeTraceRecord& r)
{
    ring_push(s_probe_trace, kProbeTraceCapacity, &s_probe_trace_seq, r);
}

void sreg_trace_test_push(const SregTraceRecord& r) { ring_push(s_sreg_trace, kSregTraceCapacity, &s_sreg_trace_seq, r); }

void probe_traces_reset_for_test()
{
    probe_trace_clear();
    sreg_trace_clear();
    g_capture_freeze_frame = 0;
}
