// The memory-trace rings: allocation at the server's start-up, the default range tables, the
// watchpoint checker, the cycle-watch recorder and the seams that fill rings for tests.
#include <cstdlib>
#include <cstring>

#include "debug/debug_command.h"
#include "debug/debug_server.h"
#include "debug/debug_trace_state.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_cycles.h"

namespace {

DebugTraceState s_trace;

// Physical RAM ranges the write trace watches from start-up on.
constexpr TraceRange kDefaultWriteRanges[] = {
    {0x79EB0, 0x79EC0},     {0x79DF0, 0x79E04},     {0xE044, 0xE054},   {0x66940, 0x66954}, {0x1B6810, 0x1B6830},
    {0x7514, 0x7518},       {0x7528, 0x7530},       {0x755A, 0x755C},   {0x7520, 0x7524},   {0x74A4, 0x74A8},
    {0x75C0, 0x75C8},       {0x74B8, 0x74C0},       {0x72F0, 0x72F4},   {0xB9D0, 0xB9F0},   {0x66BC0, 0x66BD0},
    {0x97420, 0x97430},     {0xB4E2C, 0xB4E40},     {0xB4E50, 0xB4E68}, {0xB4ECC, 0xB4ED4}, {0xE3880, 0xE3888},
    {0x13AF50, 0x13AF60},   {0x7260, 0x7270},
};
// The start-up memcpy copies this table without a bounds check, so its 22 entries must stay within
// the 64 slots of wtrace_ranges.
static_assert(sizeof kDefaultWriteRanges / sizeof kDefaultWriteRanges[0] == 22);

// CD-ROM registers, interrupt status and mask.
constexpr TraceRange kDefaultReadRanges[] = {{0x1F801800, 0x1F801804}, {0x1F801070, 0x1F801078}};

template <typename Record>
void allocate(Record** data, uint64_t capacity)
{
    // An existing ring is kept, so a repeated start reuses its storage. When calloc fails the
    // pointer stays null, and the push functions answer that with false.
    if (*data == nullptr) {
        // calloc: the pages stay untouched (and cost nothing) until records land in them.
        *data = static_cast<Record*>(std::calloc(capacity, sizeof(Record)));
    }
}

template <typename Record>
bool push_head(HeadRing<Record>& ring, uint32_t capacity, Record r)
{
    if (ring.data == nullptr) {
        return false;
    }
    // r is a by-value copy, so stamping the sequence here leaves the caller's record as it was.
    r.seq = ring.total++;
    ring.data[ring.head] = r;
    // Masking wraps the index only because the capacity is a power of two: with 262144 slots, head
    // 262143 moves to 262144 & 262143 = 0, the oldest record's slot.
    ring.head = (ring.head + 1) & (capacity - 1);
    return true;
}

template <typename Record>
bool push_seq(SeqRing<Record>& ring, uint32_t capacity, Record r)
{
    if (ring.data == nullptr) {
        return false;
    }
    r.seq = ring.total++;
    // The slot follows from the sequence alone, so no head is kept. With 1048576 slots, sequence
    // 1048577 lands in slot 1 and replaces sequence 1.
    ring.data[r.seq & (capacity - 1)] = r;
    return true;
}

}  // namespace

DebugTraceState& debug_trace_state() { return s_trace; }

void debug_trace_clear_written(void* data, uint64_t total, uint64_t capacity, uint64_t record_bytes)
{
    if (data != nullptr) {
        // Once a ring has wrapped, total exceeds the slots that exist, so it is capped. Ten
        // records in a ring of 262144 clear just the first ten slots, which leaves the untouched
        // pages of the allocation alone.
        const uint64_t written = total < capacity ? total : capacity;
        std::memset(data, 0, size_t(written * record_bytes));
    }
}

void debug_trace_start()
{
    DebugTraceState& t = s_trace;
    allocate(&t.wtrace.data, kWriteTraceCapacity);
    allocate(&t.boot, kBootTraceCapacity);
    allocate(&t.all.data, kWriteAllCapacity);
    allocate(&t.trans.data, kWriteTransCapacity);
    // head and total go back to zero together: while total is below capacity, trace_dump_walk
    // starts reading at slot 0, so the next record has to land there.
    t.wtrace.head = 0;
    t.wtrace.total = 0;
    t.boot_count = 0;
    t.boot_total = 0;
    t.all.head = 0;
    t.all.total = 0;
    t.trans.total = 0;

    allocate(&t.call_focus.data, kCallFocusCapacity);
    t.call_focus.total = 0;

    // Overwrites the front of the table only; entries past the new count keep their contents, and
    // the count marks them as not in use.
    std::memcpy(t.wtrace_ranges, kDefaultWriteRanges, sizeof kDefaultWriteRanges);
    t.wtrace_range_count = int(sizeof kDefaultWriteRanges / sizeof kDefaultWriteRanges[0]);
    t.boot_range_count = 1;
    t.trans_range_count = 1;

    allocate(&t.mmio.data, kMmioTraceCapacity);
    allocate(&t.rtrace.data, kMmioTraceCapacity);
    t.mmio.head = 0;
    t.mmio.total = 0;
    t.rtrace.head = 0;
    t.rtrace.total = 0;
    std::memcpy(t.rtrace_ranges, kDefaultReadRanges, sizeof kDefaultReadRanges);
    t.rtrace_range_count = 2;

    std::memset(t.watchpoints, 0, sizeof t.watchpoints);
}

void debug_server_check_watchpoints()
{
    if (!debug_server_is_connected()) {
        return;  // events go only to a persistent client, and none is ever opened
    }
    for (WatchpointSlot& w : s_trace.watchpoints) {
        if (w.active == 0) {
            continue;
        }
        // Compares a single byte, so a wider value needs one slot per byte. A byte that changes
        // and changes back between two checks goes unreported.
        const uint32_t now = psx_read_byte(w.addr);
        if (now != w.last_value) {
            debug_server_send_fmt("{\"event\":\"watchpoint\",\"addr\":\"0x%08X\",\"old\":\"0x%02X\",\"new\":\"0x%02X\","
                                  "\"frame\":%llu}",
                                  w.addr, w.last_value, now, (unsigned long long)s_frame_count);
            // Remembering the new value makes each change produce one event instead of one per
            // check.
            w.last_value = now;
        }
    }
}

void debug_trace_cycle_watch_note(uint32_t address)
{
    CycleWatch& c = s_trace.cyc;
    if (c.armed == 0) {
        return;
    }
    // Drops the top three address bits, so 0x80010000 and 0xA0010000 both become 0x00010000.
    // anchor_phys and end_phys have to be held in this form to match.
    const uint32_t p = address & 0x1FFFFFFFu;
    const auto cycle = int64_t(psx_get_cycle_count());
    if (p == c.last_phys && cycle == c.last_cycle) {
        return;  // the same visit reported twice
    }
    // Updated for every address, not just the anchor, so the repeat test above looks only at the
    // directly preceding call. The same address at a later cycle is a new visit.
    c.last_phys = p;
    c.last_cycle = cycle;
    // A nonzero end_phys selects region timing: the anchor opens a region, the end address closes
    // it, and the hit holds the cycles between. Opening at cycle 1000 and closing at 1250 stores
    // 250. Anchor visits inside an open region do not restart the timing.
    if (c.end_phys != 0) {
        // Closing is tested before opening, so when anchor and end are the same address, visits
        // alternate: the first opens, the second closes, the third opens again.
        if (c.in_region != 0 && p == c.end_phys) {
            // The slot wraps at 1024 while hit_index keeps the full count, so hit 1024 overwrites
            // slot 0 but is still numbered 1024.
            c.hits[c.hit_count % kCycWatchHitMax] = {c.hit_count, p, uint64_t(cycle) - c.region_start};
            c.in_region = 0;
            ++c.hit_count;
            if (c.hit_count >= c.max_hits) {
                c.armed = 0;
            }
        } else if (c.in_region == 0 && p == c.anchor_phys) {
            c.in_region = 1;
            c.region_start = uint64_t(cycle);
        }
        return;
    }
    if (p != c.anchor_phys) {
        return;
    }
    // Without an end address a hit stores the absolute cycle count, not a difference. The test
    // comes first so that a max_hits of 0 records nothing and just disarms at the first anchor
    // visit.
    if (c.hit_count < c.max_hits) {
        c.hits[c.hit_count % kCycWatchHitMax] = {c.hit_count, p, uint64_t(cycle)};
        ++c.hit_count;
    }
    if (c.hit_count >= c.max_hits) {
        c.armed = 0;
    }
}

bool debug_trace_test_push_rtrace(const MmioTraceRecord& r) { return push_head(s_trace.rtrace, kMmioTraceCapacity, r); }
bool debug_trace_test_push_mmio(const MmioTraceRecord& r) { return push_head(s_trace.mmio, kMmioTraceCapacity, r); }
bool debug_trace_test_push_wtrace(const WriteTraceRecord& r) { return push_head(s_trace.wtrace, kWriteTraceCapacity, r); }
bool debug_trace_test_push_all(const WriteAllRecord& r) { return push_head(s_trace.all, kWriteAllCapacity, r); }
bool debug_trace_test_push_trans(const WriteTransRecord& r) { return push_seq(s_trace.trans, kWriteTransCapacity, r); }

bool debug_trace_test_push_call_focus(const CallFocusRecord& r)
{
    return push_seq(s_trace.call_focus, kCallFocusCapacity, r);
}

bool debug_trace_test_push_boot(const WriteTraceRecord& r)
{
    if (s_trace.boot == nullptr) {
        return false;
    }
    // The total rises even when the buffer is full. Until then it moves in step with boot_count,
    // so a held record's seq equals its slot; push 262145 is counted, not stored, and still
    // returns true.
    const uint64_t seq = s_trace.boot_total++;
    if (s_trace.boot_count < kBootTraceCapacity) {
        WriteTraceRecord& held = s_trace.boot[s_trace.boot_count++];
        held = r;
        held.seq = seq;
    }
    return true;
}

void debug_trace_test_reset()
{
    DebugTraceState& t = s_trace;
    // The clearing has to come before the state is replaced, because the totals tell how many
    // slots were written.
    debug_trace_clear_written(t.rtrace.data, t.rtrace.total, kMmioTraceCapacity, sizeof(MmioTraceRecord));
    debug_trace_clear_written(t.mmio.data, t.mmio.total, kMmioTraceCapacity, sizeof(MmioTraceRecord));
    debug_trace_clear_written(t.wtrace.data, t.wtrace.total, kWriteTraceCapacity, sizeof(WriteTraceRecord));
    // The boot buffer never wraps, so its held count is the number of slots to clear.
    debug_trace_clear_written(t.boot, t.boot_count, kBootTraceCapacity, sizeof(WriteTraceRecord));
    debug_trace_clear_written(t.all.data, t.all.total, kWriteAllCapacity, sizeof(WriteAllRecord));
    debug_trace_clear_written(t.trans.data, t.trans.total, kWriteTransCapacity, sizeof(WriteTransRecord));
    debug_trace_clear_written(t.call_focus.data, t.call_focus.total, kCallFocusCapacity, sizeof(CallFocusRecord));
    DebugTraceState fresh;
    // The storage pointers are carried over because the assignment below would otherwise lose the
    // only references to it. Range counts and watchpoints take their defaults, so the default
    // ranges are gone until debug_trace_start runs again.
    fresh.rtrace.data = t.rtrace.data;
    fresh.mmio.data = t.mmio.data;
    fresh.wtrace.data = t.wtrace.data;
    fresh.boot = t.boot;
    fresh.all.data = t.all.data;
    fresh.trans.data = t.trans.data;
    fresh.call_focus.data = t.call_focus.data;
    t = fresh;
}

void debug_trace_test_release()
{
    DebugTraceState& t = s_trace;
    std::free(t.rtrace.data);
    std::free(t.mmio.data);
    std::free(t.wtrace.data);
    std::free(t.boot);
    std::free(t.all.data);
    std::free(t.trans.data);
    std::free(t.call_focus.data);
    // Nulls every ring pointer along with the counters, so pushes return false and a later
    // debug_trace_start allocates afresh. Rings that were never allocated are fine above, since
    // free accepts null.
    t = DebugTraceState();
}
