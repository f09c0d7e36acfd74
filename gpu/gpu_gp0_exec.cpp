// The GP0 decoder: one complete command from gp0_cmd_buf at a time. It keeps the drawing
// environment, starts transfers, and turns fills, copies, lines and rectangles into backend calls
// with the drawing offset applied, oversized and invisible primitives dropped, and the widescreen
// hooks given their say first. Polygons are in gpu_gp0_poly.cpp.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

#include "debug/crash_trace.h"
#include "gpu/gpu_diag_internal.h"
#include "gpu/gpu_gp0_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"

namespace gpu_impl {

namespace {

// The message carries both the opcode byte and the whole word, so word 0x48FFFFFF is reported as
// 0x48 (word 0x48FFFFFF). The [[noreturn]] promise rests on psx_fatal_halt not coming back, and
// the dispatcher has no fallback after this call.
[[noreturn]] void unimplemented_command(uint32_t word)
{
    char msg[96];
    std::snprintf(msg, sizeof msg, "GPU GP0 unimplemented command 0x%02X (word 0x%08X)", word >> 24, word);
    psx_fatal_halt(msg);
}

// Rectangles carry no page of their own: they use the one the registers hold.
uint32_t register_page()
{
    // Packed like the low nine bits of E1h and like a polygon's page attribute: x in bits 0-3, y
    // in bit 4, blend mode in bits 5-6, colour depth in bits 7-8. With x 5, y 1, blend 2 and depth
    // 1 the result is 0xD5.
    const GpuState& g = g_gpu;
    return static_cast<uint32_t>((g.texpage_x & 0xF) | (g.texpage_y & 1) << 4 | (g.semi_transparency & 3) << 5 |
                                 (g.texpage_colors & 3) << 7);
}

// A rectangle at its final position wholly outside the (widened) draw area.
bool rect_outside(int x, int y, int w, int h)
{
    int left, right;
    draw_area_host_x_bounds(&left, &right);
    // The bounds are inclusive while x + w is one past the last column. With left 100, a rectangle
    // at x 92 of width 8 ends at column 99 and is outside; one column further right it stays.
    return left >= x + w || right < x || g_gpu.draw_area_top >= y + h || g_gpu.draw_area_bottom < y;
}

// ---- environment ----

void exec_environment(uint32_t op, uint32_t word)
{
    GpuState& g = g_gpu;
    // E1h is only stored: rectangles read it back through register_page and gp0_set_semi. The
    // other settings are also handed to the backend at once, so primitives that follow use them.
    switch (op) {
    case 0xE1:  // draw mode; bits 12-13 (rectangle flips) are not kept
        g.texpage_x = static_cast<int32_t>(word & 0xF);
        g.texpage_y = static_cast<int32_t>(word >> 4 & 1);
        g.semi_transparency = static_cast<int32_t>(word >> 5 & 3);
        g.texpage_colors = static_cast<int32_t>(word >> 7 & 3);
        g.dither_enabled = static_cast<int32_t>(word >> 9 & 1);
        g.draw_to_display = static_cast<int32_t>(word >> 10 & 1);
        g.texture_disable = static_cast<int32_t>(word >> 11 & 1);
        break;
    case 0xE2:
        g.texture_window_value = word & 0xFFFFF;
        gr_set_texture_window(g.texture_window_value);
        break;
    case 0xE3:
    case 0xE4:
        // Each command carries one corner, yet the backend takes the whole rectangle, so between
        // E3h and E4h it holds the new corner beside the old opposite one. The target sync comes
        // last, when the registers already hold the new value.
        if (op == 0xE3) {
            g.draw_area_left = static_cast<int32_t>(word & 0x3FF);
            g.draw_area_top = static_cast<int32_t>(word >> 10 & 0x3FF);
        } else {
            g.draw_area_right = static_cast<int32_t>(word & 0x3FF);
            g.draw_area_bottom = static_cast<int32_t>(word >> 10 & 0x3FF);
        }
        split_trace_note_draw_area();
        gr_set_draw_area(g.draw_area_left, g.draw_area_top, g.draw_area_right, g.draw_area_bottom);
        ws_nw_sync_target();
        break;
    case 0xE5:
        // Both offsets are signed 11-bit values, -1024 to 1023. The vertical one starts at bit 11
        // here, not at bit 16 as in a vertex word.
        g.draw_offset_x = sign_extend11(word & 0x7FF);
        g.draw_offset_y = sign_extend11(word >> 11 & 0x7FF);
        g_doff_min_this = std::min(g_doff_min_this, g.draw_offset_y);
        g_doff_max_this = std::max(g_doff_max_this, g.draw_offset_y);
        ++g_doff_cnt_this;
        gr_set_draw_offset(g.draw_offset_x, g.draw_offset_y);
        break;
    case 0xE6:
        g.set_mask_bit = static_cast<int32_t>(word & 1);
        g.check_mask_bit = static_cast<int32_t>(word >> 1 & 1);
        gr_set_mask_bits(g.set_mask_bit, g.check_mask_bit);
        break;
    default:  // E0h, E7h-EFh: nothing
        break;
    }
}

// ---- fill and copy: no drawing offset, no draw area ----

void exec_fill()
{
    const uint32_t* buf = g_gpu.gp0_cmd_buf;
    // The left edge is cut down to a multiple of 16 and the width rounded up to one: width 1
    // becomes 16, 0x3F1 becomes 1024. Zero stays zero for both sizes, unlike in exec_copy, where
    // it means the full extent.
    const int x = static_cast<int>(buf[1] & 0x3F0), y = static_cast<int>(buf[1] >> 16 & 0x1FF);
    const int w = static_cast<int>(((buf[2] & 0x3FF) + 15) & 0x7F0), h = static_cast<int>(buf[2] >> 16 & 0x1FF);
    const uint16_t colour = color24_to_15(buf[0]);
    gr_fill_rect(x, y, w, h, colour);
    if (ws_native_wide_active()) {
        int target;
        // A wide surface is cleared only when the fill starts exactly at its base. No width is
        // passed on, because the surface is cleared over whole rows, margins included. target is
        // read only after the call before it has succeeded.
        if (ws_fb_has_base(x) || (ws_local_viewport_draw_target(&target) && target == x)) {
            gr_wide_clear(x, y, h, colour);
        }
    }
}

void exec_copy()
{
    const uint32_t* buf = g_gpu.gp0_cmd_buf;
    const int sx = static_cast<int>(buf[1] & 0x3FF), sy = static_cast<int>(buf[1] >> 16 & 0x1FF);
    const int dx = static_cast<int>(buf[2] & 0x3FF), dy = static_cast<int>(buf[2] >> 16 & 0x1FF);
    const int w = static_cast<int>(buf[3] & 0x3FF), h = static_cast<int>(buf[3] >> 16 & 0x1FF);
    // Zero selects the full VRAM dimension. Nothing is clipped or wrapped here, so a copy to x
    // 1000 of width 100 is handed on as it stands.
    gr_copy_rect(sx, sy, dx, dy, w != 0 ? w : GPU_VRAM_WIDTH, h != 0 ? h : GPU_VRAM_HEIGHT);
}

// ---- lines: 40h colour, vertex, vertex; 50h colour, vertex, colour, vertex ----

void exec_line(bool shaded)
{
    const GpuState& g = g_gpu;
    const uint32_t* buf = g.gp0_cmd_buf;
    const uint32_t c0 = buf[0], v0 = buf[1];
    const uint32_t c1 = shaded ? buf[2] : buf[0], v1 = shaded ? buf[3] : buf[2];
    int x0 = vertex_x(v0), y0 = vertex_y(v0), x1 = vertex_x(v1), y1 = vertex_y(v1);
    // A distance of 1023 by 511 still draws, one more in either direction drops the line. Testing
    // before the shifts is enough, since both ends move by the same amount.
    if (std::abs(x1 - x0) > 1023 || std::abs(y1 - y0) > 511) {
        return;
    }
    // The shift is chosen from the leftmost x and the span before the drawing offset is added.
    // Both ends get the same value, which keeps the slope and length.
    if (ws_anchor_addr == 0 && ws_native_wide_active()) {
        const int s = ws_nw_hud_shift(std::min(x0, x1), std::abs(x1 - x0));
        x0 += s;
        x1 += s;
    }
    x0 += g.draw_offset_x;
    x1 += g.draw_offset_x;
    y0 += g.draw_offset_y;
    y1 += g.draw_offset_y;
    const int xs[2] = {x0, x1}, ys[2] = {y0, y1};
    // Only lines wholly outside are dropped, judged at their final position. One that crosses an
    // edge goes to the backend with its ends unchanged.
    if (draw_area_out_bbox(xs, ys, 2)) {
        return;
    }
    gp0_set_semi(c0);
    if (shaded) {
        gr_draw_shaded_line(x0, y0, color24_to_15(c0), x1, y1, color24_to_15(c1));
    } else {
        gr_draw_line(x0, y0, x1, y1, color24_to_15(c0));
    }
}

// ---- rectangles ----

// 60h-63h: the size word's width is 1023 when any of bits 10-15 is set, its height at most 511.
void exec_mono_variable_rect()
{
    const GpuState& g = g_gpu;
    const uint32_t* buf = g.gp0_cmd_buf;
    int x = vertex_x(buf[1]);
    const int y = vertex_y(buf[1]);
    int w = (buf[2] & 0xFC00) != 0 ? 1023 : static_cast<int>(buf[2] & 0x3FF);
    const int h = std::min(static_cast<int>(buf[2] >> 16), 511);
    if (ws_native_wide_active()) {
        // A full-screen rectangle also covers the wide margins.
        const int left = ws_disp_x();
        // The test uses coordinates without the drawing offset. With a 320 wide display at 0 and
        // an offset of 53, a rectangle at 0 of width 320 becomes x -53, width 426.
        if (x <= left && x + w >= left + ws_disp_w() && y <= 0 && y + h >= ws_display_height()) {
            const int d = ws_nw_offset();
            x -= d;
            w += 2 * d;
        }
    }
    if (ws_ui_scaling_active() && w > 0) {
        ws_auto_ui_transform_rect(&x, y, &w, h);
    }
    if (ws_native_wide_active()) {
        x += ws_nw_hud_shift(x, w);
    }
    // This test has to follow the transform, which can change the width through its pointer; it
    // also catches a zero in the size word itself.
    if (w <= 0 || h == 0) {
        return;
    }
    x += g.draw_offset_x;
    const int fy = y + g.draw_offset_y;
    if (rect_outside(x, fy, w, h)) {
        return;
    }
    gp0_set_semi(buf[0]);
    gr_draw_flat_rect(x, fy, w, h, color24_to_15(buf[0]));
}

// 68h-7Fh: fixed sizes 1x1, 8x8 and 16x16, flat or textured.
void exec_fixed_rect(uint32_t op)
{
    const GpuState& g = g_gpu;
    const uint32_t* buf = g.gp0_cmd_buf;
    const bool textured = (op & 0x04) != 0;
    // Bits 3-4 of the opcode choose the size: 68h-6Fh give 1, 70h-77h give 8, 78h-7Fh give 16. The
    // remaining value, 60h-67h, never arrives, as the dispatcher sends it elsewhere.
    const int n = (op & 0x18) == 0x08 ? 1 : ((op & 0x18) == 0x10 ? 8 : 16);
    // The HUD shift skips textured dots; culling skips textured dots and flat 16x16 squares.
    const bool hud_shift = !(textured && n == 1);
    const bool culled = textured ? n != 1 : n != 16;

    int x = vertex_x(buf[1]);
    const int y = vertex_y(buf[1]);
    int w = n;
    if (ws_ui_scaling_active()) {
        // A negative result drops the rectangle, zero keeps its width and a positive one is the
        // new width. x may be moved through the pointer in each case, even for a dot.
        const int r = ws_sprt_fixed_transform(&x, y, n);
        if (n != 1) {  // a dot keeps its size whatever the squash says
            if (r < 0) {
                return;
            }
            if (r != 0) {
                w = r;
            }
        }
    }
    if (hud_shift && ws_native_wide_active()) {
        x += ws_nw_hud_shift(x, n);
    }
    x += g.draw_offset_x;
    const int fy = y + g.draw_offset_y;
    if (culled && rect_outside(x, fy, w, n)) {
        return;
    }
    if (!textured) {
        gp0_set_semi(buf[0]);
        gr_draw_flat_rect(x, fy, w, n, color24_to_15(buf[0]));
        return;
    }
    // Only textured commands have this third word, so it is read after the flat ones have
    // returned.
    const uint32_t tex = buf[2];
    const int u = tex_u(tex), v = tex_v(tex);
    gp0_set_modulation(buf[0]);
    gp0_set_semi(buf[0]);
    // A squashed rectangle still shows all its texels: with n 8, u 16 and w 6, texels 16 to 23 are
    // spread over six columns. The end coordinates are exclusive and may pass 255.
    if (w != n) {
        gr_draw_textured_rect_scaled(x, fy, w, n, u, v, u + n, v + n, clut_x(tex), clut_y(tex), register_page());
    } else {
        gr_draw_textured_rect(x, fy, n, n, u, v, clut_x(tex), clut_y(tex), register_page());
    }
}

}  // namespace

// Needs at least one point, since the first seeds the box. Points exactly on a bound count as
// inside.
int draw_area_out_bbox(const int* xs, const int* ys, int n)
{
    int x_lo = xs[0], x_hi = xs[0], y_lo = ys[0], y_hi = ys[0];
    for (int i = 1; i < n; ++i) {
        x_lo = std::min(x_lo, xs[i]);
        x_hi = std::max(x_hi, xs[i]);
        y_lo = std::min(y_lo, ys[i]);
        y_hi = std::max(y_hi, ys[i]);
    }
    int left, right;
    draw_area_host_x_bounds(&left, &right);
    return (x_hi < left || x_lo > right || y_hi < g_gpu.draw_area_top || y_lo > g_gpu.draw_area_bottom) ? 1 : 0;
}

void draw_area_host_x_bounds(int* left, int* right)
{
    const GpuState& g = g_gpu;
    *left = g.draw_area_left;
    *right = g.draw_area_right;
    if (!ws_native_wide_active()) {
        return;
    }
    int target;
    // The widening is measured from the left bound, not the right one: with left 0, a 320 wide
    // display and an offset of 53 the bounds become -53 and 372. Taking min and max means they
    // never shrink. target is required by the calls but its value is not used.
    const bool wide_surface = ws_local_viewport_draw_target(&target) || ws_display_viewport_draw_target(&target) ||
                              ws_fb_has_base(g.draw_area_left);
    const int d = ws_nw_offset();
    if (wide_surface && d > 0) {
        *left = std::min(*left, g.draw_area_left - d);
        *right = std::max(*right, g.draw_area_left + d + ws_disp_w() - 1);
    }
}

void gp0_exec_textured_rect()
{
    const GpuState& g = g_gpu;
    const uint32_t* buf = g.gp0_cmd_buf;
    const int x = vertex_x(buf[1]), y = vertex_y(buf[1]);
    const uint32_t tex = buf[2];
    const int w = static_cast<int>(buf[3] & 0x3FF), h = static_cast<int>(buf[3] >> 16 & 0x1FF);

    int xd = x, wd = w;  // where and how wide it is drawn
    bool scaled = false;
    if (ws_ui_scaling_active() && w != 0) {
        // The first rule that applies wins: a tagged anchor, then the automatic transform, then
        // the HUD flag. The transform works on the copies tx and tw, so x and w stay intact for
        // the later rule and the texture coordinates.
        int anchor, tx = x, tw = w, origin, half;
        if (ws_tagged_anchor(&anchor)) {
            xd = ws_squash_x(anchor, x);
            wd = ws_squash_w(w);
            scaled = wd != w;
        } else if (ws_auto_ui_transform_rect(&tx, y, &tw, h)) {
            xd = tx;
            scaled = tw != w && tw != 0;
            wd = scaled ? tw : w;
        } else if (ws_hud_sprt) {
            int e = 0, view_w = ws_disp_w();
            if (ws_local_viewport_layout(&origin, &half, nullptr, nullptr)) {
                e = origin;
                view_w = half;
            }
            // Six times the distance of the rectangle's centre from e, which avoids fractions when
            // comparing with thirds of the view. In a 320 wide view, x 100 and width 16 give 648,
            // between 640 and 1280, so the anchor is the middle, 160; x 300 gives 1848 and the
            // right edge.
            const int f = x - e, centre6 = 6 * f + 3 * w;
            const int off = centre6 < 2 * view_w ? 0 : (centre6 <= 4 * view_w ? view_w / 2 : view_w);
            xd = ws_squash_x(e + off, x);
            wd = ws_squash_w(w);
            scaled = wd != w;
        }
    }
    if (ws_native_wide_active()) {
        xd += ws_nw_hud_shift(xd, w);
    }
    if (wd <= 0 || h == 0) {
        return;
    }
    xd += g.draw_offset_x;
    const int fy = y + g.draw_offset_y;
    if (rect_outside(xd, fy, wd, h)) {
        return;
    }
    const int u = tex_u(tex), v = tex_v(tex);
    gp0_set_modulation(buf[0]);
    gp0_set_semi(buf[0]);
    // The texture span keeps the original w while wd columns are drawn. When scaled is false, wd
    // equals w, so the plain call can use w.
    if (scaled) {
        gr_draw_textured_rect_scaled(xd, fy, wd, h, u, v, u + w, v + h, clut_x(tex), clut_y(tex), register_page());
    } else {
        gr_draw_textured_rect(xd, fy, w, h, u, v, clut_x(tex), clut_y(tex), register_page());
    }
}

void gp0_execute_command()
{
    const uint32_t word = g_gpu.gp0_cmd_buf[0];
    const uint32_t op = word >> 24;
    // Both notes are taken before dispatch, so a command that halts the program has already been
    // recorded.
    gp0_diag_note_command(g_gpu.gp0_cmd_buf, static_cast<int>(g_gpu.gp0_words_needed), g_gpu.gp0_cmd_source_addr);
    ws_note_gp0_command(op);

    // The order of the tests matters: the fill is picked out before the no-operations below 20h,
    // and the rejected opcodes before the ranges that would otherwise accept them, such as 48h
    // among the lines.
    if (op == 0x02) {
        exec_fill();
    } else if (op == 0x1F || (op >= 0x48 && op <= 0x4F) || (op >= 0x58 && op <= 0x5F) || (op >= 0xF0 && op <= 0xFE)) {
        // The GPU interrupt request has no place here, and open-ended or unknown commands never
        // should reach the decoder.
        unimplemented_command(word);
    } else if (op < 0x20) {
        // no-operations
    } else if (op < 0x40) {
        gp0_exec_polygon(op);
    } else if (op < 0x60) {
        exec_line((op & 0x10) != 0);
    } else if (op < 0x80) {
        // 64h-67h must be tested first, because they also satisfy the wider mask of the next
        // branch and would be drawn as flat rectangles.
        if ((op & 0x1C) == 0x04) {
            gp0_exec_textured_rect();
        } else if ((op & 0x18) == 0) {
            exec_mono_variable_rect();
        } else {
            exec_fixed_rect(op);
        }
    } else if (op < 0xA0) {
        exec_copy();
    } else if (op < 0xC0) {
        gp0_start_cpu_to_vram();
    } else if (op < 0xE0) {
        gp0_start_vram_to_cpu();
    } else {
        // E0h-EFh and FFh end here; those without a case of their own change nothing.
        exec_environment(op, word);
    }
}

}  // namespace gpu_impl
