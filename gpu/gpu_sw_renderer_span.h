// The software renderer's pixel stages. A primitive draws its spans in runs of up to SPAN_RUN
// pixels: texture coordinates for the run, then its texels (nearest or bilinear, one loop per
// texture depth), then the pixel write (one loop per blend mode, mask check and modulation kind).
// Each stage is picked once per primitive, so the per-pixel loops test no drawing state.
#pragma once

#include <cstdint>

#include "gpu/gpu_sw_renderer_internal.h"

namespace sw_impl {

inline constexpr int SPAN_RUN = 32;

// Where a primitive's texels come from.
struct TexSource {
    const uint16_t* vram;
    int page_x;  // halfwords
    int page_y;  // 0 or 256
    const uint16_t* clut_row;
    int clut_x;
    uint8_t u_and, u_or, v_and, v_or;  // the texture window
    int depth;                         // 0 4-bit, 1 8-bit, 2 15-bit
    bool window;                       // a window mask is set: bilinear samples are not clamped
    const int* uv_lim;                 // g_uv_lim
};
TexSource tex_source(uint16_t texpage, int clut_x, uint16_t clut_y);

// True when a VRAM rectangle (inclusive) meets the texture page or the palette, so that a
// primitive drawn there may read texels it has just written: it then draws pixel by pixel.
bool texture_meets(const TexSource& s, int x1, int y1, int x2, int y2);

// What the write stage needs besides the pixels.
struct PixelState {
    uint16_t mask_or;  // 0x8000 when the mask bit is set on every write
    uint16_t mod;      // constant modulation, 5 bits a channel
    uint16_t colour;   // flat colour
};
PixelState pixel_state(uint16_t colour);

// Modulation of texels: none (raw), one colour for the primitive, or a colour per pixel.
enum ModKind : int { MOD_RAW = 0, MOD_CONST = 1, MOD_PIXEL = 2 };

// The modulation of a primitive with the current constant modulation: a neutral one leaves texels
// as raw ones do.
inline ModKind constant_mod_kind(int raw)
{
    return raw || (g_mod_r == 16 && g_mod_g == 16 && g_mod_b == 16) ? MOD_RAW : MOD_CONST;
}

// Texels for n pixels from 8-bit coordinates; u and v are read in groups of four past n.
using FetchFn = void (*)(const TexSource& s, const int32_t* u, const int32_t* v, uint16_t* out, int n);
// Nearest texels of n pixels of a span with affine u and v: pixel k has s = (x + k) / den,
// u = ul + du * s, v = vl + dv * s, sampled at trunc AND 255.
struct AffineRun {
    int x;  // the first pixel's distance from the span's left end
    float den, ul, du, vl, dv;
};
using FetchAffineFn = void (*)(const TexSource& s, const AffineRun& r, uint16_t* out, int n);
// Filtered texels for n pixels from texel-space coordinates (the sample offset already added).
using FetchBilinearFn = void (*)(const TexSource& s, const float* u, const float* v, uint16_t* out, int n);
// Texels along a row of v: pixel k takes u = (u0 + (phase + k) / sc) AND 255.
using FetchRowFn = void (*)(const TexSource& s, int u0, int phase, int sc, int v, uint16_t* out, int n);
// Writes n textured pixels; mod is read for MOD_PIXEL. True when any pixel was stored.
using TexWriteFn = bool (*)(uint16_t* dst, const uint16_t* tex, const uint16_t* mod, int n, const PixelState& ps);
// Writes n untextured pixels of colours (ps.colour when colours is null). True when any was stored.
using ColWriteFn = bool (*)(uint16_t* dst, const uint16_t* colours, int n, const PixelState& ps);

FetchFn select_fetch(const TexSource& s);
FetchAffineFn select_fetch_affine(const TexSource& s);
FetchBilinearFn select_fetch_bilinear(const TexSource& s);
FetchRowFn select_fetch_row(const TexSource& s);
// By the current semi-transparency and mask check.
TexWriteFn select_tex_write(ModKind mod);
ColWriteFn select_col_write();

// One untextured pixel through the whole write, with the current state (lines).
bool write_pixel(uint16_t* dst, uint16_t colour);

}  // namespace sw_impl
