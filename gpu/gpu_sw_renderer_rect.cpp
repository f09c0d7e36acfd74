// Rectangles (tiles and sprites) and lines of the software renderer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_sw_renderer_internal.h"
#include "gpu/gpu_sw_renderer_span.h"
#include "gpu/gpu_vram_dirty.h"

namespace sw_impl {

namespace {

// The part of a rectangle inside the clip rectangle: i in [i0, i1], j in [j0, j1] (offsets from
// x, y); false when nothing is left.
struct Clipped {
    int i0, i1, j0, j1;
};

// The arithmetic is 64-bit so that extreme positions and sizes do not overflow. For x = -5, w = 20
// and a clip of 0..9 it yields i0 = 5 and i1 = 14. A width or height of 0 or less leaves the range
// empty and returns false.
bool clip_rect(const RasterTarget& t, int x, int y, int w, int h, Clipped* c)
{
    const int64_t i0 = std::max<int64_t>(0, int64_t(t.clip_x1) - x);
    const int64_t i1 = std::min<int64_t>(int64_t(w) - 1, int64_t(t.clip_x2) - x);
    const int64_t j0 = std::max<int64_t>(0, int64_t(t.clip_y1) - y);
    const int64_t j1 = std::min<int64_t>(int64_t(h) - 1, int64_t(t.clip_y2) - y);
    if (i0 > i1 || j0 > j1) {
        return false;
    }
    *c = {int(i0), int(i1), int(j0), int(j1)};
    return true;
}

// Everything that stays the same over one sprite; run is the number of pixels fetched before they
// are written.
struct SpriteDraw {
    TexSource src;
    TexWriteFn write;
    PixelState ps;
    int run;
};

// Shared setup of both sprite routines. It reads the current draw state, so it must run after that
// state is set, and c must already be clipped because the overlap test uses the visible part only.
SpriteDraw sprite_draw(const RasterTarget& t, const Clipped& c, int x, int y, int clut_x, uint16_t clut_y,
                       uint16_t texpage)
{
    SpriteDraw d{};
    d.src = tex_source(texpage, clut_x, clut_y);
    d.write = select_tex_write(constant_mod_kind(g_raw_texture));
    d.ps = pixel_state(0);
    d.run = SPAN_RUN;
    // Textures are read from VRAM, so only a draw into VRAM itself can change its own source.
    // Fetching one pixel at a time lets each fetch see the pixels written before it, as a longer
    // run would read ahead of them.
    if (t.pixels == g_vram && texture_meets(d.src, x + c.i0, y + c.j0, x + c.i1, y + c.j1)) {
        d.run = 1;  // it may read what it writes
    }
    return d;
}

}  // namespace

// Fills the clipped rectangle row by row; a row is reported as written only if the mask check let
// at least one pixel through.
void raster_flat_rect(const RasterTarget& t, int x, int y, int w, int h, uint16_t colour)
{
    Clipped c;
    if (!clip_rect(t, x, y, w, h, &c)) {
        return;
    }
    const ColWriteFn write = select_col_write();
    const PixelState ps = pixel_state(colour);
    for (int j = c.j0; j <= c.j1; ++j) {
        // Here row already points at the first visible pixel, unlike in the sprite routines, where
        // i is added later.
        uint16_t* row = t.pixels + size_t(y + j) * size_t(t.width) + (x + c.i0);
        if (write(row, nullptr, c.i1 - c.i0 + 1, ps)) {
            note_row_written(t, y + j);
        }
    }
}

// Sprite without stretching: x, y, w and h are surface pixels, while u0 and v0 are texels, each of
// which covers t.scale pixels in both directions. Clipping does not shift the texture, because i
// and j count from the unclipped corner.
void raster_textured_rect(const RasterTarget& t, int x, int y, int w, int h, int u0, int v0, int clut_x,
                          uint16_t clut_y, uint16_t texpage)
{
    Clipped c;
    if (!clip_rect(t, x, y, w, h, &c)) {
        return;
    }
    const SpriteDraw d = sprite_draw(t, c, x, y, clut_x, clut_y, texpage);
    const int sc = t.scale;
    const bool bilinear = g_texture_filter != 0;
    const FetchRowFn fetch_row = select_fetch_row(d.src);
    const FetchBilinearFn fetch_bilinear = select_fetch_bilinear(d.src);
    const float off = bilinear_offset(sc);
    alignas(16) uint16_t tex[SPAN_RUN];
    alignas(16) float fu[SPAN_RUN], fv[SPAN_RUN];
    for (int j = c.j0; j <= c.j1; ++j) {
        // Stands for the unclipped left edge, so it is only meaningful with i added, which starts
        // at the first visible pixel.
        uint16_t* row = t.pixels + size_t(y + j) * size_t(t.width) + x;
        // At scale 2 with v0 = 10, rows 4 and 5 both show texel row 12.
        const int v = (j / sc + v0) & 255;
        // Sample position for filtering. At scale 2 the offset is 0.234375, so the two rows of a
        // texel sample at fractions 60 and 188 of 256, just short of evenly placed around the
        // centre at 128.
        const float v_f = float(v0) + float(j) / float(sc) + off;
        bool stored = false;
        for (int i = c.i0; i <= c.i1; i += d.run) {
            const int n = std::min(d.run, c.i1 + 1 - i);
            if (bilinear) {
                for (int k = 0; k < n; ++k) {
                    fu[k] = float(u0) + float(i + k) / float(sc) + off;
                    fv[k] = v_f;
                }
                fetch_bilinear(d.src, fu, fv, tex, n);
            } else {
                fetch_row(d.src, u0, i, sc, v, tex, n);
            }
            stored |= d.write(row + i, tex, nullptr, n, d.ps);
        }
        if (stored) {
            note_row_written(t, y + j);
        }
    }
}

// Stretches the texel range onto w x h, also mirrored when u1 < u0 or v1 < v0. Unlike
// raster_textured_rect it derives the step from the sizes and uses t.scale for the filter offset
// only.
void raster_textured_rect_scaled(const RasterTarget& t, int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                 int clut_x, uint16_t clut_y, uint16_t texpage)
{
    Clipped c;
    // w and h are divisors below, so they are tested before anything else.
    if (w <= 0 || h <= 0 || !clip_rect(t, x, y, w, h, &c)) {
        return;
    }
    const SpriteDraw d = sprite_draw(t, c, x, y, clut_x, clut_y, texpage);
    const bool bilinear = g_texture_filter != 0;
    const FetchFn fetch = select_fetch(d.src);
    const FetchBilinearFn fetch_bilinear = select_fetch_bilinear(d.src);
    const float off = bilinear_offset(t.scale);
    const int64_t du = int64_t(u1) - u0, dv = int64_t(v1) - v0;
    // (du * i) / w truncated toward zero, stepped along the row.
    const int64_t adu = du < 0 ? -du : du, qstep = adu / w, rstep = adu % w;
    alignas(16) uint16_t tex[SPAN_RUN];
    // Zeroed because fetch reads whole groups of four: with a run of 1, three further lanes are
    // loaded although their texels are not used.
    alignas(16) int32_t iu[SPAN_RUN] = {}, iv[SPAN_RUN] = {};
    alignas(16) float fu[SPAN_RUN], fv[SPAN_RUN];
    for (int j = c.j0; j <= c.j1; ++j) {
        uint16_t* row = t.pixels + size_t(y + j) * size_t(t.width) + x;
        // The quotient truncates toward zero before v0 is added, the same rule that the columns
        // follow.
        const int v = int((dv * j / h + v0) & 255);
        const float v_f = float(dv) * float(j) / float(h) + float(v0) + off;
        bool stored = false;
        for (int i = c.i0; i <= c.i1; i += d.run) {
            const int n = std::min(d.run, c.i1 + 1 - i);
            if (bilinear) {
                for (int k = 0; k < n; ++k) {
                    fu[k] = float(du) * float(i + k) / float(w) + float(u0) + off;
                    fv[k] = v_f;
                }
                fetch_bilinear(d.src, fu, fv, tex, n);
            } else {
                // Each run starts from an exact division, so clipped starts and later runs land on
                // the same texels as an unclipped row. For du = 8 and w = 5, qstep is 1 and rstep
                // is 3, and q runs 0, 1, 3, 4, 6.
                int64_t q = adu * i / w, r = adu * i % w;
                for (int k = 0; k < n; ++k) {
                    // The stepping uses the magnitude and the sign is added here, so that mirrored
                    // sprites truncate toward zero too: with du = -8 and w = 5, pixel 2 reads u0 -
                    // 3.
                    iu[k] = int(((du < 0 ? -q : q) + u0) & 255);
                    iv[k] = v;
                    q += qstep;
                    r += rstep;
                    // One subtraction is enough, since r and rstep are both below w.
                    if (r >= w) {
                        r -= w;
                        ++q;
                    }
                }
                fetch(d.src, iu, iv, tex, n);
            }
            stored |= d.write(row + i, tex, nullptr, n, d.ps);
        }
        if (stored) {
            note_row_written(t, y + j);
        }
    }
}

}  // namespace sw_impl

using namespace sw_impl;

namespace {

// The clamp box of a rectangle's axis: texels from a to b (b excluded when it lies beyond a).
void rect_uv_lim(int axis, int a, int b)
{
    // From 0 to 16 the box is 0..15. Mirrored, from 16 to 0, it is 1..16, because the excluded end
    // is then the low one. Equal ends leave a single texel.
    int lo = std::min(a, b), hi = std::max(a, b);
    if (b - a >= 1 && lo < hi) {
        --hi;
    } else if (b - a < 0 && lo < hi) {
        ++lo;
    }
    set_uv_lim(axis, lo, hi);
}

// x0s and x1s stay 0 unless p.stretch is set, so test that first.
struct WideRect {
    WidePlacement p;
    int x0s, x1s;  // stretched ends
};

// Stretches both edges and not the width, so that neighbours sharing an edge round it to the same
// column and leave no gap. With centre 160 and factor 1.5, x = 0 and w = 16 become -80 and -56.
WideRect wide_rect(int x, int w)
{
    WideRect r{};
    r.p = wide_placement();
    if (r.p.stretch) {
        r.x0s = wide_stretch_x(r.p, x);
        r.x1s = wide_stretch_x(r.p, x + w);
    }
    return r;
}

// One line point on every target: a pixel in VRAM, an s x s block on the larger surfaces.
struct LineTargets {
    // scaled and wide are filled in only when their has_ flag is set.
    RasterTarget vram, scaled, wide;
    bool has_scaled, has_wide;
    int shift;
};

// Collected once per line, so the points do not look up the targets again.
LineTargets line_targets()
{
    LineTargets lt{};
    lt.vram = target_vram();
    lt.has_scaled = g_hr != nullptr;
    lt.has_wide = g_wide_cur != nullptr;
    if (lt.has_scaled) {
        lt.scaled = target_scaled();
    }
    if (lt.has_wide) {
        lt.wide = target_wide();
    }
    lt.shift = g_wide_off - g_wide_cur_base;  // lines are never stretched
    return lt;
}

// Each pixel of the block is clipped by itself, so a block on the border of the draw area is cut
// and not dropped. Used for the scaled and wide surfaces, which need no row marking.
void stamp(const RasterTarget& t, int x, int y, uint16_t colour)
{
    for (int j = 0; j < t.scale; ++j) {
        const int yy = y + j;
        if (yy < t.clip_y1 || yy > t.clip_y2) {
            continue;
        }
        for (int i = 0; i < t.scale; ++i) {
            const int xx = x + i;
            if (xx >= t.clip_x1 && xx <= t.clip_x2) {
                write_pixel(t.pixels + size_t(yy) * size_t(t.width) + xx, colour);
            }
        }
    }
}

// Each target applies its own clip: a point outside the VRAM draw area is still offered to the
// wide surface, whose clip decides there.
void line_point(const LineTargets& lt, int x, int y, uint16_t colour)
{
    const RasterTarget& v = lt.vram;
    if (x >= v.clip_x1 && x <= v.clip_x2 && y >= v.clip_y1 && y <= v.clip_y2) {
        if (write_pixel(v.pixels + size_t(y) * VRAM_W + x, colour)) {
            note_row_written(v, y);
        }
    }
    const int s = g_scale;
    if (lt.has_scaled) {
        stamp(lt.scaled, s * x, s * y, colour);
    }
    if (lt.has_wide) {
        // The shift is in 1x pixels, so it is added before scaling.
        stamp(lt.wide, s * (x + lt.shift), s * y, colour);
    }
}

// Bresenham over all octants, both ends drawn; point(k, x, y) at step k.
template <typename Point>
void bresenham(int x0, int y0, int x1, int y1, Point&& point)
{
    const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
    // For equal coordinates the sign comes out as -1, but that axis never steps, because its error
    // test then stays false until the line ends.
    const int sx = x1 > x0 ? 1 : -1, sy = y1 > y0 ? 1 : -1;
    int err = dx - dy, x = x0, y = y0;
    for (int k = 0;; ++k) {
        // The point is drawn before the end test, so a line of zero length still draws one pixel.
        point(k, x, y);
        if (x == x1 && y == y1) {
            break;
        }
        // Both tests must use the error from before this step; one step may move x and y together.
        // From (0, 0) to (4, 2) the points are (0, 0), (1, 1), (2, 1), (3, 2), (4, 2).
        const int e2 = 2 * err;
        if (e2 >= -dy) {
            err -= dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

}  // namespace

void sw_draw_flat_rect(int x, int y, int w, int h, uint16_t colour)
{
    const int s = g_scale;
    // The scaled and wide draws below repeat the same rectangle with its coordinates multiplied by
    // s; each target clips for itself.
    raster_flat_rect(target_vram(), x, y, w, h, colour);
    if (g_hr != nullptr) {
        raster_flat_rect(target_scaled(), s * x, s * y, s * w, s * h, colour);
    }
    if (g_wide_cur != nullptr) {
        const WideRect r = wide_rect(x, w);
        const int base = g_wide_cur_base, w43 = r.p.w43;
        // A rectangle that starts at or left of base and covers at least w43 columns takes the
        // else branch: with base 0 and w43 320, x = 0 and w = 320 qualifies but w = 319 does not.
        // A w43 below 1 rules the full-width fill out.
        if (x > base || x + w - base < w43 || w43 < 1) {
            if (r.p.stretch) {
                raster_flat_rect(target_wide(), s * (r.x0s + r.p.shift), s * y, s * (r.x1s - r.x0s), s * h, colour);
            } else {
                raster_flat_rect(target_wide(), s * (x + r.p.shift), s * y, s * w, s * h, colour);
            }
        } else {
            // Spans the display: across the whole surface, margins included.
            raster_flat_rect(target_wide(), 0, s * y, s * g_wide_w, s * h, colour);
        }
    }
}

void sw_draw_textured_rect(int x, int y, int w, int h, int u0, int v0, uint16_t clut_x, uint16_t clut_y,
                           uint16_t texpage)
{
    const int s = g_scale;
    // The box has to be in place before the first raster call, since the fetchers read it through
    // a pointer. It is given in texels, so one setting serves all three targets.
    if (g_texture_filter) {
        rect_uv_lim(0, u0, u0 + w);
        rect_uv_lim(1, v0, v0 + h);
    }
    raster_textured_rect(target_vram(), x, y, w, h, u0, v0, clut_x, clut_y, texpage);
    if (g_hr != nullptr) {
        raster_textured_rect(target_scaled(), s * x, s * y, s * w, s * h, u0, v0, clut_x, clut_y, texpage);
    }
    if (g_wide_cur != nullptr) {
        const WideRect r = wide_rect(x, w);
        // Once stretched, a texel no longer covers a whole number of pixels, so the stretching
        // routine takes over with the range u0 to u0 + w.
        if (r.p.stretch) {
            const int len = s * (r.x1s - r.x0s);
            if (len > 0 && s * h > 0) {
                raster_textured_rect_scaled(target_wide(), s * (r.x0s + r.p.shift), s * y, len, s * h, u0, v0, u0 + w,
                                            v0 + h, clut_x, clut_y, texpage);
            }
        } else {
            raster_textured_rect(target_wide(), s * (x + r.p.shift), s * y, s * w, s * h, u0, v0, clut_x, clut_y,
                                 texpage);
        }
    }
}

void sw_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                  uint16_t clut_y, uint16_t texpage)
{
    if (w < 1 || h < 1) {
        return;
    }
    const int s = g_scale;
    // Here the box follows the given texel ends, which may run backwards, and not the size on
    // screen.
    if (g_texture_filter) {
        rect_uv_lim(0, u0, u1);
        rect_uv_lim(1, v0, v1);
    }
    raster_textured_rect_scaled(target_vram(), x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
    if (g_hr != nullptr && s * w >= 1 && s * h >= 1) {
        raster_textured_rect_scaled(target_scaled(), s * x, s * y, s * w, s * h, u0, v0, u1, v1, clut_x, clut_y,
                                    texpage);
    }
    if (g_wide_cur != nullptr) {
        const WideRect r = wide_rect(x, w);
        // VRAM and the scaled surface are already drawn, so x and w can be replaced by their
        // stretched values.
        if (r.p.stretch) {
            x = r.x0s;
            w = r.x1s - r.x0s;
        }
        // Tested again because w may have changed with the stretch.
        if (s * w >= 1 && s * h >= 1) {
            raster_textured_rect_scaled(target_wide(), s * (x + r.p.shift), s * y, s * w, s * h, u0, v0, u1, v1,
                                        clut_x, clut_y, texpage);
        }
    }
}

void sw_draw_line(int x0, int y0, int x1, int y1, uint16_t colour)
{
    const LineTargets lt = line_targets();
    bresenham(x0, y0, x1, y1, [&](int, int x, int y) { line_point(lt, x, y, colour); });
}

void sw_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1)
{
    const LineTargets lt = line_targets();
    const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
    // The number of steps bresenham will take; at least 1, so that a single-point line does not
    // divide by zero.
    const int n = std::max({dx, dy, 1});
    int a[3], d[3];
    for (int k = 0; k < 3; ++k) {
        // Start value and signed difference of each 5-bit channel; bit 15 of c0 is left out.
        a[k] = c0 >> (5 * k) & 31;
        d[k] = (c1 >> (5 * k) & 31) - a[k];
    }
    bresenham(x0, y0, x1, y1, [&](int k, int x, int y) {
        uint16_t c = 0;
        for (int ch = 0; ch < 3; ++ch) {
            // Interpolated from the start at every step, so no error accumulates. From 0 to 31
            // over 4 steps a channel takes 0, 7, 15, 23, 31.
            c = uint16_t(c | (a[ch] + (k * d[ch]) / n) << (5 * ch));
        }
        // A line of a single point keeps c0, because k is 0 there; longer lines end on exactly c1
        // without its bit 15.
        if (k > 0 && x == x1 && y == y1) {
            c = uint16_t(c1 & 0x7FFF);
        }
        line_point(lt, x, y, c);
    });
}

void sw_wide_emit_tile(int y_band, int x, int y, int u0, int v0, uint16_t clut_x, uint16_t clut_y, uint16_t texpage,
                       uint32_t colour, int semi, int semi_mode, int raw)
{
    if (g_wide_cur == nullptr) {
        return;
    }
    // Reduces each 8-bit channel to 5 bits, so the neutral 128 becomes the neutral 16.
    g_mod_r = uint8_t(colour >> 3 & 31);
    g_mod_g = uint8_t(colour >> 11 & 31);
    g_mod_b = uint8_t(colour >> 19 & 31);
    g_raw_texture = raw != 0;
    g_semi_trans_enabled = semi != 0;
    g_semi_trans_mode = semi_mode & 3;
    const int s = g_scale;
    RasterTarget t = target_wide();
    // The current draw area is replaced on this local copy only. The tile is limited to 240 lines
    // from y_band: at scale 2 a band at 256 allows rows 512 to 991, as far as the surface reaches.
    t.clip_y1 = std::max(0, s * y_band);
    t.clip_y2 = std::min(t.height - 1, s * (y_band + 240) - 1);
    // The full surface width is open, so tiles can land in the margins that the draw area may
    // exclude.
    t.clip_x1 = 0;
    t.clip_x2 = t.width - 1;
    // Placed with the plain shift and no stretch, so neighbouring tiles keep their 16-pixel
    // spacing.
    raster_textured_rect(t, s * (x + g_wide_off - g_wide_cur_base), s * y, 16 * s, 16 * s, u0, v0, clut_x, clut_y,
                         texpage);
}
