// Which copy of VRAM is the image of record, and the operations that touch VRAM as a whole.
//
// VRAM exists twice: `vram` (the CPU copy, read and written by the software renderer) and the GPU
// image (the scaled framebuffer plus its raw 1x mirror, which textured drawing samples).
// - Not ready: the software renderer does everything; CPU writes are queued for the first flush.
// - GPU authority (the default): GL draws alone, `vram` goes stale and s_gpu_dirty is set; a CPU
//   read first reads the whole raw mirror back. CPU writes reach `vram` and are queued as uploads.
// - Dual-raster: the software renderer draws first and stays the image of record; GL draws the
//   same for display only, and nothing is ever read back.
#include <SDL2/SDL_timer.h>

#include <algorithm>
#include <cstring>

#include "gpu/gpu.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_gl_renderer_internal.h"
#include "gpu/gpu_neighbours.h"
#include "gpu/gpu_sw_renderer.h"
#include "runtime/core/psx_env.h"

namespace gl_impl {

int s_cpu_auth_dual = 0;
int s_gpu_dirty = 0;
UpRect s_up_rects[UP_MAX_RECTS] = {};
int s_up_nrects = 0;
VramBox s_pack_dirty = {};
VramBox s_d24_skip_fb = {};
int s_depth24_skip_up = 0;
uint64_t s_rt_up_diag[6] = {};
uint64_t s_scene_prims = 0;
int s_perf_diag = -1;

namespace {

inline bool ready() { return s_raster_ok != 0; }
inline int wrap_x(int x) { return x & (VRAM_W - 1); }
inline int wrap_y(int y) { return y & (VRAM_H - 1); }

void box_merge(VramBox& b, int x1, int y1, int x2, int y2)
{
    if (!b.valid) {
        b = {x1, y1, x2, y2, 1};
        return;
    }
    b.x1 = std::min(b.x1, x1);
    b.y1 = std::min(b.y1, y1);
    b.x2 = std::max(b.x2, x2);
    b.y2 = std::max(b.y2, y2);
}

uint64_t ticks() { return SDL_GetPerformanceCounter(); }

// Two triangles covering VRAM pixels (x1, y1) to (x2 + 1, y2 + 1) into the bound blit buffer.
void blit_quad(int x1, int y1, int x2, int y2)
{
    const float l = float(x1), t = float(y1), r = float(x2 + 1), b = float(y2 + 1);
    const float v[12] = {l, t, r, t, l, b, r, t, l, b, r, b};
    gl.BufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STREAM_DRAW);
}

// Scaled framebuffer bound with a full viewport, scissor on, the blit program over `source`.
void blit_begin(GLuint source, int maskset, int src_div)
{
    const int s = s_scale;
    gl.BindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
    gl.Viewport(0, 0, VRAM_W * s, VRAM_H * s);
    gl.Enable(GL_SCISSOR_TEST);
    gl.Disable(GL_BLEND);
    gl.UseProgram(s_blit_prog.prog);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, source);
    gl.Uniform1i(s_blit_prog.src, 0);
    gl.Uniform1i(s_blit_prog.maskset, maskset);
    gl.Uniform1i(s_blit_prog.src_div, src_div);
    gl.Uniform2i(s_blit_prog.src_off, 0, 0);
    gl.BindVertexArray(s_blit_vao);
    gl.BindBuffer(GL_ARRAY_BUFFER, s_blit_vbo);
}

void blit_end()
{
    gl.BindTexture(GL_TEXTURE_2D, 0);
    restore_state();
}

// The words of a rectangle as RGBA bytes, packed at its width: channels c << 3, alpha = bit 15.
void convert_rect(const UpRect& r)
{
    const int w = r.x2 - r.x1 + 1;
    uint8_t* out = s_conv;
    for (int y = r.y1; y <= r.y2; ++y) {
        const uint16_t* row = s_vram + size_t(y) * VRAM_W + size_t(r.x1);
        for (int i = 0; i < w; ++i, out += 4) {
            const uint16_t c = row[i];
            out[0] = uint8_t((c & 31) << 3);
            out[1] = uint8_t(((c >> 5) & 31) << 3);
            out[2] = uint8_t(((c >> 10) & 31) << 3);
            out[3] = (c & 0x8000) ? 255 : 0;
        }
    }
}

// Clears a rectangle of the scaled framebuffer (already inside VRAM) to a colour with alpha 0
// and stencil 0, and marks it for packing.
void fill_segment(int x, int y, int w, int h, float r, float g, float b)
{
    const int s = s_scale;
    gl.BindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
    gl.Viewport(0, 0, VRAM_W * s, VRAM_H * s);
    gl.Enable(GL_SCISSOR_TEST);
    gl.Scissor(x * s, y * s, w * s, h * s);
    gl.StencilMask(0xFF);
    gl.ClearColor(r, g, b, 0.0f);
    gl.ClearStencil(0);
    gl.Clear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    pack_box_merge(x, y, x + w - 1, y + h - 1);
    present_mark_tiles(x, y, x + w - 1, y + h - 1);
}

// Pieces of [0, n) that neither start + i nor other + i cross the wrap at `size` inside.
int wrap_pieces(int start, int other, int n, int size, int* off, int* len)
{
    int cuts[4] = {0, n, size - start, size - other};
    std::sort(cuts, cuts + 4);
    int count = 0;
    for (int i = 0; i < 3; ++i) {
        const int a = std::max(cuts[i], 0), b = std::min(cuts[i + 1], n);
        if (b > a) {
            off[count] = a;
            len[count] = b - a;
            ++count;
        }
    }
    return count;
}

// The 24-bit display's scan-out band in VRAM words.
struct Depth24Band {
    int x, y, w, h;
};

Depth24Band depth24_band()
{
    GpuDisplayInfo info = {};
    gpu_get_display_info(&info);
    return {wrap_x(info.display_x), wrap_y(info.display_y), std::max(8, (3 * info.width + 1) / 2),
            std::max(1, int(info.height))};
}

// A large, frame-shaped transfer over the band of a 24-bit display reaches only the CPU copy,
// which the 24-bit present reads.
bool depth24_skip(int x, int y, int w, int h)
{
    if (!s_depth24_skip_up || !gpu_display_is_depth24() || w <= 0 || h <= 0) {
        return false;
    }
    const Depth24Band b = depth24_band();
    const int xp = wrap_x(x), yp = wrap_y(y);
    const bool large = w > 256 || h > 256;
    const bool overlaps = b.x < xp + w && xp < b.x + b.w && b.y < yp + h && yp < b.y + b.h;
    const bool frame_shaped = (b.h - 8 <= h && h <= b.h + 16 && 4 * w >= 3 * b.w) ||
                              2 * int64_t(w) * h >= int64_t(b.w) * b.h;
    return large && overlaps && frame_shaped;
}

// Words of `vram` that the read-back must keep: the band whose uploads were skipped holds CPU
// data that the GPU never received.
void keep_skip_band(bool restore)
{
    const VramBox& b = s_d24_skip_fb;
    const int w = b.x2 - b.x1 + 1;
    auto* saved = reinterpret_cast<uint16_t*>(s_conv);
    for (int y = b.y1; y <= b.y2; ++y) {
        uint16_t* row = s_vram + size_t(y) * VRAM_W + size_t(b.x1);
        uint16_t* keep = saved + size_t(y - b.y1) * size_t(w);
        if (restore) {
            std::memcpy(row, keep, size_t(w) * 2);
        } else {
            std::memcpy(keep, row, size_t(w) * 2);
        }
    }
}

}  // namespace

void pack_box_merge(int x1, int y1, int x2, int y2)
{
    x1 = std::max(x1, 0);
    y1 = std::max(y1, 0);
    x2 = std::min(x2, VRAM_W - 1);
    y2 = std::min(y2, VRAM_H - 1);
    if (x2 >= x1 && y2 >= y1) {
        box_merge(s_pack_dirty, x1, y1, x2, y2);
    }
}

void up_add(int x1, int y1, int x2, int y2)
{
    x1 = std::max(x1, 0);
    y1 = std::max(y1, 0);
    x2 = std::min(x2, VRAM_W - 1);
    y2 = std::min(y2, VRAM_H - 1);
    if (x2 < x1 || y2 < y1) {
        return;
    }
    for (int i = 0; i < s_up_nrects; ++i) {
        UpRect& e = s_up_rects[i];
        if (e.x1 <= x1 && e.y1 <= y1 && e.x2 >= x2 && e.y2 >= y2) {
            return;
        }
        if (x1 <= e.x1 && y1 <= e.y1 && x2 >= e.x2 && y2 >= e.y2) {
            e = {x1, y1, x2, y2};
            return;
        }
        if (e.y1 == y1 && e.y2 == y2 && x1 <= e.x2 + 1 && x2 >= e.x1 - 1) {
            e.x1 = std::min(e.x1, x1);
            e.x2 = std::max(e.x2, x2);
            return;
        }
        if (e.x1 == x1 && e.x2 == x2 && y1 <= e.y2 + 1 && y2 >= e.y1 - 1) {
            e.y1 = std::min(e.y1, y1);
            e.y2 = std::max(e.y2, y2);
            return;
        }
    }
    if (s_up_nrects == UP_MAX_RECTS) {
        if (!ready()) {
            VramBox b = {x1, y1, x2, y2, 1};
            for (const UpRect& e : s_up_rects) {
                box_merge(b, e.x1, e.y1, e.x2, e.y2);
            }
            s_up_rects[0] = {b.x1, b.y1, b.x2, b.y2};
            s_up_nrects = 1;
            return;
        }
        flush_cpu_upload();
    }
    s_up_rects[s_up_nrects++] = {x1, y1, x2, y2};
}

void up_add_transfer(int x, int y, int w, int h)
{
    if (w <= 0 || h <= 0) {
        return;
    }
    const int x0 = wrap_x(x), y0 = wrap_y(y);
    w = std::min(w, VRAM_W);
    h = std::min(h, VRAM_H);
    const int xe = std::min(x0 + w, VRAM_W) - 1, ye = std::min(y0 + h, VRAM_H) - 1;
    up_add(x0, y0, xe, ye);
    if (x0 + w > VRAM_W) {
        up_add(0, y0, x0 + w - VRAM_W - 1, ye);
    }
    if (y0 + h > VRAM_H) {
        const int yb = y0 + h - VRAM_H - 1;
        up_add(x0, 0, xe, yb);
        if (x0 + w > VRAM_W) {
            up_add(0, 0, x0 + w - VRAM_W - 1, yb);
        }
    }
}

void flush_cpu_upload()
{
    const bool diag = psx_env_switch(&s_perf_diag, "PSX_RUNTIME_PERF_DIAG");
    if (diag) {
        ++s_rt_up_diag[0];
        s_rt_up_diag[1] += uint64_t(s_up_nrects);
    }
    flush_flat_batch();  // primitives queued before the CPU write land first
    flush_tex_batch();
    UpRect rects[UP_MAX_RECTS];
    const int n = s_up_nrects;
    std::copy(s_up_rects, s_up_rects + n, rects);
    s_up_nrects = 0;
    if (s_vram == nullptr || n == 0) {
        return;
    }

    for (int i = 0; i < n; ++i) {
        const UpRect& r = rects[i];
        const int w = r.x2 - r.x1 + 1, h = r.y2 - r.y1 + 1;
        coh_record(1, r.x1, r.y1, r.x2, r.y2);
        const uint64_t t0 = diag ? ticks() : 0;
        convert_rect(r);
        const uint64_t t1 = diag ? ticks() : 0;
        gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
        gl.BindTexture(GL_TEXTURE_2D, s_up_tex);
        gl.TexSubImage2D(GL_TEXTURE_2D, 0, r.x1, r.y1, w, h, GL_RGBA, GL_UNSIGNED_BYTE, s_conv);
        // The raw words straight from `vram`, no staging copy.
        gl.PixelStorei(GL_UNPACK_ALIGNMENT, 2);
        gl.PixelStorei(GL_UNPACK_ROW_LENGTH, VRAM_W);
        gl.BindTexture(GL_TEXTURE_2D, s_raw_tex);
        gl.TexSubImage2D(GL_TEXTURE_2D, 0, r.x1, r.y1, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                         s_vram + size_t(r.y1) * VRAM_W + size_t(r.x1));
        gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
        gl.BindTexture(GL_TEXTURE_2D, 0);
        if (diag) {
            s_rt_up_diag[2] += uint64_t(w) * uint64_t(h);
            s_rt_up_diag[3] += t1 - t0;
            s_rt_up_diag[4] += ticks() - t1;
        }
    }

    // Each word becomes an S x S block: colour, alpha 1 and stencil 1 exactly where bit 15 is set.
    const uint64_t tb = diag ? ticks() : 0;
    const int s = s_scale;
    blit_begin(s_up_tex, 0, s);
    gl.Enable(GL_STENCIL_TEST);
    gl.StencilMask(1);
    gl.StencilOp(GL_REPLACE, GL_REPLACE, GL_REPLACE);
    for (int i = 0; i < n; ++i) {
        const UpRect& r = rects[i];
        gl.Scissor(r.x1 * s, r.y1 * s, (r.x2 - r.x1 + 1) * s, (r.y2 - r.y1 + 1) * s);
        blit_quad(r.x1, r.y1, r.x2, r.y2);
        gl.StencilFunc(GL_ALWAYS, 0, 1);
        gl.Uniform1i(s_blit_prog.stp_pass, 1);
        gl.DrawArrays(GL_TRIANGLES, 0, 6);
        gl.StencilFunc(GL_ALWAYS, 1, 1);
        gl.Uniform1i(s_blit_prog.stp_pass, 2);
        gl.DrawArrays(GL_TRIANGLES, 0, 6);
    }
    blit_end();
    if (diag) {
        s_rt_up_diag[5] += ticks() - tb;
    }
}

void flush_uploads_if_pending()
{
    if (ready() && s_up_nrects > 0) {
        flush_cpu_upload();
    }
}

void pack_flush()
{
    if (!ready() || !s_pack_dirty.valid) {
        return;
    }
    const VramBox b = s_pack_dirty;
    s_pack_dirty.valid = 0;
    coh_record(6, b.x1, b.y1, b.x2, b.y2);
    gl.BindFramebuffer(GL_FRAMEBUFFER, s_raw_fbo);
    gl.Viewport(0, 0, VRAM_W, VRAM_H);
    gl.Enable(GL_SCISSOR_TEST);
    gl.Scissor(b.x1, b.y1, b.x2 - b.x1 + 1, b.y2 - b.y1 + 1);
    gl.Disable(GL_BLEND);
    gl.Disable(GL_STENCIL_TEST);
    gl.UseProgram(s_pack_prog.prog);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, s_hr_tex);
    gl.Uniform1i(s_pack_prog.hr, 0);
    gl.Uniform1i(s_pack_prog.scale, s_scale);
    gl.BindVertexArray(s_empty_vao);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    restore_state();
}

void ensure_cpu()
{
    flush_flat_batch();
    flush_tex_batch();
    if (ready() && s_vram != nullptr) {
        flush_uploads_if_pending();
        pack_flush();
        const bool keep = s_d24_skip_fb.valid && s_conv != nullptr;
        if (keep) {
            keep_skip_band(false);
        }
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, s_raw_fbo);
        gl.PixelStorei(GL_PACK_ALIGNMENT, 2);
        gl.ReadPixels(0, 0, VRAM_W, VRAM_H, GL_RED_INTEGER, GL_UNSIGNED_SHORT, s_vram);
        gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        if (keep) {
            keep_skip_band(true);
        }
    }
    s_gpu_dirty = 0;
    coh_record(7, 0, 0, VRAM_W - 1, VRAM_H - 1);
}

void read_guard()
{
    if (!ready() || !s_gpu_dirty) {
        return;
    }
    if (s_cpu_auth_dual || psx_netplay_active()) {
        s_gpu_dirty = 0;
    } else {
        ensure_cpu();
    }
}

bool software_twin_first()
{
    if (!ready()) {
        return true;
    }
    if (s_cpu_auth_dual) {
        flush_uploads_if_pending();
        return true;
    }
    return false;
}

void mark_prim_dirty(const int xs[3], const int ys[3])
{
    ++s_scene_prims;
    ++s_bdg_prims;
    int x1 = std::min({xs[0], xs[1], xs[2]}), x2 = std::max({xs[0], xs[1], xs[2]});
    int y1 = std::min({ys[0], ys[1], ys[2]}), y2 = std::max({ys[0], ys[1], ys[2]});
    if (s_pc_valid) {
        ++x2;
        ++y2;
    }
    x1 = std::max(x1, s_area_x1);
    x2 = std::min(x2, s_area_x2);
    y1 = std::max(y1, s_area_y1);
    y2 = std::min(y2, s_area_y2);
    pack_box_merge(x1, y1, x2, y2);
    if (!s_cpu_auth_dual) {
        s_gpu_dirty = 1;
    }
    coh_record(5, x1, y1, x2, y2);
}

void depth24_mark_scanout_band()
{
    const Depth24Band b = depth24_band();
    box_merge(s_d24_skip_fb, b.x, b.y, std::min(b.x + b.w - 1, VRAM_W - 1), std::min(b.y + b.h - 1, VRAM_H - 1));
}

void depth24_upload_policy()
{
    const int now = gpu_display_is_depth24() ? 1 : 0;
    if (now && !s_depth24_skip_up) {
        read_guard();
        s_d24_skip_fb.valid = 0;
        // CPU writes still queued go to the GPU: dropping them would let a later read-back erase
        // them from `vram` as well.
        flush_uploads_if_pending();
    } else if (!now && s_depth24_skip_up) {
        if (ready() && s_d24_skip_fb.valid) {
            flush_flat_batch();
            flush_tex_batch();
            const VramBox b = s_d24_skip_fb;
            const int w = b.x2 - b.x1 + 1, h = b.y2 - b.y1 + 1;
            fill_segment(b.x1, b.y1, w, h, 0.0f, 0.0f, 0.0f);
            std::memset(s_conv, 0, size_t(w) * size_t(h) * 2);
            gl.PixelStorei(GL_UNPACK_ALIGNMENT, 2);
            gl.BindTexture(GL_TEXTURE_2D, s_raw_tex);
            gl.TexSubImage2D(GL_TEXTURE_2D, 0, b.x1, b.y1, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, s_conv);
            gl.BindTexture(GL_TEXTURE_2D, 0);
            gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
            ++s_probe_dirty_marks;
            s_d24_skip_fb.valid = 0;
        }
        flush_uploads_if_pending();
        gpu_depth24_upload_span_reset();
        gl_renderer_invalidate_present();
    }
    s_depth24_skip_up = now;
}

void authority_reset()
{
    s_pack_dirty = {};
    s_up_nrects = 0;
    up_add(0, 0, VRAM_W - 1, VRAM_H - 1);
    s_gpu_dirty = 0;
}

// ---- backend operations ----

void glb_fill_rect(int x, int y, int w, int h, uint16_t colour)
{
    if (software_twin_first()) {
        sw_fill_rect(x, y, w, h, colour);
    }
    if (!ready() || w <= 0 || h <= 0) {
        return;
    }
    flush_flat_batch();
    flush_tex_batch();
    flush_uploads_if_pending();
    const int x0 = wrap_x(x), y0 = wrap_y(y);
    w = std::min(w, VRAM_W);
    h = std::min(h, VRAM_H);
    // The same 8-bit values that uploads and flat primitives write (c << 3), so that blending over
    // a filled pixel gives what it gives over an uploaded one.
    const float r = float((colour & 31) << 3) / 255.0f;
    const float g = float(((colour >> 5) & 31) << 3) / 255.0f;
    const float b = float(((colour >> 10) & 31) << 3) / 255.0f;
    int xo[3], xl[3], yo[3], yl[3];
    const int nx = wrap_pieces(x0, x0, w, VRAM_W, xo, xl);
    const int ny = wrap_pieces(y0, y0, h, VRAM_H, yo, yl);
    for (int j = 0; j < ny; ++j) {
        for (int i = 0; i < nx; ++i) {
            fill_segment(wrap_x(x0 + xo[i]), wrap_y(y0 + yo[j]), xl[i], yl[j], r, g, b);
        }
    }
    if (!s_cpu_auth_dual) {
        s_gpu_dirty = 1;
    }
    coh_record(2, x0, y0, x0 + w - 1, y0 + h - 1);
}

void glb_copy_rect(int src_x, int src_y, int dst_x, int dst_y, int w, int h)
{
    if (software_twin_first()) {
        sw_copy_rect(src_x, src_y, dst_x, dst_y, w, h);
    }
    if (!ready() || w < 1 || h < 1) {
        return;
    }
    flush_flat_batch();
    flush_tex_batch();
    flush_uploads_if_pending();
    // Wraps at the VRAM edges like the software copy: split where the source or the destination
    // crosses an edge, and move every source piece to the scratch copy before any is drawn.
    w = std::min(w, VRAM_W);
    h = std::min(h, VRAM_H);
    const int sx = wrap_x(src_x), sy = wrap_y(src_y), dx = wrap_x(dst_x), dy = wrap_y(dst_y);
    int xo[3], xl[3], yo[3], yl[3];
    const int nx = wrap_pieces(sx, dx, w, VRAM_W, xo, xl);
    const int ny = wrap_pieces(sy, dy, h, VRAM_H, yo, yl);
    const int s = s_scale;

    gl.Disable(GL_SCISSOR_TEST);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, s_scratch_fbo);
    for (int j = 0; j < ny; ++j) {
        for (int i = 0; i < nx; ++i) {
            const int px = wrap_x(sx + xo[i]) * s, py = wrap_y(sy + yo[j]) * s;
            gl.BlitFramebuffer(px, py, px + xl[i] * s, py + yl[j] * s, px, py, px + xl[i] * s, py + yl[j] * s,
                               GL_COLOR_BUFFER_BIT, GL_NEAREST);
        }
    }
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);

    blit_begin(s_scratch_tex, s_mask_set, 1);
    for (int j = 0; j < ny; ++j) {
        for (int i = 0; i < nx; ++i) {
            const int px = wrap_x(sx + xo[i]), py = wrap_y(sy + yo[j]);
            const int qx = wrap_x(dx + xo[i]), qy = wrap_y(dy + yo[j]);
            const int qx2 = qx + xl[i] - 1, qy2 = qy + yl[j] - 1;
            gl.Uniform2i(s_blit_prog.src_off, s * (px - qx), s * (py - qy));
            gl.Scissor(qx * s, qy * s, xl[i] * s, yl[j] * s);
            blit_quad(qx, qy, qx2, qy2);
            // Source pixels without bit 15 write the mask-set bit, those with it keep it set.
            apply_stencil_rule(s_mask_set);
            gl.Uniform1i(s_blit_prog.stp_pass, 1);
            gl.DrawArrays(GL_TRIANGLES, 0, 6);
            apply_stencil_rule(1);
            gl.Uniform1i(s_blit_prog.stp_pass, 2);
            gl.DrawArrays(GL_TRIANGLES, 0, 6);
            pack_box_merge(qx, qy, qx2, qy2);
            coh_record(3, px, py, px + xl[i] - 1, py + yl[j] - 1);
            coh_record(4, qx, qy, qx2, qy2);
        }
    }
    blit_end();
    if (!s_cpu_auth_dual) {
        s_gpu_dirty = 1;
    }
}

// The 24-bit policy runs before the software write: entering 24-bit colour may read the GPU
// image back into `vram`, which would otherwise overwrite the word just written.
void glb_vram_write(int x, int y, uint16_t word)
{
    depth24_upload_policy();
    sw_vram_write(x, y, word);
    up_add(wrap_x(x), wrap_y(y), wrap_x(x), wrap_y(y));
}

uint16_t glb_vram_read(int x, int y)
{
    read_guard();
    return sw_vram_read(x, y);
}

void glb_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src)
{
    depth24_upload_policy();
    sw_vram_transfer_in(x, y, w, h, src);
    if (!depth24_skip(x, y, w, h)) {
        up_add_transfer(x, y, w, h);
    } else if (w >= VRAM_W && h >= VRAM_H) {
        up_add_transfer(x, y, w, h);
        s_d24_skip_fb.valid = 0;
    } else if (gpu_display_is_depth24()) {
        depth24_mark_scanout_band();
    }
    coh_record(9, x, y, x + w - 1, y + h - 1);
}

void glb_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst)
{
    read_guard();
    sw_vram_transfer_out(x, y, w, h, dst);
}

int glb_render_display(uint32_t* dst, int pitch, int x, int y, int w, int h)
{
    read_guard();
    return sw_render_display(dst, pitch, x, y, w, h);
}

int glb_render_display_hires(uint32_t* dst, int pitch, int x, int y, int w, int h)
{
    read_guard();
    return sw_render_display_hires(dst, pitch, x, y, w, h);
}

}  // namespace gl_impl

using namespace gl_impl;

void gl_renderer_set_cpu_auth_dual(int on)
{
    s_cpu_auth_dual = on != 0;
    if (s_cpu_auth_dual) {
        s_gpu_dirty = 0;
    }
}

int gl_renderer_cpu_auth_dual() { return s_cpu_auth_dual; }

void gl_renderer_sync_cpu() { read_guard(); }

void gl_renderer_flush_cpu_uploads()
{
    if (!s_raster_ok) {
        return;
    }
    flush_flat_batch();
    flush_tex_batch();
    flush_uploads_if_pending();
}

void gl_renderer_restage_vram_after_savestate()
{
    if (!s_raster_ok || s_vram == nullptr) {
        return;
    }
    s_up_nrects = 0;
    s_d24_skip_fb.valid = 0;
    s_depth24_skip_up = 0;
    up_add(0, 0, VRAM_W - 1, VRAM_H - 1);
    flush_cpu_upload();
    if (gpu_display_is_depth24()) {
        s_depth24_skip_up = 1;
        depth24_mark_scanout_band();
    }
    if (s_cpu_auth_dual) {
        s_gpu_dirty = 0;
    }
}
