// Debug commands over presentation and the renderers: the host and OpenGL present rings, the
// OpenGL coherence ring, the dispatch tail, renderer switches and their diagnostics.
#include <SDL.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "debug/debug_command.h"
#include "debug/debug_device_reply.h"
#include "debug/debug_handlers.h"
#include "debug/debug_reply_text.h"
#include "frontend/front_control.h"
#include "frontend/present.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_vk_renderer.h"
#include "runtime/recompiled/fntrace.h"

namespace {

// Answers debug commands about presentation and the renderers with JSON replies that carry the
// request's id. The ring handlers read a running total once, walk sequence numbers from a window
// start up to that total, and build the reply in a DebugReplyText that is sent when complete. The
// switch handlers leave a setting alone when its argument is missing or negative, and read it back
// afterwards so that the reply shows what took effect. The remaining handlers pass local storage
// for the renderer to fill before they reply.
const char* const kGlPresentNames[] = {"vram", "wide", "cpu", "blank", "interp"};
// Slot 0 has no name, so the named codes run from 1 ("flush") to 11 ("diff"). The handler passes
// the table length 12 by hand, as the others pass 5 and 4, so adding a name here means raising
// that number too.
const char* const kGlCoherenceNames[] = {nullptr, "flush", "fill", "copy_src", "copy",   "draw",
                                         "pack",  "ensure", "present", "upload", "peek", "diff"};
const char* const kPresentNames[] = {"blank", "native43", "wide", "canonical"};

}  // namespace

// Walks the presentation ring oldest first. The loop ends at total or when the text reaches its
// limit, so when records run long it is the newest ones that are left out.
void handle_present_ring(int32_t id, const char* line)
{
    const int32_t n = device_arg_clamped(line, "n", 300, 1, 4096);
    const uint64_t total = present_ring_total();
    DebugReplyText text;
    // The buffer is sized at 112 bytes a record plus 256 for the frame around them: the default n
    // of 300 gives 33856 bytes.
    if (!text.open(size_t(n) * 112 + 256)) {
        debug_reply_error(id, "alloc failed");
        return;
    }
    // Tested before a record is added, not after. Stopping here leaves 288 bytes of the buffer for
    // the record that crosses the limit and for the closing brackets.
    const size_t limit = size_t(n) * 112 - 32;
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"events\":[", id, (unsigned long long)total);
    bool first = true;
    for (uint64_t seq = window_a_first(total, PRESENT_RING_RECORDS, uint64_t(n)); seq < total && text.size() < limit;
         ++seq) {
        PresentRingRecord r{};
        // A sequence number whose record cannot be fetched is skipped. That is why the comma
        // depends on a flag and not on seq being the first of the window.
        if (present_ring_get(seq, &r) == 0) {
            continue;
        }
        text.add("%s[%llu,%u,\"%s\",%u,%u,%u,%u,%u,0,%d,%u,%u,%u]", first ? "" : ",", (unsigned long long)seq, r.frame,
                 device_code_name(kPresentNames, 4, r.kind, "?"), r.present_width, r.width, r.height, r.evidence,
                 r.presented_43, r.tag_age, r.nw_offset, r.gte_vertices, r.overhang);
        first = false;
    }
    text.add("]}");
    text.send();
}

void handle_gl_present_ring(int32_t id, const char* line)
{
    const int32_t n = device_arg_clamped(line, "n", 300, 1, 4096);
    const uint64_t total = gl_renderer_pres_total();
    DebugReplyText text;
    if (!text.open(size_t(n) * 112 + 256)) {
        debug_reply_error(id, "alloc failed");
        return;
    }
    const size_t limit = size_t(n) * 112 - 64;
    // The reply carries the current SDL tick count beside the records, so a reader can tell how
    // long ago each record's own tick value was taken.
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"now_ms\":%u,\"events\":[", id, (unsigned long long)total,
             SDL_GetTicks());
    bool first = true;
    for (uint64_t seq = window_a_first(total, 4096, uint64_t(n)); seq < total && text.size() < limit; ++seq) {
        GlPresentRecord r{};
        if (gl_renderer_pres_get(seq, &r) == 0) {
            continue;
        }
        text.add("%s[%llu,%u,\"%s\",%u,[%d,%d,%d,%d],[%d,%d,%d,%d],[%u,%u,%u],%u,[%u,%u,%u,%u]]", first ? "" : ",",
                 (unsigned long long)seq, r.frame, device_code_name(kGlPresentNames, 5, r.path, "?"), r.ticks, r.sx,
                 r.sy, r.sw, r.sh, r.dx, r.dy, r.dw, r.dh, r.win_r, r.win_g, r.win_b, r.gl_error, r.src_r, r.src_g,
                 r.src_b, r.src_valid);
        first = false;
    }
    text.add("]}");
    text.send();
}

// Lists coherence events, optionally only those from frame_min on. The frame filter runs inside
// the window already chosen by n, so it can only shorten the list and never reaches further back
// for older matches.
void handle_gl_coh_ring(int32_t id, const char* line)
{
    const int32_t n = device_arg_clamped(line, "n", 200, 1, 8192);
    const int32_t frame_min = json_get_int(line, "frame_min", -1);
    const uint64_t total = gl_renderer_coh_total();
    DebugReplyText text;
    const size_t capacity = size_t(n) * 64 + 64;
    if (!text.open(capacity)) {
        debug_reply_error(id, "alloc failed");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"events\":[", id, (unsigned long long)total);
    bool first = true;
    for (uint64_t seq = window_a_first(total, 65536, uint64_t(n)); seq < total && text.size() + 128 < capacity;
         ++seq) {
        GlCoherenceRecord r{};
        // The sign test has to come before the cast: the default of -1 would become 4294967295 as
        // unsigned and reject nearly every frame.
        if (gl_renderer_coh_get(seq, &r) == 0 || (frame_min >= 0 && r.frame < uint32_t(frame_min))) {
            continue;
        }
        text.add("%s[%llu,%u,\"%s\",%d,%d,%d,%d]", first ? "" : ",", (unsigned long long)seq, r.frame,
                 device_code_name(kGlCoherenceNames, 12, r.kind, "?"), r.x0, r.y0, r.x1, r.y1);
        first = false;
    }
    text.add("]}");
    text.send();
}

void handle_disp_ring(int32_t id, const char* line)
{
    const int32_t count = device_arg_clamped(line, "count", 64, 1, 128);
    const uint64_t total = g_disp_tail_seq;
    // The total is read once and used for the window, the head slot and the sequence numbers
    // below, so the three agree with each other.
    const HeadWindow w = head_window(uint64_t(count), total, PSX_DISP_TAIL_RECORDS, uint32_t(total % PSX_DISP_TAIL_RECORDS));
    DebugReplyText text;
    // No size test is needed in the loop. The longest entry is 116 characters, with both 64-bit
    // numbers at 20 digits, and so fits its 130 bytes; header and trailer take at most 70 of the
    // extra 128.
    if (!text.open(size_t(w.shown) * 130 + 128)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
    for (uint32_t k = 0; k < w.shown; ++k) {
        const PsxDispTailRecord& r = g_disp_tail[w.slot(k)];
        // The sequence number is worked out from the position, not read from the record: with 64
        // shown out of 1000, k runs from 936 to 999.
        text.add("%s{\"seq\":%llu,\"cycle\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\"}",
                 k == 0 ? "" : ",", (unsigned long long)(total - w.shown + k), (unsigned long long)r.cycle, r.pc, r.ra,
                 r.sp);
    }
    text.add("]}");
    text.send();
}

// Either argument may be given alone. The current pair is read first, so the one left out is
// written back unchanged by the set call.
void handle_scanline(int32_t id, const char* line)
{
    const int32_t on = json_get_int(line, "on", -1);
    const int32_t pct = json_get_int(line, "pct", -1);
    float strength = 0.0f;
    int current = psx_video_get_scanlines(&strength);
    if (on >= 0) {
        current = on != 0 ? 1 : 0;
    }
    // A percentage above 100 is ignored, not clamped, and the old strength stays.
    if (pct >= 0 && pct <= 100) {
        strength = float(pct) / 100.0f;
    }
    psx_video_set_scanlines(current, strength);
    const int now = psx_video_get_scanlines(&strength) != 0 ? 1 : 0;
    // Adding 0.5 rounds to the nearest percent: a strength of 0.126 is reported as 13, where plain
    // truncation would give 12.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"scanlines\":%d,\"strength_pct\":%d}", id, now,
                          int(strength * 100.0f + 0.5f));
}

void handle_gl_wide_fast(int32_t id, const char* line)
{
    const int32_t on = json_get_int(line, "on", -1);
    if (on >= 0) {
        gl_renderer_set_wide_fast(on != 0);
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d}", id, gl_renderer_get_wide_fast() ? 1 : 0);
}

void handle_gl_ws_ablate(int32_t id, const char* line)
{
    const int32_t mode = json_get_int(line, "mode", -1);
    if (mode >= 0) {
        gl_renderer_set_ws_ablate(uint32_t(mode));
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"mode\":%u}", id, gl_renderer_get_ws_ablate());
}

void handle_gl_interp(int32_t id, const char*)
{
    bool enabled = false;
    bool suspended = false;
    int history = 0;
    double host_hz = 0;
    double target_hz = 0;
    uint64_t swaps = 0;
    gl_renderer_interpolation_diag(&enabled, &suspended, &history, &host_hz, &target_hz, &swaps);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"suspended\":%d,\"history\":%d,\"host_hz\":%.3f,"
                          "\"target_hz\":%.3f,\"swaps\":%llu}",
                          id, enabled ? 1 : 0, suspended ? 1 : 0, history, host_hz, target_hz,
                          (unsigned long long)swaps);
}

void handle_gl_vram_diff(int32_t id, const char*)
{
    uint32_t count = 0;
    // An inverted box, with its minimum corner beyond its maximum, stands for no mismatch until
    // the renderer writes a real one.
    int32_t box[4] = {1024, 512, -1, -1};
    int32_t pos[16] = {};
    int32_t val[8] = {};
    const int result = gl_renderer_vram_diff(&count, box, pos, val);
    if (result <= 0) {
        debug_reply_error(id, "GL pipeline inactive");
        return;
    }
    int32_t dirty = 0;
    gl_renderer_diag(&dirty, nullptr, nullptr);
    std::string samples;
    // A positive result is one more than the number of samples, so 1 means a finished comparison
    // with none and 4 means three. The cap of 8 matches val, and pos holds an x and y pair for
    // each.
    for (int i = 0; i < result - 1 && i < 8; ++i) {
        char one[64];
        // Each value packs two 16-bit pixels, framebuffer in the low half and CPU copy in the high
        // half: 0x7FFF1234 prints as 0x1234, then 0x7FFF. Converting to unsigned first keeps the
        // shift free of sign extension.
        std::snprintf(one, sizeof one, "%s[%d,%d,\"0x%04X\",\"0x%04X\"]", i == 0 ? "" : ",", pos[i * 2], pos[i * 2 + 1],
                      unsigned(val[i]) & 0xFFFFu, (unsigned(val[i]) >> 16) & 0xFFFFu);
        samples += one;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"mismatches\":%u,\"bbox\":[%d,%d,%d,%d],\"gpu_dirty\":%d,"
                          "\"samples_xy_fbo_cpu\":[%s]}",
                          id, count, box[0], box[1], box[2], box[3], dirty, samples.c_str());
}

void handle_gl_fbo_peek(int32_t id, const char* line)
{
    const int32_t x = json_get_int(line, "x", 0);
    const int32_t y = json_get_int(line, "y", 0);
    const int32_t w = device_arg_clamped(line, "w", 8, 1, 128);
    const int32_t h = device_arg_clamped(line, "h", 1, 1, 128);
    // The clamps on w and h bound this to 16384 words, or 65536 hex digits in the reply. x and y
    // are not limited here; a zero return from the peek rejects the request.
    std::vector<uint16_t> words(size_t(w) * size_t(h));
    if (gl_renderer_fbo_peek(x, y, w, h, words.data()) == 0) {
        debug_reply_error(id, "GL pipeline inactive or rect out of range");
        return;
    }
    int32_t dirty = 0;
    GlUploadSummary up{};
    GlPackSummary pack{};
    gl_renderer_diag(&dirty, &up, &pack);
    std::string hex;
    hex.reserve(words.size() * 4);
    for (const uint16_t word : words) {
        char digits[8];
        // Zero padding gives each word exactly four digits, so the reader can split the unbroken
        // string.
        std::snprintf(digits, sizeof digits, "%04x", word);
        hex += digits;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"gpu_dirty\":%d,"
                          "\"pending\":[%d,%d,%d,%d,%d],\"pack\":[%d,%d,%d,%d,%d],\"hex\":\"%s\"}",
                          id, x, y, w, h, dirty, up.count, up.x0, up.y0, up.x1, up.y1, pack.pending, pack.x0, pack.y0,
                          pack.x1, pack.y1, hex.c_str());
}

void handle_frame_perf(int32_t id, const char*)
{
    // Nothing collects per-frame GPU timing: the aggregate never holds a sample.
    GlPerfAggregate aggregate{};
    gl_renderer_perf_aggregate(0, &aggregate);
    debug_reply_error(id, "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)");
}

void handle_vk_perf(int32_t id, const char* line)
{
    std::vector<char> buf(49152, '\0');
    if (vk_perf_json(buf.data(), buf.size(), json_get_int(line, "count", 60)) <= 0) {
        // The text goes into the reply unquoted, as JSON, so a failed call must still leave a
        // valid value there.
        std::snprintf(buf.data(), buf.size(), "[]");
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"vk_perf\":%s}", id, buf.data());
}
