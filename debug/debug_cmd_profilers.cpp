// Debug commands over the function-entry and function-exit trace, the profilers (phase sampler,
// host stack profile, starvation ring), the parity and device-event traces and the translation
// diagnostics.
#include <cstdlib>
#include <cstring>

#include "debug/debug_handlers_ovl.h"
#include "debug/debug_reply_text.h"
#include "debug/debug_server.h"
#include "debug/debug_trace_state.h"
#include "debug/device_trace.h"
#include "debug/fn_trace.h"
#include "debug/parity_trace.h"
#include "frontend/runtime_perf.h"
#include "runtime/core/starvation_ring.h"
#include "xlate/text_xlate.h"

namespace {

using ull = unsigned long long;

// The dump loops of handle_parity_dump and handle_devtrace_dump stop at literal sizes derived from
// this one, 2048 and 256 bytes lower. Change all three together, or the room kept for the last
// record and the closing text is lost.
constexpr size_t kBigDumpBytes = 12582912;  // 12 MiB

int clamp_int(int32_t v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : int(v)); }

// An embedded text of another subsystem: its length cut to the buffer, "null" when empty.
const char* embedded(char* buf, size_t size, long length)
{
    // A length equal to or above the buffer size becomes size - 1, so the terminator below stays
    // inside the buffer: with 49152 bytes, a length of 60000 gives 49151. Zero and negative
    // lengths give 0, which is reported as null. The size must be at least 1.
    const size_t n = length <= 0 ? 0 : (size_t(length) < size ? size_t(length) : size - 1);
    buf[n] = '\0';
    return n == 0 ? "null" : buf;
}

// The common window of the function dumps.
struct FnWindow {
    // Both ranges are half-open: seq_lo and addr_lo are included, seq_hi and addr_hi are not.
    uint64_t seq_lo, seq_hi;
    uint32_t addr_lo, addr_hi;
    // Limits the records written to the reply, not the records scanned.
    int count;
};

// Without arguments the window covers the last 1048576 records, any function address below
// 0xFFFFFFFF and up to 256 matches. The bounds are not yet checked against what the ring still
// holds; fn_dump does that.
FnWindow fn_dump_parse(const char* line, uint64_t total)
{
    FnWindow w;
    // The test keeps the unsigned subtraction from wrapping while the trace is short: a total of
    // 3000000 starts at 1951424, a total of 500 starts at 0.
    w.seq_lo = total > 1048576 ? total - 1048576 : 0;
    w.seq_hi = total;
    trace_arg_based(line, "seq_lo", &w.seq_lo);
    trace_arg_based(line, "seq_hi", &w.seq_hi);
    w.addr_lo = json_get_addr(line, "addr_lo", 0);
    w.addr_hi = json_get_addr(line, "addr_hi", 0xFFFFFFFFu);
    w.count = clamp_int(json_get_int(line, "count", 256), 1, 2048);
    return w;
}

// Shared body of the entry and exit dumps. It scans upwards from seq_lo and stops at count
// matches, so a full reply holds the oldest matches of the window; a client continues by asking
// again with seq_lo one past the last seq it received. The record_bytes argument must be at least
// the longest text that emit can write for one record, since both the buffer size and the stop
// test rest on it.
template <typename Record, typename Emit>
void fn_dump(int32_t id, const char* line, const Record* ring, uint64_t total, size_t record_bytes, Emit emit)
{
    if (ring == nullptr) {
        debug_reply_error(id, "not initialized");
        return;
    }
    FnWindow w = fn_dump_parse(line, total);
    // The extra 256 bytes are for the header and the closing text. With the default 256 entries of
    // 640 bytes this comes to 164096.
    const size_t capacity = size_t(w.count) * record_bytes + 256;
    DebugReplyText text;
    if (!text.open(capacity)) {
        debug_reply_error(id, "oom");
        return;
    }
    // The ring keeps the last kFnTraceRingSize records, so lower sequence numbers have had their
    // slots reused.
    const uint64_t oldest = total > kFnTraceRingSize ? total - kFnTraceRingSize : 0;
    if (w.seq_hi > total) {
        w.seq_hi = total;
    }
    // Without this a request for overwritten records would read newer ones from the same slots. If
    // the window ends up empty or reversed, the loop does not run and the reply has an empty
    // entries list.
    if (w.seq_lo < oldest) {
        w.seq_lo = oldest;
    }
    // The window is printed after clamping, so the client sees the range really scanned and can
    // tell when its request reached back too far.
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"entries\":[", id,
             ull(total), ull(oldest), ull(w.seq_lo), ull(w.seq_hi));
    int emitted = 0;
    // The last condition ends the dump while there is still room for a whole record, so the list
    // can be closed properly.
    for (uint64_t seq = w.seq_lo; seq < w.seq_hi && emitted < w.count && capacity - text.size() > record_bytes; ++seq) {
        // The slot is the low bits of the sequence number, which works because the ring size is a
        // power of two.
        const Record& r = ring[seq & kFnTraceRingMask];
        if (r.func >= w.addr_lo && r.func < w.addr_hi) {
            emit(text, emitted == 0 ? "" : ",", r);
            ++emitted;
        }
    }
    text.add("],\"emitted\":%d}", emitted);
    text.send();
}

// Handles the arguments that the parity and device trace controls have in common. Reset runs
// before arm, so one request can do both without the reset touching what is recorded after arming.
// An arm value other than 0 or 1, including the default -1, leaves the arming as it is. The result
// of arm is dropped, as the callers read the state back for their reply.
void send_trace_ctl(const char* line, void (*reset)(), bool (*arm)(int))
{
    if (json_get_int(line, "reset", 0) != 0) {
        reset();
    }
    const int32_t a = json_get_int(line, "arm", -1);
    if (a == 0 || a == 1) {
        arm(a);
    }
}

}  // namespace

// --- Function-entry and function-exit trace. ---

void handle_fn_filter(int32_t id, const char* line)
{
    uint32_t lo = 0;
    uint32_t hi = 0;
    bool active = false;
    // The current bounds are loaded first, so a request that gives only lo or only hi changes that
    // one and keeps the other.
    fn_trace_filter_get(&lo, &hi, &active);
    trace_arg_addr(line, "lo", &lo);
    trace_arg_addr(line, "hi", &hi);
    fn_trace_filter_set(lo, hi);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"active\":%d}", id, lo, hi, 1);
}

void handle_fn_disable(int32_t id, const char*)
{
    fn_trace_filter_off();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":0}", id);
}

void handle_fn_clear(int32_t id, const char*)
{
    fn_trace_clear();
    debug_reply_ok(id);
}

// Both capacities come from the same constant because the entry and exit rings share one size,
// which fn_dump also relies on.
void handle_fn_stats(int32_t id, const char*)
{
    const FnTraceCounters c = fn_trace_counters();
    uint32_t lo = 0;
    uint32_t hi = 0;
    bool active = false;
    fn_trace_filter_get(&lo, &hi, &active);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"entry_total\":%llu,\"exit_total\":%llu,\"stack_top\":%d,"
                          "\"unmatched_returns\":%llu,\"stack_overflows\":%llu,\"tail_calls\":%llu,"
                          "\"entry_capacity\":%llu,\"exit_capacity\":%llu,\"filter_lo\":\"0x%08X\","
                          "\"filter_hi\":\"0x%08X\",\"active\":%d,\"direct_seen\":%llu,\"direct_no_cpu\":%llu,"
                          "\"direct_filtered\":%llu}",
                          id, ull(fn_trace_entry_total()), ull(fn_trace_exit_total()), c.stack_top,
                          ull(c.unmatched_returns), ull(c.stack_overflows), ull(c.tail_calls), ull(kFnTraceRingSize),
                          ull(kFnTraceRingSize), lo, hi, active ? 1 : 0, ull(c.direct_seen), ull(c.direct_no_cpu),
                          ull(c.direct_filtered));
}

void handle_fn_entry_dump(int32_t id, const char* line)
{
    // 640 is the text budget for one record. The format below needs about 300 characters with
    // every number at its widest; check that sum again when adding fields.
    fn_dump(id, line, fn_trace_entry_ring(), fn_trace_entry_total(), 640,
            [](DebugReplyText& text, const char* sep, const FnEntryRecord& r) {
                text.add("%s{\"seq\":%llu,\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                         "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t1\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\","
                         "\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"depth\":%u,\"frame\":%u,\"exit_seq\":%llu}",
                         sep, ull(r.seq), r.func, r.ra, r.a0, r.a1, r.a2, r.a3, r.t1, r.s0, r.s1, r.s2, r.s3, r.depth,
                         r.frame, ull(r.exit_seq));
            });
}

void handle_fn_exit_dump(int32_t id, const char* line)
{
    fn_dump(id, line, fn_trace_exit_ring(), fn_trace_exit_total(), 512,
            [](DebugReplyText& text, const char* sep, const FnExitRecord& r) {
                text.add("%s{\"seq\":%llu,\"entry_seq\":%llu,\"func\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\","
                         "\"depth\":%u,\"frame\":%u}",
                         sep, ull(r.seq), ull(r.entry_seq), r.func, r.v0, r.v1, r.depth, r.frame);
            });
}

// Returns the newest entries in ascending order with no address or sequence filter. Unlike fn_dump
// it fetches each record through fn_trace_entry_at, and its records carry no depth or exit_seq.
void handle_fn_entry_tail(int32_t id, const char* line)
{
    if (fn_trace_entry_ring() == nullptr) {
        debug_reply_error(id, "not initialized");
        return;
    }
    const int count = clamp_int(json_get_int(line, "count", 64), 1, 256);
    const size_t capacity = size_t(count) * 512 + 256;
    DebugReplyText text;
    if (!text.open(capacity)) {
        debug_reply_error(id, "oom");
        return;
    }
    const uint64_t total = fn_trace_entry_total();
    const uint64_t oldest = total > kFnTraceRingSize ? total - kFnTraceRingSize : 0;
    // The comparison avoids wrapping below zero when fewer than count records exist: a total of
    // 1000 with count 64 starts at 936, a total of 10 starts at 0.
    uint64_t from = uint64_t(count) >= total ? 0 : total - uint64_t(count);
    if (from < oldest) {
        from = oldest;
    }
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, ull(total));
    int emitted = 0;
    // The limit lies 512 bytes below the capacity, which holds one more record and the closing
    // text. Even with count 1 it is 256, above the length of the header, so the single record is
    // still written.
    for (uint64_t seq = from; seq < total && text.size() < size_t(count) * 512 - 256; ++seq) {
        const FnEntryRecord* r = fn_trace_entry_at(seq);
        // A sequence number with no record is passed over, so emitted can be lower than count.
        if (r == nullptr) {
            continue;
        }
        text.add("%s{\"seq\":%llu,\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                 "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t1\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\","
                 "\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"frame\":%u}",
                 emitted == 0 ? "" : ",", ull(r->seq), r->func, r->ra, r->a0, r->a1, r->a2, r->a3, r->t1, r->s0, r->s1,
                 r->s2, r->s3, r->frame);
        ++emitted;
    }
    text.add("],\"emitted\":%d}", emitted);
    text.send();
}

// --- Profilers. ---

void handle_phase_profile(int32_t id, const char* line)
{
    // The reply repeats this clamped window as window_s even when some of its seconds had no
    // usable bucket.
    const int window = clamp_int(json_get_int(line, "window", 10), 1, 62);
    const uint64_t now = phase_sampler_now_ms() / 1000;
    uint64_t samples = 0, interp = 0, native = 0, compiled = 0, gpu = 0, exc = 0;
    // Starts at 1 because the current second is still being filled. The second condition stops
    // before second 0 is passed: at now = 3 a window of 10 reads seconds 2, 1 and 0.
    for (int k = 1; k <= window && uint64_t(k) <= now; ++k) {
        const uint64_t second = now - uint64_t(k);
        const PhaseBucket b = phase_sampler_bucket(int(second % kPhaseBuckets));
        // Buckets are reused in a circle, so a slot may still hold an older second. Its own stamp
        // decides whether it belongs to the window.
        if (b.second != second) {
            continue;
        }
        samples += b.total;
        interp += b.interp;
        native += b.native;
        compiled += b.compiled;
        gpu += b.gpu;
        exc += b.exception;
    }
    // Exception samples are left out of this sum, so they do not reduce other and their share
    // stands beside the rest. For 1000 samples with 200 interp, 500 native, 100 compiled and 50
    // gpu, other is 150 and its share 0.15.
    const uint64_t known = interp + native + compiled + gpu;
    const uint64_t other = samples > known ? samples - known : 0;
    // With no samples the share is 0 rather than a division by zero, which could not be printed as
    // a JSON number.
    auto share = [samples](uint64_t n) { return samples == 0 ? 0.0 : double(n) / double(samples); };
    const PhaseTotals t = phase_sampler_totals();
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"window_s\":%d,\"samples\":%u,\"interp_samples\":%u,\"interp_share\":%.4f,"
        "\"native_samples\":%u,\"native_share\":%.4f,\"static_samples\":%u,\"static_share\":%.4f,\"gpu_samples\":%u,"
        "\"gpu_share\":%.4f,\"other_samples\":%u,\"other_share\":%.4f,\"exc_samples\":%u,\"exc_share\":%.4f,"
        "\"samples_total\":%llu,\"interp_total\":%llu}",
        id, window, uint32_t(samples), uint32_t(interp), share(interp), uint32_t(native), share(native),
        uint32_t(compiled), share(compiled), uint32_t(gpu), share(gpu), uint32_t(other), share(other), uint32_t(exc),
        share(exc), ull(t.samples), ull(t.interp));
}

// Picks the slots with the highest counts by insertion into a sorted list, highest first, and
// returns how many were kept. The out array needs room for top entries after clamping, at most 64.
// With top 2 and counts 5, 9, 7 the list goes 5, then 9 5, then 9 7.
int phase_hot_select(const PhaseHotSlot* slots, uint32_t n, int top, PhaseHotSlot* out)
{
    top = clamp_int(top, 1, 64);
    int kept = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const PhaseHotSlot& s = slots[i];
        // Address 0 marks an unused slot.
        if (s.addr == 0) {
            continue;
        }
        if (kept == top) {
            // On a tie with the last kept entry the earlier slot stays. The strict comparison in
            // the shift below likewise leaves equal counts in slot order.
            if (s.count <= out[kept - 1].count) {
                continue;
            }
            --kept;  // the last kept entry gives way
        }
        int at = kept;
        while (at > 0 && out[at - 1].count < s.count) {
            out[at] = out[at - 1];
            --at;
        }
        out[at] = s;
        ++kept;
    }
    return kept;
}

void handle_phase_hot(int32_t id, const char* line)
{
    const int top = json_get_int(line, "top", 20);
    char set[16] = "native";
    json_get_str(line, "set", set);
    // Only the first letter counts: anything starting with s selects the compiled set, shown as
    // static in the reply, and any other text selects native.
    const bool native = set[0] != 's';
    // Static to keep the table off the stack, so the handler must not run twice at the same time.
    // The same holds for the static buffers in the handlers below.
    static PhaseHotSlot slots[kPhaseHotSlots];
    for (uint32_t i = 0; i < kPhaseHotSlots; ++i) {
        slots[i] = phase_sampler_hot_slot(native, i);
    }
    PhaseHotSlot best[64];
    const int kept = phase_hot_select(slots, kPhaseHotSlots, top, best);
    const PhaseTotals t = phase_sampler_totals();
    // Shares are taken against all samples of the chosen set, not just the listed ones, so they
    // need not add up to 1.
    const uint64_t total = native ? t.native : t.compiled;
    DebugReplyText text;
    if (!text.open(4096)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"set\":\"%s\",\"phase_samples_total\":%llu,\"hash_drops\":%llu,\"top\":[", id,
             native ? "native" : "static", ull(total), ull(native ? t.native_drops : t.compiled_drops));
    // Stopping at 4000 leaves 96 bytes, enough for one more entry of at most 68 characters and the
    // closing brackets. With very large counts the list can therefore end before top is reached.
    for (int i = 0; i < kept && text.size() < 4000; ++i) {
        text.add("%s{\"addr\":\"0x%08X\",\"samples\":%llu,\"share\":%.4f}", i == 0 ? "" : ",", best[i].addr,
                 ull(best[i].count), total == 0 ? 0.0 : double(best[i].count) / double(total));
    }
    text.add("]}");
    text.send();
}

void handle_stack_profile(int32_t id, const char*)
{
    static char buf[24576];
    // Cleared first so that text from an earlier request is not sent again if the call writes
    // nothing; the reply then has null.
    buf[0] = '\0';
    stack_profile_json(buf, sizeof buf);  // the text stays closed when it is cut
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"sp\":%s}", id, buf[0] == '\0' ? "null" : buf);
}

void handle_ce_profile(int32_t id, const char*)
{
    static char buf[49152];
    const int n = ce_profile_json(buf, sizeof buf);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"ce\":%s}", id, embedded(buf, sizeof buf, n));
}

// Works in two passes: the first walks back from the newest record and notes the sequence numbers
// that match, the second prints them oldest first. When more than count records match, the newest
// are the ones kept.
void handle_starv_ring(int32_t id, const char* line)
{
    const int count = clamp_int(json_get_int(line, "count", 128), 1, 2048);
    const int32_t kind = json_get_int(line, "kind", -1);
    const uint64_t total = starvation_ring_total();
    static uint64_t picked[2048];
    int n = 0;
    StarvationRecord r = {};
    // The total is one past the newest sequence number, so seq is lowered before each read and the
    // loop ends without wrapping at 0.
    for (uint64_t seq = total; seq > 0 && n < count;) {
        --seq;
        // Records are lost from the old end first, so once one is gone nothing older can be found
        // either.
        if (starvation_ring_get(seq, &r) == 0) {
            break;
        }
        // A negative kind matches every record. Otherwise only the low byte is compared, so 257
        // selects the same records as 1.
        if (kind < 0 || r.kind == uint8_t(kind & 0xFF)) {
            picked[n++] = seq;
        }
    }
    const size_t capacity = size_t(n) * 160 + 256;
    DebugReplyText text;
    if (!text.open(capacity)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"returned\":%d,\"entries\":[", id, ull(total), n);
    bool first = true;
    for (int i = n - 1; i >= 0 && capacity - text.size() >= 192; --i) {
        // The record is read a second time and may have been overwritten since the first pass. It
        // is then skipped, so the list can be shorter than the returned value in the header, and
        // the comma depends on first rather than on the index.
        if (starvation_ring_get(picked[i], &r) == 0) {
            continue;
        }
        text.add("%s{\"seq\":%llu,\"kind\":%u,\"cyc\":%llu,\"us\":%llu,\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\","
                 "\"in_exc\":%u}",
                 first ? "" : ",", ull(r.seq), unsigned(r.kind), ull(r.cycle), ull(r.us), r.func, r.store_pc,
                 unsigned(r.in_exception));
        first = false;
    }
    text.add("]}");
    text.send();
}

// --- Parity and device-event traces. ---

void handle_parity_ctl(int32_t id, const char* line)
{
    send_trace_ctl(line, parity_trace_reset, parity_trace_arm);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"frozen\":%d,\"total\":%llu}", id,
                          parity_trace_is_armed() ? 1 : 0, parity_trace_is_frozen() ? 1 : 0, ull(parity_trace_total()));
}

void handle_devtrace_ctl(int32_t id, const char* line)
{
    send_trace_ctl(line, device_trace_reset, device_trace_arm);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%llu}", id, device_trace_is_armed() ? 1 : 0,
                          ull(device_trace_total()));
}

namespace {

// Decides whether two samples may be folded into one. Only the kind, the two tcb fields and the
// watched values count; seq, cycle, frame, pc, ra, sp and the details of the last writes may
// differ.
bool same_state(const ParityTraceRecord& a, const ParityTraceRecord& b)
{
    return a.kind == b.kind && a.tcb_epc == b.tcb_epc && a.tcb_state == b.tcb_state &&
           std::memcmp(a.value, b.value, sizeof a.value) == 0;
}

}  // namespace

// Copies up to count records out of the trace and prints them from that copy. With transitions
// set, runs of unchanged kind 0 records become a single entry, so emitted can be far below count,
// which is the number fetched.
void handle_parity_dump(int32_t id, const char* line)
{
    const int count = clamp_int(json_get_int(line, "count", 131072), 1, 131072);
    const bool transitions = json_get_int(line, "transitions", 0) != 0;
    auto* records = static_cast<ParityTraceRecord*>(std::malloc(sizeof(ParityTraceRecord) * size_t(count)));
    DebugReplyText text;
    if (records == nullptr || !text.open(kBigDumpBytes)) {
        // Either allocation may have failed; freeing a null pointer does nothing, so one path
        // covers both cases.
        std::free(records);
        debug_reply_error(id, "oom");
        return;
    }
    const int n = parity_trace_get(records, count);
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"frozen\":%d,\"count\":%u,\"entries\":[", id,
             ull(parity_trace_total()), parity_trace_is_armed() ? 1 : 0, parity_trace_is_frozen() ? 1 : 0, unsigned(n));
    unsigned emitted = 0;
    // The limit is 2048 bytes below kBigDumpBytes, kept for one more of these long records and the
    // closing text.
    for (int i = 0; i < n && text.size() <= 12580864;) {
        int last = i;
        // Other kinds are never folded, and one of them between two equal samples ends the run.
        if (transitions && records[i].kind == 0) {
            while (last + 1 < n && records[last + 1].kind == 0 && same_state(records[last + 1], records[i])) {
                ++last;
            }
        }
        // The last record of the run is printed, so seq, cycle and frame tell when the state was
        // last seen. If records 4 to 7 are equal, record 7 is printed with reps 4 and the loop
        // goes on at 8.
        const ParityTraceRecord& r = records[last];
        const uint32_t* w = r.value;
        const uint32_t* p = r.wpc;
        const uint64_t* c = r.wcycle;
        const uint32_t* f = r.wframe;
        const uint32_t* t = r.wtcb;
        text.add("%s{\"seq\":%llu,\"frame\":%u,\"cycle\":%llu,\"reps\":%u,\"kind\":\"%s\",\"cur_tcb\":\"0x%08X\","
                 "\"pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"epc\":\"0x%08X\",\"state\":\"0x%08X\","
                 "\"target\":\"0x%08X\",\"w\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"],"
                 "\"wwpc\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"],"
                 "\"wwcy\":[%llu,%llu,%llu,%llu,%llu,%llu],\"wwf\":[%u,%u,%u,%u,%u,%u],"
                 "\"wwt\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"]}",
                 emitted == 0 ? "" : ",", ull(r.seq), r.frame, ull(r.cycle), unsigned(last - i + 1),
                 parity_kind_str(r.kind), r.current_tcb, r.pc, r.ra, r.sp, r.tcb_epc, r.tcb_state, r.target, w[0], w[1],
                 w[2], w[3], w[4], w[5], p[0], p[1], p[2], p[3], p[4], p[5], ull(c[0]), ull(c[1]), ull(c[2]), ull(c[3]),
                 ull(c[4]), ull(c[5]), f[0], f[1], f[2], f[3], f[4], f[5], t[0], t[1], t[2], t[3], t[4], t[5]);
        ++emitted;
        i = last + 1;
    }
    std::free(records);
    text.add("],\"emitted\":%u}", emitted);
    text.send();
}

// The filters apply after the fetch, so count limits the records examined rather than the matches,
// unlike the function dumps. A narrow cycle range or a single source may need a larger count to
// find its events.
void handle_devtrace_dump(int32_t id, const char* line)
{
    const int count = clamp_int(json_get_int(line, "count", 65536), 1, 1048576);
    uint64_t cyc_lo = 0;
    // The upper bound is exclusive, and the default is the largest 64-bit value, so in practice
    // nothing is cut off.
    uint64_t cyc_hi = ~uint64_t(0);
    trace_arg_based(line, "cyc_lo", &cyc_lo);
    trace_arg_based(line, "cyc_hi", &cyc_hi);
    const int32_t src = json_get_int(line, "src", -1);
    auto* events = static_cast<DeviceTraceRecord*>(std::malloc(sizeof(DeviceTraceRecord) * size_t(count)));
    DebugReplyText text;
    if (events == nullptr || !text.open(kBigDumpBytes)) {
        std::free(events);
        debug_reply_error(id, "oom");
        return;
    }
    const int n = device_trace_get(events, count);
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"count\":%u,\"events\":[", id,
             ull(device_trace_total()), device_trace_is_armed() ? 1 : 0, unsigned(n));
    unsigned emitted = 0;
    // Stops 256 bytes short of the buffer, room for one more event and the closing text.
    for (int i = 0; i < n && text.size() <= 12582656; ++i) {
        const DeviceTraceRecord& e = events[i];
        // A negative src, the default, accepts every source.
        if (e.cycle < cyc_lo || e.cycle >= cyc_hi || (src >= 0 && e.source != uint32_t(src))) {
            continue;
        }
        text.add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"srcn\":%u,\"src\":\"%s\",\"detail\":%u}",
                 emitted == 0 ? "" : ",", ull(e.seq), ull(e.cycle), e.frame, e.source, device_source_str(e.source),
                 e.value);
        ++emitted;
    }
    std::free(events);
    text.add("],\"emitted\":%u}", emitted);
    text.send();
}

// --- Translation diagnostics. ---

void handle_xlate(int32_t id, const char* line)
{
    static char buf[1048576];
    char sub[32] = "stats";
    json_get_str(line, "sub", sub);
    // The sub argument chooses the report, stats by default. A result of zero or less reaches the
    // client as null through embedded, still with ok true.
    const int n = text_xlate_debug_json(sub, buf, int(sizeof buf));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"xlate\":%s}", id, embedded(buf, sizeof buf, n));
}
