// Debug commands over the GTE (registers, its recorder-less rings, the widescreen projection and
// the dome probe), the MDEC, precise vertices (PGXP and the corrections) and the census.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coproc/gte_precision.h"
#include "coproc/gte_widescreen.h"
#include "coproc/mdec.h"
#include "coproc/pgxp.h"
#include "debug/debug_command.h"
#include "debug/debug_device_reply.h"
#include "debug/debug_handlers.h"
#include "debug/debug_reply_text.h"
#include "debug/debug_server.h"
#include "cdrom/cdrom.h"
#include "frontend/front_control.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_ws_backdrop.h"
#include "gpu/gpu_ws_bg2d.h"
#include "gpu/gpu_ws_cull.h"
#include "gpu/gpu_ws_ui.h"
#include "gpu/gpu_ws.h"  // the native-wide state the GPU owns
#include "runtime/core/exceptions.h"
#include "sio/sio.h"
#include "runtime/core/cpu_state.h"

namespace {

// The integer arguments that treat this value as absent.
constexpr int32_t kAbsent = -123456789;

// Size of the three parallel arrays in handle_ws_dome_probe and the most slots the probe is asked
// to dump.
constexpr int kDomeProbeSlots = 48;

// Indexed by a trace record's kind. The list has 12 entries, and handle_mdec_trace passes that
// length by hand, so a new name needs the number there changed too. Kind 0 has no name.
const char* const kMdecKindNames[] = {nullptr,         "reset",        "ctrl_write",   "cmd_begin",
                                      "cmd_done",      "decode_done",  "dma_in_start", "dma_in_end",
                                      "dma_out_start", "dma_out_end",  "output_drained", "read_underflow"};

// An unsigned 64-bit argument read as text with C's base prefixes; `fallback` when absent.
uint64_t arg_u64(const char* line, const char* key, uint64_t fallback)
{
    // Base 0 means "0x10" is 16, "010" is 8 and "10" is 10. An empty string counts as absent,
    // while text that doesn't start with a number parses as 0.
    char text[32];
    if (json_get_str(line, key, text) == nullptr || text[0] == '\0') {
        return fallback;
    }
    return std::strtoull(text, nullptr, 0);
}

// One recorder-less GTE ring: the writer fills the entries, the reply wraps them.
template <typename Writer, typename Reply>
void gte_ring_reply(int32_t id, int32_t n, size_t per, size_t entries_extra, size_t reply_extra, Writer writer,
                    Reply reply)
{
    // Two buffers are needed, because the writer's JSON is first built here and then copied into
    // the reply. Each caller passes a reply_extra larger than entries_extra, which is the room for
    // the header around the entries. With n = 64, per = 720 and extras of 256 and 512, they hold
    // 46336 and 46592 bytes.
    std::vector<char> entries;
    DebugReplyText text;
    try {
        entries.assign(size_t(n) * per + entries_extra, '\0');
    } catch (...) {
        debug_reply_error(id, "oom");
        return;
    }
    if (!text.open(size_t(n) * per + reply_extra)) {
        debug_reply_error(id, "oom");
        return;
    }
    // The cast can't overflow with the callers here: the largest request is 512 * 720 + 256 =
    // 368896 bytes.
    const int32_t emitted = writer(entries.data(), int32_t(entries.size()));
    // A negative result is reported as 0 entries. The buffer was filled with zeros, so it reads as
    // an empty string if the writer put nothing there.
    reply(text, emitted < 0 ? 0 : emitted, entries.data());
    text.send();
}

// Zero and negative counts become 1, which keeps the n * per sizes in gte_ring_reply positive.
int32_t clamp_count(int32_t v, int32_t hi) { return v < 1 ? 1 : (v > hi ? hi : v); }

}  // namespace

// --- GTE. ---

void handle_gte_state(int32_t id, const char*)
{
    // The registers are read straight from this CPU state, so without one there is nothing to
    // report.
    const CPUState* cpu = debug_cpu_ptr;
    if (cpu == nullptr) {
        debug_reply_error(id, "no cpu");
        return;
    }
    DebugReplyText text;
    // The 64 registers take at most 13 characters each, 832 in all, so 2048 leaves ample room for
    // the header.
    if (!text.open(2048)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"gte_exec\":%llu,\"gte_ctrl\":[", id, (unsigned long long)gte_get_exec_count());
    for (int i = 0; i < 32; ++i) {
        text.add("%s\"0x%08X\"", i == 0 ? "" : ",", cpu->gte_ctrl[i]);
    }
    text.add("],\"gte_data\":[");
    for (int i = 0; i < 32; ++i) {
        text.add("%s\"0x%08X\"", i == 0 ? "" : ",", cpu->gte_data[i]);
    }
    text.add("]}");
    text.send();
}

// The pattern of the four GTE ring commands: one lambda fills the entries, the other wraps them in
// a header. Both capture by reference, which works because gte_ring_reply runs them before it
// returns.
void handle_gte_ring_dump(int32_t id, const char* line)
{
    const int32_t n = clamp_count(json_get_int(line, "count", 64), 512);
    // Any nonzero value counts as 1, and leaving it out also means 1.
    const int32_t newest = json_get_int(line, "newest", 1) != 0 ? 1 : 0;
    gte_ring_reply(
        id, n, 720, 256, 512, [&](char* buf, int32_t size) { return gte_rtp_ring_dump_json(buf, size, n, newest); },
        [&](DebugReplyText& text, int32_t emitted, const char* entries) {
            text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"emitted\":%d,\"entries\":[%s]}", id,
                     (unsigned long long)gte_rtp_ring_total(), emitted, entries);
        });
}

void handle_gte_intpl_dump(int32_t id, const char* line)
{
    const int32_t n = clamp_count(json_get_int(line, "count", 64), 512);
    const int32_t newest = json_get_int(line, "newest", 1) != 0 ? 1 : 0;
    const int32_t offset = json_get_int(line, "offset", 0);
    gte_ring_reply(
        id, n, 420, 256, 512, [&](char* buf, int32_t size) { return gte_intpl_ring_dump_json(buf, size, n, newest); },
        [&](DebugReplyText& text, int32_t emitted, const char* entries) {
            text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"emitted\":%d,\"offset\":%d,\"entries\":[%s]}", id,
                     (unsigned long long)gte_intpl_ring_total(), emitted, offset < 0 ? 0 : offset, entries);
        });
}

// Has no running total in its reply, unlike the other GTE dumps, and its entries need far less
// room: 96 bytes each.
void handle_gte_frame_stats(int32_t id, const char* line)
{
    const int32_t n = clamp_count(json_get_int(line, "frames", 120), 512);
    gte_ring_reply(
        id, n, 96, 256, 384, [&](char* buf, int32_t size) { return gte_fstat_dump_json(buf, size, n); },
        [&](DebugReplyText& text, int32_t emitted, const char* entries) {
            text.add("{\"id\":%d,\"ok\":true,\"emitted\":%d,\"frames\":[%s]}", id, emitted, entries);
        });
}

void handle_gte_latch_dump(int32_t id, const char* line)
{
    // The limit here is 256 entries, half of what the other GTE dumps allow.
    const int32_t n = clamp_count(json_get_int(line, "count", 64), 256);
    gte_ring_reply(
        id, n, 720, 256, 384, [&](char* buf, int32_t size) { return gte_latch_dump_json(buf, size, n); },
        [&](DebugReplyText& text, int32_t emitted, const char* entries) {
            text.add("{\"id\":%d,\"ok\":true,\"latch_total\":%llu,\"emitted\":%d,\"entries\":[%s]}", id,
                     (unsigned long long)gte_latch_total(), emitted, entries);
        });
}

// --- MDEC. ---

void handle_mdec_state(int32_t id, const char*)
{
    MdecDebugState s{};
    // trace_total is not part of this snapshot; it is read by a separate call while the reply is
    // being built.
    mdec_debug_get_state(&s);
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"command\":\"0x%08X\",\"expected_halfwords\":%u,\"input_count\":%u,"
        "\"output_size\":%u,\"output_pos\":%u,\"output_depth\":%u,\"output_signed\":%u,\"output_bit15\":%u,"
        "\"busy\":%u,\"input_full\":%u,\"enable_dma_in\":%u,\"enable_dma_out\":%u,\"last_status\":\"0x%08X\","
        "\"decode_macroblocks\":%u,\"decode_blocks\":%u,\"decode_stop_reason\":%u,\"decode_input_pos\":%u,"
        "\"decode_input_end\":%u,\"dma_in_words\":%u,\"dma_out_words\":%u,\"dma_read_underflows\":%u,"
        "\"trace_total\":%llu}",
        id, s.command, s.expected_halfwords, s.input_count, s.output_size, s.output_pos, s.output_depth,
        s.output_signed, s.output_bit15, s.busy, s.input_full, s.enable_dma_in, s.enable_dma_out, s.last_status,
        s.decode_macroblocks, s.decode_blocks, s.decode_stop_reason, s.decode_input_pos, s.decode_input_end,
        s.dma_in_words, s.dma_out_words, s.dma_read_underflows, (unsigned long long)mdec_debug_get_event_total());
}

// Works on event sequence numbers. The requested window is first fitted to what the ring still
// holds, then at most "count" events are copied, and only those determine the size of the reply.
void handle_mdec_trace(int32_t id, const char* line)
{
    const uint64_t total = mdec_debug_get_event_total();
    // The subtraction is guarded because the values are unsigned: with fewer events than the
    // capacity it would wrap to a huge number instead of giving 0.
    const uint64_t oldest = total < MDEC_TRACE_CAPACITY ? 0 : total - MDEC_TRACE_CAPACITY;
    // By default the window covers the latest 256 events: a total of 1000 gives 744 to 1000. With
    // fewer than 256 it starts at 0.
    uint64_t seq_lo = arg_u64(line, "seq_lo", total < 256 ? 0 : total - 256);
    // Events before this point have been overwritten, so an older start is moved up to the oldest
    // one still held.
    seq_lo = seq_lo < oldest ? oldest : seq_lo;
    uint64_t seq_hi = arg_u64(line, "seq_hi", total);
    seq_hi = seq_hi > total ? total : seq_hi;
    const int32_t count = device_arg_clamped(line, "count", 256, 1, int32_t(MDEC_TRACE_CAPACITY));
    std::vector<MdecTraceRecord> events;
    DebugReplyText text;
    try {
        events.resize(size_t(count));
    } catch (...) {
        debug_reply_error(id, "oom");
        return;
    }
    // An empty or reversed window skips the copy, and the client gets an empty list and not an
    // error.
    const uint32_t copied = seq_lo < seq_hi ? mdec_debug_copy_events(seq_lo, seq_hi, events.data(), uint32_t(count)) : 0;
    if (!text.open(size_t(copied) * 384 + 256)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"entries\":[", id,
             (unsigned long long)total, (unsigned long long)oldest, (unsigned long long)seq_lo,
             (unsigned long long)seq_hi);
    // The loop stops 128 bytes short of the per-record budget. For 10 events the limit is 3712 in
    // a buffer of 4096, leaving 384 bytes for the record that crosses it and the closing text. The
    // test keeps 0 - 128 from wrapping when nothing was copied.
    const size_t limit = copied * 384 > 128 ? size_t(copied) * 384 - 128 : 0;
    for (uint32_t i = 0; i < copied && text.size() < limit; ++i) {
        const MdecTraceRecord& e = events[i];
        text.add("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"value\":\"0x%08X\",\"command\":\"0x%08X\","
                 "\"input_count\":%u,\"expected_halfwords\":%u,\"output_size\":%u,\"output_pos\":%u,"
                 "\"macroblocks\":%u,\"blocks\":%u,\"stop_reason\":%u,\"underruns\":%u}",
                 i == 0 ? "" : ",", (unsigned long long)e.seq, e.frame,
                 device_code_name(kMdecKindNames, 12, e.kind, "unknown"), e.value, e.command, e.input_count,
                 e.expected_halfwords, e.output_size, e.output_pos, e.macroblocks, e.blocks, e.stop_reason,
                 e.underruns);
    }
    text.add("],\"emitted\":%u}", copied);
    text.send();
}

void handle_mdec_trace_clear(int32_t id, const char*)
{
    // Besides handle_mdec_trace, a clear can affect the trace_total that handle_mdec_state
    // reports, since both use the same event total.
    mdec_debug_clear();
    debug_reply_ok(id);
}

// Puts the movie skip settings next to live MDEC, CD and pad values, so one reply shows both what
// is configured and what the playback is doing.
void handle_fmv_state(int32_t id, const char*)
{
    uint32_t auto_skip = 0, total_table = 0, movie_id = 0, no_xa_hold = 0;
    const char* config_path = nullptr;
    debug_get_fmv_config(&auto_skip, &total_table, &movie_id, &no_xa_hold, &config_path);
    char escaped[kJsonEscapeBytes];
    // A null pointer must not reach the escaper, so a missing path is reported as the text
    // "(null)".
    json_escape_string(escaped, config_path != nullptr ? config_path : "(null)");
    MdecDebugState s{};
    mdec_debug_get_state(&s);
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"config_path\":\"%s\",\"auto_skip_fmv\":%d,\"fmv_skip_no_xa_hold\":%d,"
        "\"fmv_skip_total_table\":\"0x%08X\",\"fmv_skip_movie_id\":\"0x%08X\",\"mdec_decode_count\":%u,"
        "\"mdec_decode_macroblocks\":%u,\"mdec_dma_out_words\":%u,\"xa_stream_active\":%d,\"cd_dataready_fires\":%llu,"
        "\"cd_irq_delivered\":%llu,\"pad1\":\"0x%04X\"}",
        id, escaped, int(auto_skip), int(no_xa_hold), total_table, movie_id, mdec_get_decode_count(),
        s.decode_macroblocks, s.dma_out_words, cdrom_xa_stream_active(),
        (unsigned long long)cdrom_get_dataready_fires(), (unsigned long long)g_cdrom_deliver_count,
        unsigned(sio_get_pad_buttons()));
}

// --- PGXP and the corrections. ---

void handle_pgxp(int32_t id, const char* line)
{
    // For these three arguments -1 stands for absent, and any negative value leaves the setting
    // alone. A request without arguments is therefore a plain query.
    const int32_t geometry = json_get_int(line, "geometry", -1);
    const int32_t texture = json_get_int(line, "texture", -1);
    const int32_t cpu_mode = json_get_int(line, "cpu_mode", -1);
    if (geometry >= 0) {
        gte_geometry_correction_set(geometry);
        // Setting texture correction again re-derives whether the shadow must run.
        gpu_texture_correction_set(texture >= 0 ? texture : gpu_texture_correction_enabled());
    } else if (texture >= 0) {
        gpu_texture_correction_set(texture);
    }
    if (cpu_mode >= 0) {
        pgxp_set_cpu_mode(cpu_mode);
    }
    // json_get_int yields integers only, so the fraction is parsed by hand from the raw request
    // text.
    if (const char* key = std::strstr(line, "\"tolerance\"")) {
        const char* p = key + std::strlen("\"tolerance\"");
        // Skips the colon, blanks and an opening quote, so both "tolerance": 0.5 and "tolerance":
        // "0.5" are read as 0.5.
        while (*p == ' ' || *p == '\t' || *p == '"' || *p == ':') {
            ++p;
        }
        // Only text that begins like a number is used. With null or a word there, the tolerance
        // keeps its value.
        if ((*p >= '0' && *p <= '9') || *p == '-' || *p == '.') {
            pgxp_set_tolerance(float(std::strtod(p, nullptr)));
        }
    }
    // The values come from the getters after the changes, so the client sees what is in force and
    // not an echo of its request.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"enabled\":%d,\"cpu_mode\":%d,\"tolerance\":%.3f,\"suppress\":%u,\"active\":%d}", id,
        int(pgxp_enabled()), int(pgxp_cpu_mode()), double(pgxp_tolerance()), pgxp_test_suppress_depth(),
        pgxp_test_active());
}

// Read-only. It joins counters from three sources: geometry correction, texture correction and
// PGXP. Two keys are called "lookups": the outer one comes from geometry correction, the one
// inside "pgxp" from PgxpStats.
void handle_geom_correction(int32_t id, const char*)
{
    uint32_t lookups = 0, hits = 0, miss_unrecorded = 0, miss_ambiguous = 0;
    gte_geometry_correction_stats(&lookups, &hits, &miss_unrecorded, &miss_ambiguous);
    // The order of these five is fixed by the reply: attempts, armed, no_correction, no_source,
    // no_depth.
    uint64_t tc[5] = {};
    gpu_texture_correction_stats(&tc[0], &tc[1], &tc[2], &tc[3], &tc[4]);
    PgxpStats st{};
    pgxp_get_stats(&st);
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"geometry_correction\":%d,\"geometry_vertex_hits\":%u,\"perspective_triangles\":%u,"
        "\"texcorr\":{\"attempts\":%llu,\"armed\":%llu,\"no_correction\":%llu,\"no_source\":%llu,\"no_depth\":%llu},"
        "\"lookups\":%u,\"miss_unrecorded\":%u,\"miss_ambiguous\":%u,\"pgxp\":{\"enabled\":%d,\"cpu_mode\":%d,"
        "\"tolerance\":%.3f,\"lookups\":%llu,\"dataflow_hit\":%llu,\"fallback_hit\":%llu,\"native\":%llu,"
        "\"value_mismatch\":%llu,\"trunc_reject\":%llu,\"tolerance_reject\":%llu,\"w_valid\":%llu,\"produced\":%llu,"
        "\"swc2_stores\":%llu}}",
        id, gte_geometry_correction_enabled(), hits, gpu_texture_correction_hits(), (unsigned long long)tc[0],
        (unsigned long long)tc[1], (unsigned long long)tc[2], (unsigned long long)tc[3], (unsigned long long)tc[4],
        lookups, miss_unrecorded, miss_ambiguous, int(pgxp_enabled()), int(pgxp_cpu_mode()), double(pgxp_tolerance()),
        (unsigned long long)st.lookups, (unsigned long long)st.dataflow_hit, (unsigned long long)st.fallback_hit,
        (unsigned long long)st.native, (unsigned long long)st.value_mismatch, (unsigned long long)st.trunc_reject,
        (unsigned long long)st.tolerance_reject, (unsigned long long)st.w_valid, (unsigned long long)st.produced,
        (unsigned long long)st.swc2_stores);
}

// --- Widescreen projection. ---

void handle_ws_aspect(int32_t id, const char* line)
{
    const int32_t num = json_get_int(line, "num", -1);
    const int32_t den = json_get_int(line, "den", -1);
    // Both numbers are required. Rejecting zero and negatives here keeps a zero denominator away
    // from the projection.
    if (num <= 0 || den <= 0) {
        debug_reply_error(id, "need num>0 den>0 (4 3 = squash off)");
        return;
    }
    gte_set_display_aspect(num, den);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"num\":%d,\"den\":%d}", id, num, den);
}

// Not a query: a request without arguments switches the expansion on at 16:9, because each missing
// value has a default and the setter is called regardless.
void handle_ws_dome(int32_t id, const char* line)
{
    const int32_t on = json_get_int(line, "on", 1);
    const int32_t num = json_get_int(line, "num", 16);
    const int32_t den = json_get_int(line, "den", 9);
    gte_ws_set_dome_expand(on, num, den);
    // The setter got the raw number, while the reply reduces "on" to 0 or 1.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"num\":%d,\"den\":%d}", id, on != 0 ? 1 : 0, num, den);
}

void handle_ws_far_threshold(int32_t id, const char* line)
{
    // kAbsent is used and not -1, so that negative thresholds, -1 included, can still be set.
    // Without "t" the command only reports.
    const int32_t t = json_get_int(line, "t", kAbsent);
    if (t != kAbsent) {
        gte_ws_set_far_threshold(t);
    }
    int32_t sz_min = 0, sz_max = 0;
    uint32_t n = 0, far = 0;
    gte_ws_get_sz_stats(&sz_min, &sz_max, &n, &far);
    // With no samples counted, the minimum is replaced by 0, so the client isn't shown a minimum
    // that no sample produced.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"threshold\":%d,\"sz_min\":%d,\"sz_max\":%d,\"sz_n\":%u,\"sz_far\":%u}", id,
        gte_ws_get_far_threshold(), n == 0 ? 0 : sz_min, sz_max, n, far);
}

// Optionally switches the probe, then lists its slots with the busiest first. The three arrays are
// parallel, so the sort moves slot numbers in "order" and leaves the data in place.
void handle_ws_dome_probe(int32_t id, const char* line)
{
    const int32_t on = json_get_int(line, "on", -1);
    // Without "on" the probe is left as it is and only dumped, so "thr" has no effect by itself.
    if (on >= 0) {
        gte_dome_probe(on, json_get_int(line, "thr", -1));
    }
    uint32_t ra[kDomeProbeSlots];
    uint32_t n[kDomeProbeSlots];
    int32_t max_sz[kDomeProbeSlots];
    int32_t used = gte_dome_probe_dump(ra, n, max_sz, kDomeProbeSlots);
    // Keeps the count within the arrays, since it bounds every loop below.
    used = used < 0 ? 0 : (used > kDomeProbeSlots ? kDomeProbeSlots : used);
    int order[kDomeProbeSlots];
    // Largest count first; equal counts keep their slot order.
    for (int i = 0; i < used; ++i) {
        // Insertion sort: smaller counts move one place back until slot i fits. Counts 5, 9, 9
        // give the order 1, 2, 0; the strict comparison is what leaves slot 1 ahead of slot 2.
        int j = i;
        while (j > 0 && n[order[j - 1]] < n[i]) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = i;
    }
    char buf[4096];
    size_t len = size_t(std::snprintf(buf, sizeof buf, "{\"id\":%d,\"ok\":true,\"n\":%d,\"funcs\":[", id, used));
    // An entry takes at most 56 characters, so one started at length 4015 ends by 4071 and still
    // leaves room for the closing brackets in the 4096 bytes.
    for (int k = 0; k < used && len <= 4015; ++k) {
        const int s = order[k];
        len += size_t(std::snprintf(buf + len, sizeof buf - len, "%s{\"ra\":\"0x%08X\",\"n\":%u,\"max_sz\":%d}",
                                    k == 0 ? "" : ",", ra[s], n[s], max_sz[s]));
    }
    std::snprintf(buf + len, sizeof buf - len, "]}");
    debug_server_send_line(buf);
}

// --- Census. ---

void handle_ws_census(int32_t id, const char* line)
{
    // The command has two forms: "action" switches the census on or off and returns at once, and
    // otherwise "start" and "end" select a range to dump into a file. Any other action text falls
    // through to the dump form.
    char action[16];
    if (json_get_str(line, "action", action) != nullptr && (std::strcmp(action, "on") == 0 || std::strcmp(action, "off") == 0)) {
        // The text is already known to be "on" or "off", so the second letter is enough to tell
        // them apart.
        const int on = action[1] == 'n' ? 1 : 0;
        gpu_ws_census_set(on);
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"seq\":%llu}", id, on,
                              (unsigned long long)gpu_ws_census_seq());
        return;
    }
    const int32_t start = json_get_int(line, "start", -1);
    const int32_t end = json_get_int(line, "end", -1);
    if (start < 0 || end < 0) {
        debug_reply_error(id, "missing start/end (or action on|off)");
        return;
    }
    char name[256] = "psx_census.csv";
    json_get_str(line, "out", name);
    // The census writer opens the file itself, so it gets a checked path inside the folder.
    std::string path;
    const char* error = nullptr;
    // On failure the reply carries the path check's own error, and the census writer is never
    // called.
    if (!debug_output_path(name, &path, &error)) {
        debug_reply_error(id, error);
        return;
    }
    const int rows = gpu_ws_census_dump(uint32_t(start), uint32_t(end), path.c_str());
    // Only a negative result is an error. Zero rows is a success and is reported as such.
    if (rows < 0) {
        debug_reply_error(id, "census dump: cannot open file");
        return;
    }
    char escaped[kJsonEscapeBytes];
    // The client gets back the name it sent, not the resolved path that was handed to the writer.
    json_escape_string(escaped, name);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"rows\":%d,\"path\":\"%s\",\"seq\":%llu}", id, rows, escaped,
                          (unsigned long long)gpu_ws_census_seq());
}

// --- Widescreen presentation. ---

void handle_ws_nw(int32_t id, const char* line)
{
    const int32_t on = json_get_int(line, "on", -1);
    // Zero is a real value here, so only a negative or missing "on" turns the request into a
    // query.
    if (on >= 0) {
        psx_ws_set_native_wide(on);
    }
    // The mode and extra columns are read after the change, so they show the state that follows
    // from it.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_wide\":%d,\"mode\":%d,\"nw_extra\":%d}", id,
                          psx_ws_get_native_wide(), gpu_impl::ws_mode, gpu_impl::ws_nw_extra());
}

void handle_ws_hud_mode(int32_t id, const char* line)
{
    const int32_t tag_rects = json_get_int(line, "tag_rects", -1);
    // Unlike handle_ws_nw there is no query form: leaving the value out is an error.
    if (tag_rects < 0) {
        debug_reply_error(id, "missing tag_rects (0|1)");
        return;
    }
    gpu_ws_set_nw_hud_tag_rects(tag_rects != 0 ? 1 : 0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"tag_rects\":%d}", id, tag_rects != 0 ? 1 : 0);
}

void handle_ws_margin(int32_t id, const char* line)
{
    // The default is -2 because -1 has a meaning of its own, clearing the override. That makes a
    // missing value and anything below -1 the same error.
    const int32_t value = json_get_int(line, "value", -2);
    if (value < -1) {
        debug_reply_error(id, "missing value (>=0 to force, -1 to clear)");
        return;
    }
    gpu_ws_set_margin_override(value);
    WsDebugInfo info{};
    // Fetched after the override is set, so the reply can show the forced value beside the margins
    // reported with it.
    gpu_ws_get_debug(&info);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"override\":%d,\"x_margin\":%d,\"activation_margin\":%d,"
                          "\"active\":%d}",
                          id, value, info.margin, info.activation_margin, info.active);
}

void handle_ws_aspect_cone_site(int32_t id, const char* line)
{
    char text[32];
    // The text is tested first because json_get_addr would return its default 0 for a missing key,
    // which looks the same as a real address 0.
    if (json_get_str(line, "address", text) == nullptr || text[0] == '\0') {
        debug_reply_error(id, "missing address");
        return;
    }
    const uint32_t address = json_get_addr(line, "address", 0);
    WsAspectConeSiteDebug site{};
    // The mask drops the three segment bits, so 0x80012345 and 0xA0012345 both look up 0x00012345.
    // The reply sets the top bit again to show the address in its usual 0x8 form.
    if (gpu_ws_get_aspect_cone_site_debug(address & 0x1FFFFFFFu, &site) == 0) {
        debug_reply_error(id, "aspect-cone site not configured");
        return;
    }
    const uint64_t* c = site.counters;
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"address\":\"0x%08X\",\"calls\":%llu,\"identity_43\":%llu,\"vanilla_keep\":%llu,"
        "\"visible_keep\":%llu,\"guard_keep\":%llu,\"hysteresis_keep\":%llu,\"outside_reject\":%llu,"
        "\"queue_reject\":%llu}",
        id, site.address | 0x80000000u, (unsigned long long)c[0], (unsigned long long)c[1], (unsigned long long)c[2],
        (unsigned long long)c[3], (unsigned long long)c[4], (unsigned long long)c[5], (unsigned long long)c[6],
        (unsigned long long)c[7]);
}

// --- Backdrops and the UI prepass. ---

namespace {

// A hexadecimal text argument ("0x" optional); false when absent.
bool arg_hex(const char* line, const char* key, uint32_t* out)
{
    char text[40];
    // Only a missing key returns false. Unlike in arg_u64, an empty string counts as present and
    // gives 0.
    if (json_get_str(line, key, text) == nullptr) {
        return false;
    }
    const char* p = text;
    // Digits are hexadecimal even without the prefix, so "10" is 16.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
    }
    *out = uint32_t(std::strtoul(p, nullptr, 16));
    return true;
}

// Header, the owner's JSON body, closing brace.
void ring_json_reply(int32_t id, size_t size, int (*body)(char*, int))
{
    DebugReplyText text;
    std::vector<char> buf;
    try {
        buf.assign(size, '\0');
    } catch (...) {
        debug_reply_error(id, "alloc failed");
        return;
    }
    // Ends in a comma because the body is written straight after it as further members of the same
    // object.
    const int head = std::snprintf(buf.data(), size, "{\"id\":%d,\"ok\":true,", id);
    // Four bytes are held back from what the body may use. For size 65536 and an 18 character
    // header the limit is 65514.
    const int limit = int(size) - 4 - head;
    const int n = body(buf.data() + head, limit);
    // The result is treated like snprintf's, which can exceed the space given. With that limit of
    // 65514, a result of 70000 is cut to 65513 and the text ends at 18 + 65513 = 65531. Zero or a
    // negative adds nothing.
    const size_t end = size_t(head) + size_t(n > 0 ? (n < limit ? n : limit - 1) : 0);
    buf[end] = '\0';
    std::string reply(buf.data(), end);
    // An empty body leaves the comma after "ok":true with nothing behind it.
    if (reply.back() == ',') {
        reply.pop_back();
    }
    reply += "}";
    debug_server_send_line(reply.c_str());
}

}  // namespace

// The two commands differ only in the body function and the buffer size; the UI groups get eight
// times the room.
void handle_ws_backdrop_ring(int32_t id, const char*) { ring_json_reply(id, 65536, psx_ws_backdrop_ring_json); }
void handle_ws_ui_groups(int32_t id, const char*) { ring_json_reply(id, 524288, psx_ws_ui_groups_json); }

void handle_ws_backdrop_margin(int32_t id, const char* line)
{
    // Negative margins have a meaning here, so kAbsent and not -1 marks a missing argument.
    const int32_t m = json_get_int(line, "m", kAbsent);
    if (m != kAbsent) {
        g_ws_bd_margin = m;
    }
    // The sign selects the mode: any negative margin is "whole-row", 0 is "off" and a positive one
    // is "widen-cols".
    const char* mode = g_ws_bd_margin < 0 ? "whole-row" : (g_ws_bd_margin == 0 ? "off" : "widen-cols");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"margin\":%d,\"mode\":\"%s\"}", id, g_ws_bd_margin, mode);
}

void handle_ws_backdrop_stretch(int32_t id, const char* line)
{
    // Ties each argument to the global it sets, so another setting needs only a new row here and a
    // field in the reply.
    const struct {
        const char* key;
        int* target;
    } settings[] = {{"on", &g_ws_bd_stretch_on},
                    {"pct", &g_ws_bd_stretch_pct},
                    {"thresh", &g_ws_bd_phase_thresh},
                    {"mode", &g_ws_bd_phase_mode}};
    for (const auto& s : settings) {
        // Missing and negative values are skipped, so a request can change one setting and keep
        // the others, or change none and just read them.
        const int32_t v = json_get_int(line, s.key, -1);
        if (v >= 0) {
            *s.target = v;
        }
    }
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"on\":%d,\"pct\":%d,\"thresh\":%d,\"mode\":%d,\"dbg\":{\"applied\":%d,\"prims\":%d,"
        "\"wide_cur\":%d,\"base\":%d,\"wide_w\":%d,\"off\":%d,\"bd_lo\":\"%08x\",\"bd_hi\":\"%08x\",\"src_lo\":\"%08x\","
        "\"src_hi\":\"%08x\"}}",
        id, g_ws_bd_stretch_on, g_ws_bd_stretch_pct, g_ws_bd_phase_thresh, g_ws_bd_phase_mode, g_bdg_applied,
        g_bdg_prims, g_bdg_cur, g_bdg_base, g_bdg_w, g_bdg_off, g_ws_backdrop_lo, g_ws_backdrop_hi, g_bdg_src_lo,
        g_bdg_src_hi);
}

void handle_ws_dbg_stretch(int32_t id, const char* line)
{
    // All arguments are read before any global is written, and each is applied by itself, so a
    // request may carry any subset.
    const int32_t mode = json_get_int(line, "mode", -1);
    const int32_t pct = json_get_int(line, "pct", -1);
    uint32_t lo = 0, hi = 0, clut = 0;
    const bool has_lo = arg_hex(line, "lo", &lo);
    const bool has_hi = arg_hex(line, "hi", &hi);
    const bool has_clut = arg_hex(line, "clut", &clut);
    // Choosing a debug mode also forces the stretch on and the phase mode to 1, even for mode 0.
    // These are the same globals handle_ws_backdrop_stretch sets, so values set there are
    // overwritten.
    if (mode >= 0) {
        g_dbg_mode = mode;
        g_ws_bd_stretch_on = 1;
        g_ws_bd_phase_mode = 1;
    }
    if (pct >= 0) {
        g_ws_bd_stretch_pct = pct;
    }
    if (has_lo) {
        // Stored without the segment bits, like the upper bound below, so a bound may be given in
        // any segment form: 0x80100000 becomes 0x00100000.
        g_dbg_lo = lo & 0x1FFFFFFFu;
    }
    if (has_hi) {
        g_dbg_hi = hi & 0x1FFFFFFFu;
    }
    if (has_clut) {
        g_dbg_clut = int(clut & 0xFFFFu);
    }
    // The clut is masked again for printing because its global is a signed int; a value of -1
    // would otherwise print eight digits and not four.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"mode\":%d,\"on\":%d,\"pct\":%d,\"lo\":\"%08x\",\"hi\":\"%08x\",\"clut\":\"%04x\","
        "\"matched\":%d,\"matched_tagged\":%d,\"applied\":%d}",
        id, g_dbg_mode, g_ws_bd_stretch_on, g_ws_bd_stretch_pct, g_dbg_lo, g_dbg_hi, unsigned(g_dbg_clut) & 0xFFFFu,
        g_dbg_match_n, g_dbg_match_tagged, g_bdg_applied);
}

void handle_qalt_freshfix(int32_t id, const char* line)
{
    const int32_t on = json_get_int(line, "on", -1);
    if (on >= 0) {
        gpu_ws_qalt_set_freshfix(on);
    }
    int total = 0;
    // Stays -1 when no validation was asked for, which lets the client tell "not run" from 0, "run
    // and nothing bad".
    int bad = -1;
    if (json_get_int(line, "validate", 0) > 0) {
        bad = 0;
        // Runs after the setting above is applied, so one request can switch the fix and validate
        // with the new setting.
        total = gpu_ws_qalt_validate(&bad);
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freshfix\":%d,\"last_refill_cols\":%ld,\"validate_total\":%d,"
                          "\"validate_bad\":%d}",
                          id, gpu_ws_qalt_freshfix_get(), long(gpu_ws_qalt_refill_cols()), total, bad);
}
