// Triangle scan conversion of the software renderer: edges in 32.32 fixed point (top-left fill,
// bottom row and right column excluded), attributes interpolated in float along the edges and
// across each span, spans drawn in runs through the pixel stages.
#include <emmintrin.h>

#include <algorithm>
#include <cstdint>

#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_sw_renderer_internal.h"
#include "gpu/gpu_sw_renderer_span.h"

namespace sw_impl {

namespace {

// One edge from (xa, ya) down to (xb, yb), yb > ya.
struct Edge {
    // Horizontal step per row with 32 fraction bits, so 4294967296 is one whole pixel. It stays 0
    // for an edge without height, and scan_triangle never samples such an edge.
    int64_t slope = 0;
    int xa = 0, ya = 0;

    // Takes the upper end first. x_at measures rows from y_a, so swapped ends would leave the
    // slope at 0.
    Edge(int x_a, int y_a, int x_b, int y_b) : xa(x_a), ya(y_a)
    {
        const int64_t dx = int64_t(x_b) - x_a, dy = int64_t(y_b) - y_a;
        if (dy > 0) {
            // For (0,0) to (1,3) the bias is 2 and the slope (4294967296 + 2) / 3 = 1431655766, a
            // fraction too steep. At row 3 that sums to 2 units past one whole pixel. x_at adds
            // 2048 units less than a full pixel, so the result is still 1, not 2. The slope is off
            // by less than one unit a row, so this slack covers edges up to 2048 rows tall.
            const int64_t bias = dx > 0 ? dy - 1 : dx < 0 ? -(dy - 1) : 0;  // rounds away from zero
            slope = (dx * 4294967296LL + bias) / dy;
        }
    }
    // The exact position plus 1 - 2^-21, floored.
    int x_at(int y) const { return int((slope * (y - ya) + int64_t(xa) * 4294967296LL + 0xFFFFF800LL) >> 32); }
};

// A vertex in the pixels of the target being drawn, with NA float attributes. The scan
// interpolates them without knowing their meaning; the span callback interprets them.
template <int NA>
struct Vert {
    int x, y;
    float a[NA];
};

// Calls span(y, left, right, x0, x1, attributes at left, attributes at right) for every row with
// pixels inside the clip rectangle; [x0, x1) is the clipped part of [left, right). Only the first
// na attributes are interpolated.
template <int NA, typename Span>
void scan_triangle(const RasterTarget& t, const Vert<NA>& v0, const Vert<NA>& v1, const Vert<NA>& v2, Span&& span,
                   int na = NA)
{
    // Three compare-and-swap steps on pointers order the vertices by y, so that a is the top, b
    // the middle and c the bottom. The attributes travel with their vertex, and vertices with
    // equal y are not swapped by a comparison.
    const Vert<NA>*a = &v0, *b = &v1, *c = &v2;
    if (b->y < a->y) {
        std::swap(a, b);
    }
    if (c->y < b->y) {
        std::swap(b, c);
    }
    if (b->y < a->y) {
        std::swap(a, b);
    }
    // With all three vertices on one row there is nothing to fill, and the divisions by c->y -
    // a->y below would be by zero.
    if (a->y == c->y) {
        return;
    }
    // Rows run from a->y to c->y - 1, so two triangles that meet at a horizontal edge do not both
    // draw its row. clip_y2 is itself a drawable row.
    const int ys = std::max(a->y, t.clip_y1), ye = std::min(c->y - 1, t.clip_y2);
    if (ys > ye) {
        return;
    }
    // The long edge spans the full height; the other side changes from e_up to e_down at b. A flat
    // top leaves e_up without height, but then no row is above b. A flat bottom leaves e_down
    // without height, but then every row is above b.
    const Edge e_long(a->x, a->y, c->x, c->y), e_up(a->x, a->y, b->x, b->y), e_down(b->x, b->y, c->x, c->y);
    float d_long[NA], d_up[NA], d_down[NA];
    for (int k = 0; k < na; ++k) {
        d_long[k] = c->a[k] - a->a[k];
        d_up[k] = b->a[k] - a->a[k];
        d_down[k] = c->a[k] - b->a[k];
    }
    for (int y = ys; y <= ye; ++y) {
        const bool upper = y < b->y;
        const int xl = e_long.x_at(y), xs = upper ? e_up.x_at(y) : e_down.x_at(y);
        const int left = std::min(xl, xs), right = std::max(xl, xs);
        // clip_x2 is inclusive while the span end is exclusive, hence the + 1. With left -5, right
        // 10 and a clip of 0..7, pixels 0 to 7 are drawn, yet left and right are passed on
        // unclipped: the first pixel then interpolates at 5/15, just as it would without the clip.
        const int x0 = std::max(left, t.clip_x1), x1 = std::min(right, t.clip_x2 + 1);
        if (x0 >= x1) {
            continue;
        }
        // Fractions are measured from the vertices and not from the first clipped row, so clipping
        // leaves the attributes of the remaining rows unchanged. None of the divisors can be zero:
        // the upper case implies b->y > a->y, and the lower one c->y > b->y.
        const float tl = float(y - a->y) / float(c->y - a->y);
        const float ts = upper ? float(y - a->y) / float(b->y - a->y) : float(y - b->y) / float(c->y - b->y);
        // Slots from na upwards stay uninitialised, so the callback must not use them.
        float al[NA], as[NA];
        for (int k = 0; k < na; ++k) {
            al[k] = a->a[k] + d_long[k] * tl;
            as[k] = upper ? a->a[k] + d_up[k] * ts : b->a[k] + d_down[k] * ts;
        }
        // The long edge may be on either side. The attribute arrays are ordered to match left and
        // right, because the span interpolates from the first array to the second.
        if (xl <= xs) {
            span(y, left, right, x0, x1, al, as);
        } else {
            span(y, left, right, x0, x1, as, al);
        }
    }
}

// ---- per-run attribute arrays (SPAN_RUN lanes, computed in groups of eight) ----

inline int groups8(int n) { return (n + 7) & ~7; }

// s = (x - left) / (right - left) for x = x0 ..
void span_s(float* s, int x0, int n, int left, int right)
{
    // The divisor is not zero, because a span is drawn only when x0 < x1 and hence left < right.
    // Lanes past n are filled up to a multiple of eight, which still fits in SPAN_RUN as long as n
    // does.
    const __m128 den = _mm_set1_ps(float(right - left));
    __m128i x = _mm_add_epi32(_mm_set1_epi32(x0 - left), _mm_setr_epi32(0, 1, 2, 3));
    for (int i = 0; i < groups8(n); i += 4) {
        _mm_storeu_ps(s + i, _mm_div_ps(_mm_cvtepi32_ps(x), den));
        x = _mm_add_epi32(x, _mm_set1_epi32(4));
    }
}

// out = a + d * s
void lerp(float* out, const float* s, float a, float d, int n)
{
    const __m128 va = _mm_set1_ps(a), vd = _mm_set1_ps(d);
    for (int i = 0; i < groups8(n); i += 4) {
        _mm_storeu_ps(out + i, _mm_add_ps(va, _mm_mul_ps(vd, _mm_loadu_ps(s + i))));
    }
}

// Perspective: u = uq / q where q > 1e-12, else the affine u.
void perspective(float* u, const float* uq, const float* q, int n)
{
    // u is both input and output: it must already hold the affine values, which survive wherever q
    // is too small. The division runs in every lane, and the mask then discards the infinities or
    // NaNs of a zero q. A NaN q fails the comparison too and gives the affine value.
    const __m128 eps = _mm_set1_ps(1e-12f);
    for (int i = 0; i < groups8(n); i += 4) {
        const __m128 vq = _mm_loadu_ps(q + i);
        const __m128 ok = _mm_cmpgt_ps(vq, eps);
        const __m128 pu = _mm_div_ps(_mm_loadu_ps(uq + i), vq);
        _mm_storeu_ps(u + i, _mm_or_ps(_mm_and_ps(ok, pu), _mm_andnot_ps(ok, _mm_loadu_ps(u + i))));
    }
}

// trunc(f) AND 255
void to_texel_coord(int32_t* out, const float* f, int n)
{
    // The mask wraps coordinates into the 256-texel page: 257.9 becomes 1 and -1.5 becomes 255. A
    // float beyond the int range converts to 0x80000000 and so gives 0.
    const __m128i m = _mm_set1_epi32(255);
    for (int i = 0; i < groups8(n); i += 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_and_si128(_mm_cvttps_epi32(_mm_loadu_ps(f + i)), m));
    }
}

// Shifts texel-space coordinates in place. It has to follow the perspective division, since an
// offset added to u times q would be scaled by 1 / q.
void add_offset(float* f, float off, int n)
{
    const __m128 o = _mm_set1_ps(off);
    for (int i = 0; i < groups8(n); i += 4) {
        _mm_storeu_ps(f + i, _mm_add_ps(_mm_loadu_ps(f + i), o));
    }
}

// Narrows two groups of four to eight 16-bit lanes, lo4 first. The pack saturates, so 40000
// becomes 32767 and then 31; plain truncation to 16 bits would make it negative and clamp it to 0.
inline __m128i clamp31(__m128i lo4, __m128i hi4)
{
    const __m128i v = _mm_packs_epi32(lo4, hi4);
    return _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(31));
}

// Packed 15-bit colours from three channels, each base + trunc(f) clamped to 0..31, where f is
// taken from the float arrays (and base is an integer added after truncation).
void pack_channels(uint16_t* out, const int base[3], const float* const f[3], int n)
{
    // Truncating before the base is added rounds towards the base. With base 20 and f = -2.5 the
    // result is 20 - 2 = 18, where truncating the sum 17.5 would give 17. The channels are packed
    // first to last from bit 0 up, and bit 15 stays clear.
    for (int i = 0; i < groups8(n); i += 8) {
        __m128i ch[3];
        for (int k = 0; k < 3; ++k) {
            const __m128i b = _mm_set1_epi32(base[k]);
            const __m128i lo = _mm_add_epi32(b, _mm_cvttps_epi32(_mm_loadu_ps(f[k] + i)));
            const __m128i hi = _mm_add_epi32(b, _mm_cvttps_epi32(_mm_loadu_ps(f[k] + i + 4)));
            ch[k] = clamp31(lo, hi);
        }
        const __m128i c = _mm_or_si128(ch[0], _mm_or_si128(_mm_slli_epi16(ch[1], 5), _mm_slli_epi16(ch[2], 10)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), c);
    }
}

// Packed per-pixel modulation of a shaded span in one pass: s = (x + k) / den, each channel
// trunc(cl + dc * s) clamped to 0..31.
void shade_run(uint16_t* out, int x, float den, const float cl[3], const float dc[3], int n)
{
    // Here the sum is truncated, unlike in pack_channels: from 20 with a difference of -10, s =
    // 0.25 gives 17.5 and so 17. Eight lanes are stored per step, so out needs room for n rounded
    // up to a multiple of eight.
    const __m128 d = _mm_set1_ps(den);
    __m128i xv = _mm_add_epi32(_mm_set1_epi32(x), _mm_setr_epi32(0, 1, 2, 3));
    for (int i = 0; i < n; i += 8) {
        const __m128 s0 = _mm_div_ps(_mm_cvtepi32_ps(xv), d);
        xv = _mm_add_epi32(xv, _mm_set1_epi32(4));
        const __m128 s1 = _mm_div_ps(_mm_cvtepi32_ps(xv), d);
        xv = _mm_add_epi32(xv, _mm_set1_epi32(4));
        const auto channel = [&](int k) {
            const __m128 a = _mm_set1_ps(cl[k]), b = _mm_set1_ps(dc[k]);
            return clamp31(_mm_cvttps_epi32(_mm_add_ps(a, _mm_mul_ps(b, s0))),
                           _mm_cvttps_epi32(_mm_add_ps(a, _mm_mul_ps(b, s1))));
        };
        const __m128i r = channel(0), g = channel(1), b = channel(2);
        const __m128i c = _mm_or_si128(r, _mm_or_si128(_mm_slli_epi16(g, 5), _mm_slli_epi16(b, 10)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), c);
    }
}

// ---- textured spans ----

// Attribute slots of a textured vertex.
enum { A_U, A_V, A_Q, A_UQ, A_VQ, A_R, A_G, A_B, A_COUNT };

// What stays constant over one textured triangle on one target. textured_triangle fills it once,
// and textured_span reads it for each row.
struct TexturedDraw {
    TexSource src;
    FetchFn fetch;
    FetchAffineFn fetch_affine;
    FetchBilinearFn fetch_bilinear;
    TexWriteFn write;
    PixelState ps;
    bool perspective, bilinear, shaded;
    float offset;
    int run;  // pixels per run: 1 when the primitive may read what it writes
};

void textured_span(const RasterTarget& t, const TexturedDraw& d, int y, int left, int right, int x0, int x1,
                   const float* al, const float* ar)
{
    // Scratch space for one run. Only the arrays that the chosen path needs are filled; mod in
    // particular stays unset unless the draw is shaded.
    alignas(16) float s[SPAN_RUN], u[SPAN_RUN], v[SPAN_RUN], q[SPAN_RUN], uq[SPAN_RUN], vq[SPAN_RUN];
    alignas(16) uint16_t tex[SPAN_RUN], mod[SPAN_RUN];
    uint16_t* row = t.pixels + size_t(y) * size_t(t.width);
    bool stored = false;
    for (int x = x0; x < x1; x += d.run) {
        const int n = std::min(d.run, x1 - x);
        // The affine nearest path derives its own fractions from AffineRun, so s is computed only
        // for the two paths that interpolate here.
        if (d.perspective || d.bilinear) {
            span_s(s, x, n, left, right);
        }
        if (!d.perspective && !d.bilinear) {
            // Distances start at the unclipped left end and the divisor is the full width, which
            // keeps texels in place when the span is clipped or split into runs.
            const AffineRun ar_run{x - left, float(right - left), al[A_U], ar[A_U] - al[A_U], al[A_V], ar[A_V] - al[A_V]};
            d.fetch_affine(d.src, ar_run, tex, n);
        } else {
            // The affine coordinates are needed with perspective as well: they are what
            // perspective() falls back on.
            lerp(u, s, al[A_U], ar[A_U] - al[A_U], n);
            lerp(v, s, al[A_V], ar[A_V] - al[A_V], n);
            if (d.perspective) {
                lerp(q, s, al[A_Q], ar[A_Q] - al[A_Q], n);
                lerp(uq, s, al[A_UQ], ar[A_UQ] - al[A_UQ], n);
                lerp(vq, s, al[A_VQ], ar[A_VQ] - al[A_VQ], n);
                perspective(u, uq, q, n);
                perspective(v, vq, q, n);
            }
            if (d.bilinear) {
                add_offset(u, d.offset, n);
                add_offset(v, d.offset, n);
                d.fetch_bilinear(d.src, u, v, tex, n);
            } else {
                alignas(16) int32_t iu[SPAN_RUN], iv[SPAN_RUN];
                to_texel_coord(iu, u, n);
                to_texel_coord(iv, v, n);
                d.fetch(d.src, iu, iv, tex, n);
            }
        }
        // Modulation is interpolated linearly across the screen even when the texture coordinates
        // are perspective-corrected.
        if (d.shaded) {
            const float cl[3] = {al[A_R], al[A_G], al[A_B]};
            const float dc[3] = {ar[A_R] - al[A_R], ar[A_G] - al[A_G], ar[A_B] - al[A_B]};
            shade_run(mod, x - left, float(right - left), cl, dc, n);
        }
        // The |= always evaluates the call, so later runs are still written once one has stored a
        // pixel.
        stored |= d.write(row + x, tex, mod, n, d.ps);
    }
    // A row counts as written only if a pixel was really stored; the write stage can report that
    // none was.
    if (stored) {
        note_row_written(t, y);
    }
}

void textured_triangle(const RasterTarget& t, const Vert<A_COUNT> v[3], int clut_x, uint16_t clut_y,
                       uint16_t texpage, ModKind mod, bool perspective, bool shaded)
{
    // The stage functions are chosen from the drawing state as it is now, so callers must set the
    // modulation globals before this call.
    TexturedDraw d{};
    d.src = tex_source(texpage, clut_x, clut_y);
    d.fetch = select_fetch(d.src);
    d.fetch_affine = select_fetch_affine(d.src);
    d.fetch_bilinear = select_fetch_bilinear(d.src);
    d.write = select_tex_write(mod);
    d.ps = pixel_state(0);
    d.perspective = perspective;
    d.bilinear = g_texture_filter != 0;
    d.shaded = shaded;
    d.offset = bilinear_offset(t.scale);
    d.run = SPAN_RUN;
    // Texels are read from VRAM, so only a draw onto VRAM can change its own source. The test uses
    // the clipped bounding box, which may cover more than the triangle; a needless match costs
    // speed but not correctness. With a run of 1 each pixel is stored before the next texel is
    // fetched, whereas a run of 32 would use texels read before the earlier pixels were written.
    if (t.pixels == g_vram) {
        const int bx1 = std::max(t.clip_x1, std::min({v[0].x, v[1].x, v[2].x}));
        const int bx2 = std::min(t.clip_x2, std::max({v[0].x, v[1].x, v[2].x}));
        const int by1 = std::max(t.clip_y1, std::min({v[0].y, v[1].y, v[2].y}));
        const int by2 = std::min(t.clip_y2, std::max({v[0].y, v[1].y, v[2].y}));
        if (texture_meets(d.src, bx1, by1, bx2, by2)) {
            d.run = 1;
        }
    }
    // The last argument counts the slots to interpolate and relies on their order in the enum: 2
    // for affine, 5 with perspective, 8 when shaded. A new slot has to be placed with this prefix
    // rule in mind.
    scan_triangle<A_COUNT>(
        t, v[0], v[1], v[2],
        [&](int y, int left, int right, int x0, int x1, const float* al, const float* ar) {
            textured_span(t, d, y, left, right, x0, x1, al, ar);
        },
        shaded ? A_COUNT : perspective ? A_VQ + 1 : A_V + 1);
}

Vert<A_COUNT> textured_vertex(int x, int y, int u, int v, float q, int r, int g, int b)
{
    // u and v are stored both plain and multiplied by q, because u times q and q are linear on
    // screen while u is not. From u 0, q 1 to u 100, q 0.5, the midpoint has 25 / 0.75 = 33.3,
    // where affine interpolation gives 50.
    Vert<A_COUNT> out{x, y, {}};
    out.a[A_U] = float(u);
    out.a[A_V] = float(v);
    out.a[A_Q] = q;
    out.a[A_UQ] = float(u) * q;
    out.a[A_VQ] = float(v) * q;
    out.a[A_R] = float(r);
    out.a[A_G] = float(g);
    out.a[A_B] = float(b);
    return out;
}

}  // namespace

void raster_flat_triangle(const RasterTarget& t, int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour)
{
    // The attribute is a dummy, since the vertex arrays cannot have length zero. The whole span
    // goes to the write stage in one call: without scratch arrays SPAN_RUN sets no limit, and the
    // null pointer selects ps.colour.
    const ColWriteFn write = select_col_write();
    const PixelState ps = pixel_state(colour);
    const Vert<1> v0{x0, y0, {0}}, v1{x1, y1, {0}}, v2{x2, y2, {0}};
    scan_triangle<1>(t, v0, v1, v2, [&](int y, int, int, int xa, int xb, const float*, const float*) {
        if (write(t.pixels + size_t(y) * size_t(t.width) + xa, nullptr, xb - xa, ps)) {
            note_row_written(t, y);
        }
    });
}

void raster_gouraud_triangle(const RasterTarget& t, int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                             int y2, uint16_t c2)
{
    // The colour given to pixel_state is irrelevant here, because each write passes its own array
    // of colours.
    const ColWriteFn write = select_col_write();
    const PixelState ps = pixel_state(0);
    const auto vert = [](int x, int y, uint16_t c) {
        return Vert<3>{x, y, {float(c & 31), float(c >> 5 & 31), float(c >> 10 & 31)}};
    };
    scan_triangle<3>(t, vert(x0, y0, c0), vert(x1, y1, c1), vert(x2, y2, c2),
                     [&](int y, int left, int right, int xa, int xb, const float* al, const float* ar) {
                         // Both ends are cut to whole channel levels before the span is
                         // interpolated. Edge values 20.7 and 10.9 become base 20 and delta -10,
                         // and pack_channels adds the truncated part of delta * s to the base. The
                         // lerp therefore starts at 0 and not at the base.
                         alignas(16) float s[SPAN_RUN], f[3][SPAN_RUN];
                         alignas(16) uint16_t colours[SPAN_RUN];
                         int base[3];
                         float delta[3];
                         for (int k = 0; k < 3; ++k) {
                             base[k] = int(al[k]);  // each edge's channel truncated
                             delta[k] = float(int(ar[k]) - base[k]);
                         }
                         const float* const fp[3] = {f[0], f[1], f[2]};
                         uint16_t* row = t.pixels + size_t(y) * size_t(t.width);
                         bool stored = false;
                         for (int x = xa; x < xb; x += SPAN_RUN) {
                             const int n = std::min(SPAN_RUN, xb - x);
                             span_s(s, x, n, left, right);
                             for (int k = 0; k < 3; ++k) {
                                 lerp(f[k], s, 0.0f, delta[k], n);
                             }
                             pack_channels(colours, base, fp, n);
                             stored |= write(row + x, colours, n, ps);
                         }
                         if (stored) {
                             note_row_written(t, y);
                         }
                     });
}

void raster_textured_triangle(const RasterTarget& t, int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                              int x2, int y2, int u2, int v2, int clut_x, uint16_t clut_y, uint16_t texpage,
                              int perspective, float q0, float q1, float q2)
{
    // The colour slots are zero and never interpolated, as the draw is not shaded; its modulation
    // comes from the global constant or is absent.
    const Vert<A_COUNT> v[3] = {textured_vertex(x0, y0, u0, v0, q0, 0, 0, 0),
                                textured_vertex(x1, y1, u1, v1, q1, 0, 0, 0),
                                textured_vertex(x2, y2, u2, v2, q2, 0, 0, 0)};
    textured_triangle(t, v, clut_x, clut_y, texpage, constant_mod_kind(g_raw_texture), perspective != 0, false);
}

void raster_shaded_textured_triangle(const RasterTarget& t, int x0, int y0, int u0, int v0, int r0, int g0, int b0,
                                     int x1, int y1, int u1, int v1, int r1, int g1, int b1, int x2, int y2, int u2,
                                     int v2, int r2, int g2, int b2, int clut_x, uint16_t clut_y, uint16_t texpage,
                                     int raw, int perspective, float q0, float q1, float q2)
{
    const Vert<A_COUNT> v[3] = {textured_vertex(x0, y0, u0, v0, q0, r0, g0, b0),
                                textured_vertex(x1, y1, u1, v1, q1, r1, g1, b1),
                                textured_vertex(x2, y2, u2, v2, q2, r2, g2, b2)};
    // Raw texels ignore the vertex colours, so shading is switched off and the colour slots are
    // not interpolated.
    if (raw) {
        textured_triangle(t, v, clut_x, clut_y, texpage, MOD_RAW, perspective != 0, false);
        return;
    }
    // One colour at every vertex interpolates to itself: a constant modulation.
    if (r0 == r1 && r1 == r2 && g0 == g1 && g1 == g2 && b0 == b1 && b1 == b2) {
        // The vertex colour stands in for the global modulation during this one draw. It must be
        // assigned before constant_mod_kind runs, which reads it and picks MOD_RAW for 16, 16, 16.
        // The old values are put back because later primitives may rely on them.
        const uint8_t saved[3] = {g_mod_r, g_mod_g, g_mod_b};
        g_mod_r = uint8_t(r0), g_mod_g = uint8_t(g0), g_mod_b = uint8_t(b0);
        textured_triangle(t, v, clut_x, clut_y, texpage, constant_mod_kind(0), perspective != 0, false);
        g_mod_r = saved[0], g_mod_g = saved[1], g_mod_b = saved[2];
        return;
    }
    textured_triangle(t, v, clut_x, clut_y, texpage, MOD_PIXEL, perspective != 0, true);
}

}  // namespace sw_impl

using namespace sw_impl;

namespace {

// Three vertices with x and y in separate arrays, either in VRAM pixels or already converted for a
// larger target.
struct Tri {
    int x[3], y[3];
};

Tri scaled_vertices(const Tri& in)
{
    // With precise coordinates the integer vertices are ignored. The product with the scale is
    // formed in 64 bits and before round16, so that rounding happens at the resolution of the
    // target.
    const int s = g_scale;
    Tri out{};
    for (int i = 0; i < 3; ++i) {
        if (g_precise_valid) {
            out.x[i] = round16(int64_t(s) * g_precise_x16[i]);
            out.y[i] = round16(int64_t(s) * g_precise_y16[i]);
        } else {
            out.x[i] = s * in.x[i];
            out.y[i] = s * in.y[i];
        }
    }
    return out;
}

Tri wide_vertices(const Tri& in)
{
    const int s = g_scale;
    // The shift is in unscaled pixels and so is multiplied by s. At scale 2, x = 100 with a shift
    // of 53 and no stretch lands at 306. A stretch acts on x before the shift is added.
    const WidePlacement p = wide_placement();
    Tri out{};
    for (int i = 0; i < 3; ++i) {
        if (g_precise_valid) {
            out.x[i] = round16(int64_t(s) * g_precise_x16[i]) + s * p.shift;
            out.y[i] = round16(int64_t(s) * g_precise_y16[i]);
        } else {
            out.x[i] = s * ((p.stretch ? wide_stretch_x(p, in.x[i]) : in.x[i]) + p.shift);
            out.y[i] = s * in.y[i];
        }
    }
    return out;
}

// The precise vertices and the perspective values describe a single primitive. If the flags stayed
// set, the next triangle would be drawn with the coordinates of this one.
void clear_one_shots()
{
    g_precise_valid = 0;
    g_perspective_valid = 0;
}

// Draws onto VRAM, the scaled surface and the wide surface, each with its own vertices.
template <typename Draw>
void on_every_target(const Tri& v, Draw&& draw)
{
    // VRAM gets the integer vertices even when precise ones are present; those serve only the
    // enlarged surfaces.
    draw(target_vram(), v);
    if (g_hr != nullptr) {
        draw(target_scaled(), scaled_vertices(v));
    }
    if (g_wide_cur != nullptr) {
        draw(target_wide(), wide_vertices(v));
    }
    // Must come last: scaled_vertices and wide_vertices read the precise coordinates during the
    // draws.
    clear_one_shots();
}

bool zero_area(const Tri& v)
{
    // Twice the signed area, in 64 bits so that the products cannot overflow. Points (0,0),
    // (10,10) and (20,20) give 10 * 20 - 20 * 10 = 0.
    const int64_t a = (int64_t(v.x[1]) - v.x[0]) * (int64_t(v.y[2]) - v.y[0]) -
                      (int64_t(v.x[2]) - v.x[0]) * (int64_t(v.y[1]) - v.y[0]);
    return a == 0;
}

// The bilinear clamp box of a textured triangle: a coordinate that changes along one screen axis
// only never reaches its extreme value on the excluded right or bottom edge.
void triangle_uv_lim(const Tri& p, const int u[3], const int v[3])
{
    const int64_t x0 = p.x[0], y0 = p.y[0], x1 = p.x[1], y1 = p.y[1], x2 = p.x[2], y2 = p.y[2];
    // d is twice the signed area; gx / d and gy / d are the changes of the coordinate per pixel to
    // the right and per pixel down.
    const int64_t d = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0);
    const int* coords[2] = {u, v};
    for (int axis = 0; axis < 2; ++axis) {
        const int* c = coords[axis];
        int lo = std::min({c[0], c[1], c[2]}), hi = std::max({c[0], c[1], c[2]});
        const int64_t gx = c[0] * (y1 - y2) + c[1] * (y2 - y0) + c[2] * (y0 - y1);
        const int64_t gy = c[0] * (x2 - x1) + c[1] * (x0 - x2) + c[2] * (x1 - x0);
        // For (0,0), (10,0), (0,10) with u = 0, 10, 0, d is 100, gx 100 and gy 0. u rises to the
        // right, the column with 10 is not drawn, and hi drops to 9. With u = 10, 0, 10 gx is -100
        // and lo rises to 1 instead. If both gradients are non-zero, or the range is a single
        // value, the box is left as it is.
        if ((gx != 0) != (gy != 0) && lo < hi) {
            // The sign of d corrects for the winding: reversing the vertex order flips both the
            // gradient numerator and d.
            const int64_t g = (gx != 0 ? gx : gy) * (d > 0 ? 1 : d < 0 ? -1 : 0);
            if (g > 0) {
                --hi;
            } else if (g < 0) {
                ++lo;
            }
        }
        set_uv_lim(axis, lo, hi);
    }
}

// Before a textured triangle: false (one-shots cleared) when it has no area; the clamp box when
// filtering.
bool textured_triangle_prepare(const Tri& p, int u0, int v0, int u1, int v1, int u2, int v2)
{
    // The test uses the integer vertices, so a triangle that is degenerate in VRAM is skipped on
    // the enlarged surfaces too. The early return bypasses on_every_target, which is why the
    // one-shots are cleared here.
    if (zero_area(p)) {
        clear_one_shots();
        return false;
    }
    // The box is computed once from VRAM coordinates and then shared by the draws on each target.
    if (g_texture_filter) {
        const int u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
        triangle_uv_lim(p, u, v);
    }
    return true;
}

// Takes the five bits starting at shift. Shifts 3, 11 and 19 give the upper five bits of the three
// low bytes, so 0x808080 yields 16, 16, 16, the neutral modulation.
inline int ch5(uint32_t c, int shift) { return int(c >> shift & 31); }

}  // namespace

void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour)
{
    // Tri wants the three x values first and then the three y values, unlike the parameter list.
    on_every_target(Tri{{x0, x1, x2}, {y0, y1, y2}}, [&](const RasterTarget& t, const Tri& v) {
        raster_flat_triangle(t, v.x[0], v.y[0], v.x[1], v.y[1], v.x[2], v.y[2], colour);
    });
}

void sw_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2)
{
    on_every_target(Tri{{x0, x1, x2}, {y0, y1, y2}}, [&](const RasterTarget& t, const Tri& v) {
        raster_gouraud_triangle(t, v.x[0], v.y[0], c0, v.x[1], v.y[1], c1, v.x[2], v.y[2], c2);
    });
}

void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                               int v2, uint16_t clut_x, uint16_t clut_y, uint16_t texpage)
{
    const Tri p{{x0, x1, x2}, {y0, y1, y2}};
    if (!textured_triangle_prepare(p, u0, v0, u1, v1, u2, v2)) {
        return;
    }
    // The q values belong to the vertices and not to a screen position, so the same three serve
    // each target whatever its scale.
    const int persp = g_perspective_valid;
    const float q0 = g_perspective_q[0], q1 = g_perspective_q[1], q2 = g_perspective_q[2];
    on_every_target(p, [&](const RasterTarget& t, const Tri& v) {
        raster_textured_triangle(t, v.x[0], v.y[0], u0, v0, v.x[1], v.y[1], u1, v1, v.x[2], v.y[2], u2, v2, clut_x,
                                 clut_y, texpage, persp, q0, q1, q2);
    });
}

void sw_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                      uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, uint16_t clut_x,
                                      uint16_t clut_y, uint16_t texpage, int raw)
{
    const Tri p{{x0, x1, x2}, {y0, y1, y2}};
    if (!textured_triangle_prepare(p, u0, v0, u1, v1, u2, v2)) {
        return;
    }
    const int persp = g_perspective_valid;
    const float q0 = g_perspective_q[0], q1 = g_perspective_q[1], q2 = g_perspective_q[2];
    on_every_target(p, [&](const RasterTarget& t, const Tri& v) {
        // The colours are reduced to 5 bits a channel here, the range in which the modulation
        // stage and its neutral value 16 work.
        raster_shaded_textured_triangle(t, v.x[0], v.y[0], u0, v0, ch5(c0, 3), ch5(c0, 11), ch5(c0, 19), v.x[1],
                                        v.y[1], u1, v1, ch5(c1, 3), ch5(c1, 11), ch5(c1, 19), v.x[2], v.y[2], u2, v2,
                                        ch5(c2, 3), ch5(c2, 11), ch5(c2, 19), clut_x, clut_y, texpage, raw, persp, q0,
                                        q1, q2);
    });
}
