// Draw state of the OpenGL renderer, the console's blending and mask bit in GL terms, and the
// untextured primitives: flat and Gouraud triangles (batched), flat rectangles and lines.
//
// The mask bit (VRAM bit 15) lives in the alpha channel of the scaled framebuffer (1.0 = set) and,
// for the mask test only, in stencil bit 0; s_stencil_valid says whether the two agree.
#include <algorithm>

#include "gpu/gpu_gl_renderer_internal.h"
#include "gpu/gpu_sw_renderer.h"

namespace gl_impl {

// Shadows the console's draw state and turns untextured primitives into GL draws. The state
// setters update the shadow and pass the same values to the software renderer; a setter whose
// change would alter triangles already queued flushes them first. Triangles and rectangle halves
// gather in s_fb through queue_flat_triangle until flush_flat_batch draws them with one blend mode
// and one stencil rule, then repeats them for the wide surface. Lines use the same program but are
// drawn at once. Each draw follows the order hr_begin, blend, stencil, draw, mirror,
// restore_state.
int s_semi_en = 0, s_semi_mode = 0;
int s_mask_set = 0, s_mask_check = 0;
int s_tw_mask_x = 0, s_tw_mask_y = 0, s_tw_off_x = 0, s_tw_off_y = 0;
int s_mod_r = 128, s_mod_g = 128, s_mod_b = 128, s_mod_raw = 0;
// Both corners are inclusive, so the initial area is the whole of VRAM.
int s_area_x1 = 0, s_area_y1 = 0, s_area_x2 = VRAM_W - 1, s_area_y2 = VRAM_H - 1;
// Sub-pixel corners for the next triangle only; clear_one_shot drops them once a triangle has been
// handled.
int s_pc_valid = 0;
float s_pc_x[3] = {}, s_pc_y[3] = {};
int s_pq_valid = 0;
float s_pq[3] = {};
int s_stencil_valid = 1;

namespace {

float s_fb[FLAT_BATCH_VERTS * FLAT_VERTEX_FLOATS];
// Counts vertices, not triangles. The two values below describe the whole batch; a blend mode of
// -1 stands for opaque.
int s_fb_n = 0;
int s_fb_semi = -1;
int s_fb_mask = 0;

inline bool ready() { return s_raster_ok != 0; }

// A 15-bit channel as the 8-bit value the upload path writes (c << 3), as a float.
inline float channel(uint16_t c, int shift) { return float(((c >> shift) & 31) << 3) / 255.0f; }

// Writes one vertex of the flat layout. Red is in the low five bits of the colour, so 0x7C00 is
// pure blue. Bit 15 of the colour is ignored: the alpha, which becomes the mask bit, comes from
// s_mask_set at the time of queueing.
void put_vertex(float* v, float x, float y, uint16_t colour)
{
    v[0] = x;
    v[1] = y;
    v[2] = channel(colour, 0);
    v[3] = channel(colour, 5);
    v[4] = channel(colour, 10);
    v[5] = s_mask_set ? 1.0f : 0.0f;
}

void clear_one_shot()
{
    s_pc_valid = 0;
    s_pq_valid = 0;
}

// Queues one triangle of the flat batch (triangles and rectangle halves).
void queue_flat_triangle(const int xs[3], const int ys[3], const uint16_t cs[3])
{
    flush_tex_batch();  // only one kind of batch is pending at a time: drawing order holds
    // CPU writes made before this primitive have to lie beneath it.
    flush_uploads_if_pending();
    mark_prim_dirty(xs, ys);
    const int semi = prim_semi_mode();
    // One draw call has one blend mode and one stencil rule, so a change of either closes the
    // batch.
    if (s_fb_n > 0 && (s_fb_semi != semi || s_fb_mask != s_mask_set)) {
        flush_flat_batch();
    }
    // Keeps room for three whole vertices, so a triangle is never split between two batches.
    if (s_fb_n > FLAT_BATCH_VERTS - 3) {
        flush_flat_batch();
    }
    s_fb_semi = semi;
    s_fb_mask = s_mask_set;
    for (int i = 0; i < 3; ++i) {
        // Precise corners replace only the drawn position; the changed region was marked from the
        // whole-pixel ones.
        const float x = s_pc_valid ? s_pc_x[i] : float(xs[i]);
        const float y = s_pc_valid ? s_pc_y[i] : float(ys[i]);
        put_vertex(s_fb + size_t(s_fb_n) * FLAT_VERTEX_FLOATS, x, y, cs[i]);
        ++s_fb_n;
    }
}

void draw_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1)
{
    flush_tex_batch();
    flush_uploads_if_pending();
    {
        // A line passed as a triangle with its second end repeated, to reuse the same marking of
        // the touched region.
        const int xs[3] = {x0, x1, x1}, ys[3] = {y0, y1, y1};
        mark_prim_dirty(xs, ys);
    }
    // A line cannot join a triangle batch, so the queued triangles are drawn first to keep the
    // order.
    flush_flat_batch();
    float v[2 * FLAT_VERTEX_FLOATS];
    put_vertex(v, float(x0), float(y0), c0);
    put_vertex(v + FLAT_VERTEX_FLOATS, float(x1), float(y1), c1);
    hr_begin(1);
    apply_prim_blend(prim_semi_mode());
    apply_stencil_rule(s_mask_set);
    // One VRAM pixel of thickness is s_scale framebuffer pixels.
    gl.LineWidth(float(s_scale));
    gl.UseProgram(s_geo_prog.prog);
    gl.BindVertexArray(s_geo_vao);
    gl.BindBuffer(GL_ARRAY_BUFFER, s_geo_vbo);
    gl.BufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STREAM_DRAW);
    gl.DrawArrays(GL_LINES, 0, 2);
    wide_mirror_flat(GL_LINES, 2, v);
    gl.LineWidth(1.0f);
    restore_state();
}

}  // namespace

// Changes the shadows only. Queued triangles depend on the draw area, so they have to be flushed
// beforehand, as glb_init does.
void draw_state_reset()
{
    s_semi_en = s_semi_mode = 0;
    s_mask_set = s_mask_check = 0;
    s_tw_mask_x = s_tw_mask_y = s_tw_off_x = s_tw_off_y = 0;
    s_mod_r = s_mod_g = s_mod_b = 128;
    s_mod_raw = 0;
    s_area_x1 = s_area_y1 = 0;
    s_area_x2 = VRAM_W - 1;
    s_area_y2 = VRAM_H - 1;
    clear_one_shot();
}

// Sets the colour equation for one of the four console modes. In each of them alpha is taken
// unchanged from the source (factors one and zero), because it holds the mask bit and must not be
// mixed.
void apply_psx_blend(int mode)
{
    gl.Enable(GL_BLEND);
    switch (mode & 3) {
    case 0:  // B/2 + F/2
        gl.BlendColor(0.5f, 0.5f, 0.5f, 0.5f);
        gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
        // Both factors are the constant 0.5: background 200 and foreground 100 give 150.
        gl.BlendFuncSeparate(GL_CONSTANT_ALPHA, GL_CONSTANT_ALPHA, GL_ONE, GL_ZERO);
        break;
    case 1:  // B + F
        gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
        gl.BlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
        break;
    case 2:  // B - F
        // Subtracts the source from the destination, and the result stops at 0: background 50
        // minus foreground 80 gives 0. Alpha keeps the adding equation, since subtracting would
        // wipe out a mask bit being set.
        gl.BlendEquationSeparate(GL_FUNC_REVERSE_SUBTRACT, GL_FUNC_ADD);
        gl.BlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
        break;
    default:  // B + F/4
        gl.BlendColor(0.25f, 0.25f, 0.25f, 0.25f);
        gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
        // Only the foreground is scaled: background 100 and foreground 80 give 120.
        gl.BlendFuncSeparate(GL_CONSTANT_ALPHA, GL_ONE, GL_ONE, GL_ZERO);
        break;
    }
}

void apply_prim_blend(int mode)
{
    if (mode < 0) {
        gl.Disable(GL_BLEND);
    } else {
        apply_psx_blend(mode);
    }
}

// Sets the mask test and the upkeep of the stencil bit for primitives that set the mask (m
// nonzero) or do not.
void apply_stencil_rule(int m)
{
    gl.Enable(GL_STENCIL_TEST);
    gl.StencilMask(1);
    if (s_mask_check) {
        // Pixels whose bit is set fail; a passing fragment that sets the mask sets the bit.
        gl.StencilFunc(GL_EQUAL, 0, 1);
        // The test needs reference 0, and replacing would write that 0. A pixel that passes holds
        // 0, so inverting it gives the wanted 1.
        gl.StencilOp(GL_KEEP, GL_KEEP, m ? GL_INVERT : GL_KEEP);
    } else {
        // Without the check each drawn pixel stores its new mask state, so the stencil follows the
        // alpha.
        gl.StencilFunc(GL_ALWAYS, m ? 1 : 0, 1);
        gl.StencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    }
}

void hr_begin(int area)
{
    const int s = s_scale;
    gl.BindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
    gl.Viewport(0, 0, VRAM_W * s, VRAM_H * s);
    gl.Enable(GL_SCISSOR_TEST);
    if (area) {
        // The corners are inclusive, hence the + 1: columns 0 to 319 at scale 2 give a width of
        // 640. An inverted area becomes empty, as GL rejects a negative scissor size.
        const int w = std::max(0, s_area_x2 - s_area_x1 + 1), h = std::max(0, s_area_y2 - s_area_y1 + 1);
        gl.Scissor(s_area_x1 * s, s_area_y1 * s, w * s, h * s);
    } else {
        gl.Scissor(0, 0, VRAM_W * s, VRAM_H * s);
    }
}

// Returns to the state other passes start from. The viewport, blend colour and stencil function
// are left as they are, so a pass that needs them sets its own.
void restore_state()
{
    gl.Disable(GL_BLEND);
    // The subtracting equation of blend mode 2 would otherwise carry over into the next pass that
    // blends.
    gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    gl.Disable(GL_STENCIL_TEST);
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindVertexArray(0);
    gl.BindBuffer(GL_ARRAY_BUFFER, 0);
    gl.UseProgram(0);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Derives the stencil bit of a target from its own image. The colours are first copied to the
// scratch texture, because a texture cannot be reliably sampled while it is being drawn into; the
// target must therefore be no larger than that texture.
void rebuild_target_stencil(GLuint fbo, int width, int height)
{
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, s_scratch_fbo);
    gl.BlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
    gl.Viewport(0, 0, width, height);
    // A scissor left on would limit the clear below to part of the target.
    gl.Disable(GL_SCISSOR_TEST);
    gl.Disable(GL_BLEND);
    gl.Enable(GL_STENCIL_TEST);
    gl.StencilMask(1);
    gl.ClearStencil(0);
    gl.Clear(GL_STENCIL_BUFFER_BIT);
    // After the clear to 0, the fragments that the stencil program lets through write 1.
    gl.StencilFunc(GL_ALWAYS, 1, 1);
    gl.StencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    // The pass may change the stencil only, so the picture is protected from its output.
    gl.ColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    gl.UseProgram(s_stencil_prog.prog);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, s_scratch_tex);
    gl.Uniform1i(s_stencil_prog.src, 0);
    gl.BindVertexArray(s_empty_vao);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    restore_state();
}

void flush_flat_batch()
{
    if (s_fb_n == 0) {
        return;
    }
    const int n = s_fb_n;
    // Emptied before drawing, so a flush reached from inside this one finds nothing to draw twice.
    s_fb_n = 0;
    hr_begin(1);
    // Uses the mode recorded with the batch, since the current state may have moved on;
    // glb_set_semi_transparency relies on this and does not flush.
    apply_prim_blend(s_fb_semi);
    apply_stencil_rule(s_fb_mask);
    gl.UseProgram(s_geo_prog.prog);
    gl.BindVertexArray(s_geo_vao);
    gl.BindBuffer(GL_ARRAY_BUFFER, s_geo_vbo);
    gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(size_t(n) * FLAT_VERTEX_FLOATS * sizeof(float)), s_fb, GL_STREAM_DRAW);
    gl.DrawArrays(GL_TRIANGLES, 0, n);
    wide_mirror_flat(GL_TRIANGLES, n, s_fb);
    restore_state();
}

// ---- state operations: the shadow, then the software twin ----

void glb_set_semi_transparency(int enabled, int mode)
{
    s_semi_en = enabled;
    s_semi_mode = mode & 3;
    sw_set_semi_transparency(enabled, mode);
}

void glb_set_mask_bits(int set, int check)
{
    // Reduced to 0 or 1, so a change from 1 to 2 does not count as a change.
    const int new_check = check != 0;
    // Queued primitives are drawn under the check they were queued with, as the console does.
    if (new_check != s_mask_check && ready()) {
        flush_tex_batch();
        flush_flat_batch();
    }
    if (new_check && !s_mask_check) {
        if (ready()) {
            // Uploads may carry mask bits, so they have to be in the framebuffer before the
            // stencil is derived from it.
            flush_uploads_if_pending();
            // Nothing tests the stencil while the check is off, so it may go stale then and is
            // rebuilt only when the check is switched on.
            if (!s_stencil_valid) {
                rebuild_target_stencil(s_hr_fbo, VRAM_W * s_scale, VRAM_H * s_scale);
                // One flag speaks for all targets, so every existing wide surface is rebuilt along
                // with the main one.
                for (const WideSlot& w : s_wide) {
                    if (w.fbo != 0) {
                        rebuild_target_stencil(w.fbo, s_scale * g_wide_w, VRAM_H * s_scale);
                    }
                }
                s_stencil_valid = 1;
            }
        }
    }
    s_mask_check = new_check;
    s_mask_set = set != 0;
    sw_set_mask_bits(set, check);
}

void glb_set_texture_window(uint32_t window)
{
    // Four 5-bit fields from the lowest bit up: 0x8823 gives masks 3 and 1 and offsets 2 and 1.
    s_tw_mask_x = int(window & 31);
    s_tw_mask_y = int((window >> 5) & 31);
    s_tw_off_x = int((window >> 10) & 31);
    s_tw_off_y = int((window >> 15) & 31);
    sw_set_texture_window(window);
}

void glb_set_color_modulation(int r, int g, int b, int raw)
{
    s_mod_r = r;
    s_mod_g = g;
    s_mod_b = b;
    s_mod_raw = raw;
    sw_set_color_modulation(r, g, b, raw);
}

int glb_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    s_pc_valid = valid != 0;
    if (s_pc_valid) {
        const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
        for (int i = 0; i < 3; ++i) {
            // The input is 16.16 fixed point: 0x18000 is 1.5 pixels.
            s_pc_x[i] = float(xs[i]) / 65536.0f;
            s_pc_y[i] = float(ys[i]) / 65536.0f;
        }
    }
    return sw_set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}

int glb_set_perspective_triangle(int valid, float q0, float q1, float q2)
{
    // A single factor of zero or less turns perspective off for the whole triangle. The software
    // twin gets the values as they came and decides for itself.
    s_pq_valid = valid && q0 > 0.0f && q1 > 0.0f && q2 > 0.0f;
    s_pq[0] = q0;
    s_pq[1] = q1;
    s_pq[2] = q2;
    return sw_set_perspective_triangle(valid, q0, q1, q2);
}

void glb_set_draw_area(int x1, int y1, int x2, int y2)
{
    if (ready()) {
        // The area is applied as a scissor at flush time, so triangles queued under the old one
        // are drawn before it changes.
        flush_flat_batch();
        flush_tex_batch();
    }
    s_area_x1 = x1;
    s_area_y1 = y1;
    s_area_x2 = x2;
    s_area_y2 = y2;
    sw_set_draw_area(x1, y1, x2, y2);
}

// Answered by the software twin, which receives each area set through glb_set_draw_area.
void glb_get_draw_area(int* x1, int* y1, int* x2, int* y2) { sw_get_draw_area(x1, y1, x2, y2); }

void glb_set_draw_offset(int x, int y)
{
    if (ready()) {
        flush_flat_batch();
        flush_tex_batch();
    }
    sw_set_draw_offset(x, y);
}

// ---- untextured primitives ----

void glb_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour)
{
    if (software_twin_first()) {
        sw_draw_flat_triangle(x0, y0, x1, y1, x2, y2, colour);
    }
    if (ready()) {
        const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
        const uint16_t cs[3] = {colour, colour, colour};
        queue_flat_triangle(xs, ys, cs);
    }
    // Runs whether or not GL drew, so the precise corners cannot leak into a later triangle.
    clear_one_shot();
}

void glb_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2)
{
    if (software_twin_first()) {
        sw_draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
    }
    if (ready()) {
        const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
        const uint16_t cs[3] = {c0, c1, c2};
        queue_flat_triangle(xs, ys, cs);
    }
    clear_one_shot();
}

void glb_draw_flat_rect(int x, int y, int w, int h, uint16_t colour)
{
    if (software_twin_first()) {
        sw_draw_flat_rect(x, y, w, h, colour);
    }
    // An empty or negative size draws nothing.
    if (!ready() || w < 1 || h < 1) {
        return;
    }
    // A background covering the display's whole width on a wide target fills the margins too. It
    // reaches the surface once, over its whole width: its two triangles are drawn into the scaled
    // framebuffer alone (a second, mirrored copy would blend twice), after what came before it.
    const bool full_width = wide_rect_spans_display(x, w);
    if (full_width) {
        // Mirroring happens when a batch is flushed, so earlier primitives go out before it is
        // suppressed, or the wide surface would lose them.
        flush_tex_batch();
        flush_flat_batch();
        s_wide_suppress = 1;
    }
    // The rectangle's own corners, not a precise triangle's.
    const int pc = s_pc_valid;
    // Set aside and put back afterwards, so corners meant for a coming triangle survive this
    // rectangle.
    s_pc_valid = 0;
    const uint16_t cs[3] = {colour, colour, colour};
    // The far edges are exclusive: x 10 and w 20 cover columns 10 to 29. The halves share a
    // diagonal, along which GL fills each pixel once, so blending leaves no seam.
    const int xa[3] = {x, x + w, x}, ya[3] = {y, y, y + h};
    queue_flat_triangle(xa, ya, cs);
    const int xb[3] = {x + w, x, x + w}, yb[3] = {y, y + h, y + h};
    queue_flat_triangle(xb, yb, cs);
    s_pc_valid = pc;
    if (full_width) {
        // Has to come before the suppression ends, because this flush is the one it is meant for.
        flush_flat_batch();
        s_wide_suppress = 0;
        // Spans the wide surface from 0 to g_wide_w, in that surface's own columns and not in
        // VRAM's.
        const float l = 0.0f, r = float(g_wide_w), t = float(y), b = float(y + h);
        const float corners[6][2] = {{l, t}, {r, t}, {l, b}, {r, t}, {l, b}, {r, b}};
        float v[6 * FLAT_VERTEX_FLOATS];
        for (int i = 0; i < 6; ++i) {
            put_vertex(v + i * FLAT_VERTEX_FLOATS, corners[i][0], corners[i][1], colour);
        }
        wide_draw_full_width(v, prim_semi_mode());
    }
}

void glb_draw_line(int x0, int y0, int x1, int y1, uint16_t colour)
{
    if (software_twin_first()) {
        sw_draw_line(x0, y0, x1, y1, colour);
    }
    if (ready()) {
        draw_line(x0, y0, colour, x1, y1, colour);
    }
}

void glb_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1)
{
    if (software_twin_first()) {
        sw_draw_shaded_line(x0, y0, c0, x1, y1, c1);
    }
    if (ready()) {
        draw_line(x0, y0, c0, x1, y1, c1);
    }
}

}  // namespace gl_impl
