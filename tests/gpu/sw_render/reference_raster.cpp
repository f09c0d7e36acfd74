/*
 * Draws triangles and rectangles pixel by pixel into a 16-bit target. The triangle functions pack
 * their vertices into attribute tables, scan walks the covered pixels and interpolates, and a
 * callback picks the colour; rectangles loop over their own pixels. All of them end in put, which
 * clips, masks, modulates, blends and stores. No state is kept between calls apart from the
 * target's pixels, which later pixels read for blending and the mask check, so drawing order
 * matters.
 */
#include "reference_raster.h"

#include <algorithm>
#include <cmath>

namespace ref {

namespace {

// Works on one 5-bit channel, b already in the target and f being drawn. For b = 20 and f = 16 the
// modes give 18, 31 (36 clamped), 4 and 24.
int blend(int mode, int b, int f)
{
    switch (mode) {
    case 0: return (b + f) >> 1;
    case 1: return std::min(b + f, 31);
    case 2: return std::max(b - f, 0);
    default: return std::min(b + (f >> 2), 31);
    }
}

// The seven steps; m = null for untextured or raw texels.
void put(const Target& t, const State& st, int x, int y, bool textured, uint16_t value, const int* m)
{
    // The clip rectangle includes its far edges, so cx2 and cy2 are still drawn.
    if (x < 0 || x >= t.w || y < 0 || y >= t.h || x < t.cx1 || x > t.cx2 || y < t.cy1 || y > t.cy2) {
        return;
    }
    uint16_t& d = t.px[y * t.w + x];
    // Transparency is judged on the raw texel, before modulation: a texel modulated down to black
    // is still drawn, and so is 0x8000.
    if (textured && value == 0) {
        return;
    }
    if (st.mask_check && (d & 0x8000)) {
        return;
    }
    int c;
    bool blended;
    if (textured) {
        if (m == nullptr) {
            c = value & 0x7FFF;
        } else {
            c = 0;
            for (int k = 0; k < 3; ++k) {
                // A factor of 16 leaves the channel alone, since 16 * 20 >> 4 is 20; 31 * 20 >> 4
                // is 38 and clamps to 31.
                c |= std::min((m[k] * (value >> (5 * k) & 31)) >> 4, 31) << (5 * k);
            }
        }
        // A textured pixel blends just where its own texel has the top bit, while an untextured
        // primitive blends as a whole.
        blended = st.semi && (value & 0x8000);
    } else {
        c = value;
        blended = st.semi;
    }
    if (blended) {
        int out = 0;
        for (int k = 0; k < 3; ++k) {
            out |= blend(st.mode, d >> (5 * k) & 31, c >> (5 * k) & 31) << (5 * k);
        }
        c = out;
    }
    // Modulation and blending work on 15 bits, so the texel's top bit has to be put back here.
    if (st.mask_set || (textured && (value & 0x8000))) {
        c |= 0x8000;
    }
    d = uint16_t(c);
}

// One triangle edge in 32.32 fixed point, starting at (xa, ya). An edge with no height keeps slope
// 0.
struct Edge {
    long long slope = 0;
    int xa, ya;
    Edge(int x0, int y0, int x1, int y1) : xa(x0), ya(y0)
    {
        long long dx = x1 - x0, dy = y1 - y0;
        if (dy > 0) {
            // The bias rounds the slope away from zero. For dx = 1 and dy = 3 it gives 1431655766
            // where the exact value is 1431655765.33.
            long long bias = dx > 0 ? dy - 1 : dx < 0 ? -(dy - 1) : 0;
            slope = (dx * (1LL << 32) + bias) / dy;
        }
    }
    // Adding just under one pixel rounds up to the first column at or right of the edge: 5.0 stays
    // 5 and 5.5 becomes 6. The missing 0x800 absorbs the small excess of the rounded slope.
    // Multiplying instead of shifting keeps negative x well defined.
    int at(int y) const { return int((slope * (y - ya) + (long long)xa * (1LL << 32) + 0xFFFFF800LL) >> 32); }
};

constexpr int NA = 8;  // u v q uq vq r g b

// Calls pixel(x, y, attributes) for every covered pixel inside the target and clip rectangle;
// attributes interpolated on the edges and across the span in float.
template <typename Pixel>
void scan(const Target& t, const int x[3], const int y[3], const float a[3][NA], Pixel&& pixel)
{
    // A stable sort keeps vertices on the same row in the caller's order, so the choice of edges
    // is repeatable.
    int o[3] = {0, 1, 2};
    std::stable_sort(o, o + 3, [&](int i, int j) { return y[i] < y[j]; });
    const int T = o[0], M = o[1], B = o[2];
    // Besides drawing nothing, this keeps the division for tl below from dividing by zero.
    if (y[T] == y[B]) {
        return;
    }
    Edge el(x[T], y[T], x[B], y[B]), eu(x[T], y[T], x[M], y[M]), ed(x[M], y[M], x[B], y[B]);
    // The bottom row is left out, so triangles stacked on a shared horizontal edge do not both
    // draw it.
    for (int row = y[T]; row < y[B]; ++row) {
        if (row < t.cy1 || row > t.cy2) {
            continue;
        }
        // With a flat top no row is upper, and with a flat bottom every row is, so the short edge
        // that has no height is never divided by.
        const bool upper = row < y[M];
        const int xl = el.at(row), xs = upper ? eu.at(row) : ed.at(row);
        float al[NA], as[NA];
        const float tl = float(row - y[T]) / float(y[B] - y[T]);
        const float ts = upper ? float(row - y[T]) / float(y[M] - y[T]) : float(row - y[M]) / float(y[B] - y[M]);
        for (int k = 0; k < NA; ++k) {
            al[k] = a[T][k] + (a[B][k] - a[T][k]) * tl;
            as[k] = upper ? a[T][k] + (a[M][k] - a[T][k]) * ts : a[M][k] + (a[B][k] - a[M][k]) * ts;
        }
        // The long edge can lie on either side, so the ends and their attributes are put in order
        // on each row.
        const int left = std::min(xl, xs), right = std::max(xl, xs);
        const float* aL = xl <= xs ? al : as;
        const float* aR = xl <= xs ? as : al;
        // The right end is exclusive, so a span with left equal to right draws nothing and never
        // reaches the division. s counts from the unclipped left, which keeps colours and texels
        // the same however the triangle is clipped.
        for (int px = std::max({left, t.cx1, 0}); px <= std::min(right, t.cx2 + 1) - 1; ++px) {
            const float s = float(px - left) / float(right - left);
            float at[NA];
            for (int k = 0; k < NA; ++k) {
                at[k] = aL[k] + (aR[k] - aL[k]) * s;
            }
            pixel(px, row, at, aL, aR, s);
        }
    }
}

int wrap(int v) { return v & 255; }

}  // namespace

uint16_t texel(const State& st, int u, int v, int texpage, int clut_x, int clut_y)
{
    // The window replaces coordinate bits in steps of 8 texels. With mask 1 and offset 1, u = 3
    // becomes 11 and u = 20 becomes 28.
    if (st.tw_mask_x || st.tw_mask_y) {
        u = (u & ~(st.tw_mask_x * 8)) | ((st.tw_off_x & st.tw_mask_x) * 8);
        v = (v & ~(st.tw_mask_y * 8)) | ((st.tw_off_y & st.tw_mask_y) * 8);
    }
    // Page bits 0 to 3 choose a column in steps of 64 halfwords and bit 4 the lower 256 rows.
    const int r = ((v + ((texpage & 16) ? 256 : 0)) & 511) * 1024, p = (texpage & 15) * 64;
    const int depth = texpage >> 7 & 3;
    if (depth >= 2) {
        return st.vram[r + ((p + u) & 1023)];
    }
    int index;
    if (depth == 1) {
        index = st.vram[r + ((p + u / 2) & 1023)] >> ((u & 1) * 8) & 255;
    } else {
        // Four texels share a halfword, lowest bits first: u = 5 is bits 4 to 7 of halfword 1.
        index = st.vram[r + ((p + u / 4) & 1023)] >> ((u & 3) * 4) & 15;
    }
    return st.vram[(clut_y & 511) * 1024 + ((clut_x + index) & 1023)];
}

uint16_t texel_bilinear(const State& st, float u, float v, int texpage, int clut_x, int clut_y)
{
    const float fuf = std::floor(u), fvf = std::floor(v);
    int fu = int(fuf), fv = int(fvf);
    const int fx = int((u - fuf) * 256), fy = int((v - fvf) * 256);
    // The neighbour is the texel on the nearer side of the centre, weighted by the distance from
    // it in 1/256. u = 10.75 mixes 192 parts of texel 10 with 64 of texel 11; u = 10.25 takes its
    // 64 from texel 9.
    int nu = fx >= 128 ? fu + 1 : fu - 1, wx = std::min(fx >= 128 ? fx - 128 : 128 - fx, 128);
    int nv = fy >= 128 ? fv + 1 : fv - 1, wy = std::min(fy >= 128 ? fy - 128 : 128 - fy, 128);
    fu = wrap(fu), nu = wrap(nu), fv = wrap(fv), nv = wrap(nv);
    // The limits keep neighbours from outside the primitive's texture range out of the mix. They
    // do not apply while a texture window is set.
    if (!st.tw_mask_x && !st.tw_mask_y) {
        fu = std::clamp(fu, st.lim[0], st.lim[2]);
        nu = std::clamp(nu, st.lim[0], st.lim[2]);
        fv = std::clamp(fv, st.lim[1], st.lim[3]);
        nv = std::clamp(nv, st.lim[1], st.lim[3]);
    }
    const int t00 = texel(st, fu, fv, texpage, clut_x, clut_y);
    // The nearest texel alone decides the shape. Its weight is at least 128 * 128, so once it is
    // opaque the sum below cannot be zero.
    if (t00 == 0) {
        return 0;
    }
    const int t[4] = {t00, texel(st, nu, fv, texpage, clut_x, clut_y), texel(st, fu, nv, texpage, clut_x, clut_y),
                      texel(st, nu, nv, texpage, clut_x, clut_y)};
    int w[4] = {(256 - wx) * (256 - wy), wx * (256 - wy), (256 - wx) * wy, wx * wy};
    long sum = 0, ch[3] = {0, 0, 0}, stp = 0;
    for (int k = 0; k < 4; ++k) {
        // Transparent neighbours leave the sum as well as the colour, so edges do not darken
        // towards black.
        if (t[k] == 0) {
            w[k] = 0;
        }
        sum += w[k];
        for (int c = 0; c < 3; ++c) {
            ch[c] += long(w[k]) * (t[k] >> (5 * c) & 31);
        }
        if (t[k] & 0x8000) {
            stp += w[k];
        }
    }
    int out = 0;
    for (int c = 0; c < 3; ++c) {
        out |= int(ch[c] / sum) << (5 * c);
    }
    // The top bit follows the weighted majority, and a tie sets it.
    return uint16_t(out | (2 * stp >= sum ? 0x8000 : 0));
}

void flat_triangle(const Target& t, const State& st, const int x[3], const int y[3], uint16_t colour)
{
    const float a[3][NA] = {};
    scan(t, x, y, a, [&](int px, int py, const float*, const float*, const float*, float) {
        put(t, st, px, py, false, colour, nullptr);
    });
}

void gouraud_triangle(const Target& t, const State& st, const int x[3], const int y[3], const uint16_t c[3])
{
    float a[3][NA] = {};
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) {
            a[i][5 + k] = float(c[i] >> (5 * k) & 31);
        }
    }
    scan(t, x, y, a, [&](int px, int py, const float*, const float* aL, const float* aR, float s) {
        int col = 0;
        for (int k = 0; k < 3; ++k) {
            // The span's ends are cut to whole levels before interpolating, unlike the float value
            // scan offers: 0 to 31 at s = 0.5 gives 15.
            const int cl = int(aL[5 + k]), cr = int(aR[5 + k]);
            col |= std::clamp(cl + int(float(cr - cl) * s), 0, 31) << (5 * k);
        }
        put(t, st, px, py, false, uint16_t(col), nullptr);
    });
}

void textured_triangle(const Target& t, const State& st, const int x[3], const int y[3], const int u[3],
                       const int v[3], int clut_x, int clut_y, int texpage, const int (*rgb)[3], bool raw,
                       bool perspective, const float q[3])
{
    float a[3][NA] = {};
    for (int i = 0; i < 3; ++i) {
        // Without q the interpolated q is 0, so the test in the callback falls back to the plain u
        // and v.
        const float qi = q ? q[i] : 0.0f;
        a[i][0] = float(u[i]);
        a[i][1] = float(v[i]);
        a[i][2] = qi;
        a[i][3] = float(u[i]) * qi;
        a[i][4] = float(v[i]) * qi;
        for (int k = 0; k < 3; ++k) {
            a[i][5 + k] = rgb ? float(rgb[i][k]) : 0.0f;
        }
    }
    // Half a target pixel less 1/64 of a texel: 0.484375 at scale 1 and 0.234375 at scale 2. Only
    // the filtered path uses it.
    const float off = 0.5f / float(std::max(t.scale, 1)) - 0.015625f;
    scan(t, x, y, a, [&](int px, int py, const float* at, const float*, const float*, float) {
        float fu = at[0], fv = at[1];
        if (perspective && at[2] > 1e-12f) {
            // u * q and q are linear on screen, u is not. Halfway from u = 0, q = 1 to u = 64, q =
            // 0.5 this gives 16 / 0.75, about 21.3, where plain interpolation gives 32.
            fu = at[3] / at[2];
            fv = at[4] / at[2];
        }
        const uint16_t tx = st.filter ? texel_bilinear(st, fu + off, fv + off, texpage, clut_x, clut_y)
                                      : texel(st, int(fu) & 255, int(fv) & 255, texpage, clut_x, clut_y);
        int m[3] = {st.mod_r, st.mod_g, st.mod_b};
        if (rgb) {
            for (int k = 0; k < 3; ++k) {
                m[k] = std::clamp(int(at[5 + k]), 0, 31);
            }
        }
        put(t, st, px, py, true, tx, raw ? nullptr : m);
    });
}

void flat_rect(const Target& t, const State& st, int x, int y, int w, int h, uint16_t colour)
{
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            put(t, st, x + i, y + j, false, colour, nullptr);
        }
    }
}

void textured_rect(const Target& t, const State& st, int x, int y, int w, int h, int u0, int v0, int clut_x,
                   int clut_y, int texpage)
{
    const int sc = t.scale;
    const float off = 0.5f / float(std::max(sc, 1)) - 0.015625f;
    const int m[3] = {st.mod_r, st.mod_g, st.mod_b};
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            // Position and size are in target pixels, and the texel advances once per sc of them:
            // at scale 2, i = 5 reads u0 + 2.
            const uint16_t tx = st.filter ? texel_bilinear(st, float(u0) + float(i) / float(sc) + off,
                                                           float(v0) + float(j) / float(sc) + off, texpage, clut_x,
                                                           clut_y)
                                          : texel(st, (i / sc + u0) & 255, (j / sc + v0) & 255, texpage, clut_x, clut_y);
            put(t, st, x + i, y + j, true, tx, st.raw ? nullptr : m);
        }
    }
}

void textured_rect_scaled(const Target& t, const State& st, int x, int y, int w, int h, int u0, int v0, int u1,
                          int v1, int clut_x, int clut_y, int texpage)
{
    const float off = 0.5f / float(std::max(t.scale, 1)) - 0.015625f;
    const int m[3] = {st.mod_r, st.mod_g, st.mod_b};
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            // Stretches u0..u1 over w pixels with the far end excluded: 16 texels over 24 pixels
            // give 15 at i = 23. An empty rectangle never gets here, so w and h are not zero.
            const long long nu = (long long)(u1 - u0) * i / w + u0, nv = (long long)(v1 - v0) * j / h + v0;
            const uint16_t tx =
                st.filter ? texel_bilinear(st, float(u1 - u0) * float(i) / float(w) + float(u0) + off,
                                           float(v1 - v0) * float(j) / float(h) + float(v0) + off, texpage, clut_x,
                                           clut_y)
                          : texel(st, int(nu & 255), int(nv & 255), texpage, clut_x, clut_y);
            put(t, st, x + i, y + j, true, tx, st.raw ? nullptr : m);
        }
    }
}

}  // namespace ref
