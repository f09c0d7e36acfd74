// Debug commands over the PC probe, the probe and register-save rings, the memory bus's ring of
// stores to one RAM word, the freeze check's snapshot of counters and the capture freeze frame.
#include <algorithm>
#include <cstdlib>

#include "debug/debug_handlers.h"
#include "debug/debug_reply_text.h"
#include "debug/debug_server.h"
#include "debug/debug_trace_state.h"
#include "debug/fn_trace.h"
#include "debug/pc_probe.h"
#include "debug/probe_traces.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/traps.h"
#include "runtime/recompiled/psx_cps.h"
#include "sio/sio.h"

namespace {

using ull = unsigned long long;

// Answers debug commands with JSON taken from state the running program keeps: probe counters,
// trace rings, exception, interrupt and serial counters, and the capture freeze frame. The ring
// handlers turn a running total into the range of sequence numbers still held, then walk it,
// applying filters where the command has them. Large replies are built in a DebugReplyText of
// fixed size and sent once, while the PC probe dump and the probe trace go out in pieces that
// together form one object. The PC probe has an order to keep: arming clears the old list, fills a
// new one and only then switches the probe on. Numeric arguments that set a buffer size or a loop
// length are clamped first.
int clamp_int(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// An unsigned argument read with C's base prefixes ("0x" hexadecimal, leading 0 octal).
uint64_t based_arg(const char* line, const char* key, uint64_t fallback)
{
    // Preloaded because the result of the parse is ignored: a missing key has to leave v as it is
    // for the fallback to be returned.
    uint64_t v = fallback;
    trace_arg_based(line, key, &v);
    return v;
}

// --- Register-save ring. ---

struct SregWindow {
    // The records still held are the half-open range from oldest up to, but not including, total.
    // An empty ring has all three at 0.
    uint64_t total, available, oldest;
};

SregWindow sreg_window()
{
    const uint64_t total = sreg_trace_total();
    const uint64_t available = total < kSregTraceCapacity ? total : kSregTraceCapacity;
    // Until the ring has wrapped, oldest is 0. After that it moves up with each write: ten records
    // past the capacity, oldest is 10.
    return {total, available, total - available};
}

// Function addresses that the register-save search accepts under yield_only. They are compared for
// equality with a record's func, so an address inside one of these functions does not match.
constexpr uint32_t kYieldFuncs[] = {0x800223E0, 0x800171D4, 0x8005B40C};

bool is_yield_func(uint32_t func) { return std::find(std::begin(kYieldFuncs), std::end(kYieldFuncs), func) != std::end(kYieldFuncs); }

// --- Freeze check. ---

struct FuncCount {
    uint32_t func;
    uint32_t count;
};

// Counts calls for up to 16 functions in fixed storage. Once the table is full the counts are
// approximate, since a function that is replaced loses its count and starts again at 1 if it
// returns. The bounds and the examined total cover every function added, including those dropped
// from the table. Only the first n pairs hold data.
struct FuncHistogram {
    FuncCount pairs[16];
    int n = 0;
    uint32_t min = 0, max = 0, examined = 0;

    void add(uint32_t func)
    {
        // The first function sets both bounds. Without the examined test, min would stay at its
        // initial 0.
        min = examined == 0 || func < min ? func : min;
        max = examined == 0 || func > max ? func : max;
        ++examined;
        for (int i = 0; i < n; ++i) {
            if (pairs[i].func == func) {
                ++pairs[i].count;
                return;
            }
        }
        if (n < 16) {
            pairs[n++] = {func, 1};
            return;
        }
        // Finds the entry with the lowest count, the first one on a tie: if slots 3 and 9 both
        // hold 1, slot 3 is replaced.
        int low = 0;
        for (int i = 1; i < n; ++i) {
            if (pairs[i].count < pairs[low].count) {
                low = i;
            }
        }
        // A table of functions seen more than once keeps them: the newcomer is dropped.
        if (pairs[low].count <= 1) {
            pairs[low] = {func, 1};
        }
    }
    // Puts the highest counts first; the stable sort keeps functions with equal counts in table
    // order. It is meant to run after the last add.
    void sort()
    {
        std::stable_sort(pairs, pairs + n, [](const FuncCount& a, const FuncCount& b) { return a.count > b.count; });
    }
};

}  // namespace

// --- PC probe. ---

void handle_pc_probe_arm(int32_t id, const char* line)
{
    // Clearing comes first so that the test on p.n below sees only what this request added. A
    // request that names no PC has therefore already given up the previous probe when it gets its
    // error.
    pc_probe_clear();
    pc_probe_set_sample_max(uint32_t(clamp_int(json_get_int(line, "n", 32), 1, int(kPcProbeSampleSlots))));
    const int qz_intro = json_get_int(line, "qz_intro", 0);
    if (qz_intro != 0) {
        // Zero means no preset, and a value outside 1 to 5 falls back to preset 1. The reply
        // echoes the number as given, so a request for 7 loads preset 1 and reports 7.
        pc_probe_add_preset(qz_intro >= 1 && qz_intro <= 5 ? qz_intro : 1);
    }
    char pcs[512];
    // The explicit list adds to the preset and does not replace it, so one request may use both.
    if (json_get_str(line, "pcs", pcs) != nullptr && pcs[0] != '\0') {
        pc_probe_parse_list(pcs);
    }
    const PcProbeState& p = pc_probe_state();
    if (p.n == 0) {
        debug_reply_error(id, "pc_probe_arm needs pcs=... and/or qz_intro=1..5");
        return;
    }
    // Armed last, once the list is known to hold at least one PC.
    pc_probe_set_armed(true);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":1,\"n_pcs\":%d,\"sample_max\":%u,\"qz_intro\":%d}", id, p.n,
                          p.sample_max, qz_intro);
}

// Sends one JSON object in several pieces, so nothing else may be sent between the first call and
// the last. It only reads the probe, which stays armed and keeps its counts.
void handle_pc_probe_dump(int32_t id, const char*)
{
    const PcProbeState& p = pc_probe_state();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"n_pcs\":%d,\"sample_max\":%u,\"samples_n\":%u,"
                          "\"slots\":[",
                          id, p.armed != 0 ? 1 : 0, p.n, p.sample_max, p.sample_n);
    for (int i = 0; i < p.n; ++i) {
        const PcProbeSlot& s = p.slots[i];
        debug_server_send_fmt("%s{\"pc\":\"0x%08X\",\"count\":%llu,\"t0_zero\":%u,\"t0_nonzero\":%u,"
                              "\"last_t0\":\"0x%08X\",\"last_fp\":\"0x%08X\",\"last_v0\":\"0x%08X\","
                              "\"last_mode\":\"0x%08X\",\"last_depth\":\"0x%08X\",\"last_ot_base\":\"0x%08X\","
                              "\"last_ot_index\":\"0x%08X\",\"last_frame\":%u}",
                              i == 0 ? "" : ",", s.pc, ull(s.count), s.t0_zero, s.t0_nonzero, s.last_t0, s.last_fp,
                              s.last_v0, s.last_mode, s.last_depth, s.last_ot_base, s.last_ot_index, s.last_frame);
    }
    debug_server_send_line("],\"samples\":[");
    // sample_n may be larger than the sample array, so the walk is capped at the slots that exist.
    // The header still reports the uncapped number.
    const uint32_t held = std::min(p.sample_n, kPcProbeSampleSlots);
    for (uint32_t i = 0; i < held; ++i) {
        const PcProbeSample& s = p.samples[i];
        debug_server_send_fmt("%s{\"pc\":\"0x%08X\",\"frame\":%u,\"t0\":\"0x%08X\",\"fp\":\"0x%08X\",\"v0\":\"0x%08X\","
                              "\"mode\":\"0x%08X\",\"depth\":\"0x%08X\",\"ot_base\":\"0x%08X\",\"ot_index\":\"0x%08X\"}",
                              i == 0 ? "" : ",", s.pc, s.frame, s.t0, s.fp, s.v0, s.mode, s.depth, s.ot_base,
                              s.ot_index);
    }
    debug_server_send_line("]}");
}

void handle_pc_probe_clear(int32_t id, const char*)
{
    pc_probe_clear();
    debug_reply_ok(id);
}

// --- Probe ring. ---

void handle_probe_trace(int32_t id, const char* line)
{
    // A count of 0 is allowed and returns the totals with an empty list.
    const uint64_t count = uint64_t(clamp_int(json_get_int(line, "count", 200), 0, int(kProbeTraceCapacity)));
    const uint64_t total = probe_trace_total();
    const uint64_t available = std::min<uint64_t>(total, kProbeTraceCapacity);
    // n never exceeds total, so the unsigned subtraction that starts the loop cannot wrap. With
    // 1000 records held and a count of 200, it covers 800 to 999.
    const uint64_t n = std::min(available, count);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, ull(total),
                          ull(available));
    bool first = true;
    for (uint64_t seq = total - n; seq < total; ++seq) {
        const ProbeTraceRecord* r = probe_trace_get(seq);
        if (r == nullptr) {
            continue;
        }
        debug_server_send_fmt("%s{\"seq\":%llu,\"pc\":\"0x%08X\",\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\","
                              "\"byte_seq\":%u,\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\","
                              "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sr\":\"0x%08X\","
                              "\"epc\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"frame\":%u,\"in_exc\":%u}",
                              first ? "" : ",", ull(r->seq), r->pc, r->func, r->store_pc, r->byte_seq, r->ra, r->sp,
                              r->v0, r->v1, r->a0, r->a1, r->a2, r->a3, r->sr, r->epc, r->istat, r->imask, r->frame,
                              unsigned(r->in_exc));
        first = false;
    }
    debug_server_send_line("]}\n");
}

void handle_probe_clear(int32_t id, const char*)
{
    probe_trace_clear();
    debug_reply_ok(id);
}

// --- Register-save ring. ---

void handle_sreg_trace_stats(int32_t id, const char*)
{
    const SregWindow w = sreg_window();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"capacity\":%u}", id, ull(w.total),
                          ull(w.available), kSregTraceCapacity);
}

void handle_sreg_trace_clear(int32_t id, const char*)
{
    sreg_trace_clear();
    debug_reply_ok(id);
}

// Lists register-save records that pass the optional filters. The start is chosen first, then the
// walk goes up from it, or down to it from the newest record when newest is set, until count
// entries have been written.
void handle_sreg_trace_dump(int32_t id, const char* line)
{
    const int count = clamp_int(json_get_int(line, "count", 256), 1, 4096);
    const bool newest = json_get_int(line, "newest", 0) != 0;
    uint32_t tcb = 0;
    // A separate flag records that a tcb was given, so that 0 can be searched for like any other
    // value.
    const bool by_tcb = trace_arg_addr(line, "tcb", &tcb);
    const uint32_t func_lo = json_get_addr(line, "func_lo", 0);
    const uint32_t func_hi = json_get_addr(line, "func_hi", 0xFFFFFFFFu);
    const uint32_t frame_lo = uint32_t(based_arg(line, "frame_lo", 0));
    const uint32_t frame_hi = uint32_t(based_arg(line, "frame_hi", 0xFFFFFFFFu));
    // Each bound counts as a filter only when it differs from its default. This decides where the
    // walk starts as well as whether records are tested.
    const bool filtering = by_tcb || func_lo != 0 || frame_lo != 0 || func_hi != 0xFFFFFFFFu || frame_hi != 0xFFFFFFFFu;

    const SregWindow w = sreg_window();
    uint64_t start = 0;
    if (trace_arg_based(line, "seq_lo", &start)) {
        // An explicit start is pulled into the held range. A number beyond the end becomes total,
        // which gives an empty list and not an error.
        start = std::clamp(start, w.oldest, w.total);
    } else if (filtering) {
        // With a filter the whole ring is searched, because matches may lie far behind the last
        // count records.
        start = w.oldest;
    } else {
        // With no filter the walk covers just the newest count records: a total of 5000 and a
        // count of 256 start it at 4744, or at oldest if that is later.
        start = w.total > uint64_t(count) ? std::max(w.total - uint64_t(count), w.oldest) : w.oldest;
    }

    DebugReplyText text;
    // An entry is at most about 700 characters, so 1024 for each leaves slack, and count is
    // reached before the size limit.
    const size_t cap = size_t(count) * 1024 + 256;
    if (!text.open(cap)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest_seq\":%llu,\"entries\":[", id,
             ull(w.total), ull(w.available), ull(w.oldest));
    int emitted = 0;
    const auto show = [&](uint64_t seq) {
        const SregTraceRecord* r = sreg_trace_get(seq);
        if (r == nullptr) {
            return;
        }
        // The function range excludes its upper end, while the frame range includes it. To select
        // a single function, func_hi must be above func_lo; for a single frame, both bounds are
        // equal.
        if (filtering && ((by_tcb && r->tcb != tcb) || r->func < func_lo || r->func >= func_hi ||
                          r->frame < frame_lo || r->frame > frame_hi)) {
            return;
        }
        text.add("%s{\"seq\":%llu,\"tcb\":\"0x%08X\",\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
                 "\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"s4\":\"0x%08X\","
                 "\"s5\":\"0x%08X\",\"s6\":\"0x%08X\",\"s7\":\"0x%08X\",\"prev_s0\":\"0x%08X\",\"prev_s1\":\"0x%08X\","
                 "\"prev_s2\":\"0x%08X\",\"prev_s3\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
                 "\"a3\":\"0x%08X\",\"stk10\":\"0x%08X\",\"stk14\":\"0x%08X\",\"stk18\":\"0x%08X\",\"stk1c\":\"0x%08X\","
                 "\"stk20\":\"0x%08X\",\"stk28\":\"0x%08X\",\"stk40\":\"0x%08X\",\"task_ptr\":\"0x%08X\","
                 "\"task_state\":\"0x%08X\",\"task_mode\":\"0x%08X\",\"task_submode\":\"0x%08X\",\"frame\":%u,"
                 "\"reason\":%u}",
                 emitted == 0 ? "" : ",", ull(r->seq), r->tcb, r->func, r->ra, r->sp, r->s[0], r->s[1], r->s[2],
                 r->s[3], r->s[4], r->s[5], r->s[6], r->s[7], r->prev_s[0], r->prev_s[1], r->prev_s[2], r->prev_s[3],
                 r->a[0], r->a[1], r->a[2], r->a[3], r->stk10, r->stk14, r->stk18, r->stk1c, r->stk20, r->stk28,
                 r->stk40, r->task_ptr, r->task_state, r->task_mode, r->task_submode, r->frame, unsigned(r->reason));
        ++emitted;
    };
    const size_t stop_at = cap - 1024;  // count x 1024 - 768: room for one more entry and the trailer
    if (newest) {
        // seq stays one above the record being shown, so the loop can reach record 0 without the
        // unsigned counter wrapping below zero.
        for (uint64_t seq = w.total; seq > start && emitted < count && text.size() < stop_at; --seq) {
            show(seq - 1);
        }
    } else {
        for (uint64_t seq = start; seq < w.total && emitted < count && text.size() < stop_at; ++seq) {
            show(seq);
        }
    }
    text.add("],\"emitted\":%d}", emitted);
    text.send();
}

// Finds one record and returns it with its neighbours, so the lead-up and what followed can be
// read together. With no arguments it looks for the oldest record from a yield function whose s0
// and s1 are both zero; zero=0 and yield_only=0 lift those two conditions.
void handle_sreg_trace_find(int32_t id, const char* line)
{
    uint32_t tcb = 0;
    const bool by_tcb = trace_arg_addr(line, "tcb", &tcb);
    const uint32_t frame_lo = uint32_t(based_arg(line, "frame_lo", 0));
    const uint32_t frame_hi = uint32_t(based_arg(line, "frame_hi", 0xFFFFFFFFu));
    const bool zero = json_get_int(line, "zero", 1) != 0;
    const bool yield_only = json_get_int(line, "yield_only", 1) != 0;
    const bool newest = json_get_int(line, "newest", 0) != 0;
    const int window = clamp_int(json_get_int(line, "window", 24), 0, 80);

    const SregWindow w = sreg_window();
    if (w.total == 0) {
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"found\":false,\"total\":0,\"entries\":[]}", id);
        return;
    }
    const auto matches = [&](uint64_t seq) {
        const SregTraceRecord* r = sreg_trace_get(seq);
        return r != nullptr && (!by_tcb || r->tcb == tcb) && r->frame >= frame_lo && r->frame <= frame_hi &&
               (!yield_only || is_yield_func(r->func)) && (!zero || (r->s[0] == 0 && r->s[1] == 0));
    };
    bool found = false;
    uint64_t match = 0;
    if (newest) {
        for (uint64_t seq = w.total; seq > w.oldest && !found; --seq) {
            found = matches(seq - 1);
            // Set on every step, so match means something only when found is true. The loop
            // condition then stops the walk before it can be overwritten.
            match = seq - 1;
        }
    } else {
        for (uint64_t seq = w.oldest; seq < w.total && !found; ++seq) {
            found = matches(seq);
            match = seq;
        }
    }

    DebugReplyText text;
    // Room for the match and window records on each side: the default of 24 gives 49 entries at
    // 640 bytes, plus 512 for the header.
    const size_t cap = size_t(2 * window + 1) * 640 + 512;
    if (!text.open(cap)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest_seq\":%llu,\"found\":%s", id,
             ull(w.total), ull(w.available), ull(w.oldest), found ? "true" : "false");
    if (!found) {
        text.add(",\"entries\":[]}");
        text.send();
        return;
    }
    const SregTraceRecord* m = sreg_trace_get(match);
    // m is used without a null test because matches accepted this number only after fetching its
    // record. That relies on the ring not overwriting the record in between.
    text.add(",\"match_seq\":%llu,\"match_frame\":%u,\"entries\":[", ull(match), m->frame);
    // Comparing before subtracting keeps the unsigned result from wrapping near the start. With
    // match 10, oldest 0 and a window of 24, lo is 0 and hi is at most 35.
    const uint64_t lo = match > w.oldest + uint64_t(window) ? match - uint64_t(window) : w.oldest;
    const uint64_t hi = std::min(match + uint64_t(window) + 1, w.total);
    const size_t stop_at = size_t(2 * window + 1) * 640 - 128;
    bool first = true;
    for (uint64_t seq = lo; seq < hi && text.size() < stop_at; ++seq) {
        const SregTraceRecord* r = sreg_trace_get(seq);
        // Neighbours are filtered by tcb alone. The frame, zero and yield conditions pick the
        // match but do not apply to the records around it. Records of other tcbs still use up
        // places in the window, so fewer entries may appear.
        if (r == nullptr || (by_tcb && r->tcb != tcb)) {
            continue;
        }
        text.add("%s{\"seq\":%llu,\"frame\":%u,\"tcb\":\"0x%08X\",\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
                 "\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"prev_s0\":\"0x%08X\","
                 "\"prev_s1\":\"0x%08X\",\"stk10\":\"0x%08X\",\"stk14\":\"0x%08X\",\"stk18\":\"0x%08X\","
                 "\"stk1c\":\"0x%08X\",\"stk20\":\"0x%08X\",\"stk40\":\"0x%08X\",\"task_state\":\"0x%08X\","
                 "\"task_mode\":\"0x%08X\",\"reason\":%u}",
                 first ? "" : ",", ull(r->seq), r->frame, r->tcb, r->func, r->ra, r->sp, r->s[0], r->s[1], r->s[2],
                 r->s[3], r->prev_s[0], r->prev_s[1], r->stk10, r->stk14, r->stk18, r->stk1c, r->stk20, r->stk40,
                 r->task_state, r->task_mode, unsigned(r->reason));
        first = false;
    }
    text.add("]}");
    text.send();
}

// --- Stores to the watched RAM word. ---

void handle_d44_ring(int32_t id, const char*)
{
    DebugReplyText text;
    if (!text.open(8192)) {
        debug_reply_error(id, "oom");
        return;
    }
    const uint64_t total = g_d44_seq;
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, ull(total));
    const uint64_t n = std::min<uint64_t>(total, PSX_D44_RING_RECORDS);
    // Stopping at 7936 leaves 256 bytes of the buffer, enough for one more entry of at most 202
    // characters and the closing brackets.
    for (uint64_t seq = total - n; seq < total && text.size() < 7936; ++seq) {
        // The mask replaces a modulo and is correct only while the ring size is a power of two.
        const PsxD44Record& r = g_d44_ring[seq & (PSX_D44_RING_RECORDS - 1)];
        text.add("%s{\"seq\":%llu,\"frame\":%u,\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"store_pc\":\"0x%08X\","
                 "\"dma_depth\":%d,\"dma_ch\":%d,\"dma_madr\":\"0x%08X\",\"dma_bcr\":\"0x%08X\"}",
                 seq == total - n ? "" : ",", ull(r.seq), r.frame, r.old_value, r.value, r.store_pc, r.dma_exec_depth,
                 int(r.dma_channel), r.dma_madr, r.dma_bcr);
    }
    text.add("]}");
    text.send();
}

// --- Capture freeze frame. ---

void handle_capture_freeze(int32_t id, const char* line)
{
    const int32_t frame = json_get_int(line, "frame", -1);
    // A negative or missing frame only queries the state. Zero is stored like any other value, and
    // the test below treats it as no freeze.
    if (frame >= 0) {
        g_capture_freeze_frame = uint32_t(frame);
    }
    const uint64_t cur = s_frame_count;
    // The freeze holds from the chosen frame onwards: with 500 set, frame 499 reports 0, while 500
    // and later report 1.
    const int frozen = g_capture_freeze_frame != 0 && g_capture_freeze_frame <= cur ? 1 : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_frame\":%u,\"cur_frame\":%u,\"frozen\":%d}", id,
                          g_capture_freeze_frame, uint32_t(cur), frozen);
}

// --- Freeze check. ---

void handle_freeze_check(int32_t id, const char* line)
{
    const int window = clamp_int(json_get_int(line, "window", 256), 1, 65536);

    FuncHistogram hist;
    // Without an entry ring the histogram stays empty and its bounds read 0, but the rest of the
    // snapshot is still returned.
    if (fn_trace_entry_ring() != nullptr) {
        const uint64_t total = fn_trace_entry_total();
        uint64_t start = total > uint64_t(window) ? total - uint64_t(window) : 0;
        // The requested window may be larger than the ring, so the start is raised to the oldest
        // entry still held. The test on total keeps that subtraction from wrapping while the ring
        // is filling.
        start = total > kFnTraceRingSize ? std::max(start, total - kFnTraceRingSize) : start;
        for (uint64_t seq = start; seq < total; ++seq) {
            if (const FnEntryRecord* r = fn_trace_entry_at(seq)) {
                hist.add(r->func);
            }
        }
        hist.sort();
    }

    uint64_t checks = 0, cooldown = 0, entries = 0, reentry_blocks = 0;
    uint32_t dispatch_count = 0, in_exception = 0;
    psx_get_freeze_diag(&checks, &dispatch_count, &in_exception, &cooldown, &entries, &reentry_blocks);
    int32_t sio_irq_pending = 0, sio_irq_countdown = 0, sio_card_active = 0;
    uint16_t sio_stat = 0, sio_ctrl = 0;
    sio_get_freeze_diag(&sio_irq_pending, &sio_irq_countdown, &sio_stat, &sio_ctrl, &sio_card_active);
    const SioIrqEntry* irq_ring = nullptr;
    uint32_t irq_next = 0;
    // The getter also hands back the ring and its next slot, but only the total goes into the
    // reply.
    const uint64_t sio_irq_total = sio_get_irq_ring(&irq_ring, &irq_next);

    DebugReplyText text;
    if (!text.open(8192)) {
        debug_reply_error(id, "oom");
        return;
    }
    // The object is built from fragments that each end in a comma, so their order is free but none
    // can be last. The histogram array closes the object; new fields belong before it.
    text.add("{\"id\":%d,\"ok\":true,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",", id,
             g_debug_current_func_addr, g_debug_last_store_pc);
    text.add("\"total_checks\":%llu,\"dispatch_count\":%u,\"in_exception\":%d,\"post_exception_cooldown\":%llu,"
             "\"exception_entries\":%llu,\"exception_reentry_blocks\":%llu,",
             ull(checks), dispatch_count, int(in_exception), ull(cooldown), ull(entries), ull(reentry_blocks));
    text.add("\"sio_irq_pending\":%d,\"sio_irq_countdown\":%d,\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\","
             "\"sio_card_active\":%d,",
             sio_irq_pending, sio_irq_countdown, unsigned(sio_stat), unsigned(sio_ctrl), sio_card_active);
    text.add("\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"async_rfe_resume_pc\":\"0x%08X\","
             "\"dirty_safe_resume_pc\":\"0x%08X\",",
             i_stat, i_mask, g_async_rfe_resume_pc, g_dirty_safe_resume_pc);
    // Nothing arms an asynchronous return in this program, so its set count stays 0.
    text.add("\"async_rfe_set\":0,\"async_rfe_fire\":%llu,", ull(g_async_rfe_fire_count));
    text.add("\"reach_dirty\":%llu,\"reach_traps\":%llu,\"reach_async\":\"0x%08X\",", ull(g_sentinel_reach_dirty),
             ull(g_sentinel_reach_traps), g_sentinel_reach_async);
    text.add("\"dirty_ram_blocks\":%llu,\"dirty_ram_insns\":%llu,\"dirty_ram_aborts\":%llu,"
             "\"dirty_ram_guard_yields\":%llu,\"slice_fired\":%llu,\"slice_irq_taken\":%llu,",
             ull(g_dirty_ram_blocks_run), ull(g_dirty_ram_insns_run), ull(g_dirty_ram_aborts),
             ull(g_dirty_ram_guard_yields), ull(g_slice_fired), ull(g_slice_irq_taken));
    text.add("\"slice_block\":\"0x%08X\",\"slice_first_pc\":\"0x%08X\",\"slice_first_insn\":\"0x%08X\","
             "\"slice_committed\":\"0x%08X\",\"slice_istat\":\"0x%08X\",\"slice_imask\":\"0x%08X\","
             "\"slice_sr\":\"0x%08X\",\"slice_entry_deliverable\":%u,",
             g_slice_last_block, g_slice_last_first_pc, g_slice_last_first_insn, g_slice_last_committed,
             g_slice_last_istat, g_slice_last_imask, g_slice_last_sr, g_slice_entry_deliverable);
    text.add("\"fn_entry_total\":%llu,\"sio_irq_total\":%u,", ull(fn_trace_entry_total()), uint32_t(sio_irq_total));
    text.add("\"sio_byte_seq\":%u,\"mc_max_state\":%d,\"mc_aborts\":%llu,\"mc_read_done\":%llu,\"tx_writes\":%llu,",
             uint32_t(sio_get_seq()), sio_get_mc_max_state(), ull(sio_get_mc_abort_count()),
             ull(sio_get_mc_read_done()), ull(sio_get_tx_writes()));
    // The server never pauses, steps or keeps a client socket open, so those read 0.
    text.add("\"psx_cycle_count\":%llu,\"frame_count\":%llu,\"paused\":0,\"step_count\":0,\"run_to\":0,"
             "\"client_connected\":0,\"window\":%d,",
             ull(psx_get_cycle_count()), ull(s_frame_count), window);
    text.add("\"recent_func_min\":\"0x%08X\",\"recent_func_max\":\"0x%08X\",\"recent_total\":%u,", hist.min, hist.max,
             hist.examined);
    text.add("\"pczero_count\":%llu,\"pczero_addr\":\"0x%08X\",\"pczero_ra\":\"0x%08X\",\"pczero_in_exc\":%u,"
             "\"pczero_async_rfe\":\"0x%08X\",\"pczero_dirty_safe\":\"0x%08X\",",
             ull(g_pczero_count), g_pczero_addr, g_pczero_ra, g_pczero_in_exc, g_pczero_async_rfe,
             g_pczero_dirty_safe);
    text.add("\"nestgate_depth\":%llu,\"nestgate_rfepend\":%llu,\"nestgate_escreason\":%llu,\"nestgate_iec\":%llu,"
             "\"hist\":[",
             ull(g_nestgate_depth), ull(g_nestgate_rfepend), ull(g_nestgate_escreason), ull(g_nestgate_iec));
    // Entries are written in the order left by the sort, highest count first. The 64 bytes kept
    // back cover the longest entry, 41 characters, and the closing brackets.
    for (int i = 0; i < hist.n && text.size() < 8128; ++i) {
        text.add("%s{\"func\":\"0x%08X\",\"count\":%u}", i == 0 ? "" : ",", hist.pairs[i].func, hist.pairs[i].count);
    }
    text.add("]}");
    text.send();
}
