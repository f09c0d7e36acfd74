// Texel fetches and the pixel write of the software renderer, eight pixels at a time with SSE2.
#include <emmintrin.h>

#include <cmath>

#include "gpu/gpu_sw_renderer_internal.h"
#include "gpu/gpu_sw_renderer_span.h"

namespace sw_impl {

namespace {

// ---- texels ----

template <int Depth>
inline uint16_t fetch_texel(const TexSource& s, int u, int v)
{
    // The window masks run on each fetch. Without a window tex_source leaves u_and at 255 and u_or
    // at 0, so this step only wraps the coordinate to 0..255.
    u = (u & s.u_and) | s.u_or;
    v = (v & s.v_and) | s.v_or;
    // A shift by 10 is a multiplication by the 1024-pixel row, and the mask keeps the row inside
    // VRAM's 512 lines.
    const uint16_t* row = s.vram + (((v + s.page_y) & (VRAM_H - 1)) << 10);
    if constexpr (Depth == 2) {
        return row[(s.page_x + u) & (VRAM_W - 1)];
    } else if constexpr (Depth == 1) {
        // Two palette indices share a halfword, low byte first: u = 5 reads halfword 2 and shifts
        // it right by 8.
        const unsigned hw = row[(s.page_x + (u >> 1)) & (VRAM_W - 1)];
        return s.clut_row[(s.clut_x + ((hw >> ((u & 1) << 3)) & 0xFF)) & (VRAM_W - 1)];
    } else {
        // Four palette indices share a halfword, lowest bits first: u = 6 reads halfword 1 and
        // shifts it right by 8. The palette column wraps at 1024 like the page column.
        const unsigned hw = row[(s.page_x + (u >> 2)) & (VRAM_W - 1)];
        return s.clut_row[(s.clut_x + ((hw >> ((u & 3) << 2)) & 0xF)) & (VRAM_W - 1)];
    }
}

// Keeps float-to-int conversions defined for any sample point (NaN included).
inline float tame(float f)
{
    constexpr float LIM = 1048576.0f;
    // A NaN fails the first comparison and ends up as -LIM, so int() never sees a value it cannot
    // represent.
    return f > -LIM ? (f < LIM ? f : LIM) : -LIM;
}

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Weighted average of the texel under the sample and its three neighbours on the nearer sides. The
// texel under the sample alone decides transparency, so cut-out shapes match nearest sampling.
template <int Depth>
uint16_t fetch_bilinear(const TexSource& s, float u, float v)
{
    u = tame(u);
    v = tame(v);
    const float fuf = std::floor(u), fvf = std::floor(v);
    int fu = int(fuf), fv = int(fvf);
    // Fractions in 1/256 of a texel, 0..255, with the texel centre at 128.
    const int fx = int((u - fuf) * 256.0f), fy = int((v - fvf) * 256.0f);
    // The neighbour lies on the side of the texel centre that the sample is on.
    const auto neighbour = [](int base, int frac, int* weight) {
        *weight = frac >= 128 ? frac - 128 : 128 - frac;
        // A fraction of 192 takes the next texel at weight 64, and a fraction of 64 takes the
        // previous one, also at weight 64. At 128 the weight is 0 and only the texel itself
        // counts. A neighbour never weighs more than 128 of 256.
        return frac >= 128 ? base + 1 : base - 1;
    };
    int wx, wy;
    int nu = neighbour(fu, fx, &wx), nv = neighbour(fv, fy, &wy);
    fu &= 255, nu &= 255, fv &= 255, nv &= 255;
    // The clamp box stops the filter from pulling in texels beside the primitive's own: with u_min
    // 16, a sample at 16.25 has neighbour 15, which becomes 16. With a texture window the box is
    // left out and fetch_texel applies the window to the neighbours instead.
    if (!s.window) {
        const int* lim = s.uv_lim;
        fu = clampi(fu, lim[0], lim[2]);
        nu = clampi(nu, lim[0], lim[2]);
        fv = clampi(fv, lim[1], lim[3]);
        nv = clampi(nv, lim[1], lim[3]);
    }
    const uint32_t t00 = fetch_texel<Depth>(s, fu, fv);
    // Leaving here also guarantees that t00 takes part below, which the divisions by sum rely on.
    if (t00 == 0) {
        return 0;
    }
    uint32_t t[4] = {t00, 0, 0, 0};
    // The four products add up to 65536, and the first is at least 128 * 128 because wx and wy
    // never exceed 128.
    uint32_t w[4] = {uint32_t((256 - wx) * (256 - wy)), uint32_t(wx * (256 - wy)), uint32_t((256 - wx) * wy),
                     uint32_t(wx * wy)};
    // A neighbour of weight 0 is not read; its texel stays 0 and adds nothing.
    if (w[1] != 0) {
        t[1] = fetch_texel<Depth>(s, nu, fv);
    }
    if (w[2] != 0) {
        t[2] = fetch_texel<Depth>(s, fu, nv);
    }
    if (w[3] != 0) {
        t[3] = fetch_texel<Depth>(s, nu, nv);
    }
    // Dropping a transparent neighbour lowers sum as well, so the remaining texels are averaged
    // among themselves and edges do not darken towards black.
    uint32_t sum = 0, sr = 0, sg = 0, sb = 0, stp = 0;
    for (int k = 0; k < 4; ++k) {
        if (t[k] == 0) {
            w[k] = 0;  // a transparent neighbour drops out
        }
        sum += w[k];
        sr += w[k] * (t[k] & 31);
        sg += w[k] * (t[k] >> 5 & 31);
        sb += w[k] * (t[k] >> 10 & 31);
        stp += (t[k] & 0x8000) ? w[k] : 0;
    }
    // Bit 15 cannot be averaged, so it is set when texels carrying it hold at least half of the
    // remaining weight.
    const uint32_t out = (sr / sum) | (sg / sum) << 5 | (sb / sum) << 10 | (2 * stp >= sum ? 0x8000u : 0u);
    return uint16_t(out);
}

// Texel addresses (and index shifts of palette depths) of four pixels from 8-bit coordinates.
// The page row never wraps (v <= 255 on page y 0 or 256), nor does a 4-bit page's column
// (at most 960 + 63); wider pages wrap at column 1024.
template <int Depth, bool Window>
struct TexelAddresser {
    // For 4-bit pages page_x is already part of row_base, because their column needs no wrap; the
    // other depths add it before masking the column.
    __m128i u_and, u_or, v_and, v_or, page_x, row_base;

    explicit TexelAddresser(const TexSource& s)
        : u_and(_mm_set1_epi32(s.u_and)), u_or(_mm_set1_epi32(s.u_or)), v_and(_mm_set1_epi32(s.v_and)),
          v_or(_mm_set1_epi32(s.v_or)), page_x(_mm_set1_epi32(s.page_x)),
          row_base(_mm_set1_epi32(s.page_y * VRAM_W + (Depth == 0 ? s.page_x : 0)))
    {
    }
    // Expects u and v in 0..255. addr and shift must be 16-byte aligned for the stores, and at
    // 15-bit depth shift is not written.
    void operator()(__m128i u, __m128i v, int32_t* addr, int32_t* shift) const
    {
        if constexpr (Window) {
            u = _mm_or_si128(_mm_and_si128(u, u_and), u_or);
            v = _mm_or_si128(_mm_and_si128(v, v_and), v_or);
        }
        const __m128i row = _mm_add_epi32(_mm_slli_epi32(v, 10), row_base);
        __m128i col;
        if constexpr (Depth == 0) {
            col = _mm_srli_epi32(u, 2);
        } else {
            // A 15-bit page at column 960 with u = 255 reaches 1215, which wraps to column 191 of
            // the same row.
            col = _mm_and_si128(_mm_add_epi32(_mm_srli_epi32(u, Depth == 1 ? 1 : 0), page_x), _mm_set1_epi32(VRAM_W - 1));
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(addr), _mm_add_epi32(row, col));
        if constexpr (Depth == 1) {
            _mm_store_si128(reinterpret_cast<__m128i*>(shift), _mm_slli_epi32(_mm_and_si128(u, _mm_set1_epi32(1)), 3));
        } else if constexpr (Depth == 0) {
            _mm_store_si128(reinterpret_cast<__m128i*>(shift), _mm_slli_epi32(_mm_and_si128(u, _mm_set1_epi32(3)), 2));
        }
    }
};

// SSE2 has no indexed load, so the addresses computed four at a time are read one by one. Only the
// first n entries are used, and shift is not read at 15-bit depth.
template <int Depth>
inline void gather(const TexSource& s, const int32_t* addr, const int32_t* shift, uint16_t* out, int n)
{
    const uint16_t* vram = s.vram;
    if constexpr (Depth == 2) {
        for (int i = 0; i < n; ++i) {
            out[i] = vram[addr[i]];
        }
    } else {
        const uint16_t* clut = s.clut_row;
        const int cx = s.clut_x;
        constexpr unsigned index_mask = Depth == 1 ? 0xFF : 0xF;
        for (int i = 0; i < n; ++i) {
            out[i] = clut[(cx + ((unsigned(vram[addr[i]]) >> shift[i]) & index_mask)) & (VRAM_W - 1)];
        }
    }
}

// Works in groups of four, so u and v must be readable up to n rounded up to a multiple of 4. The
// surplus lanes only produce addresses that gather never loads. n must not exceed SPAN_RUN.
template <int Depth, bool Window>
void fetch_run(const TexSource& s, const int32_t* u, const int32_t* v, uint16_t* out, int n)
{
    alignas(16) int32_t addr[SPAN_RUN], shift[SPAN_RUN];
    const TexelAddresser<Depth, Window> address(s);
    for (int i = 0; i < n; i += 4) {
        address(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i)),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i)), addr + i, shift + i);
    }
    gather<Depth>(s, addr, shift, out, n);
}

// Affine nearest sampling in one pass: s, u and v of each pixel, their texel coordinates and
// addresses, then the loads.
template <int Depth, bool Window>
void fetch_affine_run(const TexSource& s, const AffineRun& r, uint16_t* out, int n)
{
    alignas(16) int32_t addr[SPAN_RUN], shift[SPAN_RUN];
    const TexelAddresser<Depth, Window> address(s);
    const __m128 den = _mm_set1_ps(r.den), ul = _mm_set1_ps(r.ul), du = _mm_set1_ps(r.du);
    const __m128 vl = _mm_set1_ps(r.vl), dv = _mm_set1_ps(r.dv);
    const __m128i low8 = _mm_set1_epi32(255);
    __m128i x = _mm_add_epi32(_mm_set1_epi32(r.x), _mm_setr_epi32(0, 1, 2, 3));
    for (int i = 0; i < n; i += 4) {
        // Each pixel is computed from its own x and not by adding a step to the one before, so
        // rounding errors do not build up along the run. With ul = 10, du = 8 and den = 4, x = 3
        // gives 10 + 8 * 0.75 = 16.
        const __m128 sv = _mm_div_ps(_mm_cvtepi32_ps(x), den);
        // A value too large for the conversion becomes 0x80000000, whose low eight bits are 0, so
        // the coordinate stays within the page in any case.
        const __m128i u = _mm_and_si128(_mm_cvttps_epi32(_mm_add_ps(ul, _mm_mul_ps(du, sv))), low8);
        const __m128i v = _mm_and_si128(_mm_cvttps_epi32(_mm_add_ps(vl, _mm_mul_ps(dv, sv))), low8);
        address(u, v, addr + i, shift + i);
        x = _mm_add_epi32(x, _mm_set1_epi32(4));
    }
    gather<Depth>(s, addr, shift, out, n);
}

// Filtering stays scalar, since each pixel may read up to four texels and leaves early when its
// own is transparent.
template <int Depth>
void fetch_bilinear_run(const TexSource& s, const float* u, const float* v, uint16_t* out, int n)
{
    for (int i = 0; i < n; ++i) {
        out[i] = fetch_bilinear<Depth>(s, u[i], v[i]);
    }
}

// One row of an unstretched sprite, where each texel covers sc pixels. phase is the offset of the
// first pixel from the sprite's left edge, in surface pixels and not negative.
template <int Depth>
void fetch_row_run(const TexSource& s, int u0, int phase, int sc, int v, uint16_t* out, int n)
{
    if (sc == 1) {
        for (int i = 0; i < n; ++i) {
            out[i] = fetch_texel<Depth>(s, (u0 + phase + i) & 255, v);
        }
        return;
    }
    // Starts in the middle of a texel when the left part is clipped: u0 = 10, phase = 5, sc = 3
    // gives texel 11 with two of its pixels already passed, so one pixel of 11 follows and then
    // three of 12.
    int u = (u0 + phase / sc) & 255, rep = phase % sc;
    uint16_t texel = fetch_texel<Depth>(s, u, v);
    for (int i = 0; i < n; ++i) {
        out[i] = texel;
        if (++rep == sc) {
            rep = 0;
            u = (u + 1) & 255;
            texel = fetch_texel<Depth>(s, u, v);
        }
    }
}

// ---- the pixel write, eight pixels at a time ----

inline __m128i k16(int v) { return _mm_set1_epi16(short(v)); }
// Red lies in bits 0..4, green in 5..9 and blue in 10..14, each moved down to the low bits of its
// 16-bit lane.
inline __m128i ch_r(__m128i v) { return _mm_and_si128(v, k16(31)); }
inline __m128i ch_g(__m128i v) { return _mm_and_si128(_mm_srli_epi16(v, 5), k16(31)); }
inline __m128i ch_b(__m128i v) { return _mm_and_si128(_mm_srli_epi16(v, 10), k16(31)); }
inline __m128i rgb(__m128i r, __m128i g, __m128i b)
{
    // The channels are not masked here, so each must already be within 0..31 or it would spill
    // into the next.
    return _mm_or_si128(r, _mm_or_si128(_mm_slli_epi16(g, 5), _mm_slli_epi16(b, 10)));
}
// m ? a : b, lane by lane.
inline __m128i select(__m128i m, __m128i a, __m128i b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); }

// One channel of the four blend modes, b being the destination and f the source. For b = 20 and f
// = 16 they give 18, 31 (36 clamped), 4 and 24. blend1 repeats the same arithmetic for single
// pixels, so a change here belongs there too.
template <int Mode>
inline __m128i blend_ch(__m128i b, __m128i f)
{
    if constexpr (Mode == 0) {
        return _mm_srli_epi16(_mm_add_epi16(b, f), 1);
    } else if constexpr (Mode == 1) {
        return _mm_min_epi16(_mm_add_epi16(b, f), k16(31));
    } else if constexpr (Mode == 2) {
        // Unsigned saturation stops at 0, so no separate clamp is needed.
        return _mm_subs_epu16(b, f);
    } else {
        return _mm_min_epi16(_mm_add_epi16(b, _mm_srli_epi16(f, 2)), k16(31));
    }
}

// Destination d and source c blended per channel; bit 15 of the result is clear.
template <int Mode>
inline __m128i blend8(__m128i d, __m128i c)
{
    return rgb(blend_ch<Mode>(ch_r(d), ch_r(c)), blend_ch<Mode>(ch_g(d), ch_g(c)), blend_ch<Mode>(ch_b(d), ch_b(c)));
}

// 16 is neutral: m = 16 returns t, and m = 24 turns 20 into 30. The largest product, 31 * 31 =
// 961, fits a signed lane, and its 60 after the shift is clamped to 31.
inline __m128i mod_ch(__m128i m, __m128i t) { return _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(m, t), 4), k16(31)); }
inline __m128i modulate(__m128i t, __m128i m)
{
    return rgb(mod_ch(ch_r(m), ch_r(t)), mod_ch(ch_g(m), ch_g(t)), mod_ch(ch_b(m), ch_b(t)));
}

// Eight textured pixels: modulate, blend, then add bit 15. stored gets all ones in each lane that
// is really drawn.
template <int Blend, bool MaskCheck, int Mod>
inline __m128i tex_kernel(__m128i d, __m128i t, __m128i m, __m128i mask_or, __m128i* stored)
{
    // Only the exact value 0 is transparent; 0x8000, black with bit 15 set, is drawn.
    __m128i skip = _mm_cmpeq_epi16(t, _mm_setzero_si128());
    if constexpr (MaskCheck) {
        // The arithmetic shift spreads bit 15 of the destination over the lane, giving an all-ones
        // mask for protected pixels.
        skip = _mm_or_si128(skip, _mm_srai_epi16(d, 15));
    }
    // Both branches leave bit 15 clear, so the OR further down alone decides it. Modulation comes
    // before blending, so the blend works on the modulated colour.
    __m128i c = Mod == MOD_RAW ? _mm_and_si128(t, k16(0x7FFF)) : modulate(t, m);
    if constexpr (Blend >= 0) {
        c = select(_mm_srai_epi16(t, 15), blend8<Blend>(d, c), c);  // only texels with bit 15 blend
    }
    // The console stores the texel's bit 15 with the pixel, blended or not, so a later masked draw
    // respects it.
    c = _mm_or_si128(c, _mm_or_si128(mask_or, _mm_and_si128(t, k16(0x8000))));
    *stored = _mm_andnot_si128(skip, k16(-1));
    // Skipped lanes hand back d, which lets the caller store the whole group without a masked
    // write.
    return select(skip, d, c);
}

// Untextured counterpart of tex_kernel. There is no transparent value, so colour 0 draws black,
// and semi-transparency applies to every pixel. An opaque colour keeps its own bit 15, while
// blending clears it before mask_or is added.
template <int Blend, bool MaskCheck>
inline __m128i col_kernel(__m128i d, __m128i c, __m128i mask_or, __m128i* stored)
{
    if constexpr (Blend >= 0) {
        c = blend8<Blend>(d, c);
    }
    c = _mm_or_si128(c, mask_or);
    if constexpr (MaskCheck) {
        const __m128i skip = _mm_srai_epi16(d, 15);
        *stored = _mm_andnot_si128(skip, k16(-1));
        return select(skip, d, c);
    } else {
        *stored = k16(-1);
        return c;
    }
}

// Unaligned access, because a span may start at any pixel.
inline __m128i load8(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store8(uint16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Partial groups: four lanes through 64-bit loads, then single lanes; the lanes beyond are unused.
inline __m128i load4(const uint16_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void store4(uint16_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
// Reads exactly one pixel, so the tail of a span never touches memory beyond it.
inline __m128i load1(const uint16_t* p) { return _mm_cvtsi32_si128(*p); }
inline void store1(uint16_t* p, __m128i v) { *p = uint16_t(_mm_cvtsi128_si32(v)); }

// Writes n pixels and returns whether at least one was stored; callers use that to mark the row as
// changed. mod is read only for MOD_PIXEL and may be null otherwise. n = 13 is done as 8 + 4 + 1,
// with no read or write past the span.
template <int Blend, bool MaskCheck, int Mod>
bool write_textured(uint16_t* dst, const uint16_t* tex, const uint16_t* mod, int n, const PixelState& ps)
{
    const __m128i mask_or = k16(ps.mask_or), mconst = k16(ps.mod);
    __m128i any = _mm_setzero_si128(), stored;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i m = Mod == MOD_PIXEL ? load8(mod + i) : mconst;
        store8(dst + i, tex_kernel<Blend, MaskCheck, Mod>(load8(dst + i), load8(tex + i), m, mask_or, &stored));
        any = _mm_or_si128(any, stored);
    }
    if (i + 4 <= n) {
        const __m128i m = Mod == MOD_PIXEL ? load4(mod + i) : mconst;
        store4(dst + i, tex_kernel<Blend, MaskCheck, Mod>(load4(dst + i), load4(tex + i), m, mask_or, &stored));
        // Keeps only the four lanes that were stored to dst; the upper ones hold no pixel and must
        // not count.
        any = _mm_or_si128(any, _mm_unpacklo_epi64(stored, _mm_setzero_si128()));
        i += 4;
    }
    for (; i < n; ++i) {
        const __m128i m = Mod == MOD_PIXEL ? load1(mod + i) : mconst;
        store1(dst + i, tex_kernel<Blend, MaskCheck, Mod>(load1(dst + i), load1(tex + i), m, mask_or, &stored));
        any = _mm_or_si128(any, _mm_and_si128(stored, _mm_cvtsi32_si128(0xFFFF)));
    }
    return _mm_movemask_epi8(any) != 0;
}

// As write_textured, for plain colours. A null colours pointer means that ps.colour fills the
// whole span.
template <int Blend, bool MaskCheck>
bool write_colours(uint16_t* dst, const uint16_t* colours, int n, const PixelState& ps)
{
    const __m128i mask_or = k16(ps.mask_or), flat = k16(ps.colour);
    // An opaque flat fill without mask check does not depend on the destination, so it is written
    // without reading it.
    if (Blend < 0 && !MaskCheck && colours == nullptr) {
        const uint16_t c = uint16_t(ps.colour | ps.mask_or);
        for (int i = 0; i < n; ++i) {
            dst[i] = c;
        }
        return n > 0;
    }
    __m128i any = _mm_setzero_si128(), stored;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i c = colours ? load8(colours + i) : flat;
        store8(dst + i, col_kernel<Blend, MaskCheck>(load8(dst + i), c, mask_or, &stored));
        any = _mm_or_si128(any, stored);
    }
    if (i + 4 <= n) {
        const __m128i c = colours ? load4(colours + i) : flat;
        store4(dst + i, col_kernel<Blend, MaskCheck>(load4(dst + i), c, mask_or, &stored));
        // The upper lanes must be cleared here: without a mask check col_kernel reports all eight
        // as stored.
        any = _mm_or_si128(any, _mm_unpacklo_epi64(stored, _mm_setzero_si128()));
        i += 4;
    }
    for (; i < n; ++i) {
        const __m128i c = colours ? load1(colours + i) : flat;
        store1(dst + i, col_kernel<Blend, MaskCheck>(load1(dst + i), c, mask_or, &stored));
        any = _mm_or_si128(any, _mm_and_si128(stored, _mm_cvtsi32_si128(0xFFFF)));
    }
    return _mm_movemask_epi8(any) != 0;
}

// Tables indexed by [blend mode + 1][mask check][kind]; blend -1 is opaque.
template <int Blend, bool MaskCheck>
constexpr TexWriteFn kTexRow[3] = {write_textured<Blend, MaskCheck, MOD_RAW>,
                                   write_textured<Blend, MaskCheck, MOD_CONST>,
                                   write_textured<Blend, MaskCheck, MOD_PIXEL>};
// Outer tables hold pointers to the inner ones, so that a lookup is plain indexing and every
// combination of blend, mask check and modulation has its own loop without state tests per pixel.
template <int Blend>
constexpr const TexWriteFn* kTexMask[2] = {kTexRow<Blend, false>, kTexRow<Blend, true>};
constexpr const TexWriteFn* const* kTexWrite[5] = {kTexMask<-1>, kTexMask<0>, kTexMask<1>, kTexMask<2>,
                                                   kTexMask<3>};

template <int Blend>
constexpr ColWriteFn kColMask[2] = {write_colours<Blend, false>, write_colours<Blend, true>};
constexpr const ColWriteFn* kColWrite[5] = {kColMask<-1>, kColMask<0>, kColMask<1>, kColMask<2>, kColMask<3>};

// 0 is opaque, 1..4 are blend modes 0..3, matching the order of kTexWrite and kColWrite.
inline int blend_index() { return g_semi_trans_enabled ? (g_semi_trans_mode & 3) + 1 : 0; }

// Scalar form of blend8 for write_pixel. The loop shifts of 0, 5 and 10 cover the three channels,
// so bit 15 of both inputs is dropped.
uint32_t blend1(int mode, uint32_t d, uint32_t c)
{
    uint32_t out = 0;
    for (int sh = 0; sh <= 10; sh += 5) {
        const int b = int(d >> sh & 31), f = int(c >> sh & 31);
        int v;
        switch (mode) {
        case 0: v = (b + f) >> 1; break;
        case 1: v = b + f > 31 ? 31 : b + f; break;
        case 2: v = b - f < 0 ? 0 : b - f; break;
        default: v = b + (f >> 2) > 31 ? 31 : b + (f >> 2); break;
        }
        out |= uint32_t(v) << sh;
    }
    return out;
}

}  // namespace

// Gathers what the fetchers need for one primitive. The result points into VRAM and at g_uv_lim
// instead of copying them, so later changes to either are seen by the fetches.
TexSource tex_source(uint16_t texpage, int clut_x, uint16_t clut_y)
{
    TexSource s{};
    s.vram = g_vram;
    // Bits 0..3 choose the page column in steps of 64, up to 960; bit 4 chooses the upper or lower
    // half of VRAM.
    s.page_x = (texpage & 15) * 64;
    s.page_y = (texpage & 0x10) ? 256 : 0;
    s.clut_row = g_vram + (clut_y & (VRAM_H - 1)) * VRAM_W;
    s.clut_x = clut_x;
    // Bits 7 and 8 hold the depth; the value 3 is treated as 15-bit, which also keeps the depth
    // within the selection tables.
    const int depth = texpage >> 7 & 3;
    s.depth = depth >= 2 ? 2 : depth;
    // The offsets are not tested, because they only act through mask bits: with both masks 0 the
    // window changes nothing.
    s.window = g_tw_mask_x != 0 || g_tw_mask_y != 0;
    // Masked bits of the coordinate are replaced by those of the offset, in units of 8 texels.
    // With mask 3 and offset 1, u_and is 0xE7 and u_or is 8, so u = 29 becomes 5 | 8 = 13.
    s.u_and = uint8_t(~(g_tw_mask_x * 8));
    s.u_or = uint8_t((g_tw_off_x & g_tw_mask_x) * 8);
    s.v_and = uint8_t(~(g_tw_mask_y * 8));
    s.v_or = uint8_t((g_tw_off_y & g_tw_mask_y) * 8);
    s.uv_lim = g_uv_lim;
    return s;
}

// Whether the inclusive VRAM rectangle touches the texture page or the palette. It tests the full
// page and not just the texels used, so it may answer true without a real overlap but does not
// miss one.
bool texture_meets(const TexSource& s, int x1, int y1, int x2, int y2)
{
    if (x1 > x2 || y1 > y2) {
        return false;
    }
    // A column range that may wrap at 1024, against [x1, x2].
    const auto cols_meet = [&](int first, int count) {
        // The second pass moves the range left by 1024 to cover the wrapped part: columns
        // 960..1215 are also tested as -64..191.
        for (int k = 0; k < 2; ++k) {
            const int a = first - k * VRAM_W, b = a + count - 1;
            if (a <= x2 && b >= x1) {
                return true;
            }
        }
        return false;
    };
    // Page width in halfwords: 256 texels at one, two or four per halfword.
    const int page_w = s.depth == 2 ? 256 : s.depth == 1 ? 128 : 64;
    if (s.page_y <= y2 && s.page_y + 255 >= y1 && cols_meet(s.page_x, page_w)) {
        return true;
    }
    const int clut_y = int(s.clut_row - s.vram) / VRAM_W;
    // A 15-bit texture has no palette, so only the page matters for it.
    return s.depth != 2 && clut_y >= y1 && clut_y <= y2 && cols_meet(s.clut_x & (VRAM_W - 1), s.depth == 1 ? 256 : 16);
}

// Packs the write state for one primitive. Textured writers ignore colour, and their callers may
// pass 0.
PixelState pixel_state(uint16_t colour)
{
    PixelState ps{};
    ps.mask_or = g_mask_set_bit ? 0x8000 : 0;
    ps.mod = uint16_t((g_mod_r & 31) | (g_mod_g & 31) << 5 | (g_mod_b & 31) << 10);
    ps.colour = colour;
    return ps;
}

// Called once per primitive; the window and depth tests are settled here and not for each pixel.
FetchFn select_fetch(const TexSource& s)
{
    static constexpr FetchFn k[2][3] = {{fetch_run<0, false>, fetch_run<1, false>, fetch_run<2, false>},
                                        {fetch_run<0, true>, fetch_run<1, true>, fetch_run<2, true>}};
    return k[s.window][s.depth];
}

FetchAffineFn select_fetch_affine(const TexSource& s)
{
    static constexpr FetchAffineFn k[2][3] = {
        {fetch_affine_run<0, false>, fetch_affine_run<1, false>, fetch_affine_run<2, false>},
        {fetch_affine_run<0, true>, fetch_affine_run<1, true>, fetch_affine_run<2, true>}};
    return k[s.window][s.depth];
}

// No window variants are needed, since fetch_bilinear tests s.window itself.
FetchBilinearFn select_fetch_bilinear(const TexSource& s)
{
    return s.depth == 2 ? fetch_bilinear_run<2> : s.depth == 1 ? fetch_bilinear_run<1> : fetch_bilinear_run<0>;
}

// No window variants here either: fetch_texel applies the masks on every call.
FetchRowFn select_fetch_row(const TexSource& s)
{
    return s.depth == 2 ? fetch_row_run<2> : s.depth == 1 ? fetch_row_run<1> : fetch_row_run<0>;
}

// Reads the blend and mask state at the time of the call, so the draw state must be set before.
// The order of kTexRow's entries has to follow the values of ModKind.
TexWriteFn select_tex_write(ModKind mod) { return kTexWrite[blend_index()][g_mask_check_bit ? 1 : 0][mod]; }

ColWriteFn select_col_write() { return kColWrite[blend_index()][g_mask_check_bit ? 1 : 0]; }

// Single-pixel version of the untextured write, used for lines. It follows the same rules as
// col_kernel and returns false when the mask bit protects the pixel.
bool write_pixel(uint16_t* dst, uint16_t colour)
{
    const uint16_t d = *dst;
    if (g_mask_check_bit && (d & 0x8000)) {
        return false;
    }
    uint32_t c = colour;
    if (g_semi_trans_enabled) {
        c = blend1(g_semi_trans_mode & 3, d, c);
    }
    *dst = uint16_t(c | (g_mask_set_bit ? 0x8000u : 0u));
    return true;
}

// Builds the texture source anew for a single texel; spans keep one TexSource and use the run
// fetchers.
uint16_t texel_fetch(int u, int v, uint16_t texpage, int clut_x, uint16_t clut_y)
{
    const TexSource s = tex_source(texpage, clut_x, clut_y);
    return s.depth == 2 ? fetch_texel<2>(s, u & 255, v & 255)
         : s.depth == 1 ? fetch_texel<1>(s, u & 255, v & 255)
                        : fetch_texel<0>(s, u & 255, v & 255);
}

uint16_t texel_fetch_bilinear(float u, float v, uint16_t texpage, int clut_x, uint16_t clut_y)
{
    const TexSource s = tex_source(texpage, clut_x, clut_y);
    return s.depth == 2 ? fetch_bilinear<2>(s, u, v) : s.depth == 1 ? fetch_bilinear<1>(s, u, v) : fetch_bilinear<0>(s, u, v);
}

}  // namespace sw_impl
