// Diagnostics of the OpenGL renderer: the coherence ring (events between the CPU and GPU copies
// of VRAM), the present ring, the present counters, the read-outs that compare the GPU's VRAM
// image with the CPU's, and the state summaries for the debug server and the performance report.
// None of it changes what is drawn.
#include <SDL2/SDL_timer.h>
#include <SDL2/SDL_video.h>

#include <algorithm>
#include <cstdlib>

#include "debug/debug_server.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_gl_renderer_internal.h"
#include "gpu/gpu_widescreen.h"
#include "runtime/core/psx_env.h"

// Keeps numbered histories of coherence events and presents in two rings, and answers queries
// about counters, pending work and the GPU's VRAM image. The renderer calls coh_record and
// pres_record as it works; readers fetch entries by sequence number and learn from the result
// whether an entry still exists. Recording is not purely passive, since coh_record also marks the
// tiles by which presents detect changes. The two VRAM read-outs first push queued drawing and
// uploads through to the raw texture, so they need a ready pipeline and a current context.
int g_bdg_prims = 0, g_bdg_applied = 0, g_bdg_clearx = -999999;
int g_bdg_cur = 0, g_bdg_base = 0, g_bdg_w = 0, g_bdg_off = 0;

namespace gl_impl {

int s_pres_probe_switch = -1;

namespace {

GlCoherenceRecord s_coh_ring[COH_RING];
// Counts every record made, so it is also the number of the next one; its slot is the number
// modulo the ring size.
uint64_t s_coh_seq = 0;
GlPresentRecord s_pres_ring[PRES_RING];
uint64_t s_pres_seq = 0;

constexpr int DIFF_SAMPLES = 8;
constexpr uint32_t DIFF_SAMPLE_STEP = 977;

// Clamps instead of wrapping: 40000 is stored as 32767 rather than as a negative coordinate.
inline int16_t i16(int v) { return int16_t(std::clamp(v, -32768, 32767)); }

// Batches and uploads on the GPU, then the box packed into the raw mirror.
void pack_for_read(int x1, int y1, int x2, int y2)
{
    // Work still queued has to reach the framebuffer before packing, or the read would return
    // pixels from before it.
    flush_flat_batch();
    flush_tex_batch();
    flush_uploads_if_pending();
    // Adds the wanted box to whatever is already waiting to be packed, so one pack_flush covers
    // both.
    pack_box_merge(x1, y1, x2, y2);
    pack_flush();
}

void read_raw(int x, int y, int w, int h, uint16_t* out)
{
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, s_raw_fbo);
    // Rows of 16-bit words are stored without gaps. Under the default alignment of 4, a row of 3
    // words would take 8 bytes instead of 6 and shift the rows after it.
    gl.PixelStorei(GL_PACK_ALIGNMENT, 2);
    gl.ReadPixels(x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, out);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

// One pixel of the bound read framebuffer as RGB; false outside w x h.
bool read_rgb(int x, int y, int w, int h, uint8_t* rgb)
{
    // Pixels read from outside a framebuffer are undefined, so such a position is refused and rgb
    // stays as it was.
    if (x < 0 || y < 0 || x >= w || y >= h) {
        return false;
    }
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.ReadPixels(x, y, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, rgb);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    return true;
}

}  // namespace

// Fills the next ring slot and advances the counter at the end. With the probe on, it also reads
// pixels back, which makes the CPU wait for the GPU, and leaves the read framebuffer unbound.
void pres_record(int path, int sx, int sy, int sw, int sh, int dx, int dy, int dw, int dh)
{
    GlPresentRecord& r = s_pres_ring[s_pres_seq % PRES_RING];
    r = {};
    r.frame = uint32_t(s_frame_count);
    r.ticks = uint32_t(SDL_GetTicks64());
    r.path = uint8_t(path);
    r.sx = i16(sx);
    r.sy = i16(sy);
    r.sw = i16(sw);
    r.sh = i16(sh);
    r.dx = i16(dx);
    r.dy = i16(dy);
    r.dw = i16(dw);
    r.dh = i16(dh);
    if (psx_env_switch(&s_pres_probe_switch, "PSX_GL_PRESENT_PROBE", PsxSwitchRule::OnlyWhenOne)) {
        // Reading the error also clears it, so it is taken before the probe's own reads could add
        // another.
        r.gl_error = uint16_t(gl.GetError());
        uint8_t rgb[3] = {};
        if (dw > 0 && dh > 0) {
            int win_w = 0, win_h = 0;
            SDL_GL_GetDrawableSize(s_win, &win_w, &win_h);
            gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
            // The centre of the destination: dx 100 and dw 640 give column 420.
            if (read_rgb(dx + dw / 2, dy + dh / 2, win_w, win_h, rgb)) {
                r.win_r = rgb[0];
                r.win_g = rgb[1];
                r.win_b = rgb[2];
            }
        }
        // Only a VRAM present has its source in the scaled framebuffer. The centre is found in
        // VRAM pixels and then scaled: sx 0, sw 320 at scale 2 gives column 320.
        if (path == 0 && sw > 0 && sh > 0 && s_hr_fbo != 0) {
            const int s = s_scale;
            gl.BindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
            if (read_rgb((sx + sw / 2) * s, (sy + sh / 2) * s, VRAM_W * s, VRAM_H * s, rgb)) {
                r.src_r = rgb[0];
                r.src_g = rgb[1];
                r.src_b = rgb[2];
                // Tells a black source pixel from one that was not read.
                r.src_valid = 1;
            }
        }
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    }
    ++s_pres_seq;
}

// Moves the running counters into the published ones and restarts them, so a reader sees the
// totals of one complete interval and not a half-counted one.
void present_latch_diag()
{
    g_bdg_prims = s_bdg_prims;
    g_bdg_applied = s_bdg_applied;
    s_bdg_prims = s_bdg_applied = 0;
    g_bdg_clearx = s_bdg_clearx;
    s_bdg_clearx = -999999;
    g_bdg_cur = g_wide_cur != 0 ? 1 : 0;
    g_bdg_base = g_wide_cur_base;
    g_bdg_w = g_wide_w;
    g_bdg_off = g_wide_off;
    psx_ws_dbg_gate_frame_snapshot();
}

// Stores the event with its rectangle as given, clamped only to 16 bits, then marks tiles for the
// kinds that count as a change of the picture.
void coh_record(int kind, int x1, int y1, int x2, int y2)
{
    GlCoherenceRecord& r = s_coh_ring[s_coh_seq % COH_RING];
    r = {uint32_t(s_frame_count), uint8_t(kind), i16(x1), i16(y1), i16(x2), i16(y2)};
    ++s_coh_seq;
    // Flush, fill, copy and draw mark tiles; the other kinds are only logged.
    if (kind == 1 || kind == 2 || kind == 4 || kind == 5) {
        x1 = std::max(x1, 0);
        y1 = std::max(y1, 0);
        x2 = std::min(x2, VRAM_W - 1);
        y2 = std::min(y2, VRAM_H - 1);
        // Clipping leaves nothing of a rectangle outside VRAM: x from 1100 to 1200 becomes 1100 to
        // 1023 and is dropped.
        if (x2 >= x1 && y2 >= y1) {
            present_mark_tiles(x1, y1, x2, y2);
            ++s_probe_dirty_marks;
        }
    }
}

}  // namespace gl_impl

using namespace gl_impl;

uint64_t gl_renderer_coh_total() { return s_coh_seq; }

int gl_renderer_coh_get(uint64_t seq, GlCoherenceRecord* out)
{
    // The second test also keeps the subtraction from wrapping below zero. With 70,000 records
    // made and 65,536 kept, number 4,464 is the oldest that can still be fetched.
    if (out == nullptr || seq >= s_coh_seq || s_coh_seq - seq > uint64_t(COH_RING)) {
        return 0;
    }
    *out = s_coh_ring[seq % COH_RING];
    return 1;
}

uint64_t gl_renderer_pres_total() { return s_pres_seq; }

int gl_renderer_pres_get(uint64_t seq, GlPresentRecord* out)
{
    if (out == nullptr || seq >= s_pres_seq || s_pres_seq - seq > uint64_t(PRES_RING)) {
        return 0;
    }
    *out = s_pres_ring[seq % PRES_RING];
    return 1;
}

void gl_renderer_present_probe_reset()
{
    s_probe_skip = 0;
    s_probe_swap = 0;
    s_probe_dirty_marks = 0;
}

void gl_renderer_present_probe_take(uint64_t* skipped, uint64_t* swaps, uint64_t* tile_records, int32_t* forced)
{
    // A counter is zeroed only when it is handed out, so passing null leaves it running for a
    // later call.
    if (skipped != nullptr) {
        *skipped = s_probe_skip;
        s_probe_skip = 0;
    }
    if (swaps != nullptr) {
        *swaps = s_probe_swap;
        s_probe_swap = 0;
    }
    if (tile_records != nullptr) {
        *tile_records = s_probe_dirty_marks;
        s_probe_dirty_marks = 0;
    }
    if (forced != nullptr) {
        *forced = s_force_present_remaining;
    }
}

void gl_renderer_diag(int32_t* gpu_dirty, GlUploadSummary* uploads, GlPackSummary* pack)
{
    if (gpu_dirty != nullptr) {
        *gpu_dirty = s_gpu_dirty ? 1 : 0;
    }
    if (uploads != nullptr) {
        *uploads = {};
        uploads->count = s_up_nrects;
        for (int i = 0; i < s_up_nrects; ++i) {
            const UpRect& u = s_up_rects[i];
            // The first rectangle seeds the box; starting from the zeros would pin x0 and y0 to 0.
            uploads->x0 = i == 0 ? u.x1 : std::min(uploads->x0, u.x1);
            uploads->y0 = i == 0 ? u.y1 : std::min(uploads->y0, u.y1);
            uploads->x1 = i == 0 ? u.x2 : std::max(uploads->x1, u.x2);
            uploads->y1 = i == 0 ? u.y2 : std::max(uploads->y1, u.y2);
        }
    }
    if (pack != nullptr) {
        const VramBox& b = s_pack_dirty;
        *pack = {b.valid ? 1 : 0, b.x1, b.y1, b.x2, b.y2};
    }
}

// gl_renderer_batch_diag copies TEX_FLUSH_REASONS entries into this array, so a longer list of
// reasons would write past its end.
static_assert(sizeof(GlBatchDiag::reason) / sizeof(uint64_t) == TEX_FLUSH_REASONS);

void gl_renderer_batch_diag(GlBatchDiag* out)
{
    if (out == nullptr) {
        return;
    }
    out->total = s_batch_total;
    std::copy(s_batch_reason, s_batch_reason + TEX_FLUSH_REASONS, out->reason);
}

void gl_renderer_runtime_diag(GlRuntimeDiag* out)
{
    if (out != nullptr) {
        *out = {s_rt_up_diag[0], s_rt_up_diag[1], s_rt_up_diag[2], s_rt_up_diag[3], s_rt_up_diag[4], s_rt_up_diag[5]};
    }
}

uint64_t gl_renderer_perf_prim_split(double* textured_share)
{
    if (textured_share != nullptr) {
        *textured_share = s_scene_prims > 0 ? double(s_scene_prims_tex) / double(s_scene_prims) : 0.0;
    }
    return s_scene_prims;
}

int gl_renderer_perf_aggregate(int, GlPerfAggregate* out)
{
    if (out != nullptr) {
        *out = {};
    }
    return 0;
}

int gl_renderer_vram_diff(uint32_t* count, int32_t* box, int32_t* sample_pos, int32_t* sample_val)
{
    // All three are needed: a finished pipeline, a context to read from and a CPU image to compare
    // with.
    if (!s_raster_ok || s_ctx == nullptr || s_vram == nullptr) {
        return 0;
    }
    auto* gpu = static_cast<uint16_t*>(std::malloc(size_t(VRAM_W) * VRAM_H * 2));
    if (gpu == nullptr) {
        return 0;
    }
    // Pending CPU uploads go out first, so a write that was merely queued is not reported as a
    // difference.
    pack_for_read(0, 0, VRAM_W - 1, VRAM_H - 1);
    coh_record(11, 0, 0, VRAM_W - 1, VRAM_H - 1);
    read_raw(0, 0, VRAM_W, VRAM_H, gpu);

    uint32_t n = 0;
    // Starts inverted, so the first mismatch sets all four sides, and an image without any returns
    // it unchanged.
    int32_t b[4] = {VRAM_W, VRAM_H, -1, -1};
    int samples = 0;
    for (int y = 0; y < VRAM_H; ++y) {
        const uint16_t* cpu_row = s_vram + size_t(y) * VRAM_W;
        const uint16_t* gpu_row = gpu + size_t(y) * VRAM_W;
        for (int x = 0; x < VRAM_W; ++x) {
            if (cpu_row[x] == gpu_row[x]) {
                continue;
            }
            // n is still the number of the current mismatch, counted from 0, so the first is
            // always sampled. With 3,000 mismatches the samples are numbers 0, 977, 1954 and 2931,
            // and the function returns 5.
            if (n % DIFF_SAMPLE_STEP == 0 && samples < DIFF_SAMPLES) {
                if (sample_pos != nullptr) {
                    sample_pos[2 * samples] = x;
                    sample_pos[2 * samples + 1] = y;
                }
                if (sample_val != nullptr) {
                    // Shifted as unsigned because a CPU word with bit 15 set would overflow a
                    // signed shift; the stored value is then negative.
                    sample_val[samples] = int32_t((uint32_t(cpu_row[x]) << 16) | gpu_row[x]);
                }
                ++samples;
            }
            ++n;
            b[0] = std::min(b[0], int32_t(x));
            b[1] = std::min(b[1], int32_t(y));
            b[2] = std::max(b[2], int32_t(x));
            b[3] = std::max(b[3], int32_t(y));
        }
    }
    std::free(gpu);
    if (count != nullptr) {
        *count = n;
    }
    if (box != nullptr) {
        std::copy(b, b + 4, box);
    }
    return 1 + samples;
}

int gl_renderer_fbo_peek(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out)
{
    // The sums are made in 64 bits, so a huge x or w cannot wrap round and pass the test.
    if (!s_raster_ok || s_ctx == nullptr || out == nullptr || x < 0 || y < 0 || w <= 0 || h <= 0 ||
        int64_t(x) + w > VRAM_W || int64_t(y) + h > VRAM_H) {
        return 0;
    }
    pack_for_read(x, y, x + w - 1, y + h - 1);
    coh_record(10, x, y, x + w - 1, y + h - 1);
    read_raw(x, y, w, h, out);
    return 1;
}
