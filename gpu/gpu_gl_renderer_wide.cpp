// Native-wide surfaces of the OpenGL renderer: one off-screen target per display buffer (keyed by
// the VRAM x of its display origin), as wide as the configured wide picture, whose centre shows
// the display area and whose margins receive what the GPU drew beyond its edges. Every primitive
// that the batches draw into the scaled framebuffer is drawn again here, shifted by margin - base;
// fills, copies and uploads reach only the scaled framebuffer. Backdrops may be stretched
// horizontally so that they fill the margins.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_gl_renderer_internal.h"
#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws.h"

int g_ws_bd_phase_mode = 1;
int g_ws_bd_phase_thresh = 24;

namespace gl_impl {

WideSlot s_wide[WIDE_SLOTS] = {{0, 0, 0, -1}, {0, 0, 0, -1}, {0, 0, 0, -1}, {0, 0, 0, -1}};
int g_wide_w = 0, g_wide_off = 0, g_wide_cur_base = 0;
GLuint g_wide_cur = 0;
bool s_wide_fast = true;
int s_wide_suppress = 0;
int s_bd_gate = 0;
uint32_t s_ws_ablate = 0;
int s_bdg_prims = 0, s_bdg_applied = 0, s_bdg_clearx = -999999;

namespace {

// Widest surface made, in target pixels: beyond it drivers refuse the texture.
constexpr int WIDE_MAX_TARGET_W = 16384;

inline bool ready() { return s_raster_ok != 0; }
// The display width inside the wide picture.
inline int display_w() { return g_wide_w - 2 * g_wide_off; }

void delete_slot(WideSlot& w)
{
    if (w.fbo != 0) {
        gl.DeleteFramebuffers(1, &w.fbo);
    }
    if (w.tex != 0) {
        gl.DeleteTextures(1, &w.tex);
    }
    if (w.rb != 0) {
        gl.DeleteRenderbuffers(1, &w.rb);
    }
    w = {0, 0, 0, -1};
}

void wide_free_all()
{
    for (WideSlot& w : s_wide) {
        delete_slot(w);
    }
    g_wide_cur = 0;
}

// The surface of base, made in the first free slot when there is none; 0 when all four are taken
// or the driver refuses one.
GLuint wide_fbo_for(int base)
{
    if (g_wide_w <= 0) {
        return 0;
    }
    for (const WideSlot& w : s_wide) {
        if (w.base == base && w.fbo != 0) {
            return w.fbo;
        }
    }
    const int s = s_scale, tw = s * g_wide_w, th = VRAM_H * s;
    if (tw > WIDE_MAX_TARGET_W) {
        return 0;
    }
    for (WideSlot& w : s_wide) {
        if (w.base != -1) {
            continue;
        }
        w.tex = make_texture(GL_RGBA8, tw, th, GL_RGBA, GL_UNSIGNED_BYTE);
        gl.GenRenderbuffers(1, &w.rb);
        gl.BindRenderbuffer(GL_RENDERBUFFER, w.rb);
        gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, tw, th);
        gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
        if (!make_fbo(&w.fbo, w.tex, w.rb)) {
            delete_slot(w);
            return 0;
        }
        clear_target(w.fbo);
        w.base = base;
        return w.fbo;
    }
    return 0;
}

// Whatever a batch still holds belongs to the target it was queued for.
void flush_batches()
{
    flush_flat_batch();
    flush_tex_batch();
}

// Surface rows of VRAM rows y .. y + h - 1 as a clear scissor; false when none remain.
bool clear_rows(int y, int h, int* first, int* count)
{
    const int s = s_scale;
    const int64_t a = std::max<int64_t>(int64_t(y) * s, 0);
    const int64_t b = std::min<int64_t>((int64_t(y) + h) * s, int64_t(VRAM_H) * s);
    if (b <= a) {
        return false;
    }
    *first = int(a);
    *count = int(b - a);
    return true;
}

// Columns x0 .. x0 + w - 1 of the given rows of a surface to a 15-bit colour, bit 15 into alpha
// and stencil, with the same 8-bit channel values as every other path (c << 3).
void clear_box(GLuint fbo, int x0, int y0, int w, int h, uint16_t colour)
{
    const bool mask = (colour & 0x8000) != 0;
    gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
    gl.Enable(GL_SCISSOR_TEST);
    gl.Scissor(x0, y0, w, h);
    gl.StencilMask(0xFF);
    gl.ClearColor(float((colour & 31) << 3) / 255.0f, float(((colour >> 5) & 31) << 3) / 255.0f,
                  float(((colour >> 10) & 31) << 3) / 255.0f, mask ? 1.0f : 0.0f);
    gl.ClearStencil(mask ? 1 : 0);
    gl.Clear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    gl.ClearStencil(0);
    restore_state();
}

// Whether a primitive from min_x to max_x lies wholly inside the display area, so that the centre
// copy at present time brings it to the surface.
bool inside_display(float min_x, float max_x)
{
    const int cw = display_w();
    return cw > 0 && std::floor(min_x) >= float(g_wide_cur_base) && std::ceil(max_x) < float(g_wide_cur_base + cw);
}

void x_range(const float* verts, int count, int stride, float* lo, float* hi)
{
    float a = verts[0], b = verts[0];
    for (int i = 1; i < count; ++i) {
        a = std::min(a, verts[size_t(i) * size_t(stride)]);
        b = std::max(b, verts[size_t(i) * size_t(stride)]);
    }
    *lo = a;
    *hi = b;
}

// The gate once the wide width and the stretch switch allow one: the GPU's verdict, or with the
// phase test off the geometry against the display area widened by the threshold.
int backdrop_verdict(int min_x, int max_x)
{
    if (g_ws_bd_phase_mode) {
        return psx_ws_prim_in_backdrop();
    }
    const int cw = display_w(), base = g_wide_cur_base;
    return cw > 0 && !gpu_impl::psx_ws_prim_is_tagged() && min_x >= base - g_ws_bd_phase_thresh &&
                   max_x <= base + cw + g_ws_bd_phase_thresh
               ? 1
               : 0;
}

int line_backdrop_gate(int x0, int x1)
{
    if (g_wide_w < 1 || !g_ws_bd_stretch_on) {
        return 0;
    }
    if (gpu_ws_nw_flat_backdrop_enabled()) {
        return 1;
    }
    return backdrop_verdict(std::min(x0, x1), std::max(x0, x1));
}

// The current surface bound as the target of a mirrored draw by a program with the transform u:
// full width, the draw area's rows, wide x 0..width across the surface.
void wide_target_begin(const XformUniforms& u)
{
    const int s = s_scale, ww = g_wide_w;
    if (s_ws_ablate != 3) {
        gl.BindFramebuffer(GL_FRAMEBUFFER, g_wide_cur);
    }
    gl.Viewport(0, 0, s * ww, VRAM_H * s);
    gl.Enable(GL_SCISSOR_TEST);
    const int y1 = std::max(s_area_y1, 0);
    const int y2 = s_area_y2 >= VRAM_H ? VRAM_H - 1 : s_area_y2;
    gl.Scissor(0, y1 * s, s * ww, std::max(0, y2 - y1 + 1) * s);
    gl.Uniform1f(u.xoff, float(g_wide_off - g_wide_cur_base));
    gl.Uniform1f(u.xhalf, float(ww) / 2.0f);
}

// The horizontal stretch of a draw with gate g about the display centre.
void wide_set_bd_scale(int g, const XformUniforms& u)
{
    const int cw = display_w();
    float xscale = 1.0f, xcenter = 0.0f;
    if (g != 0 && g_ws_bd_stretch_on && g_wide_w > 0 && cw > 0) {
        float s = g_ws_bd_stretch_pct > 0 ? float(g_ws_bd_stretch_pct) / 100.0f : float(g_wide_w) / float(cw);
        xcenter = float(g_wide_cur_base) + float(cw) / 2.0f;
        if (g == 2) {
            if (g_ws_tex_edge_pct > 0) {
                s = float(g_ws_tex_edge_pct) / 100.0f;
            }
            xscale = -s;
            ++s_bdg_applied;
        } else {
            xscale = s;
            if (s != 1.0f) {
                ++s_bdg_applied;
            }
        }
    }
    gl.Uniform1f(u.xscale, xscale);
    gl.Uniform1f(u.xcenter, xcenter);
}

void wide_target_end(const XformUniforms& u)
{
    gl.Uniform1f(u.xscale, 1.0f);
    gl.Uniform1f(u.xcenter, 0.0f);
    gl.Uniform1f(u.xoff, 0.0f);
    gl.Uniform1f(u.xhalf, 512.0f);
    if (s_ws_ablate != 3) {
        gl.BindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
        gl.Viewport(0, 0, VRAM_W * s_scale, VRAM_H * s_scale);
    }
}

// Surface rows first .. first + n - 1 as ARGB words (alpha 0xFF) into dst at pitch bytes.
void read_rows(GLuint fbo, int first, int n, int width, uint32_t* dst, int pitch)
{
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    if (pitch % 4 == 0) {
        gl.PixelStorei(GL_PACK_ROW_LENGTH, pitch / 4);
        gl.ReadPixels(0, first, width, n, GL_BGRA, GL_UNSIGNED_BYTE, dst);
        gl.PixelStorei(GL_PACK_ROW_LENGTH, 0);
    } else {
        for (int r = 0; r < n; ++r) {
            auto* row = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(dst) + size_t(r) * size_t(pitch));
            gl.ReadPixels(0, first + r, width, 1, GL_BGRA, GL_UNSIGNED_BYTE, row);
        }
    }
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    for (int r = 0; r < n; ++r) {
        auto* row = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(dst) + size_t(r) * size_t(pitch));
        for (int i = 0; i < width; ++i) {
            row[i] |= 0xFF000000u;
        }
    }
}

// The surface of base brought up to date for reading on the CPU, or null.
const WideSlot* wide_prepare_read(int base)
{
    if (!ready() || s_ctx == nullptr || g_wide_w <= 0) {
        return nullptr;
    }
    const WideSlot* slot = wide_slot_of(base);
    if (slot == nullptr) {
        return nullptr;
    }
    flush_batches();
    flush_uploads_if_pending();
    wide_blit_center(*slot, base);
    gl.Finish();
    return slot;
}

}  // namespace

void wide_reset()
{
    g_wide_w = g_wide_off = g_wide_cur_base = 0;
    g_wide_cur = 0;
    for (WideSlot& w : s_wide) {
        w = {0, 0, 0, -1};
    }
}

const WideSlot* wide_slot_of(int base)
{
    for (const WideSlot& w : s_wide) {
        if (w.base == base && w.fbo != 0) {
            return &w;
        }
    }
    return nullptr;
}

void wide_blit_center(const WideSlot& slot, int base)
{
    const int ww = g_wide_w, m = g_wide_off, s = s_scale;
    if (!s_wide_fast || ww <= 2 * m) {
        return;
    }
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, slot.fbo);
    gl.BlitFramebuffer(base * s, 0, (base + ww - 2 * m) * s, VRAM_H * s, m * s, 0, (ww - m) * s, VRAM_H * s,
                       GL_COLOR_BUFFER_BIT, GL_NEAREST);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

void wide_mirror_flat(GLenum mode, int count, const float* verts)
{
    if (g_wide_cur == 0 || s_ws_ablate == 1 || s_wide_suppress || count <= 0) {
        return;
    }
    float lo = 0, hi = 0;
    x_range(verts, count, FLAT_VERTEX_FLOATS, &lo, &hi);
    if (s_wide_fast && !g_ws_bd_stretch_on && inside_display(lo, hi)) {
        return;
    }
    const bool line = mode == GL_LINES;
    s_bd_gate = line ? line_backdrop_gate(int(verts[0]), int(verts[FLAT_VERTEX_FLOATS])) : 0;
    wide_target_begin(s_geo_prog.x);
    wide_set_bd_scale(s_bd_gate, s_geo_prog.x);
    if (s_ws_ablate != 2) {
        gl.DrawArrays(mode, 0, count);
    }
    wide_target_end(s_geo_prog.x);
}

void wide_mirror_tex(const float* verts, int count, int semi, int gate)
{
    if (g_wide_cur == 0 || s_ws_ablate == 1 || count <= 0) {
        return;
    }
    float lo = 0, hi = 0;
    x_range(verts, count, TEX_VERTEX_FLOATS, &lo, &hi);
    if (s_wide_fast && gate == 0 && inside_display(lo, hi)) {
        return;
    }
    s_bd_gate = gate;
    wide_target_begin(s_tex_prog.x);
    wide_set_bd_scale(gate, s_tex_prog.x);
    if (s_ws_ablate != 2) {
        tex_batch_draw_passes(count, semi);
    }
    wide_target_end(s_tex_prog.x);
}

int tex_backdrop_gate(const int xs[3])
{
    if (g_wide_w < 1 || !g_ws_bd_stretch_on) {
        return 0;
    }
    return backdrop_verdict(std::min({xs[0], xs[1], xs[2]}), std::max({xs[0], xs[1], xs[2]}));
}

bool wide_rect_spans_display(int x, int w)
{
    const int cw = display_w();
    return ready() && g_wide_cur != 0 && cw > 0 && x <= g_wide_cur_base &&
           int64_t(x) + w - g_wide_cur_base >= int64_t(cw);
}

void wide_draw_full_width(const float* verts, int semi)
{
    if (s_ws_ablate == 1 || g_wide_w <= 0 || g_wide_cur == 0) {
        return;
    }
    const int s = s_scale, tw = s * g_wide_w;
    gl.BindFramebuffer(GL_FRAMEBUFFER, g_wide_cur);
    gl.Viewport(0, 0, tw, VRAM_H * s);
    gl.Enable(GL_SCISSOR_TEST);
    gl.Scissor(0, 0, tw, VRAM_H * s);
    apply_prim_blend(semi);
    apply_stencil_rule(s_mask_set);
    gl.UseProgram(s_geo_prog.prog);
    gl.Uniform1f(s_geo_prog.x.xoff, 0.0f);
    gl.Uniform1f(s_geo_prog.x.xhalf, float(g_wide_w) / 2.0f);
    gl.BindVertexArray(s_geo_vao);
    gl.BindBuffer(GL_ARRAY_BUFFER, s_geo_vbo);
    gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(6 * FLAT_VERTEX_FLOATS * sizeof(float)), verts, GL_STREAM_DRAW);
    gl.DrawArrays(GL_TRIANGLES, 0, 6);
    gl.Uniform1f(s_geo_prog.x.xoff, 0.0f);
    gl.Uniform1f(s_geo_prog.x.xhalf, 512.0f);
    restore_state();
}

// ---- backend operations ----

void glb_wide_configure(int width, int margin)
{
    if (!ready()) {
        return;
    }
    flush_batches();
    if (width <= 0) {
        wide_free_all();
        g_wide_w = g_wide_off = 0;
        return;
    }
    if (width != g_wide_w) {
        wide_free_all();
    }
    g_wide_w = width;
    g_wide_off = margin;
}

void* glb_wide_set_target(int base)
{
    if (!ready()) {
        g_wide_cur = 0;
        return nullptr;
    }
    flush_batches();
    g_wide_cur = wide_fbo_for(base);
    g_wide_cur_base = base;
    return g_wide_cur != 0 ? const_cast<WideSlot*>(wide_slot_of(base)) : nullptr;
}

void glb_wide_disable_target()
{
    if (ready()) {
        flush_batches();
    }
    g_wide_cur = 0;
}

int glb_wide_clear(int base, int y, int h, uint16_t colour)
{
    if (!ready() || s_ws_ablate == 1) {
        return 0;
    }
    flush_batches();
    const GLuint fbo = wide_fbo_for(base);
    int first = 0, n = 0;
    if (fbo == 0) {
        return 0;
    }
    if (clear_rows(y, h, &first, &n)) {
        clear_box(fbo, 0, first, s_scale * g_wide_w, n, colour);
    }
    return 1;
}

void glb_wide_clear_margins(int base, int y, int h, uint16_t colour, int sides)
{
    if (!ready() || s_ws_ablate == 1 || g_wide_off <= 0) {
        return;
    }
    flush_batches();
    const GLuint fbo = wide_fbo_for(base);
    int first = 0, n = 0;
    if (fbo == 0 || !clear_rows(y, h, &first, &n)) {
        return;
    }
    const int s = s_scale, m = s * g_wide_off, tw = s * g_wide_w;
    if (2 * m >= tw) {
        return;
    }
    if (sides & 1) {
        clear_box(fbo, 0, first, m, n, colour);
    }
    if (sides & 2) {
        clear_box(fbo, tw - m, first, m, n, colour);
    }
}

int glb_render_wide_display(uint32_t* dst, int pitch, int base, int y, int rows)
{
    const int width = s_scale * g_wide_w;
    if (dst == nullptr || int64_t(pitch) < int64_t(width) * 4) {
        return 0;
    }
    const WideSlot* slot = wide_prepare_read(base);
    if (slot == nullptr) {
        return 0;
    }
    const int s = s_scale, first = std::max(y * s, 0);
    const int n = int(std::min<int64_t>(int64_t(rows) * s, int64_t(VRAM_H) * s - first));
    if (n <= 0) {
        return 0;
    }
    read_rows(slot->fbo, first, n, width, dst, pitch);
    return n * width;
}

int glb_wide_dump_full(uint32_t* dst, int capacity, int* out_w, int* out_h, int base)
{
    // Without a positive capacity nothing is known to fit.
    if (dst == nullptr || capacity <= 0 || g_wide_w < 1) {
        return 0;
    }
    const WideSlot* slot = wide_prepare_read(base);
    if (slot == nullptr) {
        return 0;
    }
    const int width = s_scale * g_wide_w;
    const int height = std::min(VRAM_H * s_scale, capacity / width);
    if (height < 1) {
        return 0;
    }
    read_rows(slot->fbo, 0, height, width, dst, width * 4);
    if (out_w != nullptr) {
        *out_w = width;
    }
    if (out_h != nullptr) {
        *out_h = height;
    }
    return width * height;
}

}  // namespace gl_impl

using namespace gl_impl;

void gl_renderer_set_ws_ablate(uint32_t mode)
{
    if (ready()) {
        flush_batches();  // what is queued is drawn under the mode it was queued in
    }
    s_ws_ablate = mode <= 3 ? mode : 0;
}

uint32_t gl_renderer_get_ws_ablate() { return s_ws_ablate; }
