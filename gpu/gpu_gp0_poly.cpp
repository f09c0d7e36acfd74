// GP0 polygons (20h-3Fh): triangles, and quads split into A = (P0, P1, P2) and B = (P2, P1, P3)
// or drawn as one rectangle when they are one. Each triangle is preceded by its sub-pixel vertex
// positions and, when textured, its perspective weights, for backends that use them.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "gpu/gpu_diag_internal.h"
#include "gpu/gpu_gp0_internal.h"
#include "gpu/gpu_neighbours.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"

namespace gpu_impl {

TexCorrStats s_texcorr = {};
int s_texture_correction_enabled = 0;

namespace {

// The command's shape, from its opcode bits: 0x10 shaded, 0x08 quad, 0x04 textured. Each vertex
// is a colour word (shaded, except the first, whose colour is in the command word), a position
// word and a texture word (textured), in that order.
struct Shape {
    bool shaded, quad, textured;
    int stride;  // words per vertex
    int vertex_index(int i) const { return 1 + i * stride; }
};

Shape shape_of(uint32_t op)
{
    Shape s{(op & 0x10) != 0, (op & 0x08) != 0, (op & 0x04) != 0, 0};
    s.stride = 1 + (s.textured ? 1 : 0) + (s.shaded ? 1 : 0);
    return s;
}

// A textured polygon's page (second texture word) becomes the register state before anything
// else, so a dropped polygon still changes it.
void adopt_page(uint32_t page)
{
    GpuState& g = g_gpu;
    g.texpage_x = static_cast<int32_t>(page & 0xF);
    g.texpage_y = static_cast<int32_t>(page >> 4 & 1);
    g.semi_transparency = static_cast<int32_t>(page >> 5 & 3);
    g.texpage_colors = static_cast<int32_t>(page >> 7 & 3);
}

// Wider than 1023 or taller than 511 pixels: the console does not draw it.
bool oversized(int xa, int ya, int xb, int yb, int xc, int yc)
{
    return std::max(xa, std::max(xb, xc)) - std::min(xa, std::min(xb, xc)) >= 1024 ||
           std::max(ya, std::max(yb, yc)) - std::min(ya, std::min(yb, yc)) >= 512;
}

void hud_shift(int* xs, int n)
{
    int lo = xs[0], hi = xs[0];
    for (int i = 1; i < n; ++i) {
        lo = std::min(lo, xs[i]);
        hi = std::max(hi, xs[i]);
    }
    const int s = ws_nw_hud_shift(lo, hi - lo);
    for (int i = 0; i < n; ++i) {
        xs[i] += s;
    }
}

void add_offset(int* xs, int* ys, int n)
{
    for (int i = 0; i < n; ++i) {
        xs[i] += g_gpu.draw_offset_x;
        ys[i] += g_gpu.draw_offset_y;
    }
}

// One triangle of the command: idx are its vertex words, xs and ys its final coordinates. The
// CLUT comes from the command's first texture word and the page from its second.
void draw_triangle(const Shape& s, const int idx[3], const int xs[3], const int ys[3])
{
    const uint32_t* buf = g_gpu.gp0_cmd_buf;
    prepare_precise_triangle(idx[0], idx[1], idx[2], xs, ys);
    if (s.textured) {
        prepare_texture_triangle(idx[0], idx[1], idx[2]);
    }
    if (!s.textured) {
        if (s.shaded) {
            gr_draw_gouraud_triangle(xs[0], ys[0], color24_to_15(buf[idx[0] - 1]), xs[1], ys[1],
                                     color24_to_15(buf[idx[1] - 1]), xs[2], ys[2], color24_to_15(buf[idx[2] - 1]));
        } else {
            gr_draw_flat_triangle(xs[0], ys[0], xs[1], ys[1], xs[2], ys[2], color24_to_15(buf[0]));
        }
        return;
    }
    const uint32_t t0 = buf[s.vertex_index(0) + 1], t1 = buf[s.vertex_index(1) + 1];
    const uint32_t ta = buf[idx[0] + 1], tb = buf[idx[1] + 1], tc = buf[idx[2] + 1];
    if (s.shaded) {
        gr_draw_shaded_textured_triangle(xs[0], ys[0], tex_u(ta), tex_v(ta), buf[idx[0] - 1] & 0xFFFFFF, xs[1], ys[1],
                                         tex_u(tb), tex_v(tb), buf[idx[1] - 1] & 0xFFFFFF, xs[2], ys[2], tex_u(tc),
                                         tex_v(tc), buf[idx[2] - 1] & 0xFFFFFF, clut_x(t0), clut_y(t0),
                                         page_attribute(t1), static_cast<int>(buf[0] >> 24 & 1));
    } else {
        gr_draw_textured_triangle(xs[0], ys[0], tex_u(ta), tex_v(ta), xs[1], ys[1], tex_u(tb), tex_v(tb), xs[2],
                                  ys[2], tex_u(tc), tex_v(tc), clut_x(t0), clut_y(t0), page_attribute(t1));
    }
}

void exec_triangle(const Shape& s)
{
    const GpuState& g = g_gpu;
    const uint32_t* buf = g.gp0_cmd_buf;
    const int idx[3] = {s.vertex_index(0), s.vertex_index(1), s.vertex_index(2)};
    if (s.textured) {
        adopt_page(page_attribute(buf[idx[1] + 1]));
    }
    int xs[3], ys[3];
    for (int i = 0; i < 3; ++i) {
        xs[i] = vertex_x(buf[idx[i]]);
        ys[i] = vertex_y(buf[idx[i]]);
    }
    if (oversized(xs[0], ys[0], xs[1], ys[1], xs[2], ys[2])) {
        return;
    }
    if (ws_anchor_addr == 0 && ws_native_wide_active()) {
        hud_shift(xs, 3);
    }
    add_offset(xs, ys, 3);
    if (draw_area_out_bbox(xs, ys, 3)) {
        return;
    }
    if (s.textured && !s.shaded) {
        gp0_set_modulation(buf[0]);
    }
    gp0_set_semi(buf[0]);
    draw_triangle(s, idx, xs, ys);
}

// 28h: an axis-aligned quad in the order top-left, top-right, bottom-left, bottom-right that
// covers the screen is one flat rectangle, drawn without the draw-area test.
bool draw_full_screen_rect(const int xs[4], const int ys[4])
{
    const GpuState& g = g_gpu;
    if (xs[2] != xs[0] || xs[3] != xs[1] || ys[1] != ys[0] || ys[3] != ys[2] || xs[0] >= xs[1] || ys[0] >= ys[2]) {
        return false;
    }
    const int screen_h = ws_display_height();
    if (xs[0] > 0 || xs[1] < ws_disp_w() || ys[0] > 0 || ys[2] < screen_h) {
        return false;
    }
    int x0 = xs[0], width = xs[1] - xs[0];
    if (ws_native_wide_active()) {
        int view_left = 0;
        const bool viewport = ws_local_viewport_layout(&view_left, nullptr, nullptr, nullptr) != 0;
        if ((!viewport || view_left >= x0) && xs[1] >= view_left + ws_disp_w()) {
            const int d = ws_nw_offset();
            x0 -= d;
            width += 2 * d;
        }
    }
    gp0_set_semi(g.gp0_cmd_buf[0]);
    gr_draw_flat_rect(x0 + g.draw_offset_x, ys[0] + g.draw_offset_y, width, ys[2] - ys[0],
                      color24_to_15(g.gp0_cmd_buf[0]));
    return true;
}

// 2Ch: vertices and texture coordinates forming an axis-aligned rectangle in the standard corner
// order become one textured rectangle, scaled when the texels do not map one to one.
bool draw_uv_rect(const Shape& s, const int xs[4], const int ys[4])
{
    const uint32_t* buf = g_gpu.gp0_cmd_buf;
    int u[4], v[4];
    for (int i = 0; i < 4; ++i) {
        u[i] = tex_u(buf[s.vertex_index(i) + 1]);
        v[i] = tex_v(buf[s.vertex_index(i) + 1]);
    }
    if (ys[0] != ys[1] || ys[2] != ys[3] || xs[0] != xs[2] || xs[1] != xs[3] || u[0] != u[2] || u[1] != u[3] ||
        v[0] != v[1] || v[2] != v[3]) {
        return false;
    }
    const int width = std::abs(xs[1] - xs[0]), height = std::abs(ys[2] - ys[0]);
    if (width == 0 || height == 0) {
        return false;
    }
    // Mirrored quads keep their texel order: the left column may hold the larger u.
    const int u_left = xs[1] <= xs[0] ? u[1] : u[0], u_right = xs[1] <= xs[0] ? u[0] : u[1];
    const int v_top = ys[2] <= ys[0] ? v[2] : v[0], v_bottom = ys[2] <= ys[0] ? v[0] : v[2];
    const uint32_t t0 = buf[s.vertex_index(0) + 1], t1 = buf[s.vertex_index(1) + 1];
    const int x = std::min(xs[0], xs[1]), y = std::min(ys[0], ys[2]);
    if (u_right - u_left == width && v_bottom - v_top == height) {
        gr_draw_textured_rect(x, y, width, height, u_left, v_top, clut_x(t0), clut_y(t0), page_attribute(t1));
    } else {
        gr_draw_textured_rect_scaled(x, y, width, height, u_left, v_top, u_right, v_bottom, clut_x(t0), clut_y(t0),
                                     page_attribute(t1));
    }
    return true;
}

void exec_quad(const Shape& s)
{
    const GpuState& g = g_gpu;
    const uint32_t* buf = g.gp0_cmd_buf;
    const int idx[4] = {s.vertex_index(0), s.vertex_index(1), s.vertex_index(2), s.vertex_index(3)};
    if (s.textured) {
        adopt_page(page_attribute(buf[idx[1] + 1]));
    }
    int xs[4], ys[4];
    for (int i = 0; i < 4; ++i) {
        xs[i] = vertex_x(buf[idx[i]]);
        ys[i] = vertex_y(buf[idx[i]]);
    }
    const bool skip_a = oversized(xs[0], ys[0], xs[1], ys[1], xs[2], ys[2]);
    const bool skip_b = oversized(xs[1], ys[1], xs[2], ys[2], xs[3], ys[3]);
    if (skip_a && skip_b) {
        return;
    }

    // Adjustments on the command's own coordinates, in this order.
    const bool flat = !s.shaded && !s.textured;
    if (flat && draw_full_screen_rect(xs, ys)) {
        return;
    }
    if (s.textured && ws_ui_scaling_active()) {
        int anchor;
        if (!s.shaded && ws_tagged_anchor(&anchor)) {
            for (int& x : xs) {
                x = ws_squash_x(anchor, x);
            }
        }
        ws_auto_ui_transform_quad(xs, ys);
    }
    if (!(s.shaded && s.textured) && ws_nw_backdrop && ws_native_wide_active()) {
        ws_nw_backdrop_stretch_quad(xs, ys);
    }
    if (ws_anchor_addr == 0 && ws_native_wide_active()) {
        hud_shift(xs, 4);
    }

    add_offset(xs, ys, 4);
    if (draw_area_out_bbox(xs, ys, 4)) {
        return;
    }
    if (s.shaded && !s.textured) {
        const uint32_t colours[4] = {buf[0] & 0xFFFFFF, buf[2] & 0xFFFFFF, buf[4] & 0xFFFFFF, buf[6] & 0xFFFFFF};
        gp0_diag_shaded_quad(xs, ys, colours);
    }
    if (s.textured && !s.shaded) {
        gp0_set_modulation(buf[0]);
    }
    gp0_set_semi(buf[0]);

    if (flat && (buf[0] & 1u << 25) && ws_axis_aligned_quad(xs, ys)) {
        const int x0 = std::min(std::min(xs[0], xs[1]), std::min(xs[2], xs[3]));
        const int y0 = std::min(std::min(ys[0], ys[1]), std::min(ys[2], ys[3]));
        const int x1 = std::max(std::max(xs[0], xs[1]), std::max(xs[2], xs[3]));
        const int y1 = std::max(std::max(ys[0], ys[1]), std::max(ys[2], ys[3]));
        gr_draw_flat_rect(x0, y0, x1 - x0, y1 - y0, color24_to_15(buf[0]));
        return;
    }
    if (s.textured && !s.shaded && draw_uv_rect(s, xs, ys)) {
        return;
    }
    if (!skip_a) {
        const int tri[3] = {idx[0], idx[1], idx[2]};
        const int tx[3] = {xs[0], xs[1], xs[2]}, ty[3] = {ys[0], ys[1], ys[2]};
        draw_triangle(s, tri, tx, ty);
    }
    if (!skip_b) {
        const int tri[3] = {idx[2], idx[1], idx[3]};
        const int tx[3] = {xs[2], xs[1], xs[3]}, ty[3] = {ys[2], ys[1], ys[3]};
        draw_triangle(s, tri, tx, ty);
    }
}

// 16.16 from an integer.
inline int32_t fixed16(int v) { return static_cast<int32_t>(static_cast<uint32_t>(v) << 16); }

}  // namespace

void gp0_exec_polygon(uint32_t op)
{
    const Shape s = shape_of(op);
    if (s.quad) {
        exec_quad(s);
    } else {
        exec_triangle(s);
    }
}

void gp0_exec_mono_quad() { exec_quad(shape_of(0x28)); }
void gp0_exec_textured_quad() { exec_quad(shape_of(0x2C)); }
void gp0_exec_shaded_quad() { exec_quad(shape_of(0x38)); }
void gp0_exec_shaded_textured_quad() { exec_quad(shape_of(0x3C)); }

void prepare_precise_triangle(int i0, int i1, int i2, const int xs[3], const int ys[3])
{
    gr_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
    if (!gte_geometry_correction_enabled()) {
        gr_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
        return;
    }
    const GpuState& g = g_gpu;
    const int idx[3] = {i0, i1, i2};
    int32_t px[3], py[3];
    bool any = false;
    for (int i = 0; i < 3; ++i) {
        const uint32_t word = g.gp0_cmd_buf[idx[i]];
        const int raw_x = vertex_x(word), raw_y = vertex_y(word);
        const uint32_t addr = g.gp0_cmd_source_addr == GPU_SOURCE_UNKNOWN
                                  ? GPU_SOURCE_UNKNOWN
                                  : g.gp0_cmd_source_addr + 4u * static_cast<uint32_t>(idx[i]);
        int32_t fx = 0, fy = 0;
        int16_t w = 0;  // the depth: only texture correction uses it, through its own query
        any |= pgxp_get_precise_vertex(addr, word, raw_x, raw_y, &fx, &fy, &w) != 0;
        // The decoder's own integer adjustments (offset, HUD shift, squash) carry over.
        px[i] = fixed16(xs[i] - raw_x) + fx;
        py[i] = fixed16(ys[i] - raw_y) + fy;
    }
    if (any) {
        gr_set_precise_triangle(1, px[0], py[0], px[1], py[1], px[2], py[2]);
    } else {
        gr_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
    }
}

void prepare_texture_triangle(int i0, int i1, int i2)
{
    const GpuState& g = g_gpu;
    gr_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
    ++s_texcorr.calls;
    if (!s_texture_correction_enabled) {
        ++s_texcorr.off;
        return;
    }
    if (g.gp0_cmd_source_addr == GPU_SOURCE_UNKNOWN) {
        ++s_texcorr.no_source;
        return;
    }
    const int idx[3] = {i0, i1, i2};
    float w[3];
    for (int i = 0; i < 3; ++i) {
        const uint32_t addr = (g.gp0_cmd_source_addr + 4u * static_cast<uint32_t>(idx[i])) & 0x1FFFFC;
        uint16_t z = 0;
        if (!gte_precision_load_word(addr, g.gp0_cmd_buf[idx[i]], nullptr, nullptr, &z) || z == 0) {
            ++s_texcorr.depth_missing;
            return;
        }
        w[i] = 1.0f / static_cast<float>(z);
    }
    const float m = w[0] > w[1] ? (w[0] > w[2] ? w[0] : w[2]) : (w[1] > w[2] ? w[1] : w[2]);
    gr_set_perspective_triangle(1, w[0] / m, w[1] / m, w[2] / m);
    ++s_texcorr.delivered;
}

}  // namespace gpu_impl
