// Debug commands over the read, MMIO-write and write traces, the byte watchpoints and the cycle
// watch: arming, range tables, counters, dumps and clearing.
#include <cstdlib>
#include <cstring>

#include "debug/debug_handlers.h"
#include "debug/debug_trace_state.h"
#include "runtime/core/memory_hooks.h"

namespace {

// Mask applied to range bounds and cycle-watch addresses before they are stored or compared, so
// mirrored addresses agree: 0x80010000 and 0xA0010000 both become 0x00010000.
constexpr uint32_t kPhys = 0x1FFFFFFFu;

DebugTraceState& T() { return debug_trace_state(); }

// Both stats handlers reply through this. The oldest and newest sequence numbers are worked out
// from total and capacity alone, so the ring's records are not read and its storage need not exist
// yet.
void send_stats(int32_t id, uint64_t total, uint32_t capacity, int ranges)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%d,\"oldest_seq\":%llu,"
                          "\"newest_seq\":%llu,\"ranges\":%d}",
                          id, (unsigned long long)total, int(capacity),
                          (unsigned long long)trace_oldest_seq(total, capacity),
                          (unsigned long long)trace_newest_seq(total), ranges);
}

// Appends {lo, hi} to a range table; the reply names its slot.
void add_range(int32_t id, const char* line, TraceRange* table, int* count, int max)
{
    // Checked before the arguments are parsed, so a full table is reported even when lo or hi is
    // missing, and table[max] is never written.
    if (*count >= max) {
        debug_reply_error(id, "max ranges reached");
        return;
    }
    uint32_t lo = 0;
    uint32_t hi = 0;
    // trace_arg_lo_hi has already sent the error reply, so a second one here would answer the same
    // request twice.
    if (!trace_arg_lo_hi(id, line, &lo, &hi)) {
        return;
    }
    const int slot = *count;
    // The entry is filled in before the count is raised, because the count is what makes a slot
    // part of the table. The reply echoes the masked bounds, not the ones sent: lo 0x80010000
    // comes back as 0x00010000.
    table[slot] = {lo & kPhys, hi & kPhys};
    *count = slot + 1;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, slot,
                          table[slot].lo, table[slot].hi);
}

// A negative frame bound is no bound; both are inclusive.
struct FrameWindow {
    int32_t lo, hi;
    bool holds(uint32_t frame) const
    {
        // The sign is tested before the cast, otherwise -1 would turn into 0xFFFFFFFF and reject
        // nearly every frame as a lower bound. With lo 100 and hi -1, frame 99 fails while 100 and
        // everything later pass.
        return (lo < 0 || frame >= uint32_t(lo)) && (hi < 0 || frame <= uint32_t(hi));
    }
};

FrameWindow frame_window(const char* line)
{
    return {json_get_int(line, "frame_lo", -1), json_get_int(line, "frame_hi", -1)};
}

// Serves both the read trace and the MMIO trace, which share a record type and a capacity. The
// caller supplies the ring and the error text to send when that ring has no storage.
void mmio_dump(int32_t id, const char* line, const HeadRing<MmioTraceRecord>& ring, const char* missing)
{
    if (ring.data == nullptr) {
        debug_reply_error(id, missing);
        return;
    }
    uint32_t addr = 0;
    // Without addr every record passes the address test. A given addr is compared unmasked, so it
    // has to be in the same form as the recorded one.
    const bool by_addr = trace_arg_addr(line, "addr", &addr);
    const FrameWindow frames = frame_window(line);
    const int count = trace_arg_count(line, 65536, int(kMmioTraceCapacity));
    const bool newest = json_get_int(line, "newest", 0) != 0;
    // The walk picks records with the first lambda and formats each with the second. The formatter
    // puts sep in front of its object, so the separator between array elements comes from the
    // walk.
    trace_dump_walk(
        id, ring, kMmioTraceCapacity, count, newest, 512,
        [&](const MmioTraceRecord& r) { return (!by_addr || r.addr == addr) && frames.holds(r.frame); },
        [](DebugReplyText& text, const char* sep, const MmioTraceRecord& r) {
            text.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\","
                     "\"cpu_pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                     "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"i_stat\":\"0x%08X\","
                     "\"i_mask\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
                     sep, (unsigned long long)r.seq, r.addr, r.val, r.func, r.pc, r.cpu_pc, r.ra, r.sp, r.a0, r.a1,
                     r.a2, r.a3, r.sr, r.epc, r.i_stat, r.i_mask, r.frame, unsigned(r.w));
        });
}

template <typename Record>
void clear_head_ring(HeadRing<Record>& ring, uint32_t capacity)
{
    // The wipe is given ring.total to know how much was written, so it has to run before the total
    // is reset to zero below.
    debug_trace_clear_written(ring.data, ring.total, capacity, sizeof(Record));
    ring.total = 0;
    ring.head = 0;
}

}  // namespace

// --- Shared argument readers. ---

bool trace_arg_addr(const char* line, const char* key, uint32_t* out)
{
    // Used only to find out whether the key is present. json_get_addr falls back to 0, which could
    // not be told apart from a request for address 0. When the key is missing, out is left
    // untouched, and callers rely on that to keep defaults they set beforehand.
    char probe[32];
    if (json_get_str(line, key, probe) == nullptr) {
        return false;
    }
    *out = json_get_addr(line, key, 0);
    return true;
}

// Base 0 lets the prefix choose the radix: "0x20" gives 32, "20" gives 20 and "010" gives 8. Text
// that is not a number gives 0 and still returns true, since only a missing key counts as failure.
bool trace_arg_based(const char* line, const char* key, uint64_t* out)
{
    char text[64];
    if (json_get_str(line, key, text) == nullptr) {
        return false;
    }
    *out = std::strtoull(text, nullptr, 0);
    return true;
}

// Sends the error reply itself on failure, so callers must simply return. lo may already have been
// written when hi turns out to be missing.
bool trace_arg_lo_hi(int32_t id, const char* line, uint32_t* lo, uint32_t* hi)
{
    if (!trace_arg_addr(line, "lo", lo)) {
        debug_reply_error(id, "missing lo");
        return false;
    }
    if (!trace_arg_addr(line, "hi", hi)) {
        debug_reply_error(id, "missing hi");
        return false;
    }
    return true;
}

// The result lies between 1 and hi, and the fallback is clamped too. With hi 2048, a count of 0
// becomes 1 and 5000 becomes 2048.
int trace_arg_count(const char* line, int fallback, int hi)
{
    const int32_t n = json_get_int(line, "count", fallback);
    return n < 1 ? 1 : (n > hi ? hi : n);
}

// --- Read and MMIO traces. ---

void handle_rtrace_arm(int32_t id, const char* line)
{
    add_range(id, line, T().rtrace_ranges, &T().rtrace_range_count, kReadTraceRangeMax);
}

void handle_rtrace_ranges(int32_t id, const char*)
{
    // The reply is sent in pieces: this opens the array and the last send closes it. Returning
    // anywhere in between would leave the client with unfinished JSON.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, T().rtrace_range_count);
    for (int i = 0; i < T().rtrace_range_count; ++i) {
        if (i > 0) {
            debug_server_send_line(",");
        }
        debug_server_send_fmt("{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i, T().rtrace_ranges[i].lo,
                              T().rtrace_ranges[i].hi);
    }
    debug_server_send_line("]}");
}

void handle_rtrace_stats(int32_t id, const char*)
{
    send_stats(id, T().rtrace.total, kMmioTraceCapacity, T().rtrace_range_count);
}

void handle_rtrace_dump(int32_t id, const char* line) { mmio_dump(id, line, T().rtrace, "rtrace not initialized"); }

void handle_rtrace_clear(int32_t id, const char*)
{
    // Only the recorded entries go; the armed ranges stay in place, so tracing carries on with the
    // same filter.
    clear_head_ring(T().rtrace, kMmioTraceCapacity);
    debug_reply_ok(id);
}

void handle_mmio_dump(int32_t id, const char* line) { mmio_dump(id, line, T().mmio, "mmio trace not initialized"); }

void handle_mmio_clear(int32_t id, const char*)
{
    clear_head_ring(T().mmio, kMmioTraceCapacity);
    debug_reply_ok(id);
}

// --- Write trace. ---

void handle_wtrace_add(int32_t id, const char* line)
{
    add_range(id, line, T().wtrace_ranges, &T().wtrace_range_count, kWriteTraceRangeMax);
}

// Replaces the whole table instead of adding to it. The range goes into slot 0 and the count
// becomes 1 or 0, so ranges added earlier in higher slots drop out. Emptiness is judged after
// masking, so lo 0x80001000 with hi 0x00001000 also disarms.
void handle_wtrace_range(int32_t id, const char* line)
{
    uint32_t lo = 0;
    uint32_t hi = 0;
    if (!trace_arg_lo_hi(id, line, &lo, &hi)) {
        return;
    }
    T().wtrace_ranges[0] = {lo & kPhys, hi & kPhys};
    // An empty range disarms the trace.
    T().wtrace_range_count = T().wtrace_ranges[0].lo != T().wtrace_ranges[0].hi ? 1 : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, T().wtrace_ranges[0].lo,
                          T().wtrace_ranges[0].hi);
}

void handle_wtrace_del(int32_t id, const char* line)
{
    const int32_t slot = json_get_int(line, "slot", -1);
    // A reference, so the decrement below changes the shared trace state and not a local copy.
    int& count = T().wtrace_range_count;
    if (slot < 0 || slot >= count) {
        debug_reply_error(id, "invalid slot");
        return;
    }
    // Closes the gap so that live ranges stay packed from slot 0. With four ranges, deleting slot
    // 1 moves two entries, and old slots 2 and 3 become 1 and 2; slot numbers a client noted
    // earlier may therefore be stale. Source and destination overlap, which memmove allows and
    // memcpy does not.
    std::memmove(&T().wtrace_ranges[slot], &T().wtrace_ranges[slot + 1],
                 sizeof(TraceRange) * size_t(count - slot - 1));
    --count;
    debug_reply_ok(id);
}

void handle_wtrace_disarm_all(int32_t id, const char*)
{
    // Dropping the count is enough: the old entries are no longer counted and later adds overwrite
    // them. Records already in the ring are kept.
    T().wtrace_range_count = 0;
    debug_reply_ok(id);
}

void handle_wtrace_ranges(int32_t id, const char*)
{
    DebugReplyText text;
    // An entry with a two-digit slot takes 48 characters including its comma, so 64 for each
    // possible range leaves room, and the extra 128 covers the header and the closing brackets.
    if (!text.open(128 + size_t(kWriteTraceRangeMax) * 64)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, T().wtrace_range_count);
    for (int i = 0; i < T().wtrace_range_count; ++i) {
        text.add("%s{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i == 0 ? "" : ",", i,
                 T().wtrace_ranges[i].lo, T().wtrace_ranges[i].hi);
    }
    text.add("]}");
    text.send();
}

void handle_wtrace_stats(int32_t id, const char*)
{
    send_stats(id, T().wtrace.total, kWriteTraceCapacity, T().wtrace_range_count);
}

void handle_wtrace_dump(int32_t id, const char* line)
{
    if (T().wtrace.data == nullptr) {
        debug_reply_error(id, "trace not initialized");
        return;
    }
    uint32_t lo = 0;
    uint32_t hi = 0xFFFFFFFFu;
    // The return values are ignored on purpose: a missing bound keeps the default set above, so
    // either end can be given alone.
    trace_arg_addr(line, "addr_lo", &lo);
    trace_arg_addr(line, "addr_hi", &hi);
    lo &= kPhys;
    hi &= kPhys;
    const FrameWindow frames = frame_window(line);
    const int count = trace_arg_count(line, 256, 2048);
    const bool newest = json_get_int(line, "newest", 0) != 0;
    // Unlike the inclusive frame bounds, addr_hi is exclusive: with addr_lo 0x1000 and addr_hi
    // 0x1004, a record at 0x1003 is listed and one at 0x1004 is not.
    trace_dump_walk(
        id, T().wtrace, kWriteTraceCapacity, count, newest, 512,
        [&](const WriteTraceRecord& r) { return r.addr >= lo && r.addr < hi && frames.holds(r.frame); },
        [](DebugReplyText& text, const char* sep, const WriteTraceRecord& r) {
            text.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"ra\":\"0x%08X\","
                     "\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"cpu_pc\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\","
                     "\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
                     "\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\","
                     "\"s3\":\"0x%08X\",\"s4\":\"0x%08X\",\"s5\":\"0x%08X\",\"frame\":%u,\"w\":%u,\"dma_ch\":%d}",
                     sep, (unsigned long long)r.seq, r.addr, r.old_value, r.new_value, r.ra, r.func, r.pc, r.cpu_pc,
                     r.sp, r.v0, r.v1, r.a0, r.a1, r.a2, r.a3, r.t0, r.t1, r.s0, r.s1, r.s2, r.s3, r.s4, r.s5, r.frame,
                     unsigned(r.w), int(r.dma_ch));
        });
}

void handle_wtrace_clear(int32_t id, const char*)
{
    clear_head_ring(T().wtrace, kWriteTraceCapacity);
    debug_reply_ok(id);
}

// --- Byte watchpoints. ---

void handle_watch(int32_t id, const char* line)
{
    uint32_t addr = 0;
    if (!trace_arg_addr(line, "addr", &addr)) {
        debug_reply_error(id, "missing addr");
        return;
    }
    // Takes the first free slot without looking for duplicates, so watching one address twice uses
    // two slots and needs two unwatch calls.
    for (int i = 0; i < kWatchpointSlots; ++i) {
        WatchpointSlot& w = T().watchpoints[i];
        if (w.active == 0) {
            w.addr = addr;
            // The current byte is the starting value for later comparison, so it is stored before
            // the slot is marked active.
            w.last_value = psx_read_byte(addr);
            w.active = 1;
            debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, i, addr);
            return;
        }
    }
    debug_reply_error(id, "all watchpoint slots full (max 8)");
}

void handle_unwatch(int32_t id, const char* line)
{
    uint32_t addr = 0;
    if (!trace_arg_addr(line, "addr", &addr)) {
        debug_reply_error(id, "missing addr");
        return;
    }
    for (WatchpointSlot& w : T().watchpoints) {
        // The address must equal the one given to handle_watch, as neither side masks it: a watch
        // on 0x80010000 is not found under 0x00010000.
        if (w.active != 0 && w.addr == addr) {
            w.active = 0;
            debug_reply_ok(id);
            return;
        }
    }
    debug_reply_error(id, "watchpoint not found");
}

// --- Cycle watch. ---

void handle_cyc_watch(int32_t id, const char* line)
{
    uint32_t pc = 0;
    if (!trace_arg_addr(line, "pc", &pc)) {
        debug_reply_error(id, "cyc_watch requires pc");
        return;
    }
    uint32_t end = 0;
    // Optional: without it end stays 0, and a zero end_phys is reported as region 0, meaning a
    // single anchor with no region.
    trace_arg_addr(line, "end", &end);
    const int32_t n = json_get_int(line, "n", 16);
    CycleWatch& c = T().cyc;
    c.anchor_raw = pc;
    c.anchor_phys = pc & kPhys;
    c.end_raw = end;
    c.end_phys = end & kPhys;
    // The test for n below 1 comes before the unsigned cast; otherwise -1 would become a huge
    // number and be clamped to the maximum instead of to 1.
    c.max_hits = n < 1 ? 1 : (uint32_t(n) > kCycWatchHitMax ? kCycWatchHitMax : uint32_t(n));
    // Disarmed while the fields are rewritten and armed again only after the hits are wiped, so an
    // armed watch never holds a mix of old and new settings.
    c.armed = 0;
    c.in_region = 0;
    c.region_start = 0;
    c.hit_count = 0;
    // No masked address can equal this, since the mask's largest result is 0x1FFFFFFF, so it
    // stands for no previous address.
    c.last_phys = 0xFFFFFFFFu;
    c.last_cycle = -1;
    std::memset(c.hits, 0, sizeof c.hits);
    c.armed = 1;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
                          "\"end_phys\":\"0x%08X\",\"region\":%d,\"max_hits\":%u}",
                          id, c.anchor_raw, c.anchor_phys, c.end_raw, c.end_phys, c.end_phys != 0 ? 1 : 0,
                          c.max_hits);
}

void handle_cyc_watch_dump(int32_t id, const char*)
{
    const CycleWatch& c = T().cyc;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
                          "\"end_phys\":\"0x%08X\",\"region\":%d,\"armed\":%d,\"max_hits\":%u,\"hits\":%u,"
                          "\"entries\":[",
                          id, c.anchor_raw, c.anchor_phys, c.end_raw, c.end_phys, c.end_phys != 0 ? 1 : 0,
                          c.armed != 0 ? 1 : 0, c.max_hits, c.hit_count);
    // Bounds the loop by the size of the hits array, whatever the counter holds. The header above
    // still reports the raw counter.
    const uint32_t shown = c.hit_count < kCycWatchHitMax ? c.hit_count : kCycWatchHitMax;
    for (uint32_t i = 0; i < shown; ++i) {
        debug_server_send_fmt("%s{\"hit_index\":%u,\"pc\":\"0x%08X\",\"cycles\":%llu}", i == 0 ? "" : ",",
                              c.hits[i].hit_index, c.hits[i].pc, (unsigned long long)c.hits[i].cycles);
    }
    debug_server_send_line("]}");
}

void handle_cyc_watch_clear(int32_t id, const char*)
{
    CycleWatch& c = T().cyc;
    c.armed = 0;
    c.hit_count = 0;
    // With both addresses back at zero, a later dump shows no anchor and region 0.
    c.anchor_raw = c.anchor_phys = c.end_raw = c.end_phys = 0;
    c.in_region = 0;
    c.region_start = 0;
    std::memset(c.hits, 0, sizeof c.hits);
    debug_reply_ok(id);
}
