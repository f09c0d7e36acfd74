// Debug commands over the boot write buffer, the all-writes and write-transition rings and the
// call-focus ring: dumps, the boot buffer's per-address summary, counters and resets.
#include <cstdlib>
#include <cstring>

#include "debug/debug_handlers.h"
#include "debug/debug_trace_state.h"

namespace {

// Keeps the low 29 bits of an address, so 0x80012345 becomes 0x00012345. It is applied to the
// window bounds taken from the request, which lets a caller pass an address with its top three
// bits set.
constexpr uint32_t kPhys = 0x1FFFFFFFu;

// Returns a reference to the one shared trace state, so the clear and reset handlers change the
// same counters that the dump and stats handlers read.
DebugTraceState& T() { return debug_trace_state(); }

// "addr_lo" (0) and "addr_hi" (0xFFFFFFFF), masked: lo <= addr < hi.
struct AddrWindow {
    uint32_t lo = 0;
    uint32_t hi = 0xFFFFFFFFu;
    // Half-open test against the address exactly as it was recorded. The bounds are masked but the
    // record is not, so a recorded address of 0x20000000 or more can never match.
    bool holds(uint32_t addr) const { return addr >= lo && addr < hi; }
};

// The defaults are put in place first, so a key missing from the request relies on trace_arg_addr
// leaving its output alone. Masking comes last and therefore covers defaults as well as given
// values: an untouched hi ends up as 0x1FFFFFFF.
AddrWindow addr_window(const char* line)
{
    AddrWindow w;
    trace_arg_addr(line, "addr_lo", &w.lo);
    trace_arg_addr(line, "addr_hi", &w.hi);
    w.lo &= kPhys;
    w.hi &= kPhys;
    return w;
}

const char* yes_no(bool b) { return b ? "true" : "false"; }

// Common reply for the rings that have nothing to report beyond their counters. The oldest and
// newest sequence numbers are derived from the total and the capacity, so no ring data is read and
// the buffer pointer is not needed.
void send_plain_stats(int32_t id, uint64_t total, uint32_t capacity)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%d,\"oldest_seq\":%llu,"
                          "\"newest_seq\":%llu}",
                          id, (unsigned long long)total, int(capacity),
                          (unsigned long long)trace_oldest_seq(total, capacity),
                          (unsigned long long)trace_newest_seq(total));
}

// Running digest of the writes to one address. It must stay a plain type with no owned resources,
// because the array of these comes from calloc and is released with free, without constructors or
// destructors.
struct BootWriteSummary {
    uint32_t addr;
    uint64_t writes;
    uint64_t first_seq, last_seq;
    uint32_t first_new, last_new, first_pc, last_pc, first_ra, last_ra, first_func, last_func;
    uint32_t first_frame, last_frame, first_w, last_w;
    uint32_t nonzero_writes, min_new, max_new, or_new;
    bool has_ff, has_ffff;
    uint64_t first_nonzero_seq;
    uint32_t first_nonzero_new, first_nonzero_pc, first_nonzero_frame;
    // The first eight values in write order, with consecutive repeats collapsed. Writes of 0, 0,
    // 5, 5, 0 are kept as 0, 5, 0.
    uint32_t transitions[8];
    // Goes on counting after the array is full, so it can exceed 8 and must be capped before it is
    // used as a bound for reading transitions.
    uint32_t transition_count;
};

// Folds one record into its address's digest. Records must arrive in buffer order, since "last"
// simply means the latest call. On the first record the caller must already have filled the
// first_* fields, min_new, max_new and the first transition.
void summarise(BootWriteSummary& e, const WriteTraceRecord& r, bool first)
{
    const uint32_t v = r.new_value;
    // Compares with the previous recorded write, so it has to run before last_new is replaced
    // below. Without the first flag, an opening write of 7 would be compared with the zeroed
    // last_new and entered as a transition twice.
    if (!first && v != e.last_new) {
        if (e.transition_count < 8) {
            e.transitions[e.transition_count] = v;
        }
        ++e.transition_count;
    }
    ++e.writes;
    e.last_seq = r.seq;
    e.last_new = v;
    e.last_pc = r.pc;
    e.last_ra = r.ra;
    e.last_func = r.func;
    e.last_frame = r.frame;
    e.last_w = r.w;
    // Works because the caller seeds both extremes with the first value. Starting from a zeroed
    // entry, the minimum would stay at 0 whatever was written.
    e.min_new = v < e.min_new ? v : e.min_new;
    e.max_new = v > e.max_new ? v : e.max_new;
    // Collects each bit that was set in some write: 0x01 followed by 0x10 gives 0x11, a value that
    // itself may never have been written.
    e.or_new |= v;
    // Whole-value comparison, not a byte test: 0x12FF sets neither this flag nor the next.
    e.has_ff = e.has_ff || v == 0xFFu;
    e.has_ffff = e.has_ffff || v == 0xFFFFu;
    if (v != 0) {
        // A count still at zero marks the first nonzero write, so this test must come before the
        // increment.
        if (e.nonzero_writes == 0) {
            e.first_nonzero_seq = r.seq;
            e.first_nonzero_new = v;
            e.first_nonzero_pc = r.pc;
            e.first_nonzero_frame = r.frame;
        }
        ++e.nonzero_writes;
    }
}

}  // namespace

// --- Boot write buffer. ---

void handle_wtrace_boot_dump(int32_t id, const char* line)
{
    const DebugTraceState& t = T();
    if (t.boot == nullptr) {
        debug_reply_error(id, "boot trace not initialized");
        return;
    }
    const AddrWindow window = addr_window(line);
    const int count = trace_arg_count(line, 256, 1024);
    const bool newest = json_get_int(line, "newest", 0) != 0;
    DebugReplyText text;
    // Budgets 512 characters per entry, with 256 more requested below for the header and closing
    // text. A formatted entry stays under 400, so the count is normally what ends the loop.
    const size_t limit = size_t(count) * 512;
    if (!text.open(limit + 256)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%u,\"entries\":[", id,
             (unsigned long long)t.boot_total, t.boot_count);
    uint32_t emitted = 0;
    for (uint32_t i = 0; i < t.boot_count && emitted < uint32_t(count) && text.size() < limit; ++i) {
        // The boot buffer is linear, so the index is used directly without wrapping. With 5
        // records stored, newest starts at index 4 and walks down. The direction also decides
        // which matches survive the count, because records outside the window are skipped without
        // using it up.
        const WriteTraceRecord& r = t.boot[newest ? t.boot_count - 1 - i : i];
        if (!window.holds(r.addr)) {
            continue;
        }
        text.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"ra\":\"0x%08X\","
                 "\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"cpu_pc\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\","
                 "\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
                 "\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
                 emitted == 0 ? "" : ",", (unsigned long long)r.seq, r.addr, r.old_value, r.new_value, r.ra, r.func,
                 r.pc, r.cpu_pc, r.sp, r.v0, r.v1, r.a0, r.a1, r.a2, r.a3, r.t0, r.t1, r.frame, unsigned(r.w));
        ++emitted;
    }
    text.add("],\"emitted\":%u}", emitted);
    text.send();
}

void handle_wtrace_boot_summary(int32_t id, const char* line)
{
    const DebugTraceState& t = T();
    const AddrWindow window = addr_window(line);
    const int32_t asked = json_get_int(line, "max_addrs", 256);
    // Clamps the request to 1..1024, so 0 or a negative number becomes 1. This bounds both the
    // allocation and the linear search made for each record.
    const int max_addrs = asked < 1 ? 1 : (asked > 1024 ? 1024 : asked);
    auto* entries = static_cast<BootWriteSummary*>(std::calloc(size_t(max_addrs), sizeof(BootWriteSummary)));
    if (entries == nullptr) {
        debug_reply_error(id, "oom");
        return;
    }
    int distinct = 0;
    bool overflow = false;
    // A buffer that was never set up counts as empty here, giving a successful reply with no
    // entries, whereas the dump command answers with an error.
    const uint32_t stored = t.boot != nullptr ? t.boot_count : 0;
    for (uint32_t i = 0; i < stored; ++i) {
        const WriteTraceRecord& r = t.boot[i];
        if (!window.holds(r.addr)) {
            continue;
        }
        int at = 0;
        // When the address is unknown the search stops with at equal to distinct, which is exactly
        // the slot the new entry takes below. That is why entries[at] is valid for summarise in
        // both cases.
        while (at < distinct && entries[at].addr != r.addr) {
            ++at;
        }
        const bool first = at == distinct;
        if (first) {
            if (distinct >= max_addrs) {
                // The table is full, so this new address is dropped and the reply says so. The
                // scan continues instead of stopping, because later records may belong to
                // addresses already in the table and their digests must stay complete.
                overflow = true;
                continue;
            }
            BootWriteSummary& e = entries[distinct++];
            e = BootWriteSummary{};
            e.addr = r.addr;
            e.first_seq = r.seq;
            e.first_new = r.new_value;
            e.first_pc = r.pc;
            e.first_ra = r.ra;
            e.first_func = r.func;
            e.first_frame = r.frame;
            e.first_w = r.w;
            // Seeds the values that summarise compares against. The write count is left at zero,
            // as summarise counts this same record.
            e.min_new = e.max_new = r.new_value;
            e.transitions[0] = r.new_value;
            e.transition_count = 1;
        }
        summarise(entries[at], r, first);
    }
    DebugReplyText text;
    const size_t limit = size_t(distinct) * 768;
    if (!text.open(limit + 512)) {
        // The entries are owned by this function through a raw pointer, so each exit after the
        // allocation has to free them.
        std::free(entries);
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%u,\"distinct\":%d,\"overflow\":%s,\"entries\":[", id,
             (unsigned long long)t.boot_total, t.boot_count, distinct, yes_no(overflow));
    // No new entry is started once the size budget is used up, so the list can be shorter than the
    // distinct count given in the header.
    for (int i = 0; i < distinct && text.size() < limit; ++i) {
        const BootWriteSummary& e = entries[i];
        text.add("%s{\"addr\":\"0x%08X\",\"writes\":%llu,\"first_seq\":%llu,\"last_seq\":%llu,\"first_new\":\"0x%08X\","
                 "\"last_new\":\"0x%08X\",\"first_pc\":\"0x%08X\",\"last_pc\":\"0x%08X\",\"first_ra\":\"0x%08X\","
                 "\"last_ra\":\"0x%08X\",\"first_func\":\"0x%08X\",\"last_func\":\"0x%08X\",\"first_frame\":%u,"
                 "\"last_frame\":%u,\"first_w\":%u,\"last_w\":%u,\"nonzero_writes\":%u,\"min_new\":\"0x%08X\","
                 "\"max_new\":\"0x%08X\",\"or_new\":\"0x%08X\",\"has_ff\":%s,\"has_ffff\":%s",
                 i == 0 ? "" : ",", e.addr, (unsigned long long)e.writes, (unsigned long long)e.first_seq,
                 (unsigned long long)e.last_seq, e.first_new, e.last_new, e.first_pc, e.last_pc, e.first_ra, e.last_ra,
                 e.first_func, e.last_func, e.first_frame, e.last_frame, e.first_w, e.last_w, e.nonzero_writes,
                 e.min_new, e.max_new, e.or_new, yes_no(e.has_ff), yes_no(e.has_ffff));
        // These keys are left out when the address only ever received zeros, so a client must not
        // expect them in each entry.
        if (e.nonzero_writes != 0) {
            text.add(",\"first_nonzero_seq\":%llu,\"first_nonzero_new\":\"0x%08X\",\"first_nonzero_pc\":\"0x%08X\","
                     "\"first_nonzero_frame\":%u",
                     (unsigned long long)e.first_nonzero_seq, e.first_nonzero_new, e.first_nonzero_pc,
                     e.first_nonzero_frame);
        }
        text.add(",\"transitions\":[");
        const uint32_t kept = e.transition_count < 8 ? e.transition_count : 8;
        // The entry's own text may already have passed limit, so transitions are allowed 448
        // characters beyond it. Of the 512 requested beyond limit, that leaves 64 for the last
        // value and the closing brackets.
        for (uint32_t k = 0; k < kept && text.size() < limit + 448; ++k) {
            text.add("%s\"0x%08X\"", k == 0 ? "" : ",", e.transitions[k]);
        }
        text.add("],\"transition_count\":%u}", e.transition_count);
    }
    text.add("]}");
    // The reply text already holds the formatted values, so the table is no longer needed when it
    // is sent.
    std::free(entries);
    text.send();
}

void handle_wtrace_boot_stats(int32_t id, const char*)
{
    const DebugTraceState& t = T();
    // The newest sequence number follows from the running total, while "full" depends on the
    // stored count.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%u,\"capacity\":%d,\"newest_seq\":%llu,"
                          "\"ranges\":%d,\"full\":%s}",
                          id, (unsigned long long)t.boot_total, t.boot_count, int(kBootTraceCapacity),
                          (unsigned long long)trace_newest_seq(t.boot_total), t.boot_range_count,
                          yes_no(t.boot_count >= kBootTraceCapacity));
}

void handle_wtrace_boot_clear(int32_t id, const char*)
{
    DebugTraceState& t = T();
    // Takes the stored count as it was before the reset, so the counters must be zeroed after this
    // call. The configured ranges are left alone, and boot_range_count keeps its value.
    debug_trace_clear_written(t.boot, t.boot_count, kBootTraceCapacity, sizeof(WriteTraceRecord));
    t.boot_count = 0;
    t.boot_total = 0;
    debug_reply_ok(id);
}

// --- All writes. ---

void handle_wtrace_all_dump(int32_t id, const char* line)
{
    if (T().all.data == nullptr) {
        debug_reply_error(id, "wtrace_all not initialized");
        return;
    }
    const AddrWindow window = addr_window(line);
    const int count = trace_arg_count(line, 256, 2048);
    const bool newest = json_get_int(line, "newest", 0) != 0;
    // The walker does the iteration and the reply, while the two lambdas supply the address filter
    // and the entry format. The filter captures the local window by reference, so it must not be
    // kept beyond this call.
    trace_dump_walk(
        id, T().all, kWriteAllCapacity, count, newest, 200,
        [&](const WriteAllRecord& r) { return window.holds(r.addr); },
        [](DebugReplyText& text, const char* sep, const WriteAllRecord& r) {
            text.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"new\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\","
                     "\"frame\":%u,\"w\":%u}",
                     sep, (unsigned long long)r.seq, r.addr, r.new_value, r.pc, r.ra, r.frame, unsigned(r.w));
        });
}

void handle_wtrace_all_stats(int32_t id, const char*) { send_plain_stats(id, T().all.total, kWriteAllCapacity); }

void handle_wtrace_all_reset(int32_t id, const char*)
{
    HeadRing<WriteAllRecord>& ring = T().all;
    debug_trace_clear_written(ring.data, ring.total, kWriteAllCapacity, sizeof(WriteAllRecord));
    ring.total = 0;
    // This ring keeps a head position besides its total, and both must return to zero together.
    // The sequence rings below find their slot from the sequence number and have no head to reset.
    ring.head = 0;
    debug_reply_ok(id);
}

// --- Write transitions. ---

void handle_wtrace_trans_dump(int32_t id, const char* line)
{
    const SeqRing<WriteTransRecord>& ring = T().trans;
    if (ring.data == nullptr) {
        debug_reply_error(id, "wtrace_trans not initialized");
        return;
    }
    const AddrWindow window = addr_window(line);
    const int count = trace_arg_count(line, 256, 2048);
    const bool newest = json_get_int(line, "newest", 0) != 0;
    // Read once, so that the header, the bounds and the walk all use the same figure.
    const uint64_t total = ring.total;
    const uint64_t available = total < kWriteTransCapacity ? total : kWriteTransCapacity;
    // Sequence numbers start at 0, and total is one past the newest. With a capacity of 8 and a
    // total of 10, the records held are 2 to 9.
    const uint64_t oldest = total - available;
    uint64_t seq_lo = oldest;
    if (trace_arg_based(line, "seq_lo", &seq_lo)) {
        // Pulls the start into oldest..total. A start older than what the ring holds moves up to
        // the oldest record, and one beyond the end becomes total, which gives an empty list and
        // not an error.
        seq_lo = seq_lo < oldest ? oldest : (seq_lo > total ? total : seq_lo);
    }
    DebugReplyText text;
    // Equals the allocation below minus 448, so an entry begun just under the limit still has room
    // for itself and the closing text. The count must be at least 1, or this unsigned subtraction
    // would wrap.
    const size_t limit = size_t(count) * 448 - 192;
    if (!text.open(size_t(count) * 448 + 256)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
             (unsigned long long)total, (unsigned long long)available);
    int emitted = 0;
    // seq_lo applies to the oldest-first walk; newest-first starts at total - 1 and may go back
    // over everything available.
    const uint64_t steps = newest ? available : total - seq_lo;
    for (uint64_t i = 0; i < steps && emitted < count && text.size() < limit; ++i) {
        const uint64_t s = newest ? total - 1 - i : seq_lo + i;
        // The mask stands in for a modulo, which requires the capacity to be a power of two. With
        // a capacity of 8, sequence 9 sits in slot 1.
        const WriteTransRecord& r = ring.data[s & (kWriteTransCapacity - 1)];
        if (!window.holds(r.addr)) {
            continue;
        }
        text.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"pc\":\"0x%08X\","
                 "\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\","
                 "\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"stk20\":\"0x%08X\",\"stk40\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
                 emitted == 0 ? "" : ",", (unsigned long long)r.seq, r.addr, r.old_value, r.new_value, r.pc, r.func,
                 r.ra, r.sp, r.s0, r.s1, r.s2, r.s3, r.stk20, r.stk40, r.frame, unsigned(r.w));
        ++emitted;
    }
    text.add("],\"emitted\":%d}", emitted);
    text.send();
}

void handle_wtrace_trans_stats(int32_t id, const char*)
{
    const uint64_t total = T().trans.total;
    // Has its own reply instead of send_plain_stats because it also reports the number of ranges.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%d,\"oldest_seq\":%llu,"
                          "\"newest_seq\":%llu,\"ranges\":%d}",
                          id, (unsigned long long)total, int(kWriteTransCapacity),
                          (unsigned long long)trace_oldest_seq(total, kWriteTransCapacity),
                          (unsigned long long)trace_newest_seq(total), T().trans_range_count);
}

void handle_wtrace_trans_reset(int32_t id, const char*)
{
    SeqRing<WriteTransRecord>& ring = T().trans;
    // Needs the old total, so it runs before the reset. Zeroing the total restarts the numbering
    // at 0, and sequence numbers a client noted earlier no longer apply.
    debug_trace_clear_written(ring.data, ring.total, kWriteTransCapacity, sizeof(WriteTransRecord));
    ring.total = 0;
    debug_reply_ok(id);
}

// --- Call focus. ---

void handle_call_focus_dump(int32_t id, const char* line)
{
    const SeqRing<CallFocusRecord>& ring = T().call_focus;
    if (ring.data == nullptr) {
        debug_reply_error(id, "call_focus not initialized");
        return;
    }
    const uint64_t total = ring.total;
    const uint64_t available = total < kCallFocusCapacity ? total : kCallFocusCapacity;
    const uint64_t oldest = total - available;
    // Limits a requested bound to what the ring still holds. With oldest 36 and total 100, a
    // request for 10 gives 36 and one for 500 gives 100.
    const auto clamp = [&](uint64_t v) { return v < oldest ? oldest : (v > total ? total : v); };
    uint64_t seq_lo = oldest;
    uint64_t seq_hi = total;
    if (trace_arg_based(line, "seq_lo", &seq_lo)) {
        seq_lo = clamp(seq_lo);
    }
    if (trace_arg_based(line, "seq_hi", &seq_hi)) {
        seq_hi = clamp(seq_hi);
    }
    // 64-bit bounds: "func" 0xFFFFFFFF still selects itself.
    uint64_t func_lo = 0;
    uint64_t func_hi = 0xFFFFFFFFu;
    uint32_t arg = 0;
    // An exact "func" takes precedence, and func_lo and func_hi are then not even read. It becomes
    // the one-value range [arg, arg + 1), so the loop needs a single test for both forms.
    if (trace_arg_addr(line, "func", &arg)) {
        func_lo = arg;
        func_hi = uint64_t(arg) + 1;
    } else {
        if (trace_arg_addr(line, "func_lo", &arg)) {
            func_lo = arg;
        }
        if (trace_arg_addr(line, "func_hi", &arg)) {
            func_hi = arg;
        }
    }
    // Half-open like the other ranges: frame_lo 10 with frame_hi 12 selects frames 10 and 11.
    uint64_t frame_lo = 0;
    uint64_t frame_hi = 0xFFFFFFFFu;
    trace_arg_based(line, "frame_lo", &frame_lo);
    trace_arg_based(line, "frame_hi", &frame_hi);
    const int32_t asked = json_get_int(line, "count", 128);
    // The lower clamp also protects the size calculation below: a count of 1 gives a limit of 256,
    // while 0 would make the unsigned subtraction wrap.
    const int count = asked < 1 ? 1 : (asked > 512 ? 512 : asked);
    const bool newest = json_get_int(line, "newest", 0) != 0;

    DebugReplyText text;
    const size_t limit = size_t(count) * 1280 - 1024;
    if (!text.open(size_t(count) * 1280 + 256)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,"
             "\"seq_hi\":%llu,\"entries\":[",
             id, (unsigned long long)total, (unsigned long long)available, (unsigned long long)oldest,
             (unsigned long long)seq_lo, (unsigned long long)seq_hi);
    int emitted = 0;
    // Crossed or equal bounds give an empty list. Without the test, the unsigned difference would
    // wrap to a huge step count.
    const uint64_t steps = seq_hi > seq_lo ? seq_hi - seq_lo : 0;
    for (uint64_t i = 0; i < steps && emitted < count && text.size() < limit; ++i) {
        // Unlike the transitions dump, both directions honour seq_lo and seq_hi. The upper bound
        // is exclusive, so newest-first begins at seq_hi - 1.
        const uint64_t s = newest ? seq_hi - 1 - i : seq_lo + i;
        const CallFocusRecord& r = ring.data[s & (kCallFocusCapacity - 1)];
        const uint32_t f = r.v[0];
        const uint32_t frame = r.v[3];
        // The sequence check skips a slot whose record is not the one expected there, such as one
        // since replaced by a later lap of the ring. The remaining tests apply the function and
        // frame ranges.
        if (r.seq != s || f < func_lo || f >= func_hi || frame < frame_lo || frame >= frame_hi) {
            continue;
        }
        const uint32_t* v = r.v;
        // The 50 values are matched to their keys purely by position: v[3] is printed as "frame"
        // and v[27] as "obj30_0". A change to the record's order must be repeated here and in the
        // filter above, which reads v[0] and v[3].
        text.add("%s{\"seq\":%llu,\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"pc\":\"0x%08X\",\"frame\":%u,"
                 "\"sp\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                 "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"s0\":\"0x%08X\","
                 "\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"stk10\":\"0x%08X\",\"stk14\":\"0x%08X\","
                 "\"stk18\":\"0x%08X\",\"stk20\":\"0x%08X\",\"stk40\":\"0x%08X\",\"obj\":\"0x%08X\","
                 "\"obj10\":\"0x%08X\",\"obj14\":\"0x%08X\",\"obj18\":\"0x%08X\",\"obj30\":\"0x%08X\","
                 "\"obj30_0\":%u,\"obj30_1\":%u,\"obj34\":%u,\"obj35\":%u,\"obj36\":%u,\"obj37\":%u,\"obj38\":%u,"
                 "\"obj3c\":\"0x%08X\",\"obj40\":\"0x%08X\",\"obj44\":%u,\"obj45\":%u,\"obj46\":%u,\"obj49\":%u,"
                 "\"obj4a\":%u,\"obj50\":%u,\"obje0\":%u,\"obje3\":%u,\"obje4\":%u,\"obje5\":%u,\"obje6\":%u,"
                 "\"obje8\":%u,\"obje9\":%u,\"objea\":%u}",
                 emitted == 0 ? "" : ",", (unsigned long long)r.seq, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7],
                 v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15], v[16], v[17], v[18], v[19], v[20], v[21], v[22],
                 v[23], v[24], v[25], v[26], v[27], v[28], v[29], v[30], v[31], v[32], v[33], v[34], v[35], v[36],
                 v[37], v[38], v[39], v[40], v[41], v[42], v[43], v[44], v[45], v[46], v[47], v[48], v[49]);
        ++emitted;
    }
    text.add("],\"emitted\":%d}", emitted);
    text.send();
}

void handle_call_focus_stats(int32_t id, const char*)
{
    send_plain_stats(id, T().call_focus.total, kCallFocusCapacity);
}

void handle_call_focus_reset(int32_t id, const char*)
{
    SeqRing<CallFocusRecord>& ring = T().call_focus;
    // As with the other buffers, the total must still be the old one when this runs.
    debug_trace_clear_written(ring.data, ring.total, kCallFocusCapacity, sizeof(CallFocusRecord));
    ring.total = 0;
    debug_reply_ok(id);
}
