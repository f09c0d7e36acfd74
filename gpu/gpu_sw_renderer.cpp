// The software renderer's state, its setters, the internal scale, the render targets and the
// backend table.
#include "gpu/gpu_sw_renderer.h"

#include <cstdlib>

#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer_internal.h"
#include "gpu/gpu_vram_dirty.h"
#include "gpu/gpu_widescreen.h"

namespace sw_impl {

// Borrowed from the caller of sw_renderer_init and null until then; nothing here frees it.
uint16_t* g_vram = nullptr;
int g_scale = 1;
uint16_t* g_hr = nullptr;
int g_hr_w = VRAM_W, g_hr_h = VRAM_H;
// Inclusive corners in native pixels; the target builders below multiply them by the scale.
int g_clip_x1 = 0, g_clip_y1 = 0, g_clip_x2 = VRAM_W - 1, g_clip_y2 = VRAM_H - 1;
int g_semi_trans_enabled = 0, g_semi_trans_mode = 0;
int g_mask_set_bit = 0, g_mask_check_bit = 0;
uint8_t g_tw_mask_x = 0, g_tw_mask_y = 0, g_tw_off_x = 0, g_tw_off_y = 0;
uint8_t g_mod_r = 16, g_mod_g = 16, g_mod_b = 16;
int g_raw_texture = 0;
int g_texture_filter = 0;
// Ordered low u, low v, high u, high v, so an axis finds its upper limit two entries on.
int g_uv_lim[4] = {0, 0, 255, 255};
int g_precise_valid = 0;
int32_t g_precise_x16[3] = {}, g_precise_y16[3] = {};
int g_perspective_valid = 0;
float g_perspective_q[3] = {};
uint32_t g_perspective_triangles = 0;
uint16_t* g_wide_cur = nullptr;
int g_wide_cur_base = 0, g_wide_w = 0, g_wide_off = 0;
uint16_t* g_wide_surf[WIDE_SLOTS] = {};
int g_wide_base[WIDE_SLOTS] = {};

RasterTarget target_vram()
{
    return {g_vram, VRAM_W, VRAM_H, 1, g_clip_x1, g_clip_y1, g_clip_x2, g_clip_y2};
}

// The far edge is the last subpixel of the last column: with g_clip_x2 = 319 at scale 2 it is 639,
// where 2 * 319 would lose half of that column.
RasterTarget target_scaled()
{
    const int s = g_scale;
    return {g_hr, g_hr_w, g_hr_h, s, s * g_clip_x1, s * g_clip_y1, s * (g_clip_x2 + 1) - 1, s * (g_clip_y2 + 1) - 1};
}

// Only the draw area's rows clip here. Columns run over the whole surface, because the margins lie
// outside the draw area's left and right edges.
RasterTarget target_wide()
{
    const int s = g_scale;
    return {g_wide_cur, s * g_wide_w, VRAM_H * s, s, 0, s * g_clip_y1, s * g_wide_w - 1, s * (g_clip_y2 + 1) - 1};
}

// The pointer test keeps scaled and wide targets out, so y is always a native VRAM row when it is
// marked.
void note_row_written(const RasterTarget& t, int y)
{
    if (t.pixels == g_vram && g_psx_vram_dirty_tracking) {
        gpu_vram_dirty_mark_row_impl(y);
    }
}

// Texture coordinates wrap at 256. Limits 300 to 340 share a block and become 44 to 84; 250 to 260
// cross a boundary, so no narrower range than 0 to 255 would hold both ends.
void set_uv_lim(int axis, int lo, int hi)
{
    if ((lo >> 8) == (hi >> 8)) {
        g_uv_lim[axis] = lo & 255;
        g_uv_lim[axis + 2] = hi & 255;
    } else {
        g_uv_lim[axis] = 0;
        g_uv_lim[axis + 2] = 255;
    }
}

// Maps VRAM x to surface x so that the display base lands just right of the left margin. With base
// 320, margin 53 and width 426, shift is -267 and w43 is 320.
WidePlacement wide_placement()
{
    WidePlacement p{};
    p.shift = g_wide_off - g_wide_cur_base;
    p.w43 = g_wide_w - 2 * g_wide_off;
    p.factor = 1.0f;
    if (g_ws_bd_stretch_on && g_wide_w > 0) {
        const int verdict = psx_ws_prim_in_backdrop();
        if (verdict != 0 && p.w43 > 0) {
            p.stretch = true;
            // A positive percentage wins, 125 giving 1.25. Otherwise the factor is the ratio of
            // the widths, 426 / 320 = 1.33, which fills the surface; the w43 test above keeps the
            // divisor positive.
            p.factor = g_ws_bd_stretch_pct > 0 ? float(g_ws_bd_stretch_pct) / 100.0f : float(g_wide_w) / float(p.w43);
            p.centre = float(g_wide_cur_base) + float(p.w43) * 0.5f;
        }
    }
    return p;
}

void wide_release_all()
{
    for (int i = 0; i < WIDE_SLOTS; ++i) {
        std::free(g_wide_surf[i]);
        g_wide_surf[i] = nullptr;
        g_wide_base[i] = -1;
    }
    // The current target must go too, or it could still point into a freed surface. The configured
    // width and margin stay.
    g_wide_cur = nullptr;
}

}  // namespace sw_impl

using namespace sw_impl;

namespace {

int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

// Resets drawing state only: the scale, the scaled copy and the wide surfaces survive. The texture
// filter returns to nearest, so a chosen one must be set again afterwards.
void sw_renderer_init(uint16_t* vram)
{
    g_vram = vram;
    g_clip_x1 = g_clip_y1 = 0;
    g_clip_x2 = VRAM_W - 1;
    g_clip_y2 = VRAM_H - 1;
    g_semi_trans_enabled = g_semi_trans_mode = 0;
    g_mask_set_bit = g_mask_check_bit = 0;
    g_tw_mask_x = g_tw_mask_y = g_tw_off_x = g_tw_off_y = 0;
    g_mod_r = g_mod_g = g_mod_b = 16;
    g_raw_texture = 0;
    g_texture_filter = 0;
}

void sw_renderer_set_scale(int scale)
{
    std::free(g_hr);
    g_hr = nullptr;
    // Wide surfaces are sized by the scale, so they cannot outlive a change of it.
    wide_release_all();
    g_scale = clampi(scale, 1, 4);
    g_hr_w = VRAM_W;
    g_hr_h = VRAM_H;
    if (g_scale > 1) {
        g_hr = static_cast<uint16_t*>(std::calloc(size_t(VRAM_W * g_scale) * size_t(VRAM_H * g_scale), 2));
        if (g_hr == nullptr) {
            // Without memory the renderer falls back to native size, keeping the rule that g_hr is
            // null exactly when the scale is 1.
            g_scale = 1;
        } else {
            g_hr_w = VRAM_W * g_scale;
            g_hr_h = VRAM_H * g_scale;
        }
    }
}

int sw_renderer_scale() { return g_scale; }
void sw_set_texture_filter(int on) { g_texture_filter = on != 0; }
int sw_texture_filter() { return g_texture_filter; }

void sw_set_semi_transparency(int enabled, int mode)
{
    g_semi_trans_enabled = enabled;
    g_semi_trans_mode = mode & 3;
}

void sw_set_mask_bits(int set, int check)
{
    g_mask_set_bit = set;
    g_mask_check_bit = check;
}

void sw_set_texture_window(uint32_t window)
{
    g_tw_mask_x = uint8_t(window & 31);
    g_tw_mask_y = uint8_t(window >> 5 & 31);
    g_tw_off_x = uint8_t(window >> 10 & 31);
    g_tw_off_y = uint8_t(window >> 15 & 31);
}

// Drops the low three bits of each 8-bit channel: 128 becomes 16, the neutral value set at init,
// and 255 becomes 31.
void sw_set_color_modulation(int r, int g, int b, int raw)
{
    g_mod_r = uint8_t((r >> 3) & 31);
    g_mod_g = uint8_t((g >> 3) & 31);
    g_mod_b = uint8_t((b >> 3) & 31);
    g_raw_texture = raw;
}

// Each corner is clamped alone and never swapped, so a right edge left of the left edge remains an
// empty area.
void sw_set_draw_area(int x1, int y1, int x2, int y2)
{
    g_clip_x1 = clampi(x1, 0, VRAM_W - 1);
    g_clip_y1 = clampi(y1, 0, VRAM_H - 1);
    g_clip_x2 = clampi(x2, 0, VRAM_W - 1);
    g_clip_y2 = clampi(y2, 0, VRAM_H - 1);
}

void sw_get_draw_area(int* x1, int* y1, int* x2, int* y2)
{
    *x1 = g_clip_x1;
    *y1 = g_clip_y1;
    *x2 = g_clip_x2;
    *y2 = g_clip_y2;
}

void sw_set_draw_offset(int, int) {}

// Coordinates are stored even when valid is 0, so readers must test g_precise_valid first.
int sw_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    g_precise_valid = valid != 0;
    g_precise_x16[0] = x0, g_precise_x16[1] = x1, g_precise_x16[2] = x2;
    g_precise_y16[0] = y0, g_precise_y16[1] = y1, g_precise_y16[2] = y2;
    return 0;
}

// One q that is zero, negative or NaN rejects the whole triangle. The return value is 0 either
// way; only the flag and the running count show acceptance.
int sw_set_perspective_triangle(int valid, float q0, float q1, float q2)
{
    if (valid && q0 > 0.0f && q1 > 0.0f && q2 > 0.0f) {
        g_perspective_valid = 1;
        ++g_perspective_triangles;
    } else {
        g_perspective_valid = 0;
    }
    g_perspective_q[0] = q0, g_perspective_q[1] = q1, g_perspective_q[2] = q2;
    return 0;
}

uint32_t sw_perspective_triangle_count() { return g_perspective_triangles; }

int sw_wide_width() { return g_wide_w; }

// Entries are matched by position and must follow the order of RenderBackend. Swapping two of the
// same signature, such as the two display functions, would still compile.
const RenderBackend SW_BACKEND = {
    "software",
    sw_renderer_init,
    sw_renderer_set_scale,
    sw_renderer_scale,
    sw_set_texture_filter,
    sw_texture_filter,
    sw_set_semi_transparency,
    sw_set_mask_bits,
    sw_set_texture_window,
    sw_set_color_modulation,
    sw_set_precise_triangle,
    sw_set_perspective_triangle,
    sw_fill_rect,
    sw_copy_rect,
    sw_draw_flat_triangle,
    sw_draw_gouraud_triangle,
    sw_draw_textured_triangle,
    sw_draw_shaded_textured_triangle,
    sw_draw_flat_rect,
    sw_draw_textured_rect,
    sw_draw_textured_rect_scaled,
    sw_draw_line,
    sw_draw_shaded_line,
    sw_render_display,
    sw_render_display_hires,
    sw_vram_write,
    sw_vram_read,
    sw_vram_transfer_in,
    sw_vram_transfer_out,
    sw_set_draw_area,
    sw_get_draw_area,
    sw_set_draw_offset,
    sw_wide_configure,
    sw_wide_set_target,
    sw_wide_disable_target,
    sw_wide_clear,
    sw_wide_clear_margins,
    sw_render_wide_display,
    sw_wide_dump_full,
};
