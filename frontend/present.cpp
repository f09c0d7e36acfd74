/*
 * Each frame, present_frame reads the GPU's display state, picks one of four picture kinds, logs
 * it in the ring and sends it to a presenter. OpenGL can show it from its own framebuffer;
 * otherwise the pixels are staged in sdl_pixel_buf and go to OpenGL or to the SDL renderer, whose
 * objects are made on demand. The widescreen functions keep projection, aspect and logical width
 * in step, and the picture kind depends on that state. The load and boot functions only set flags
 * and counters, which take effect at the next present_frame.
 */
#include "frontend/present.h"

#include <SDL.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <numeric>

#include "coproc/gte_widescreen.h"
#include "coproc/mdec.h"
#include "debug/debug_server.h"
#include "frontend/frame_pacing.h"
#include "frontend/frame_smoothing.h"
#include "frontend/host_osd.h"
#include "frontend/present_shot.h"
#include "frontend/video_pending.h"
#include "gpu/gpu.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_render.h"
#include "platform/host_time.h"
#include "runtime/core/latency_ring.h"
#include "runtime/core/psx_log.h"
#include "runtime/recompiled/fntrace.h"

namespace pending = video_pending;

bool g_gl_active = false;
int g_gl_fbo_present = 1;
int g_video_scale = 1;
uint8_t g_video_aa = 1;
int g_video_fmv_filter = 0;
int g_video_aspect_num = 4;
int g_video_aspect_den = 3;
int g_logical_w = 640;
uint8_t g_ws_native_wide = 1;
uint8_t g_ws_adaptive_view = 0;
int g_ws_adaptive_max_num = 16;
int g_ws_adaptive_max_den = 9;
uint8_t g_ws_hud_sprt = 0;
uint32_t g_ws_anchor_addr = 0;

uint8_t g_ws_engaged = 1;
// No computed mode equals -1, so the first refresh while engaged gets past the unchanged test and
// configures everything.
int g_ws_projection_mode = -1;
int g_ws_projection_num = 4;
int g_ws_projection_den = 3;
int g_netplay_local_viewport = 0;

SDL_Window* sdl_window = nullptr;
SDL_Renderer* sdl_renderer = nullptr;
SDL_Texture* sdl_texture = nullptr;
uint32_t* sdl_pixel_buf = nullptr;
uint32_t g_present_slow_count = 0;

namespace {

constexpr uint32_t OPAQUE_BLACK = 0xFF000000u;
// 640 x 4, the texture's width at the largest scale present_scale() returns.
constexpr int PAD_ROW_PIXELS = 2560;

// The staging buffer's scale (its size is scale^2 times the 1x size); 0 = none.
int s_stage_scale = 0;
// The texture's current scale mode; -1 = unknown.
int s_scale_mode = -1;

uint32_t s_pad_row[PAD_ROW_PIXELS];
bool s_pad_row_ready = false;

// The last software present's rectangles, re-shown while the guest is paused.
SDL_Rect s_sw_hold_src{};
SDL_Rect s_sw_hold_dst{};
bool s_sw_hold_valid = false;

// Set once a blank display has been shown, so later blank frames leave the window alone. A visible
// picture, a loaded state or a boot clears it.
uint8_t s_disabled_frame_presented = 0;
uint8_t s_force_present_after_load = 0;

// Black movie frames still owed; depth24_stage_scanout takes one off for each frame it blanks.
int s_d24_cutover_blank = 0;
// 1 when the MDEC has been idle long enough for its next activity to count as a new movie. It
// starts at 1 so that the first movie qualifies.
int s_d24_saw_gap = 1;
// Whether the MDEC was busy at the previous 24-bit frame; a cut-over needs the change from 0 to 1.
int s_d24_prev_mdec = 0;

PresentRingRecord s_pres_ring[PRESENT_RING_RECORDS];
// Counts every commit and is never wrapped to the ring's size: record seq lives in slot seq %
// 4096, and the total tells which records are still held.
uint64_t s_pres_ring_total = 0;

int present_scale() { return std::clamp(g_video_scale, 1, 4); }

// Saturates instead of wrapping: -5 becomes 0 and 70000 becomes 65535.
uint16_t cap16(int64_t v) { return uint16_t(std::clamp<int64_t>(v, 0, 0xFFFF)); }

void reset_cutover()
{
    s_d24_cutover_blank = 0;
    s_d24_saw_gap = 1;
    s_d24_prev_mdec = 0;
}

// Asks SDL only when the mode differs from the cached one. The cache describes the current
// texture, so whoever replaces or destroys that texture must update s_scale_mode too.
void set_scale_mode(SDL_ScaleMode mode)
{
    if (sdl_texture && s_scale_mode != int(mode)) {
        SDL_SetTextureScaleMode(sdl_texture, mode);
        s_scale_mode = int(mode);
    }
}

void present_black_sdl()
{
    if (!sdl_renderer && ensure_sw_sdl_present() != 0) {
        return;
    }
    SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
    SDL_RenderClear(sdl_renderer);
    host_osd_draw_sdl(sdl_renderer);
    SDL_RenderPresent(sdl_renderer);
}

// Movie cut-over: a new movie (MDEC busy again after a gap) starts with two black frames.
void note_depth24(bool depth24)
{
    if (!depth24) {
        reset_cutover();
        return;
    }
    // The short window tells whether the MDEC is decoding now, the long one whether a pause is
    // still part of the same movie.
    const int m3 = mdec_recently_active(3) ? 1 : 0;
    int cut;
    // A first movie finds the gap flag at 1, so it blanks two frames and clears the flag. If
    // decoding stalls for longer than the short window but not the long one, the flag stays 0 and
    // the restart is not blanked. Once the long window is empty the flag returns to 1 and the next
    // start is blanked again.
    if (mdec_recently_active(30)) {
        cut = m3 && s_d24_saw_gap;
    } else {
        s_d24_saw_gap = 1;
        cut = m3;
    }
    if (cut && !s_d24_prev_mdec) {
        s_d24_cutover_blank = 2;
        s_d24_saw_gap = 0;
    }
    s_d24_prev_mdec = m3 != 0;
}

// `blendable`: a picture the frame blend may mix (neither 24-bit nor wide, staged at factor 1).
void present_sw(const GpuDisplayInfo& info, int sw, int sh, int picture_h, bool fit, bool blendable)
{
    const int s = present_scale();
    // The blend works on the staging pixels, so it has to run before they are uploaded. It is left
    // out while 60 fps smoothing is on.
    if (blendable && !g_smooth_60fps) {
        frame_blend_sdl(sdl_pixel_buf, sw, sh);
    }
    // present_frame has already allocated staging for this scale, so the allocation step in here
    // keeps the buffer and the pixels just staged in it.
    if ((!sdl_renderer || !sdl_texture) && ensure_sw_sdl_present() != 0) {
        return;
    }
    const SDL_Rect src{0, 0, sw, sh};
    SDL_UpdateTexture(sdl_texture, &src, sdl_pixel_buf, sw * 4);
    // The black row goes directly below the picture, so a picture that fills the texture's full
    // height has no room for it and needs none.
    if (sw > 0 && sh > 0 && sh < PRESENT_STAGE_H * s) {
        // Filtering at the picture's bottom edge then samples black, not last frame's rows.
        if (!s_pad_row_ready) {
            std::fill(std::begin(s_pad_row), std::end(s_pad_row), OPAQUE_BLACK);
            s_pad_row_ready = true;
        }
        const SDL_Rect pad{0, sh, std::min(sw, PAD_ROW_PIXELS), 1};
        SDL_UpdateTexture(sdl_texture, &pad, s_pad_row, pad.w * 4);
    }
    const PresentRect d = present_sw_destination(fit, picture_h, s, g_logical_w);
    const SDL_Rect dst{d.x, d.y, d.w, d.h};
    // Movies in 24-bit mode are drawn unfiltered whatever g_video_aa says.
    set_scale_mode(info.depth24 || !g_video_aa ? SDL_ScaleModeNearest : SDL_ScaleModeLinear);
    SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
    SDL_RenderClear(sdl_renderer);
    SDL_RenderCopy(sdl_renderer, sdl_texture, &src, &dst);
    host_osd_draw_sdl(sdl_renderer);
    // The capture reads the render target, whose contents SDL does not guarantee after
    // SDL_RenderPresent, so it must come before that call. It follows the OSD, so anything drawn
    // over the picture is in the shot.
    present_shot_capture_sdl(sdl_renderer, dst);
    s_sw_hold_src = src;
    s_sw_hold_dst = dst;
    s_sw_hold_valid = true;

    latency_ring_mark(2);
    const uint64_t t0 = host_clock_counter();
    SDL_RenderPresent(sdl_renderer);
    const uint64_t t1 = host_clock_counter();
    latency_ring_mark(3);

    const uint64_t freq = host_clock_frequency();
    // Whole milliseconds are compared: 250.9 ms truncates to 250 and is not slow, 251 ms is. A
    // clock frequency of 0 skips the test and its division.
    if (freq != 0 && !g_present_vsync_disabled && (t1 - t0) * 1000 / freq > PRESENT_SLOW_MS) {
        ++g_present_slow_count;
        // The count is a running total, so the three slow presents need not be consecutive. If SDL
        // refuses the change, the flag stays clear and the next slow present tries again.
        if (g_present_slow_count >= PRESENT_SLOW_VSYNC_OFF && SDL_RenderSetVSync(sdl_renderer, 0) == 0) {
            g_present_vsync_disabled = 1;
        }
    }
}

}  // namespace

const char* present_kind_name(int kind)
{
    switch (kind) {
    case PRESENT_BLANK:
        return "blank";
    case PRESENT_NATIVE43:
        return "native43";
    case PRESENT_WIDE:
        return "wide";
    case PRESENT_CANONICAL:
        return "canonical";
    default:
        return "?";
    }
}

// --- Present ring. ---

PresentRingRecord* present_ring_commit(int kind, int width, int height, int present_width)
{
    pending::WsPresentDebug dbg{};
    pending::gpu_ws_get_debug(&dbg);
    PresentRingRecord& r = s_pres_ring[s_pres_ring_total % PRESENT_RING_RECORDS];
    r.frame = dbg.frame;
    r.width = cap16(width);
    r.height = cap16(height);
    r.present_width = cap16(present_width);
    r.nw_offset = cap16(int64_t(dbg.nw_offset) * 2);
    r.kind = uint8_t(kind);
    r.fallback = 0;
    r.evidence = dbg.evidence;
    r.presented_43 = dbg.presented_43;
    // Computed in 64 bits so that a tag stamp ahead of the frame counter gives a small negative
    // age rather than a huge unsigned one.
    const int64_t age = int64_t(uint32_t(s_frame_count)) - int64_t(dbg.last_tag_stamp);
    r.tag_age = age >= INT_MIN && age <= INT_MAX ? int32_t(age) : 0x7FFFFFFF;
    r.gte_vertices = cap16(dbg.gte_vertices_prev);
    r.overhang = cap16(dbg.overhang_prev);
    ++s_pres_ring_total;
    return &r;
}

uint64_t present_ring_total() { return s_pres_ring_total; }

int present_ring_get(uint64_t seq, PresentRingRecord* out)
{
    const uint64_t total = s_pres_ring_total;
    // After 5000 commits, records 904 to 4999 can be read: 5000 - 904 is exactly 4096, while
    // record 903 has been overwritten. Unsigned subtraction is fine because seq >= total is
    // rejected first.
    if (seq >= total || total - seq > PRESENT_RING_RECORDS) {
        return 0;
    }
    *out = s_pres_ring[seq % PRESENT_RING_RECORDS];
    return 1;
}

void present_ring_reset_for_test()
{
    s_pres_ring_total = 0;
    std::fill(std::begin(s_pres_ring), std::end(s_pres_ring), PresentRingRecord{});
}

// --- Widescreen projection and the adaptive view. ---

void refresh_widescreen_projection()
{
    if (!g_ws_engaged) {
        return;
    }
    const int num = g_video_aspect_num;
    const int den = g_video_aspect_den;
    int mode;
    // Cross-multiplied, so 8:6 or 640:480 counts as 4:3 without reducing the fraction.
    if (num * 3 == den * 4) {
        mode = 0;
    } else if (g_netplay_local_viewport == 1) {
        // This netplay viewport gets the stretched mode even when native wide is on.
        mode = 1;
    } else {
        mode = g_ws_native_wide ? 2 : 1;
    }
    if (mode == g_ws_projection_mode && num == g_ws_projection_num && den == g_ws_projection_den) {
        return;
    }
    g_ws_projection_mode = mode;
    g_ws_projection_num = num;
    g_ws_projection_den = den;
    // Only the stretched mode squeezes the geometry in the GTE. The other two keep 4:3 there;
    // native wide shows more of the scene through a wider picture instead.
    if (mode == 1) {
        gte_set_display_aspect(num, den);
    } else {
        gte_set_display_aspect(4, 3);
    }
    // The anchor address and the HUD flag are passed along only here, so they have to be set
    // before the mode or aspect changes.
    pending::gpu_ws_configure(num, den, g_ws_anchor_addr, g_ws_hud_sprt, mode);
}

void widescreen_engage()
{
    if (g_ws_engaged) {
        refresh_widescreen_projection();
        return;
    }
    // The BIOS and the boot screens stay 4:3 in a widescreen configuration.
    if (fntrace_is_game_started()) {
        g_ws_engaged = 1;
        // Forgets the last applied mode, so the refresh below configures the projection even if
        // mode and aspect match the stored ones.
        g_ws_projection_mode = -1;
        refresh_widescreen_projection();
    }
}

void adaptive_view_aspect(int w, int h, int max_num, int max_den, int* num, int* den)
{
    *num = 4;
    *den = 3;
    // Windows of 4:3 or narrower keep 4:3, with one pixel of tolerance. 641 x 480 gives 640 * 3 =
    // 1920 against 480 * 4 = 1920 and stays 4:3; 642 x 480 gives 1923 and becomes 107:80.
    if (int64_t(w - 1) * 3 <= int64_t(h) * 4) {
        return;
    }
    // With a 16:9 maximum, 1920 x 1200 compares 17280 with 19200, is below the limit and reduces
    // by 240 to 8:5. 2560 x 1080 compares 23040 with 17280 and is held at 16:9.
    if (int64_t(w) * max_den < int64_t(h) * max_num) {
        const int g = std::gcd(w, h);
        *num = w / g;
        *den = h / g;
    } else {
        *num = max_num;
        *den = max_den;
    }
}

void adaptive_view_update()
{
    if (!g_ws_adaptive_view || !sdl_window) {
        return;
    }
    int w = 0, h = 0;
    SDL_GetWindowSize(sdl_window, &w, &h);
    if (w <= 0 || h <= 0) {
        return;
    }
    int num = 4, den = 3;
    adaptive_view_aspect(w, h, g_ws_adaptive_max_num, g_ws_adaptive_max_den, &num, &den);
    if (num == g_video_aspect_num && den == g_video_aspect_den) {
        return;
    }
    // The aspect globals must be stored first: present_set_logical_size and
    // refresh_widescreen_projection both read them rather than take arguments.
    g_video_aspect_num = num;
    g_video_aspect_den = den;
    pending::gl_renderer_set_display_aspect(num, den);
    if (sdl_renderer) {
        present_set_logical_size(present_scale());
    }
    refresh_widescreen_projection();
}

// --- The present. ---

PresentRect present_sw_destination(bool fit, int picture_height, int scale, int logical_w)
{
    const int d = PRESENT_LOGICAL_H * scale;
    if (!fit) {
        return {0, 0, logical_w, d};
    }
    // At 16:9 and scale 1 the logical width is 853, so the 640-wide area starts at x = (853 - 640)
    // / 2 = 106.
    PresentRect r{(logical_w - PRESENT_STAGE_W * scale) / 2, 0, PRESENT_STAGE_W * scale, d};
    if (picture_height <= 239) {
        // Short pictures keep their proportion: one picture line is two window lines at 1x.
        const int64_t area = int64_t(picture_height) * d;
        // At scale 1, 224 lines give 224 * 480 / 240 = 448 window lines, placed at y = 16. The
        // minimum of 1 keeps the rectangle from being empty when the picture height is 0.
        r.h = area <= 239 ? 1 : int(area / 240);
        r.y = (d - r.h) / 2;
    }
    return r;
}

void depth24_stage_scanout(const GpuDisplayInfo* info, uint32_t* dst, int width)
{
    if (!dst || width <= 0) {
        return;
    }
    // The cap bounds every write below: dst has to hold at most 576 rows of width pixels.
    const int frame = std::min(info->frame_lines, PRESENT_STAGE_H);
    if (frame <= 0) {
        return;
    }
    std::fill(dst, dst + size_t(frame) * size_t(width), OPAQUE_BLACK);
    int rows = 0;
    const int start = info->visible_start;
    if (start >= 0 && start < frame) {
        rows = std::max(0, std::min(info->height, frame - start));
        for (int i = 0; i < rows; ++i) {
            gpu_depth24_present_row(info, i + info->top_crop, dst + size_t(start + i) * size_t(width), width);
        }
    }
    // Fewer than 8 columns would make the start of the blanked edge negative. Returning here also
    // leaves the cut-over count untouched, since no picture row was staged.
    if (width < 8 || rows == 0) {
        return;
    }
    if (s_d24_cutover_blank > 0) {
        --s_d24_cutover_blank;
        std::fill(dst + size_t(start) * size_t(width), dst + size_t(start + rows) * size_t(width), OPAQUE_BLACK);
        return;
    }
    // The last 8 columns are never shown: the uploads of a frame rarely reach them cleanly.
    const int limit = gpu_depth24_rgb_limit(info->display_x, width);
    // At width 320, a limit of 300 blanks columns 300 to 319. A limit of 316 is pulled back to
    // 312, and one outside 1 to 319 is ignored, which also gives 312.
    const int from = std::min(limit >= 1 && limit <= width - 1 ? limit : width - 8, width - 8);
    for (int i = 0; i < rows; ++i) {
        uint32_t* row = dst + size_t(start + i) * size_t(width);
        std::fill(row + from, row + width, OPAQUE_BLACK);
    }
}

void present_frame()
{
    if (s_force_present_after_load && g_gl_active) {
        pending::gl_renderer_flush_cpu_uploads();
    }
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    const bool depth24 = info.depth24 != 0;
    // Runs before the blank-display return, so the cut-over state stays current while the screen
    // is off.
    note_depth24(depth24);

    if (info.disabled || info.width <= 0 || info.height <= 0) {
        smooth_60_present(nullptr, 0, 0, 0);
        present_ring_commit(PRESENT_BLANK, info.width, info.height, 0);
        // Only the first frame of a blank stretch is drawn. A loaded state overrides this, because
        // the window may still show a picture from before the load.
        if (s_disabled_frame_presented && !s_force_present_after_load) {
            return;  // the window keeps its last image
        }
        s_disabled_frame_presented = 1;
        s_force_present_after_load = 0;
        if (g_gl_active) {
            pending::gl_renderer_present_blank();
        } else {
            present_black_sdl();
        }
        return;
    }

    s_disabled_frame_presented = 0;
    s_force_present_after_load = 0;
    const int s = present_scale();
    // A 24-bit picture is staged with its black borders, so it takes the whole frame's line count
    // where that is known.
    int height = depth24 && info.frame_lines != 0 ? info.frame_lines : info.height;
    int pw = info.width;
    int kind;
    bool fit;
    int suspend;
    if (depth24) {
        kind = PRESENT_NATIVE43;
        fit = true;
        suspend = 1;
    } else if (!g_ws_engaged || pending::gpu_ws_present_native_43()) {
        kind = PRESENT_NATIVE43;
        fit = true;
        suspend = 1;
    } else if (pending::ws_native_wide_active() && gr_wide_supported()) {
        kind = PRESENT_WIDE;
        pw = info.width + pending::ws_nw_extra();
        fit = false;
        suspend = mdec_recently_active(2) ? 1 : 0;
    } else {
        kind = PRESENT_CANONICAL;
        // With native wide off, a wider aspect means the GTE has squeezed the scene, and
        // stretching over the whole area undoes that. With it on, a canonical frame keeps its 4:3
        // shape.
        fit = g_ws_native_wide != 0;
        suspend = mdec_recently_active(2) ? 1 : 0;
    }
    if (g_gl_active) {
        pending::gl_renderer_set_interpolation_suspended(suspend);
    }
    PresentRingRecord* record = present_ring_commit(kind, info.width, height, pw);

    if (g_gl_active) {
        if (g_gl_fbo_present && !depth24) {
            if (kind != PRESENT_WIDE) {
                pending::gl_renderer_present_vram(info.display_x, info.display_y, pw, height, g_video_aa, fit ? 1 : 0);
                return;
            }
            // A failed wide present carries on into the staging code, after the sync that brings
            // the CPU side up to date.
            if (pending::gl_renderer_present_wide_fbo(info.display_x, info.display_y, height, g_video_aa)) {
                return;
            }
            pending::gl_renderer_sync_cpu();
        } else if (!g_gl_fbo_present && !depth24) {
            pending::gl_renderer_sync_cpu();
        }
    }

    // CPU staging. The buffer holds 640 x 576 pixels per scale step squared: a display record that
    // claims more (the GPU's horizontal range allows it) is cut to what fits.
    if ((!sdl_pixel_buf || s_stage_scale < s) && !present_alloc_staging(s)) {
        return;
    }
    uint32_t* buf = sdl_pixel_buf;
    height = std::min(height, PRESENT_STAGE_H);
    // Staged pixels per picture pixel on each side; 24-bit frames and plain CPU scan-out stay at
    // 1.
    int m = 1;
    if (depth24) {
        pw = std::min(pw, PRESENT_STAGE_W);
        depth24_stage_scanout(&info, buf, pw);
    } else {
        bool staged = false;
        if (kind == PRESENT_WIDE) {
            // Rows are packed, so width may exceed 640 as long as the area fits: 240 lines allow
            // 368640 / 240 = 1536 pixels. The same bound holds at higher factors while gr_scale()
            // is no larger than s, as both area and buffer grow with the square.
            pw = std::min(pw, PRESENT_STAGE_W * PRESENT_STAGE_H / std::max(height, 1));
            if (gr_render_wide_display(buf, pw * gr_scale() * 4, info.display_x, info.display_y, height) >= 1) {
                m = gr_scale();
                staged = true;
            } else {
                // The frame was logged as wide before rendering was tried, so its record is
                // corrected in place rather than committed twice.
                record->kind = PRESENT_CANONICAL;
                record->fallback = 1;
                record->present_width = cap16(info.width);
                kind = PRESENT_CANONICAL;
                fit = g_ws_native_wide != 0;
                pw = info.width;
            }
        }
        if (!staged) {
            pw = std::min(pw, PRESENT_STAGE_W);
            if (s >= 2) {
                gr_render_display_hires(buf, pw * s * 4, info.display_x, info.display_y, pw, height);
                m = s;
            } else {
                for (int y = 0; y < height; ++y) {
                    uint32_t* row = buf + size_t(y) * size_t(pw);
                    for (int x = 0; x < pw; ++x) {
                        row[x] = gpu_display_pixel_argb(&info, x, y);
                    }
                }
            }
        }
    }
    const int sw = pw * m;
    const int sh = height * m;
    // Called for movies and 4:3 frames as well, with a last argument of 0; it is 1 only for
    // widescreen pictures on the software path.
    smooth_60_present(buf, sw, sh, !g_gl_active && !depth24 && kind != PRESENT_NATIVE43 ? 1 : 0);
    if (g_gl_active) {
        pending::gl_renderer_set_fmv_filter(g_video_fmv_filter);
        pending::gl_renderer_present(buf, sw, sh, g_video_aa, fit ? 1 : 0, 0);
        return;
    }
    present_sw(info, sw, sh, height, fit, !depth24 && kind != PRESENT_WIDE && m == 1);
}

// --- SDL objects of the software present. ---

SDL_Renderer* present_create_sw_renderer(SDL_Window* window)
{
    // SDL reads the driver hint while creating a renderer, so it has to be set before the first
    // attempt.
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
    Uint32 flags = SDL_RENDERER_ACCELERATED;
    if (present_effective_swap_interval() != 0) {
        flags |= SDL_RENDERER_PRESENTVSYNC;
    }
    SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, flags);
    if (!renderer) {
        renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED);
    }
    return renderer;
}

SDL_Texture* present_create_sw_texture(SDL_Renderer* renderer, int scale)
{
    SDL_Texture* texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                             PRESENT_STAGE_W * scale, PRESENT_STAGE_H * scale);
    if (texture) {
        const SDL_ScaleMode mode = g_video_aa ? SDL_ScaleModeLinear : SDL_ScaleModeNearest;
        SDL_SetTextureScaleMode(texture, mode);
        // Records the new texture's mode, so that set_scale_mode does not trust the value left by
        // an earlier one.
        s_scale_mode = int(mode);
    }
    return texture;
}

void present_set_logical_size(int scale)
{
    const int den = g_video_aspect_den > 0 ? g_video_aspect_den : 3;
    // 16:9 at scale 2 gives 2 * 16 * 480 / 9 = 1706. A width below 1 or above 16384 falls back to
    // the 4:3 width, 640 * scale.
    const int64_t w = int64_t(scale) * g_video_aspect_num * PRESENT_LOGICAL_H / den;
    g_logical_w = w > 0 && w <= 16384 ? int(w) : PRESENT_STAGE_W * scale;
    if (sdl_renderer) {
        SDL_RenderSetLogicalSize(sdl_renderer, g_logical_w, PRESENT_LOGICAL_H * scale);
    }
}

bool present_alloc_staging(int scale)
{
    scale = std::clamp(scale, 1, 4);
    if (sdl_pixel_buf && s_stage_scale >= scale) {
        return true;
    }
    // The new block is obtained before the old one is freed, so a failure leaves the old buffer
    // and its scale usable. Old pixels are not copied. Scale 2 takes 4 * 1,474,560 = 5,898,240
    // bytes.
    void* buf = std::calloc(size_t(scale) * size_t(scale), PRESENT_STAGE_BYTES_1X);
    if (!buf) {
        return false;
    }
    std::free(sdl_pixel_buf);
    sdl_pixel_buf = static_cast<uint32_t*>(buf);
    s_stage_scale = scale;
    return true;
}

int ensure_sw_sdl_present()
{
    if (!sdl_window) {
        return -1;
    }
    const int s = present_scale();
    // Pieces made before a failure are kept, and the next call resumes with the missing ones. The
    // renderer comes first because the texture belongs to it.
    if (!sdl_renderer) {
        sdl_renderer = present_create_sw_renderer(sdl_window);
        if (!sdl_renderer) {
            psx_log_err("netplay SW present: SDL_CreateRenderer failed: %s", SDL_GetError());
            return -1;
        }
        present_set_logical_size(s);
    }
    if (!sdl_texture) {
        sdl_texture = present_create_sw_texture(sdl_renderer, s);
        if (!sdl_texture) {
            psx_log_err("netplay SW present: SDL_CreateTexture failed: %s", SDL_GetError());
            return -1;
        }
    }
    if (!present_alloc_staging(s)) {
        psx_log_err("netplay SW present: staging alloc failed");
        return -1;
    }
    return 0;
}

void rewind_pause_present()
{
    pending::psx_rewind_present_tick(SDL_GetTicks());
    if (g_gl_active) {
        pending::gl_renderer_set_interpolation_suspended(1);
        pending::gl_renderer_present_hold_last();
        return;
    }
    if (!sdl_renderer) {
        return;
    }
    SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
    SDL_RenderClear(sdl_renderer);
    // The texture still holds the last uploaded picture, so the saved rectangles are enough to
    // draw it again without staging.
    if (s_sw_hold_valid && sdl_texture) {
        SDL_RenderCopy(sdl_renderer, sdl_texture, &s_sw_hold_src, &s_sw_hold_dst);
    }
    host_osd_draw_sdl(sdl_renderer);
    SDL_RenderPresent(sdl_renderer);
}

// --- Lifecycle. ---

// A movie that was already running in the loaded state continues: no cut-over blank for it.
void presentation_note_state_loaded()
{
    smooth_60_present(nullptr, 0, 0, 0);
    s_force_present_after_load = 1;
    s_disabled_frame_presented = 0;
    s_d24_cutover_blank = 0;
    s_d24_saw_gap = 0;
    s_d24_prev_mdec = gpu_display_is_depth24() != 0 ? 1 : 0;
}

void presentation_note_snapshot_loaded(int movie)
{
    s_d24_cutover_blank = 0;
    if (movie) {
        s_d24_saw_gap = 0;
        // The condition covers both tests: a 24-bit display or recent MDEC work marks the movie as
        // running, and its next frame then does not look like a start.
        s_d24_prev_mdec = gpu_display_is_depth24() != 0 || mdec_recently_active(8) ? 1 : 0;
        s_force_present_after_load = 1;
        s_disabled_frame_presented = 0;
    }
}

void presentation_reset_for_boot()
{
    s_disabled_frame_presented = 0;
    s_force_present_after_load = 0;
    // Keeps a pause early in the new run from showing the previous run's picture.
    s_sw_hold_valid = false;
    reset_cutover();
    smooth_60_present(nullptr, 0, 0, 0);
}

void presentation_release()
{
    // The OpenGL context goes before its window; the CPU copy of VRAM is brought up to date first.
    if (g_gl_active) {
        gl_renderer_shutdown();
        g_gl_active = false;
    }
    // Textures belong to their renderer and the renderer to its window, so they are destroyed in
    // that order. Each pointer is cleared, which makes a second call do nothing.
    if (sdl_texture) {
        SDL_DestroyTexture(sdl_texture);
        sdl_texture = nullptr;
    }
    if (sdl_renderer) {
        SDL_DestroyRenderer(sdl_renderer);
        sdl_renderer = nullptr;
    }
    if (sdl_window) {
        SDL_DestroyWindow(sdl_window);
        sdl_window = nullptr;
    }
    std::free(sdl_pixel_buf);
    sdl_pixel_buf = nullptr;
    s_stage_scale = 0;
    // The cached mode described the destroyed texture.
    s_scale_mode = -1;
    s_sw_hold_valid = false;
}
