// Textured primitives of the OpenGL renderer: textured triangles (flat or vertex colours) and
// sprites, sampled by the textured program straight from the raw 1x mirror, queued in one
// textured batch and drawn in one or two passes for the console's semi-transparency (which only
// texels with bit 15 take part in) and its mask bit.
#include <algorithm>
#include <cstddef>

#include "gpu/gpu_gl_renderer_internal.h"
#include "gpu/gpu_sw_renderer.h"

namespace gl_impl {

// Queues textured triangles as 20-float vertex records in one shared array and draws them when a
// primitive cannot join or a flush is asked for. The entry points at the end draw with the
// software renderer first when required, then reduce each primitive to triangles. Each triangle
// first has any pending drawing it may sample packed into the mirror, then flushes an unsuitable
// batch, then appends its vertices. The state that holds for a whole batch is captured with its
// first triangle, and the flush draws from that copy, not from the current drawing state.
uint64_t s_batch_total = 0;
uint64_t s_batch_reason[TEX_FLUSH_REASONS] = {};
uint64_t s_scene_prims_tex = 0;

namespace {

float s_tb[TEX_BATCH_VERTS * TEX_VERTEX_FLOATS];
// Counts vertices, not triangles. The fields below mean something only while it is above zero, or
// during the flush that has just reset it.
int s_tb_n = 0;
int s_tb_semi = -1;  // -1 opaque, 0..3 two passes, 4 one dual-source pass
int s_tb_mask = 0;
int s_tb_filter = 0;
int s_tb_gate = 0;
int s_tb_twin[4] = {};

inline bool ready() { return s_raster_ok != 0; }

// A VRAM column range that may run past column 1023 (texel fetches wrap there) against [x1, x2].
bool cols_meet(int first, int count, int x1, int x2)
{
    // The second round moves the range one VRAM width left to test its wrapped part: 256 columns
    // from 960 become -64..191 and so meet a box at column 0.
    for (int k = 0; k < 2; ++k) {
        const int a = first - k * VRAM_W, b = a + count - 1;
        if (a <= x2 && b >= x1) {
            return true;
        }
    }
    return false;
}

// Before a primitive samples the raw mirror, everything drawn so far that it may read (its page
// or its CLUT) is packed down into it.
void read_through(int page_x, int page_y, int depth, int clut_x, int clut_y)
{
    flush_uploads_if_pending();
    const VramBox& b = s_pack_dirty;
    if (!b.valid) {
        return;
    }
    // Width in VRAM words of 256 texels: four texels share a word at depth 0, two at depth 1, one
    // at depth 2.
    const int page_w = depth == 0 ? 64 : depth == 1 ? 128 : 256;
    bool meets = page_y <= b.y2 && page_y + 255 >= b.y1 && cols_meet(page_x, page_w, b.x1, b.x2);
    // A CLUT is one row of 16 or 256 words; depth 2 reads its colours directly and has none.
    if (!meets && depth < 2) {
        meets = clut_y >= b.y1 && clut_y <= b.y2 && cols_meet(clut_x, depth == 0 ? 16 : 256, b.x1, b.x2);
    }
    if (meets) {
        // Queued primitives are in the dirty box but not yet in the target, so both batches must
        // be drawn before the pack reads it.
        flush_flat_batch();
        flush_tex_batch();
        if (ready() && s_pack_dirty.valid) {
            pack_flush();
        }
    }
}

// The reason a primitive flushes the batch before joining it, or -1 when it joins.
int flush_reason(int semi, int gate)
{
    if (s_tb_n == 0) {
        return -1;
    }
    // A semi-transparent triangle never joins others: two passes over several would draw all their
    // opaque texels before any blended ones and lose the drawing order. With the next test, such a
    // batch holds exactly one triangle.
    if (semi >= 0) {
        return 0;
    }
    if (s_tb_semi != -1) {
        return 1;
    }
    if (s_mask_set != s_tb_mask) {
        return 2;
    }
    if (s_tex_filter != s_tb_filter) {
        return 3;
    }
    if (gate != s_tb_gate) {
        return 4;
    }
    if (s_tb_twin[0] != s_tw_mask_x || s_tb_twin[1] != s_tw_mask_y || s_tb_twin[2] != s_tw_off_x ||
        s_tb_twin[3] != s_tw_off_y) {
        return 5;
    }
    // Joining needs room for three more vertices, as the append loop does no bounds check of its
    // own.
    if (s_tb_n > TEX_BATCH_VERTS - 3) {
        return 6;
    }
    return -1;
}

// Pass 0 draws all texels, 1 only those with bit 15 clear, 2 only those with it set. The textured
// program must already be in use.
void draw_pass(int count, int semipass)
{
    gl.Uniform1i(s_tex_prog.semipass, semipass);
    gl.DrawArrays(GL_TRIANGLES, 0, count);
}

// The colour of a vertex as the record carries it: 0..1 per channel.
void put_colour(float* v, uint32_t rgb)
{
    // Red is the low byte. A byte of 128 reaches the shader as 128/255, is rounded back to 128 and
    // becomes step 16, which leaves the texel unchanged.
    v[0] = float(rgb & 255) / 255.0f;
    v[1] = float((rgb >> 8) & 255) / 255.0f;
    v[2] = float((rgb >> 16) & 255) / 255.0f;
    v[3] = 1.0f;
}

// Limits of one axis from its range: the range itself when it stays inside one block of 256
// texels, else the whole page (the coordinates then wrap).
void store_limits(int mn, int mx, int* lo, int* hi)
{
    // 10..200 stays as it is and 256..300 becomes 0..44, but 250..260 crosses a block and opens
    // the whole page, 0..255.
    if ((mn >> 8) == (mx >> 8)) {
        *lo = mn & 255;
        *hi = mx & 255;
    } else {
        *lo = 0;
        *hi = 255;
    }
}

inline uint32_t mod_colour()
{
    return uint32_t(s_mod_r & 255) | uint32_t(s_mod_g & 255) << 8 | uint32_t(s_mod_b & 255) << 16;
}

}  // namespace

// Derives the texel range a triangle may read on one texture axis. It may change cs in place, so
// callers pass a copy.
void tex_uv_limits(const int xs[3], const int ys[3], int cs[3], int* lo, int* hi)
{
    int mn = std::min({cs[0], cs[1], cs[2]}), mx = std::max({cs[0], cs[1], cs[2]});
    const int64_t x0 = xs[0], x1 = xs[1], x2 = xs[2], y0 = ys[0], y1 = ys[1], y2 = ys[2];
    // Twice the signed area; gx and gy divided by it are the coordinate's slopes along screen x
    // and y. Only their signs matter here, so nothing is divided.
    const int64_t d = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0);
    const int64_t gx = cs[0] * (y1 - y2) + cs[1] * (y2 - y0) + cs[2] * (y0 - y1);
    const int64_t gy = cs[0] * (x2 - x1) + cs[1] * (x0 - x2) + cs[2] * (x1 - x0);
    // Corrects only a coordinate that changes along exactly one screen axis; a triangle without
    // area, or with a constant or slanted coordinate, keeps its plain range.
    if (d != 0 && ((gx != 0) != (gy != 0))) {
        const int64_t g = (gx != 0 ? gx : gy) * (d < 0 ? -1 : 1);
        if (g > 0 && mn < mx) {
            // The far corner is exclusive: 240 rising to 256 reads 240..255. Without this step 256
            // would fall into the next block and open the whole page.
            --mx;
        } else if (g < 0) {
            // The coordinate falls along the axis: the sample that lands just past a texel
            // boundary must still read the texel before it, as the console's truncation does.
            if (mn < mx) {
                // 16 falling to 0 reads texels 16..1, so the limits become 1..16 and the corners
                // 17 and 1; a sample just below 17 then floors to 16.
                ++mn;
            }
            for (int i = 0; i < 3; ++i) {
                ++cs[i];
            }
        }
    }
    store_limits(mn, mx, lo, hi);
}

// The same exclusive end for a sprite's two edges: 8 to 24 gives 8..23, and 15 down to 7 gives
// 8..15. The coordinates are not shifted here; gpu_textured_rect does that afterwards.
void rect_uv_limits(int c0, int c1, int* lo, int* hi)
{
    int a = std::min(c0, c1), b = std::max(c0, c1);
    if (c1 > c0 && a < b) {
        --b;
    } else if (c1 < c0 && a < b) {
        ++a;
    }
    store_limits(a, b, lo, hi);
}

void gpu_textured_triangle(const TexTriangle& t)
{
    int us[3] = {t.us[0], t.us[1], t.us[2]}, vs[3] = {t.vs[0], t.vs[1], t.vs[2]};
    int lim[4];
    if (t.limits != nullptr) {
        // Limits that are passed in come with coordinates already adjusted, so these must not be
        // shifted a second time.
        std::copy(t.limits, t.limits + 4, lim);
    } else {
        tex_uv_limits(t.xs, t.ys, us, &lim[0], &lim[2]);
        tex_uv_limits(t.xs, t.ys, vs, &lim[1], &lim[3]);
    }
    ++s_scene_prims_tex;

    // For tpage 0x11A the low four bits give column 640, bit 4 gives row 256 and bits 7-8 give
    // depth 2. Depth value 3 is treated as 2.
    const int page_x = (t.tpage & 15) * 64, page_y = (t.tpage & 0x10) ? 256 : 0;
    const int depth = std::min((t.tpage >> 7) & 3, 2);
    // Must come before mark_prim_dirty, or the triangle's own area would count as earlier drawing
    // and could force a needless pack.
    read_through(page_x, page_y, depth, t.clut_x & (VRAM_W - 1), t.clut_y & (VRAM_H - 1));
    mark_prim_dirty(t.xs, t.ys);
    // Flat primitives queued earlier must reach the target before this one to keep the drawing
    // order.
    flush_flat_batch();
    const int gate = tex_backdrop_gate(t.xs);

    const int reason = flush_reason(t.semi, gate);
    if (reason >= 0) {
        ++s_batch_reason[reason];
        flush_tex_batch();
    }
    if (s_tb_n == 0) {
        // Modes 0, 1 and 3 add, so one pass with a per-pixel background weight serves them. Mode 2
        // subtracts, which that sum cannot express, and mask checking needs the passes apart; both
        // keep their own mode.
        s_tb_semi = t.semi < 0 ? -1 : (!s_mask_check && t.semi != 2 ? 4 : t.semi);
        s_tb_mask = s_mask_set;
        s_tb_filter = s_tex_filter;
        s_tb_gate = gate;
        s_tb_twin[0] = s_tw_mask_x;
        s_tb_twin[1] = s_tw_mask_y;
        s_tb_twin[2] = s_tw_off_x;
        s_tb_twin[3] = s_tw_off_y;
    }
    const bool precise = t.use_precise && s_pc_valid;
    const bool persp = t.use_precise && s_pq_valid;
    for (int i = 0; i < 3; ++i) {
        // The order of the floats follows the attribute locations of the textured vertex shader; a
        // change to one must be made in the other.
        float* v = s_tb + size_t(s_tb_n) * TEX_VERTEX_FLOATS;
        v[0] = precise ? s_pc_x[i] : float(t.xs[i]);
        v[1] = precise ? s_pc_y[i] : float(t.ys[i]);
        v[2] = float(us[i]);
        v[3] = float(vs[i]);
        put_colour(v + 4, t.colours[i]);
        v[8] = float(page_x);
        v[9] = float(page_y);
        v[10] = float(t.clut_x & (VRAM_W - 1));
        v[11] = float(t.clut_y & (VRAM_H - 1));
        v[12] = float(depth);
        v[13] = t.raw ? 1.0f : 0.0f;
        v[14] = float(lim[0]);
        v[15] = float(lim[1]);
        v[16] = float(lim[2]);
        v[17] = float(lim[3]);
        // Shifted by one so that 0 means opaque; the shader compares with 1, 2 and 4 for modes 0,
        // 1 and 3.
        v[18] = t.semi < 0 ? 0.0f : float(t.semi + 1);
        // A weight of 0 makes the shader use the affine texture coordinate.
        v[19] = persp ? s_pq[i] : 0.0f;
        ++s_tb_n;
    }
}

void gpu_textured_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x, uint16_t clut_y,
                       uint16_t tpage)
{
    int lim[4];
    // Taken from the unshifted edges, before the mirrored case moves them: 15 down to 7 gives
    // limits 8..15 and then corners 16 and 8.
    rect_uv_limits(u0, u1, &lim[0], &lim[2]);
    rect_uv_limits(v0, v1, &lim[1], &lim[3]);
    // Mirrored: the sample just inside each texel must land on the texel it runs away from.
    if (u1 < u0) {
        ++u0;
        ++u1;
    }
    if (v1 < v0) {
        ++v0;
        ++v1;
    }
    // A rectangle's corners are its own, never a precise triangle's.
    const int pc = s_pc_valid;
    s_pc_valid = 0;
    const uint32_t c = mod_colour();
    TexTriangle t{};
    t.colours[0] = t.colours[1] = t.colours[2] = c;
    t.tpage = tpage;
    t.clut_x = clut_x;
    t.clut_y = clut_y;
    t.raw = s_mod_raw;
    t.semi = prim_semi_mode();
    t.limits = lim;
    t.use_precise = false;
    const int corner_x[4] = {x, x + w, x, x + w}, corner_y[4] = {y, y, y + h, y + h};
    const int corner_u[4] = {u0, u1, u0, u1}, corner_v[4] = {v0, v0, v1, v1};
    // Corners run top left, top right, bottom left, bottom right; both halves share the edge
    // between corners 1 and 2 and the same limits.
    constexpr int HALVES[2][3] = {{0, 1, 2}, {1, 2, 3}};
    for (const auto& half : HALVES) {
        for (int i = 0; i < 3; ++i) {
            t.xs[i] = corner_x[half[i]];
            t.ys[i] = corner_y[half[i]];
            t.us[i] = corner_u[half[i]];
            t.vs[i] = corner_v[half[i]];
        }
        gpu_textured_triangle(t);
    }
    s_pc_valid = pc;
}

void tex_batch_draw_passes(int count, int semi)
{
    // Only mode 4 makes the shader scale its colour and emit a background weight; the other modes
    // leave blending to the fixed state.
    gl.Uniform1i(s_tex_prog.semimode, semi < 0 ? 0 : semi);
    if (semi < 0) {
        gl.Disable(GL_BLEND);
        apply_stencil_rule(s_tb_mask);
        draw_pass(count, 0);
        if (s_mask_check) {
            // Texels with bit 15 protect their pixels as the mask-set bit would.
            gl.ColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            // Only unprotected pixels pass and have their bit turned from 0 to 1. A second texel
            // on the same pixel then fails the test, so it cannot flip the bit back.
            gl.StencilFunc(GL_EQUAL, 0, 1);
            gl.StencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
            draw_pass(count, 2);
            gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        } else if (!s_tb_mask) {
            s_stencil_valid = 0;  // texels with bit 15 set alpha but not the stencil
        }
    } else if (semi == 4) {
        gl.Enable(GL_BLEND);
        gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
        // The background is multiplied by the shader's second output: mode 0 with texel 0.8 over
        // 0.4 gives 0.4 + 0.2 = 0.6. Opaque texels have weight 0 and simply replace. Alpha is
        // copied, as it carries the mask bit.
        gl.BlendFuncSeparate(GL_ONE, GL_SRC1_ALPHA, GL_ONE, GL_ZERO);
        if (s_tb_mask) {
            gl.Enable(GL_STENCIL_TEST);
            gl.StencilMask(1);
            gl.StencilFunc(GL_ALWAYS, 1, 1);
            gl.StencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
        } else {
            gl.Disable(GL_STENCIL_TEST);
            s_stencil_valid = 0;
        }
        draw_pass(count, 0);
    } else {
        gl.Disable(GL_BLEND);
        apply_stencil_rule(s_tb_mask);
        draw_pass(count, 1);
        apply_psx_blend(semi);
        // Every texel left in this pass has bit 15 set, so the mask bit is written whatever the
        // batch's own setting.
        apply_stencil_rule(1);
        draw_pass(count, 2);
    }
}

void flush_tex_batch()
{
    if (s_tb_n == 0) {
        return;
    }
    const int n = s_tb_n;
    // Emptied before any other call, so a nested flush returns at once; the vertices in s_tb stay
    // intact for the upload and for wide_mirror_tex.
    s_tb_n = 0;
    ++s_batch_total;
    hr_begin(1);
    // May build the program on first use, which ends with no program bound, so UseProgram has to
    // follow. The passes take their uniform locations from this copy.
    s_tex_prog = tex_program(s_tb_filter);
    gl.UseProgram(s_tex_prog.prog);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, s_raw_tex);
    gl.Uniform1i(s_tex_prog.vram, 0);
    gl.Uniform4i(s_tex_prog.twin, s_tb_twin[0], s_tb_twin[1], s_tb_twin[2], s_tb_twin[3]);
    gl.Uniform1i(s_tex_prog.maskset, s_tb_mask);
    gl.BindVertexArray(s_tex_vao);
    gl.BindBuffer(GL_ARRAY_BUFFER, s_tex_vbo);
    gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(size_t(n) * TEX_VERTEX_FLOATS * sizeof(float)), s_tb, GL_STREAM_DRAW);
    tex_batch_draw_passes(n, s_tb_semi);
    wide_mirror_tex(s_tb, n, s_tb_semi, s_tb_gate);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    restore_state();
}

// Drops the queued vertices undrawn; the stale batch state is overwritten by the next first
// triangle.
void tex_batch_discard() { s_tb_n = 0; }

// ---- backend operations ----

void glb_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                int u2, int v2, uint16_t clut_x, uint16_t clut_y, uint16_t tpage)
{
    if (software_twin_first()) {
        sw_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, tpage);
    }
    if (ready()) {
        const uint32_t c = mod_colour();
        const TexTriangle t = {{x0, x1, x2}, {y0, y1, y2}, {u0, u1, u2}, {v0, v1, v2}, {c, c, c},
                               tpage, clut_x, clut_y, s_mod_raw, prim_semi_mode(), nullptr, true};
        gpu_textured_triangle(t);
    }
    // Precise positions and weights belong to one triangle, so they are cleared even when nothing
    // was drawn here, lest the next one inherit them.
    s_pc_valid = 0;
    s_pq_valid = 0;
}

void glb_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                       uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, uint16_t clut_x,
                                       uint16_t clut_y, uint16_t tpage, int raw)
{
    if (software_twin_first()) {
        sw_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x, clut_y,
                                         tpage, raw);
    }
    if (ready()) {
        const TexTriangle t = {{x0, x1, x2}, {y0, y1, y2}, {u0, u1, u2}, {v0, v1, v2}, {c0, c1, c2},
                               tpage, clut_x, clut_y, raw, prim_semi_mode(), nullptr, true};
        gpu_textured_triangle(t);
    }
    s_pc_valid = 0;
    s_pq_valid = 0;
}

void glb_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y,
                            uint16_t tpage)
{
    if (software_twin_first()) {
        sw_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, tpage);
    }
    if (ready() && w >= 1 && h >= 1) {
        // Unscaled, one texel per pixel, with exclusive ends: u 8 and w 16 pass 8 and 24.
        gpu_textured_rect(x, y, w, h, u, v, u + w, v + h, clut_x, clut_y, tpage);
    }
}

void glb_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                   uint16_t clut_y, uint16_t tpage)
{
    if (software_twin_first()) {
        sw_draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, tpage);
    }
    if (ready() && w >= 1 && h >= 1) {
        // Ends below their starts are allowed and mirror the picture on that axis.
        gpu_textured_rect(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, tpage);
    }
}

}  // namespace gl_impl
