// Scan-out of the software renderer (VRAM, scaled surface and wide surfaces to ARGB) and the
// wide-surface slots of native widescreen: up to four surfaces keyed by the VRAM x of the frame
// buffer they belong to, each s·width x 512·s pixels with the frame buffer's own columns starting
// at s·margin.
#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>

#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_sw_renderer_internal.h"

using namespace sw_impl;

namespace {

// Widths beyond this are refused a surface rather than sized past what an int can count.
constexpr int WIDE_MAX_W = 16384;

inline uint32_t* out_row(uint32_t* out, int pitch, int r)
{
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + std::ptrdiff_t(r) * pitch);
}

// 8 pixels to 8 ARGB words: each channel c becomes (c << 3) | (c >> 2), alpha 0xFF.
inline void convert8(const uint16_t* src, uint32_t* dst)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i m = _mm_set1_epi16(31);
    const auto expand = [](__m128i c) { return _mm_or_si128(_mm_slli_epi16(c, 3), _mm_srli_epi16(c, 2)); };
    const __m128i r = expand(_mm_and_si128(v, m));
    const __m128i g = expand(_mm_and_si128(_mm_srli_epi16(v, 5), m));
    const __m128i b = expand(_mm_and_si128(_mm_srli_epi16(v, 10), m));
    const __m128i gb = _mm_or_si128(_mm_slli_epi16(g, 8), b);
    const __m128i ar = _mm_or_si128(r, _mm_set1_epi16(short(0xFF00)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi16(gb, ar));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4), _mm_unpackhi_epi16(gb, ar));
}

// A contiguous row: sixteen pixels a step, the rest one by one.
void convert_row(const uint16_t* src, uint32_t* dst, int n)
{
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        convert8(src + i, dst + i);
        convert8(src + i + 8, dst + i + 8);
    }
    for (; i < n; ++i) {
        dst[i] = sw_argb(src[i]);
    }
}

// Columns x .. x+n-1 of a row of width w, wrapping.
void convert_wrapped(const uint16_t* row, int w, int x, uint32_t* dst, int n)
{
    for (int done = 0; done < n;) {
        const int col = ((x + done) % w + w) % w;
        const int len = std::min(n - done, w - col);
        convert_row(row + col, dst + done, len);
        done += len;
    }
}

int wide_scale() { return g_scale; }

// The surface of base; a new one (black) in the lowest empty slot when create is set.
uint16_t* wide_surf_for(int base, bool create)
{
    if (g_wide_w <= 0) {
        return nullptr;
    }
    for (int i = 0; i < WIDE_SLOTS; ++i) {
        if (g_wide_surf[i] != nullptr && g_wide_base[i] == base) {
            return g_wide_surf[i];
        }
    }
    if (!create || g_wide_w > WIDE_MAX_W) {
        return nullptr;
    }
    for (int i = 0; i < WIDE_SLOTS; ++i) {
        if (g_wide_surf[i] == nullptr) {
            const int s = wide_scale();
            g_wide_surf[i] = static_cast<uint16_t*>(std::calloc(size_t(s) * size_t(g_wide_w) * size_t(VRAM_H * s), 2));
            if (g_wide_surf[i] == nullptr) {
                return nullptr;
            }
            g_wide_base[i] = base;
            return g_wide_surf[i];
        }
    }
    return nullptr;
}

// Surface rows from s·y up to s·(y+h), kept inside the surface.
void wide_rows(int y, int h, int* first, int* end)
{
    const int s = wide_scale();
    *first = std::max(s * y, 0);
    *end = std::min(s * (y + h), VRAM_H * s);
}

}  // namespace

uint32_t sw_argb(uint16_t c)
{
    const uint32_t r = c & 31, g = c >> 5 & 31, b = c >> 10 & 31;
    return 0xFF000000u | (r << 3 | r >> 2) << 16 | (g << 3 | g >> 2) << 8 | (b << 3 | b >> 2);
}

int sw_render_display(uint32_t* out, int pitch, int x, int y, int w, int h)
{
    if (g_vram == nullptr || out == nullptr || w <= 0 || h <= 0) {
        return 0;
    }
    for (int i = 0; i < h; ++i) {
        convert_wrapped(g_vram + size_t((y + i) & (VRAM_H - 1)) * VRAM_W, VRAM_W, x, out_row(out, pitch, i), w);
    }
    return w * h;
}

int sw_render_display_hires(uint32_t* out, int pitch, int x, int y, int w, int h)
{
    if (g_hr == nullptr || g_scale <= 1) {
        return sw_render_display(out, pitch, x, y, w, h);
    }
    const int s = g_scale;
    if (out == nullptr || s * w <= 0 || s * h <= 0) {
        return 0;
    }
    for (int r = 0; r < s * h; ++r) {
        const int row = ((s * y + r) % g_hr_h + g_hr_h) % g_hr_h;
        convert_wrapped(g_hr + size_t(row) * size_t(g_hr_w), g_hr_w, s * x, out_row(out, pitch, r), s * w);
    }
    return (s * w) * (s * h);
}

void sw_wide_configure(int width, int margin)
{
    if (width <= 0) {
        wide_release_all();
        g_wide_w = 0;
        g_wide_off = 0;
        return;
    }
    if (width != g_wide_w) {
        wide_release_all();
        g_wide_w = width;
    }
    g_wide_off = margin;
}

void* sw_wide_set_target(int base)
{
    g_wide_cur = wide_surf_for(base, true);
    g_wide_cur_base = base;
    return g_wide_cur;
}

void sw_wide_disable_target() { g_wide_cur = nullptr; }

int sw_wide_clear(int base, int y, int h, uint16_t value)
{
    uint16_t* surf = wide_surf_for(base, true);
    if (surf == nullptr) {
        return 0;
    }
    const int W = wide_scale() * g_wide_w;
    int first, end;
    wide_rows(y, h, &first, &end);
    for (int r = first; r < end; ++r) {
        std::fill_n(surf + size_t(r) * size_t(W), W, value);
    }
    return 1;
}

void sw_wide_clear_margins(int base, int y, int h, uint16_t value, int sides)
{
    uint16_t* surf = wide_surf_for(base, true);
    if (surf == nullptr) {
        return;
    }
    const int s = wide_scale(), m = s * g_wide_off, W = s * g_wide_w;
    if (!(m > 0 && 2 * m < W)) {
        return;
    }
    int first, end;
    wide_rows(y, h, &first, &end);
    for (int r = first; r < end; ++r) {
        uint16_t* row = surf + size_t(r) * size_t(W);
        if (sides & 1) {
            std::fill_n(row, m, value);
        }
        if (sides & 2) {
            std::fill_n(row + (W - m), m, value);
        }
    }
}

int sw_render_wide_display(uint32_t* out, int pitch, int base, int y, int h)
{
    const uint16_t* surf = wide_surf_for(base, false);
    const int s = wide_scale();
    if (surf == nullptr || out == nullptr || g_wide_w <= 0 || s * h <= 0) {
        return 0;
    }
    const int W = s * g_wide_w, H = VRAM_H * s;
    if (int64_t(pitch) < int64_t(W) * 4) {
        return 0;  // a row would run into the next one: the caller sized for another width
    }
    for (int r = 0; r < s * h; ++r) {
        const int row = std::clamp(s * y + r, 0, H - 1);
        convert_row(surf + size_t(row) * size_t(W), out_row(out, pitch, r), W);
    }
    return W * (s * h);
}

int sw_wide_dump_full(uint32_t* out, int capacity, int* out_w, int* out_h, int base)
{
    const uint16_t* surf = wide_surf_for(base, false);
    const int s = wide_scale();
    if (surf == nullptr || out == nullptr || g_wide_w <= 0) {
        return 0;
    }
    const int W = s * g_wide_w, H = VRAM_H * s;
    if (int64_t(W) * H > capacity) {
        return 0;
    }
    convert_row(surf, out, W * H);
    if (out_w != nullptr) {
        *out_w = W;
    }
    if (out_h != nullptr) {
        *out_h = H;
    }
    return W * H;
}
