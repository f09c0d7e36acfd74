// Debug commands over the histories of guest calls: the function-entry trace and its armed
// targets, dispatch statistics, the unknown-dispatch and BIOS-call logs, the BIOS emulation ring,
// the stack-domain, interrupt-context and thread-context rings, the thread and restore traces and
// the GPU's transfer logs.
#include <cstdlib>
#include <cstring>

#include "debug/bioscall_trace.h"
#include "debug/call_traces.h"
#include "debug/debug_handlers.h"
#include "debug/debug_listing.h"
#include "debug/debug_reply_text.h"
#include "debug/debug_trace_state.h"
#include "debug/unknown_dispatch.h"
#include "gpu/gpu_diag.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/recompiled/bios_hle.h"
#include "runtime/recompiled/fntrace.h"
#include "runtime/recompiled/psx_dispatch.h"

namespace {

// This is both the slot count and the bound on the probe loop in handle_dispatch_check, so a
// search of a full table ends after it has visited each slot once.
constexpr uint32_t kDispatchUniqueSize = 4096;
// Distinct dispatch targets (0 = empty). Nothing fills it in this program; dispatch_check probes
// it as a table that something could.
uint32_t s_dispatch_unique[kDispatchUniqueSize] = {};

// The HLE dump opens its listing at this size less 512 bytes, 8388608 - 512 = 8388096, which is
// the 0x7FFE00 that its loop compares the listing's size with. A change here has to be made there
// too.
constexpr size_t kHleDumpBytes = 8u << 20;

// Both arguments share the one type T, so a call that mixes a 64-bit total with a ring size of
// another type must name uint64_t itself. Deduction would fail there.
template <typename T>
T min_of(T a, T b)
{
    return a < b ? a : b;
}

void reply_oom(int32_t id) { debug_reply_error(id, "oom"); }

// "count" clamped to lo..hi.
int32_t count_arg(const char* line, int32_t fallback, int32_t lo, int32_t hi)
{
    // The fallback passes through the same clamp as a value from the request, so the result lies
    // in lo..hi whichever one was used.
    const int32_t n = json_get_int(line, "count", fallback);
    return n < lo ? lo : (n > hi ? hi : n);
}

// A frame bound of -1 (or any negative number) is no bound; both ends are inclusive.
bool frame_within(uint32_t frame, int32_t lo, int32_t hi)
{
    // The sign is tested before the cast, so -1 is never compared as 4294967295. With lo = -1 and
    // hi = 100, frame 100 passes and frame 101 does not.
    return (lo < 0 || frame >= uint32_t(lo)) && (hi < 0 || frame <= uint32_t(hi));
}

}  // namespace

// --- Function-entry trace. ---

void handle_fntrace_clear(int32_t id, const char*)
{
    fntrace_clear();
    debug_reply_ok(id);
}

void handle_fntrace_arm_clear(int32_t id, const char*)
{
    fntrace_arm_clear();
    debug_reply_ok(id);
}

void handle_fntrace_arm(int32_t id, const char* line)
{
    uint32_t target = 0;
    // A missing target is an error and changes nothing. It must stay apart from a target of 0,
    // which is a valid request with its own meaning below.
    if (!trace_arg_addr(line, "target", &target)) {
        debug_reply_error(id, "missing target");
        return;
    }
    // Address 0 stands for "no target": it clears the armed set instead of adding to it, and the
    // reply is then the plain ok without the target and armed members.
    if (target == 0) {
        fntrace_arm_clear();
        debug_reply_ok(id);
        return;
    }
    fntrace_arm(target);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"target\":\"0x%08X\",\"armed\":%u}", id, target,
                          fntrace_arm_count());
}

void handle_fntrace_armed(int32_t id, const char*)
{
    DebugReplyText text;
    // A target takes 12 characters with its quotes, 13 with the comma, so 2048 bytes are room for
    // about 150 of them after the head.
    if (!text.open(2048)) {
        reply_oom(id);
        return;
    }
    // The count is read once and used for both the head and the loop, so the reported count is the
    // number of targets that the loop asks for.
    const uint32_t n = fntrace_arm_count();
    text.add("{\"id\":%d,\"ok\":true,\"count\":%u,\"targets\":[", id, n);
    for (uint32_t i = 0; i < n; ++i) {
        text.add("%s\"0x%08X\"", i == 0 ? "" : ",", fntrace_arm_get(i));
    }
    text.add("]}");
    text.send();
}

// This has two modes. Given seq_lo or seq_hi, it walks that window from old to new; given neither,
// it walks back from the newest record. In both, count limits the entries written, not the records
// looked at, so records outside the address range use up none of it.
void handle_fntrace_dump(int32_t id, const char* line)
{
    // The address range is half open: target_lo is included and target_hi is not. Both are set to
    // their defaults first, and the results of the two parse calls are ignored, so a request
    // without them gets the whole range below 0xFFFFFFFF.
    uint32_t target_lo = 0;
    uint32_t target_hi = 0xFFFFFFFFu;
    trace_arg_addr(line, "target_lo", &target_lo);
    trace_arg_addr(line, "target_hi", &target_hi);
    uint64_t seq_lo = 0;
    uint64_t seq_hi = 0;
    const bool has_lo = trace_arg_based(line, "seq_lo", &seq_lo);
    const bool has_hi = trace_arg_based(line, "seq_hi", &seq_hi);
    const int32_t count = count_arg(line, 256, 1, int32_t(PSX_FNTRACE_RECORDS));

    const uint64_t total = g_fntrace_seq;
    // Without a ring this is 0, which makes oldest equal to total. Both loops below are then
    // empty, so the null pointer is never indexed.
    const uint64_t available = g_fntrace_ring != nullptr ? min_of<uint64_t>(total, PSX_FNTRACE_RECORDS) : 0;
    const uint64_t oldest = total - available;
    const bool windowed = has_lo || has_hi;
    uint64_t start = 0;
    uint64_t end = 0;
    if (windowed) {
        // seq_hi is exclusive, and a missing, zero or too large value means the end of the trace.
        // With 1000 records all still held, seq_lo 900 and seq_hi 950 give 900 to 949, while
        // seq_hi 2000 ends at 1000.
        end = !has_hi || seq_hi == 0 || seq_hi > total ? total : seq_hi;
        start = seq_lo > oldest ? seq_lo : oldest;
        // A window that lies wholly before the oldest held record becomes empty rather than
        // inverted. With oldest 5000 and seq_hi 4000, start is first raised to 5000 and then
        // brought back to 4000, equal to end.
        start = start > end ? end : start;
    }

    DebugListing list;
    if (!list.open(0x3FFF00)) {
        reply_oom(id);
        return;
    }
    // The seq_lo and seq_hi reported here are the clamped bounds, not the ones asked for, so a
    // client can see what was still held. In the newest-first mode both are 0.
    list.head("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,"
              "\"target_lo\":\"0x%08X\",\"target_hi\":\"0x%08X\",\"armed\":%u,\"entries\":[",
              id, (unsigned long long)total, (unsigned long long)available, (unsigned long long)start,
              (unsigned long long)end, target_lo, target_hi, fntrace_arm_count());
    const auto emit = [&](uint64_t seq) {
        const PsxFntraceRecord& r = g_fntrace_ring[seq % PSX_FNTRACE_RECORDS];
        // The lambda's result means "carry on", not "written": a record outside the range returns
        // true so that the walk continues, and false comes only from a listing that takes no more.
        if (r.pc < target_lo || r.pc >= target_hi) {
            return true;
        }
        return list.item("%s{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                         "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"s3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
                         list.sep(), (unsigned long long)seq, r.pc, r.ra, r.a0, r.a1, r.a2, r.a3, r.s3, r.sp,
                         r.frame);
    };
    if (windowed) {
        for (uint64_t seq = start; seq < end && list.items() < count; ++seq) {
            if (!emit(seq)) {
                break;
            }
        }
    } else {
        // Counting the distance back from the newest record keeps the unsigned arithmetic in
        // range: back stays below available, which is at most total, so total - 1 - back cannot
        // wrap.
        for (uint64_t back = 0; back < available && list.items() < count; ++back) {
            if (!emit(total - 1 - back)) {
                break;
            }
        }
    }
    list.tail("],\"emitted\":%d}\n", list.items());
    list.send();
}

// --- Dispatch. ---

void handle_dispatch_stats(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"static_hits\":%llu,\"miss_total\":%llu,\"miss_unique\":%d}", id,
                          (unsigned long long)g_dispatch_static_hits,
                          (unsigned long long)crash_trace_unknown_seq_get(), int(s_unknown_unique_count));
}

void handle_dispatch_check(int32_t id, const char* line)
{
    uint64_t value = 0;
    trace_arg_based(line, "addr", &value);
    const uint32_t addr = uint32_t(value);
    bool found = false;
    // The two low bits are dropped so that targets one instruction apart land in neighbouring
    // slots: 0x80010000 starts at slot 0 and 0x80010004 at slot 1. Addresses 0x4000 apart, such as
    // 0x80010000 and 0x80014000, share a slot and rely on the probing below.
    uint32_t slot = (addr >> 2) % kDispatchUniqueSize;
    for (uint32_t probe = 0; probe < kDispatchUniqueSize; ++probe) {
        const uint32_t key = s_dispatch_unique[slot];
        if (key == addr) {
            found = true;
            break;
        }
        // An empty slot proves the address absent, because linear probing would have stored it no
        // later than here. That holds only as long as entries are never removed from the table one
        // by one.
        if (key == 0) {
            break;
        }
        slot = (slot + 1) % kDispatchUniqueSize;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"found\":%s,\"total\":%llu}\n", id, addr,
                          found ? "true" : "false", 0ull);
}

void handle_dispatch_tail(int32_t id, const char*)
{
    // Nothing records the dispatch tail this command reads: it is always empty.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%d,\"addrs\":[", id, 0ull, 0);
    // The reply goes out in two sends: the one above leaves the addrs array open, and this one
    // closes it. Neither part is complete JSON alone, so nothing may be sent between them.
    debug_server_send_line("]}\n");
}

// A positive tail lists the newest records in order of sequence. Anything else gives the summary
// by target, which also has a side effect: it has the target table rebuilt after reading it.
void handle_unknown_dispatch_log(int32_t id, const char* line)
{
    const int32_t tail = json_get_int(line, "tail", 0);
    const uint64_t total = crash_trace_unknown_seq_get();
    DebugListing list;
    if (!list.open(tail > 0 ? 0x1FFF00 : 0x1FFF80)) {
        reply_oom(id);
        return;
    }
    if (tail > 0) {
        // The request is cut to what the ring can hold and to what was ever recorded, so total - n
        // cannot wrap. A tail of 50 after 12 misses gives n = 12 and starts at sequence 0.
        const uint64_t n = min_of<uint64_t>(min_of<uint64_t>(uint64_t(tail), kUnknownDispatchRingSize), total);
        list.head("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%d,\"tail\":%d,\"entries\":[", id,
                  (unsigned long long)total, int(s_unknown_unique_count), int(n));
        for (uint64_t seq = total - n; seq < total; ++seq) {
            UnknownDispatchRecord r{};
            crash_trace_unknown_get(&r, seq);
            if (!list.item("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
                           "\"a1\":\"0x%08X\",\"frame\":%u}",
                           list.sep(), (unsigned long long)r.seq, r.addr, r.phys, r.ra, r.a0, r.a1, r.frame)) {
                break;
            }
        }
        list.tail("]}\n");
        list.send();
        return;
    }

    // The summary: the busiest targets first, then the table is counted again from the records
    // still in the ring.
    list.head("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%d,\"summary\":[", id, (unsigned long long)total,
              int(s_unknown_unique_count));
    // This is a working copy, because the selection below destroys the counts. Being static, it
    // stays off the stack but is shared between calls, so two summaries must not run at the same
    // time. Each call overwrites every element before it reads any.
    static UnknownDispatchTarget targets[kUnknownDispatchTargets];
    for (uint32_t i = 0; i < kUnknownDispatchTargets; ++i) {
        targets[i] = crash_trace_unknown_target_get(i);
    }
    // A selection by repeated search: each pass takes the largest count left and stops after 200
    // targets or when none remain. The comparison is strict, so equal counts go out in table
    // order: counts 5, 9, 9 are listed as the second, the third, then the first.
    for (int picked = 0; picked < 200; ++picked) {
        int best = -1;
        for (uint32_t i = 0; i < kUnknownDispatchTargets; ++i) {
            if (targets[i].phys != 0 && targets[i].count > 0 &&
                (best < 0 || targets[i].count > targets[best].count)) {
                best = int(i);
            }
        }
        // The test for best < 0 comes first, so the table is never indexed with -1 once all counts
        // are used up.
        if (best < 0 || !list.item("%s{\"phys\":\"0x%08X\",\"count\":%llu}", list.sep(), targets[best].phys,
                                   (unsigned long long)targets[best].count)) {
            break;
        }
        // Zeroing the copy marks this target as taken, since the search skips counts of 0. Without
        // it every pass would pick the same target.
        targets[best].count = 0;
    }
    // This has to follow the copy made above: the reply shows the counts as they stood before the
    // rebuild, and the next summary starts from the rebuilt ones.
    unknown_dispatch_rebuild_targets();
    list.tail("]}\n");
    list.send();
}

// A tail of 1 or more lists single calls, and anything else lists the counts per table and index.
// Both forms use the same filter, and in both the head describes the log as a whole, not the
// filtered part.
void handle_bioscall_dump(int32_t id, const char* line)
{
    const int32_t tail = json_get_int(line, "tail", 0);
    const int32_t index = json_get_int(line, "index", -1);
    uint64_t table_arg = 0;
    const bool by_table = trace_arg_based(line, "table", &table_arg);
    const uint32_t table = uint32_t(table_arg);
    // A negative index means no index filter, while the table is filtered only when the request
    // names one. Presence is tracked apart from the value, so table 0 can be asked for.
    const auto matches = [&](uint32_t t, uint32_t i) {
        return (index < 0 || i == uint32_t(index)) && (!by_table || t == table);
    };
    const uint64_t total = bioscall_trace_total();
    DebugListing list;
    if (!list.open(tail >= 1 ? 0x1FFE00 : 0x1FFF00)) {
        reply_oom(id);
        return;
    }
    if (tail >= 1) {
        // The tail is cut before the filter is applied, so a tail of 100 with an index may list
        // fewer than 100 calls, or none. The "tail" in the reply is the number of records
        // examined.
        const uint64_t n = min_of<uint64_t>(min_of<uint64_t>(uint64_t(tail), kBiosCallRingSize), total);
        list.head("{\"id\":%d,\"ok\":true,\"total\":%llu,\"tail\":%d,\"entries\":[", id, (unsigned long long)total,
                  int(n));
        for (uint64_t seq = total - n; seq < total; ++seq) {
            const BiosCallRecord r = bioscall_trace_get(seq);
            if (!matches(r.table, r.index)) {
                continue;
            }
            if (!list.item("%s{\"seq\":%llu,\"table\":\"0x%08X\",\"index\":%u,\"func\":\"0x%08X\",\"a0\":\"0x%08X\","
                           "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\","
                           "\"current_func\":\"0x%08X\",\"in_exc\":%u,\"frame\":%u}",
                           list.sep(), (unsigned long long)r.seq, r.table, r.index, r.func, r.a0, r.a1, r.a2, r.a3,
                           r.ra, r.current_func, unsigned(r.in_exception), r.frame)) {
                break;
            }
        }
        list.tail("]}\n");
        list.send();
        return;
    }
    list.head("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%d,\"counts\":[", id, (unsigned long long)total,
              int(bioscall_trace_unique_count()));
    // Targets go out in slot order, not by count, unlike the unknown-dispatch summary. A slot with
    // a count of 0 is skipped as unused.
    for (uint32_t slot = 0; slot < kBiosCallTargets; ++slot) {
        const BiosCallTarget t = bioscall_trace_target_get(slot);
        if (t.count == 0 || !matches(t.table, t.index)) {
            continue;
        }
        if (!list.item("%s{\"table\":\"0x%08X\",\"index\":%u,\"count\":%llu}", list.sep(), t.table, t.index,
                       (unsigned long long)t.count)) {
            break;
        }
    }
    list.tail("]}\n");
    list.send();
}

void handle_hle_dump(int32_t id, const char* line)
{
    const int32_t tail = json_get_int(line, "tail", 0);
    const int32_t fn = json_get_int(line, "fn", -1);
    const int32_t route = json_get_int(line, "route", -1);
    const int32_t since = json_get_int(line, "since", -1);
    const uint64_t total = psx_hle_ring_seq();
    // Without a positive tail the command only reports the backend's status. The filters and since
    // have no effect on this path, so a client that wants entries from since must send a tail as
    // well.
    if (tail <= 0) {
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"backend\":\"%s\",\"boot_skip\":%d,\"boot_turbo_active\":%d,"
                              "\"total\":%llu}\n",
                              id, psx_bios_hle_backend_name(), psx_bios_hle_boot_skip_enabled(),
                              psx_bios_hle_boot_turbo_active(), (unsigned long long)total);
        return;
    }
    uint64_t start = total - min_of<uint64_t>(min_of<uint64_t>(uint64_t(tail), PSX_HLE_RING_RECORDS), total);
    // since replaces the start worked out from tail instead of narrowing it. With 1000 records all
    // still held, tail 10 starts at 990, but tail 10 with since 400 starts at 400 and lists up to
    // 600. A since at or beyond total lists nothing.
    if (since >= 0) {
        const uint64_t oldest = total > PSX_HLE_RING_RECORDS ? total - PSX_HLE_RING_RECORDS : 0;
        start = uint64_t(since) > oldest ? uint64_t(since) : oldest;
    }
    DebugListing list;
    if (!list.open(kHleDumpBytes - 512)) {
        reply_oom(id);
        return;
    }
    list.head("{\"id\":%d,\"ok\":true,\"total\":%llu,\"start\":%llu,\"entries\":[", id, (unsigned long long)total,
              (unsigned long long)start);
    int truncated = 0;
    for (uint64_t seq = start; seq < total; ++seq) {
        PsxHleRingRecord r{};
        // An entry the ring cannot supply is skipped like one that fails a filter. This test must
        // come first in the condition, as the filters read the record that the call fills in.
        if (!psx_hle_ring_entry(seq, &r) || (fn >= 0 && r.fn != uint32_t(fn)) ||
            (route >= 0 && r.outcome != uint32_t(route))) {
            continue;
        }
        // Running out of room ends the loop and is reported as truncated = 1, so a client can tell
        // a cut listing from a complete one.
        if (list.size() > 0x7FFE00 ||
            !list.item("%s{\"seq\":%llu,\"cycle\":%llu,\"cycle_last\":%llu,\"vec\":\"0x%X\",\"fn\":\"0x%02X\","
                       "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\","
                       "\"v0\":\"0x%08X\",\"repeat\":%u,\"tcb\":\"0x%08X\",\"exc\":%u,\"route\":%u}",
                       list.sep(), (unsigned long long)r.seq, (unsigned long long)r.first_cycle,
                       (unsigned long long)r.last_cycle, r.kind, r.fn, r.a0, r.a1, r.a2, r.a3, r.ra, r.result,
                       r.repeat, r.tcb, unsigned(r.in_exception), unsigned(r.outcome))) {
            truncated = 1;
            break;
        }
    }
    list.tail("],\"truncated\":%d}\n", truncated);
    list.send();
}

// --- Stacks, interrupts and threads. ---

void handle_sp_ring(int32_t id, const char* line)
{
    const int32_t count = count_arg(line, 64, 1, int32_t(PSX_SPDOM_RECORDS));
    const uint64_t total = g_spdom_seq;
    const uint64_t n = min_of<uint64_t>(min_of<uint64_t>(uint64_t(count), total), PSX_SPDOM_RECORDS);
    DebugListing list;
    // With the longest numbers an entry here is about 180 characters, so 200 bytes for each leave
    // a margin, and the 128 cover the head and the closing text. A new member in the format needs
    // this figure raised.
    if (!list.open(128 + n * 200)) {
        reply_oom(id);
        return;
    }
    list.head("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
    for (uint64_t seq = total - n; seq < total; ++seq) {
        const PsxSpdomRecord& r = g_spdom_ring[seq % PSX_SPDOM_RECORDS];
        if (!list.item("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"prev_sp\":\"0x%08X\",\"new_sp\":\"0x%08X\","
                       "\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"tcb\":\"0x%08X\"}",
                       list.sep(), (unsigned long long)r.seq, (unsigned long long)r.cycle, r.frame, r.prev_sp,
                       r.new_sp, r.pc, r.ra, r.tcb)) {
            break;
        }
    }
    list.tail("]}");
    list.send();
}

void handle_irqctx_ring(int32_t id, const char* line)
{
    const int32_t frame_lo = json_get_int(line, "frame_lo", -1);
    const int32_t frame_hi = json_get_int(line, "frame_hi", -1);
    const int32_t count = count_arg(line, 128, 1, int32_t(PSX_IRQCTX_RING_SIZE));
    const uint64_t total = g_irqctx_seq;
    // The newest count entries are chosen first and the frame bounds are applied to those only. To
    // reach an older frame, the request needs a larger count as well as the bounds; "emitted"
    // tells how many passed.
    const uint64_t n = min_of<uint64_t>(min_of<uint64_t>(uint64_t(count), total), PSX_IRQCTX_RING_SIZE);
    DebugListing list;
    if (!list.open(128 + n * 640)) {
        reply_oom(id);
        return;
    }
    list.head("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
    for (uint64_t seq = total - n; seq < total; ++seq) {
        const IrqContextEntry& r = g_irqctx_ring[seq % PSX_IRQCTX_RING_SIZE];
        if (!frame_within(r.frame, frame_lo, frame_hi)) {
            continue;
        }
        if (!list.item("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"vblank\":%u,\"d44\":\"0x%08X\","
                       "\"cdrom_active\":%u,\"dma_depth\":%d,\"sr\":\"0x%08X\",\"istat\":\"0x%08X\","
                       "\"imask\":\"0x%08X\",\"take_pc\":\"0x%08X\",\"real_epc\":\"0x%08X\",\"exit_pc\":\"0x%08X\","
                       "\"exit_reason\":%u,\"same_thread\":%u,\"restored\":%u,\"v0_exit\":\"0x%08X\","
                       "\"v0_saved\":\"0x%08X\",\"v1_exit\":\"0x%08X\",\"v1_saved\":\"0x%08X\",\"ra_exit\":\"0x%08X\","
                       "\"ra_saved\":\"0x%08X\",\"redirects\":%u,\"entry_sp\":\"0x%08X\",\"pump_site\":%u}",
                       list.sep(), (unsigned long long)r.seq, (unsigned long long)r.cycle, r.frame, r.vblank, r.d44,
                       r.cdrom_active, r.dma_depth, r.sr, r.istat, r.imask, r.take_pc, r.real_epc, r.exit_pc,
                       r.exit_reason, r.same_thread, r.restored, r.v0_exit, r.v0_saved, r.v1_exit, r.v1_saved,
                       r.ra_exit, r.ra_saved, r.redirects, r.entry_sp, r.pump_site)) {
            break;
        }
    }
    list.tail("],\"emitted\":%d}", list.items());
    list.send();
}

void handle_thread_ctx_ring(int32_t id, const char* line)
{
    // A count of 0 is allowed here and returns only the totals, with an empty entries array.
    const int32_t count = count_arg(line, 64, 0, int32_t(PSX_SCHED_RING_SIZE));
    const uint64_t total = g_thread_ctx_ring_seq;
    const uint64_t available = min_of<uint64_t>(total, PSX_SCHED_RING_SIZE);
    const uint64_t n = min_of<uint64_t>(uint64_t(count), available);
    DebugListing list;
    if (!list.open(256 + n * 256)) {
        reply_oom(id);
        return;
    }
    list.head("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, (unsigned long long)total,
              (unsigned long long)available);
    for (uint64_t seq = total - n; seq < total; ++seq) {
        const ThreadContextEntry& r = g_thread_ctx_ring[seq % PSX_SCHED_RING_SIZE];
        // The result is not tested, because the buffer was sized for all n entries: with the
        // longest numbers one is about 170 characters, against the 256 reserved. Kind 0 is printed
        // as "save" and every other value as "restore".
        list.item("%s{\"seq\":%u,\"frame\":%u,\"op\":\"%s\",\"tcb\":\"0x%08X\",\"resume_pc\":\"0x%08X\","
                  "\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\"}",
                  list.sep(), r.seq, r.frame, r.kind == 0 ? "save" : "restore", r.tcb, r.resume_pc, r.sp, r.ra, r.sr,
                  r.epc);
    }
    list.tail("]}\n");
    list.send();
}

// Appends one record at position and returns the position after it. An unchanged position means
// the record did not fit, which is the signal handle_thread_trace uses to stop.
size_t append_thread_entry(char* buffer, size_t position, size_t size, const ThreadTraceRecord& r, bool first)
{
    // Without this test, a position beyond size would make size - position wrap to a huge unsigned
    // number, and snprintf would be told it had that much room.
    if (position >= size) {
        return position;
    }
    const int n = std::snprintf(
        buffer + position, size - position,
        "%s{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"current_tcb\":\"0x%08X\",\"target_tcb\":\"0x%08X\","
        "\"current_state\":\"0x%08X\",\"target_state\":\"0x%08X\",\"current_ptr\":\"0x%08X\",\"target_pc\":\"0x%08X\","
        "\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":\"0x%08X\","
        "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\","
        "\"s3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"saved_a0\":\"0x%08X\",\"saved_a1\":\"0x%08X\","
        "\"saved_a2\":\"0x%08X\",\"saved_a3\":\"0x%08X\",\"saved_s0\":\"0x%08X\",\"saved_s1\":\"0x%08X\","
        "\"saved_s2\":\"0x%08X\",\"saved_s3\":\"0x%08X\",\"saved_sp\":\"0x%08X\",\"saved_ra\":\"0x%08X\","
        "\"saved_pc\":\"0x%08X\",\"saved_sr\":\"0x%08X\",\"task_ptr\":\"0x%08X\",\"task_state\":\"0x%08X\","
        "\"task_mode\":\"0x%08X\",\"task_submode\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\","
        "\"frame\":%u,\"in_exc\":%u}",
        first ? "" : ",", (unsigned long long)r.seq, r.kind, thread_kind_name(r.kind), r.current_tcb, r.target_tcb,
        r.current_state, r.target_state, r.current_ptr, r.target_pc, r.func, r.store_pc, r.ra, r.sp, r.a0, r.a1,
        r.a2, r.a3, r.s0, r.s1, r.s2, r.s3, r.sr, r.epc, r.saved_a0, r.saved_a1, r.saved_a2, r.saved_a3, r.saved_s0,
        r.saved_s1, r.saved_s2, r.saved_s3, r.saved_sp, r.saved_ra, r.saved_pc, r.saved_sr, r.task_ptr,
        r.task_state, r.task_mode, r.task_submode, r.istat, r.imask, r.frame, unsigned(r.in_exc));
    // snprintf returns the length it wanted, not the length it wrote, so a result equal to the
    // room left is already a cut: the terminator needs a byte too. Ending the text at the old
    // position drops the partial record.
    if (n < 0 || size_t(n) >= size - position) {
        buffer[position] = '\0';  // a record never goes out cut
        return position;
    }
    return position + size_t(n);
}

// Unfiltered, this lists the last count records, or those from seq_lo on. With any filter it
// searches everything still held, and count limits the matches. newest reverses the walk, so that
// when there are more matches than count the latest ones are kept.
void handle_thread_trace(int32_t id, const char* line)
{
    const int32_t count = count_arg(line, 200, 0, 2048);
    const bool newest = json_get_int(line, "newest", 0) != 0;
    uint64_t seq_lo = 0;
    const bool has_seq_lo = trace_arg_based(line, "seq_lo", &seq_lo);
    uint64_t frame_lo = 0;
    uint64_t frame_hi = 0;
    uint64_t kind = 0;
    uint64_t current_tcb = 0;
    uint64_t target_tcb = 0;
    uint64_t tcb = 0;
    const bool by_frame_lo = trace_arg_based(line, "frame_lo", &frame_lo);
    const bool by_frame_hi = trace_arg_based(line, "frame_hi", &frame_hi);
    const bool by_kind = trace_arg_based(line, "kind", &kind);
    const bool by_current = trace_arg_based(line, "current_tcb", &current_tcb);
    const bool by_target = trace_arg_based(line, "target_tcb", &target_tcb);
    const bool by_tcb = trace_arg_based(line, "tcb", &tcb);
    const bool filtered = by_frame_lo || by_frame_hi || by_kind || by_current || by_target || by_tcb;
    // The filters given must all hold. current_tcb and target_tcb test one side each, while tcb
    // accepts a record that has the block on either side.
    const auto passes = [&](const ThreadTraceRecord& r) {
        return (!by_frame_lo || r.frame >= uint32_t(frame_lo)) && (!by_frame_hi || r.frame <= uint32_t(frame_hi)) &&
               (!by_kind || r.kind == uint32_t(kind)) && (!by_current || r.current_tcb == uint32_t(current_tcb)) &&
               (!by_target || r.target_tcb == uint32_t(target_tcb)) &&
               (!by_tcb || r.current_tcb == uint32_t(tcb) || r.target_tcb == uint32_t(tcb));
    };

    const uint64_t total = thread_trace_total();
    // A null first record is taken as "no trace storage" and makes available 0. Then start equals
    // total on each path below, and the pointer that emit dereferences is never asked for.
    const uint64_t available = thread_trace_at(0) != nullptr ? min_of<uint64_t>(total, kThreadTraceSize) : 0;
    const uint64_t oldest = total - available;
    const uint64_t m = min_of<uint64_t>(uint64_t(count), available);
    uint64_t start = filtered ? oldest : total - m;
    if (has_seq_lo) {
        // seq_lo is held within oldest..total. With 5000 records all held and count 200, seq_lo
        // 4000 lists 4000 to 4199 in forward order, but with newest it is only the lower end and
        // the walk covers 4999 down to 4800.
        start = seq_lo < oldest ? oldest : (seq_lo > total ? total : seq_lo);
    }

    // Records may fill only the budget, and the 512 bytes beyond it are kept for the closing text,
    // which therefore always fits. The default count of 200 gives 230400 + 512 = 230912 bytes; a
    // count of 0 leaves just the 512 for head and tail.
    const size_t budget = size_t(count) * 1152;
    const size_t size = budget + 512;
    char* buffer = static_cast<char*>(std::malloc(size));
    if (buffer == nullptr) {
        reply_oom(id);
        return;
    }
    size_t pos = size_t(std::snprintf(buffer, size, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[",
                                      id, (unsigned long long)total, (unsigned long long)available));
    int emitted = 0;
    const uint64_t limit = filtered ? uint64_t(count) : m;
    const auto emit = [&](uint64_t seq) {
        const ThreadTraceRecord& r = *thread_trace_at(seq);
        if (filtered && !passes(r)) {
            return true;
        }
        // A quick test that refuses a record when fewer than 896 bytes of the budget are left. It
        // is written as a sum because budget - pos could wrap. The exact test is in
        // append_thread_entry.
        if (budget < pos + 896) {
            return false;
        }
        const size_t next = append_thread_entry(buffer, pos, budget, r, emitted == 0);
        if (next == pos) {
            return false;
        }
        pos = next;
        ++emitted;
        return true;
    };
    if (newest) {
        // seq starts one past the newest record and is lowered inside the call, so start itself is
        // still visited and the counter never goes below 0. With total 5 and start 3, it visits 4
        // and then 3.
        for (uint64_t seq = total; seq > start && uint64_t(emitted) < limit;) {
            if (!emit(--seq)) {
                break;
            }
        }
    } else {
        for (uint64_t seq = start; seq < total && uint64_t(emitted) < limit; ++seq) {
            if (!emit(seq)) {
                break;
            }
        }
    }
    std::snprintf(buffer + pos, size - pos, "],\"emitted\":%d,\"oldest_seq\":%llu}", emitted,
                  (unsigned long long)oldest);
    debug_server_send_line(buffer);
    std::free(buffer);
}

void handle_thread_trace_clear(int32_t id, const char*)
{
    thread_trace_clear();
    debug_reply_ok(id);
}

namespace {

// The record pointer is used without a test, so seq must lie among the records still held. Both
// callers ensure this by starting no earlier than total - restore_available().
bool restore_item(DebugListing& list, uint64_t seq)
{
    const RestoreTraceRecord& r = *restore_trace_at(seq);
    return list.item("%s{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"jmp\":%u,\"target\":\"0x%08X\",\"cpu_pc\":\"0x%08X\","
                     "\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"byte_seq\":%u,\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
                     "\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
                     "\"a3\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\","
                     "\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"frame\":%u,\"in_exc\":%u}",
                     list.sep(), (unsigned long long)r.seq, r.kind, restore_kind_name(r.kind), r.jmp, r.target,
                     r.cpu_pc, r.func, r.store_pc, r.byte_seq, r.ra, r.sp, r.v0, r.v1, r.a0, r.a1, r.a2, r.a3, r.s0,
                     r.s1, r.sr, r.epc, r.istat, r.imask, r.frame, unsigned(r.in_exc));
}

uint64_t restore_available()
{
    // Where there is no storage this is 0, which makes the loops of both restore commands empty.
    return restore_trace_at(0) != nullptr ? min_of<uint64_t>(restore_trace_total(), kRestoreTraceSize) : 0;
}

}  // namespace

void handle_restore_trace(int32_t id, const char* line)
{
    const int32_t count = count_arg(line, 200, 0, int32_t(kRestoreTraceSize));
    const uint64_t total = restore_trace_total();
    const uint64_t available = restore_available();
    const uint64_t n = min_of<uint64_t>(uint64_t(count), available);
    DebugListing list;
    if (!list.open(n * 512 + 256)) {
        reply_oom(id);
        return;
    }
    list.head("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, (unsigned long long)total,
              (unsigned long long)available);
    for (uint64_t seq = total - n; seq < total; ++seq) {
        if (!restore_item(list, seq)) {
            break;
        }
    }
    list.tail("]}");
    list.send();
}

void handle_restore_trace_window(int32_t id, const char* line)
{
    DebugSeqWindowArgs args;
    // When the window arguments cannot be read, the command ends here and sends nothing itself;
    // the call is given the id.
    if (!json_get_seq_window(id, line, &args)) {
        return;
    }
    const int32_t byte_seq = args.byte_seq;
    const int32_t before = args.before;
    const int32_t after = args.after;
    // The arithmetic is done in 64 bits so that a large byte_seq plus after cannot overflow, and a
    // negative before or after counts as 0. With byte_seq 10, before 32 and after 4, the window is
    // -22 raised to 0, up to 14, both ends included.
    const int64_t lo_signed = int64_t(byte_seq) - (before < 0 ? 0 : before);
    const int64_t lo = lo_signed < 0 ? 0 : lo_signed;
    const int64_t hi = int64_t(byte_seq) + (after < 0 ? 0 : after);
    const uint64_t total = restore_trace_total();
    const uint64_t available = restore_available();
    DebugListing list;
    if (!list.open(0x3FFE00)) {
        reply_oom(id);
        return;
    }
    list.head("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"byte_seq\":%d,\"entries\":[", id,
              (unsigned long long)total, (unsigned long long)available, byte_seq);
    // The window is over byte_seq, whereas records are found by their own sequence number, so
    // every held record is looked at instead of computing a start.
    for (uint64_t seq = total - available; seq < total; ++seq) {
        const int64_t b = restore_trace_at(seq)->byte_seq;
        if (b < lo || b > hi) {
            continue;
        }
        if (!restore_item(list, seq)) {
            break;
        }
    }
    list.tail("],\"emitted\":%d}", list.items());
    list.send();
}

void handle_restore_trace_clear(int32_t id, const char*)
{
    restore_trace_clear();
    debug_reply_ok(id);
}

// --- GPU transfer logs. ---

void handle_a0_history(int32_t id, const char*)
{
    DebugListing list;
    if (!list.open(65036)) {
        // The error text here is "OOM" in capitals, unlike the "oom" of the other commands, so a
        // client that compares the text has to accept both.
        debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"OOM\"}", id);
        return;
    }
    // The count in the head is the full length of the history, while the listing has a fixed size.
    // If an item no longer fits, the array ends early and holds fewer uploads than count says.
    const int count = gpu_get_a0_count();
    list.head("{\"id\":%d,\"ok\":true,\"count\":%d,\"uploads\":[", id, count);
    for (int i = 0; i < count; ++i) {
        uint16_t x = 0, y = 0, w = 0, h = 0;
        uint32_t fw0 = 0, fw1 = 0, words = 0, func = 0, sp = 0, ra = 0, s1 = 0, s2 = 0, a0 = 0, a1 = 0, frame = 0;
        uint32_t stk[10] = {};
        // One upload is gathered by three calls with the same index: the rectangle and header
        // words, the registers and stack words, then the source registers and frame. The variables
        // are declared inside the loop, so they start at zero for each entry.
        gpu_get_a0_history(i, &x, &y, &w, &h, &fw0, &fw1, &words);
        gpu_get_a0_extra(i, &func, &sp, &ra, &s1, stk);
        gpu_get_a0_src(i, &s2, &a0, &a1, &frame);
        if (!list.item("%s{\"i\":%d,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\","
                       "\"words\":%d,\"func\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"s1\":\"0x%08X\","
                       "\"s2\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"frame\":%u,\"stk\":[\"0x%08X\","
                       "\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\","
                       "\"0x%08X\"]}",
                       list.sep(), i, int(x), int(y), int(w), int(h), fw0, fw1, int(words), func, sp, ra, s1, s2, a0,
                       a1, frame, stk[0], stk[1], stk[2], stk[3], stk[4], stk[5], stk[6], stk[7], stk[8], stk[9])) {
            break;
        }
    }
    list.tail("]}");
    // The finished text is passed as an argument to "%s", not as the format, so a percent sign in
    // it would not be read as a conversion.
    debug_server_send_fmt("%s", list.text());
}

void handle_c0_history(int32_t id, const char*)
{
    DebugListing list;
    // An entry is about 160 characters at its longest, so this holds a little under fifty reads.
    // Beyond that the array stops early while count still gives the full number.
    if (!list.open(7892)) {
        reply_oom(id);
        return;
    }
    const int count = gpu_get_c0_count();
    list.head("{\"id\":%d,\"ok\":true,\"count\":%d,\"reads\":[", id, count);
    for (int i = 0; i < count; ++i) {
        uint16_t x = 0, y = 0, w = 0, h = 0;
        uint32_t func = 0, sp = 0, s1 = 0, fw0 = 0, fw1 = 0, reads = 0;
        gpu_get_c0_history(i, &x, &y, &w, &h, &func, &sp, &s1, &fw0, &fw1, &reads);
        if (!list.item("%s{\"i\":%d,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"func\":\"0x%08X\",\"sp\":\"0x%08X\","
                       "\"s1\":\"0x%08X\",\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"reads\":%d}",
                       list.sep(), i, int(x), int(y), int(w), int(h), func, sp, s1, fw0, fw1, int(reads))) {
            break;
        }
    }
    list.tail("]}");
    debug_server_send_fmt("%s", list.text());
}
