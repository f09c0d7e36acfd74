// The state behind the memory-trace commands, shared by the trace module and its command handlers
// (debug server internals; nothing outside debug/ includes this).
#pragma once

#include <cstddef>
#include <cstdint>

#include "debug/debug_trace.h"

// A ring with a next-slot index: the slot written next is head, total counts every record.
template <typename Record>
struct HeadRing {
    Record* data = nullptr;
    uint64_t total = 0;
    uint32_t head = 0;
};

// A ring whose record of sequence s sits in slot s & (capacity - 1).
template <typename Record>
struct SeqRing {
    Record* data = nullptr;
    uint64_t total = 0;
};

struct WatchpointSlot {
    uint32_t addr;        // not masked
    uint32_t last_value;  // the byte as last seen
    uint32_t active;
};

struct CycleWatch {
    CycWatchHit hits[kCycWatchHitMax];
    uint32_t anchor_raw = 0, anchor_phys = 0, end_raw = 0, end_phys = 0;
    int armed = 0;
    uint32_t hit_count = 0;
    uint32_t max_hits = 16;
    int in_region = 0;
    uint64_t region_start = 0;
    uint32_t last_phys = 0xFFFFFFFFu;
    int64_t last_cycle = -1;
};

struct DebugTraceState {
    HeadRing<MmioTraceRecord> rtrace;
    TraceRange rtrace_ranges[kReadTraceRangeMax] = {};
    int rtrace_range_count = 0;
    HeadRing<MmioTraceRecord> mmio;
    HeadRing<WriteTraceRecord> wtrace;
    TraceRange wtrace_ranges[kWriteTraceRangeMax] = {};
    int wtrace_range_count = 0;
    // The boot buffer fills from slot 0 and is never overwritten.
    WriteTraceRecord* boot = nullptr;
    uint32_t boot_count = 0;   // records held
    uint64_t boot_total = 0;   // writes counted
    int boot_range_count = 0;
    HeadRing<WriteAllRecord> all;
    SeqRing<WriteTransRecord> trans;
    int trans_range_count = 0;
    SeqRing<CallFocusRecord> call_focus;
    WatchpointSlot watchpoints[kWatchpointSlots] = {};
    CycleWatch cyc;
};

DebugTraceState& debug_trace_state();

// oldest_seq and newest_seq of a ring with `total` records ever written and room for `capacity`.
inline uint64_t trace_oldest_seq(uint64_t total, uint64_t capacity) { return total < capacity ? 0 : total - capacity; }
inline uint64_t trace_newest_seq(uint64_t total) { return total == 0 ? 0 : total - 1; }

// Zeroes the slots a ring has ever written (the rest are still zero from the allocation) and
// forgets its records.
void debug_trace_clear_written(void* data, uint64_t total, uint64_t capacity, uint64_t record_bytes);

// --- What the trace commands share. ---

// An address argument (hexadecimal text, "0x" optional; a bare decimal keeps its value); false
// when the key is absent.
bool trace_arg_addr(const char* line, const char* key, uint32_t* out);
// A text argument read with C's base prefixes ("0x" hexadecimal, leading 0 octal, else decimal);
// false when the key is absent.
bool trace_arg_based(const char* line, const char* key, uint64_t* out);
// The "lo" and "hi" address arguments; false after the refusal "missing lo" or "missing hi".
bool trace_arg_lo_hi(int32_t id, const char* line, uint32_t* lo, uint32_t* hi);
// "count" clamped to lo..hi (0 or less means lo).
int trace_arg_count(const char* line, int fallback, int hi);

// The dump walk of a ring with a next-slot index: header with total and available, the newest
// `count` records that pass (oldest first unless `newest`), at most `count` x `entry_bytes` of
// text, and the emitted count.
template <typename Record, typename Pass, typename Entry>
void trace_dump_walk(int32_t id, const HeadRing<Record>& ring, uint32_t capacity, int count, bool newest,
                     size_t entry_bytes, Pass pass, Entry entry);

#include "debug/debug_reply_text.h"

template <typename Record, typename Pass, typename Entry>
void trace_dump_walk(int32_t id, const HeadRing<Record>& ring, uint32_t capacity, int count, bool newest,
                     size_t entry_bytes, Pass pass, Entry entry)
{
    DebugReplyText text;
    const size_t limit = size_t(count) * entry_bytes;
    if (!text.open(limit + 256)) {
        debug_reply_error(id, "oom");
        return;
    }
    const auto available = uint32_t(ring.total < capacity ? ring.total : capacity);
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"entries\":[", id,
             (unsigned long long)ring.total, available);
    const uint32_t mask = capacity - 1;
    const uint32_t start = ring.total < capacity ? 0 : ring.head;
    uint32_t emitted = 0;
    for (uint32_t i = 0; i < available && emitted < uint32_t(count) && text.size() < limit; ++i) {
        const uint32_t slot = newest ? (ring.head - 1 - i) & mask : (start + i) & mask;
        const Record& r = ring.data[slot];
        if (pass(r)) {
            entry(text, emitted == 0 ? "" : ",", r);
            ++emitted;
        }
    }
    text.add("],\"emitted\":%u}", emitted);
    text.send();
}
