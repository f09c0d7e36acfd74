// The decoder's inverse transform and colour conversion: the plain formulas, element by element,
// and the SSE2 forms that full-motion video uses every frame, with the start-up check that the two
// agree.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "coproc/mdec_internal.h"
#include "runtime/core/psx_log.h"

namespace mdec_impl {

namespace {

// The low 9 bits as a signed number.
inline int32_t wrap9(int32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) << 23) >> 23; }

inline int8_t clamp8(int32_t v) { return static_cast<int8_t>(std::clamp(v, -128, 127)); }

// ((sum of eight products, 32-bit wrapping) + 0x4000) >> 15.
inline int32_t dot8(const int16_t* a, const int16_t* b)
{
    uint32_t sum = 0;
    for (int j = 0; j < 8; ++j) {
        sum += static_cast<uint32_t>(int32_t{a[j]} * int32_t{b[j]});
    }
    return static_cast<int32_t>(sum + 0x4000u) >> 15;
}

void idct_plain(const int16_t coef[64], const int16_t scale[64], int8_t out[64])
{
    int16_t t[64];
    for (int r = 0; r < 8; ++r) {
        for (int k = 0; k < 8; ++k) {
            t[8 * k + r] = static_cast<int16_t>(dot8(coef + 8 * r, scale + 8 * k));
        }
    }
    for (int i = 0; i < 8; ++i) {
        for (int m = 0; m < 8; ++m) {
            out[8 * i + m] = clamp8(wrap9(dot8(t + 8 * i, scale + 8 * m)));
        }
    }
}

void idct_dc_plain(int16_t dc, const int16_t scale[64], int8_t out[64])
{
    int16_t coef[64] = {};
    coef[0] = dc;
    idct_plain(coef, scale, out);
}

void rgb24_row8_plain(const int8_t y[8], const int8_t cr[4], const int8_t cb[4], uint8_t output_signed,
                      uint8_t out[24])
{
    const uint8_t flip = output_signed ? 0x80 : 0x00;
    for (int x = 0; x < 8; ++x) {
        uint8_t rgb[3];
        ycbcr_to_rgb(y[x], cr[x / 2], cb[x / 2], rgb);
        for (int c = 0; c < 3; ++c) {
            out[3 * x + c] = rgb[c] ^ flip;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// SSE2. Every pass value is one dot product of eight 16-bit pairs: multiply-add of pairs, then a
// horizontal add. Wrapping 32-bit adds give the same sums in any order.

// [sum a, sum b, sum c, sum d]
inline __m128i hsum4(__m128i a, __m128i b, __m128i c, __m128i d)
{
    const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
    const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
    return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
}

// The eight rounded dot products of v with the rows s[0..7], as lanes 0..3 and 4..7.
inline void dots8(__m128i v, const __m128i s[8], __m128i* lo, __m128i* hi)
{
    const __m128i round = _mm_set1_epi32(0x4000);
    *lo = _mm_srai_epi32(_mm_add_epi32(hsum4(_mm_madd_epi16(v, s[0]), _mm_madd_epi16(v, s[1]),
                                             _mm_madd_epi16(v, s[2]), _mm_madd_epi16(v, s[3])),
                                       round),
                         15);
    *hi = _mm_srai_epi32(_mm_add_epi32(hsum4(_mm_madd_epi16(v, s[4]), _mm_madd_epi16(v, s[5]),
                                             _mm_madd_epi16(v, s[6]), _mm_madd_epi16(v, s[7])),
                                       round),
                         15);
}

// Low 16 bits of each 32-bit lane, packed without saturation.
inline __m128i pack_low16(__m128i lo, __m128i hi)
{
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(lo, 16), 16), _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16));
}

// Low 9 bits of each 32-bit lane as a signed number, packed to 16 bits (no saturation needed).
inline __m128i pack_wrap9(__m128i lo, __m128i hi)
{
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(lo, 23), 23), _mm_srai_epi32(_mm_slli_epi32(hi, 23), 23));
}

// 8x8 transpose of 16-bit lanes: row k of the result holds lane k of every input.
inline void transpose8(const __m128i c[8], __m128i t[8])
{
    const __m128i a0 = _mm_unpacklo_epi16(c[0], c[1]), a1 = _mm_unpackhi_epi16(c[0], c[1]);
    const __m128i a2 = _mm_unpacklo_epi16(c[2], c[3]), a3 = _mm_unpackhi_epi16(c[2], c[3]);
    const __m128i a4 = _mm_unpacklo_epi16(c[4], c[5]), a5 = _mm_unpackhi_epi16(c[4], c[5]);
    const __m128i a6 = _mm_unpacklo_epi16(c[6], c[7]), a7 = _mm_unpackhi_epi16(c[6], c[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    t[0] = _mm_unpacklo_epi64(b0, b4);
    t[1] = _mm_unpackhi_epi64(b0, b4);
    t[2] = _mm_unpacklo_epi64(b1, b5);
    t[3] = _mm_unpackhi_epi64(b1, b5);
    t[4] = _mm_unpacklo_epi64(b2, b6);
    t[5] = _mm_unpackhi_epi64(b2, b6);
    t[6] = _mm_unpacklo_epi64(b3, b7);
    t[7] = _mm_unpackhi_epi64(b3, b7);
}

inline __m128i load_row(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Pass 2 from the rows of T: out row i = clamp(wrap9(dot(T row i, S row m))) for m = 0..7.
inline void idct_pass2(const __m128i t[8], const __m128i s[8], int8_t out[64])
{
    for (int i = 0; i < 8; i += 2) {
        __m128i lo, hi;
        dots8(t[i], s, &lo, &hi);
        const __m128i row0 = pack_wrap9(lo, hi);
        dots8(t[i + 1], s, &lo, &hi);
        const __m128i row1 = pack_wrap9(lo, hi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * i), _mm_packs_epi16(row0, row1));
    }
}

void idct_sse2(const int16_t coef[64], const int16_t scale[64], int8_t out[64])
{
    __m128i s[8];
    for (int k = 0; k < 8; ++k) {
        s[k] = load_row(scale + 8 * k);
    }
    // Pass 1 makes column r of T from row r of the coefficients; a row of zeros gives zeros.
    const __m128i zero = _mm_setzero_si128();
    __m128i col[8];
    for (int r = 0; r < 8; ++r) {
        const __m128i x = load_row(coef + 8 * r);
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(x, zero)) == 0xFFFF) {
            col[r] = zero;
            continue;
        }
        __m128i lo, hi;
        dots8(x, s, &lo, &hi);
        col[r] = pack_low16(lo, hi);
    }
    __m128i t[8];
    transpose8(col, t);
    idct_pass2(t, s, out);
}

// The 32-bit products of the 16-bit lanes of a and b, lanes 0..3 and 4..7.
inline void mul32(__m128i a, __m128i b, __m128i* lo, __m128i* hi)
{
    const __m128i l = _mm_mullo_epi16(a, b);
    const __m128i h = _mm_mulhi_epi16(a, b);
    *lo = _mm_unpacklo_epi16(l, h);
    *hi = _mm_unpackhi_epi16(l, h);
}

void idct_dc_sse2(int16_t dc, const int16_t scale[64], int8_t out[64])
{
    const __m128i round = _mm_set1_epi32(0x4000);
    const __m128i col0 = _mm_setr_epi16(scale[0], scale[8], scale[16], scale[24], scale[32], scale[40], scale[48],
                                        scale[56]);
    __m128i lo, hi;
    mul32(_mm_set1_epi16(dc), col0, &lo, &hi);
    alignas(16) int16_t t0[8];  // T[8k], the only non-zero column of T
    _mm_store_si128(reinterpret_cast<__m128i*>(t0),
                    pack_low16(_mm_srai_epi32(_mm_add_epi32(lo, round), 15), _mm_srai_epi32(_mm_add_epi32(hi, round), 15)));
    for (int i = 0; i < 8; i += 2) {
        __m128i rows[2];
        for (int n = 0; n < 2; ++n) {
            mul32(_mm_set1_epi16(t0[i + n]), col0, &lo, &hi);
            rows[n] = pack_wrap9(_mm_srai_epi32(_mm_add_epi32(lo, round), 15),
                                 _mm_srai_epi32(_mm_add_epi32(hi, round), 15));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * i), _mm_packs_epi16(rows[0], rows[1]));
    }
}

inline __m128i sext8_to_16(__m128i bytes) { return _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8); }

// Four chroma values, each twice: c0 c0 c1 c1 c2 c2 c3 c3.
inline __m128i load_chroma_pairs(const int8_t* c)
{
    int32_t four;
    std::memcpy(&four, c, 4);
    const __m128i v = sext8_to_16(_mm_cvtsi32_si128(four));
    return _mm_unpacklo_epi16(v, v);
}

// Four pixels of 0xRRGGBB00-ordered bytes packed to twelve, as two 6-byte halves per 64-bit lane.
inline uint64_t squeeze2(uint64_t q) { return (q & 0xFFFFFFull) | ((q >> 8) & 0xFFFFFF000000ull); }

// The products fit 16 bits once split: 359 = 256 + 103 and 454 = 256 + 198 keep the exact
// rounding, and the green terms are multiples of 8, so dividing them by 8 first is exact too.
void rgb24_row8_sse2(const int8_t y[8], const int8_t cr[4], const int8_t cb[4], uint8_t output_signed,
                     uint8_t out[24])
{
    const __m128i yv = sext8_to_16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y)));
    const __m128i crv = load_chroma_pairs(cr);
    const __m128i cbv = load_chroma_pairs(cb);

    const __m128i r_term =
        _mm_add_epi16(crv, _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(crv, _mm_set1_epi16(103)), _mm_set1_epi16(128)), 8));
    const __m128i b_term =
        _mm_add_epi16(cbv, _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(cbv, _mm_set1_epi16(198)), _mm_set1_epi16(128)), 8));
    const __m128i g_cb = _mm_srai_epi16(_mm_and_si128(_mm_mullo_epi16(cbv, _mm_set1_epi16(-88)), _mm_set1_epi16(~31)), 3);
    const __m128i g_cr = _mm_srai_epi16(_mm_and_si128(_mm_mullo_epi16(crv, _mm_set1_epi16(-183)), _mm_set1_epi16(~7)), 3);
    const __m128i g_term = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(g_cb, g_cr), _mm_set1_epi16(16)), 5);

    // Nine-bit wrap, then the signed saturation of the byte pack is the clamp to -128..127; the
    // clamped value is the signed output and flipping its top bit adds the bias of 128.
    auto component = [&](__m128i term) { return _mm_srai_epi16(_mm_slli_epi16(_mm_add_epi16(yv, term), 7), 7); };
    const __m128i flipv = _mm_set1_epi8(static_cast<char>(output_signed ? 0x00 : 0x80));
    const __m128i rg = _mm_xor_si128(_mm_packs_epi16(component(r_term), component(g_term)), flipv);
    const __m128i bb = _mm_xor_si128(_mm_packs_epi16(component(b_term), component(b_term)), flipv);

    const __m128i rg_pairs = _mm_unpacklo_epi8(rg, _mm_srli_si128(rg, 8));       // R0 G0 R1 G1 ...
    const __m128i b_pairs = _mm_unpacklo_epi8(bb, _mm_setzero_si128());           // B0 0 B1 0 ...
    const __m128i p03 = _mm_unpacklo_epi16(rg_pairs, b_pairs);                     // pixels 0..3
    const __m128i p47 = _mm_unpackhi_epi16(rg_pairs, b_pairs);                     // pixels 4..7
    const uint64_t c0 = squeeze2(static_cast<uint64_t>(_mm_cvtsi128_si64(p03)));
    const uint64_t c1 = squeeze2(static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(p03, p03))));
    const uint64_t c2 = squeeze2(static_cast<uint64_t>(_mm_cvtsi128_si64(p47)));
    const uint64_t c3 = squeeze2(static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(p47, p47))));
    const uint64_t words[3] = {c0 | c1 << 48, c1 >> 16 | c2 << 32, c2 >> 32 | c3 << 16};
    std::memcpy(out, words, 24);
}

// ---------------------------------------------------------------------------------------------
// Start-up check.

struct Lcg {
    uint32_t x;
    uint32_t next()
    {
        x = x * 1664525u + 1013904223u;
        return x;
    }
};

bool transforms_agree(const MdecKernels* fast)
{
    int16_t scale[64];
    for (int k = 0; k < 8; ++k) {
        for (int j = 0; j < 8; ++j) {
            scale[8 * k + j] = static_cast<int16_t>(256 * (((j - k) % 9 + 9) % 9 - 4));
        }
    }
    Lcg lcg{0xC0FFEEu};
    for (uint32_t block = 0; block < 512; ++block) {
        int16_t coef[64];
        const bool dc_only = block < 8;
        for (int i = 0; i < 64; ++i) {
            const uint32_t x = lcg.next();
            coef[i] = dc_only ? int16_t{0} : static_cast<int16_t>(static_cast<int32_t>(x >> 16) - 0x8000);
        }
        if (dc_only) {
            coef[0] = static_cast<int16_t>(100 * block);
        }
        int8_t want[64], got[64];
        idct_plain(coef, scale, want);
        if (dc_only) {
            fast->idct_dc(coef[0], scale, got);
        } else {
            fast->idct(coef, scale, got);
        }
        for (int i = 0; i < 64; ++i) {
            if (got[i] != want[i]) {
                psx_log_err("MDEC self-test: the fast %s transform differs from the formulas (block %u, value %d: "
                            "%d, expected %d); decoding uses the plain formulas",
                            dc_only ? "DC-only" : "full", block, i, got[i], want[i]);
                return false;
            }
        }
    }
    return true;
}

bool colours_agree(const MdecKernels* fast)
{
    Lcg lcg{0xBADC0DEEu};
    auto value = [&] { return static_cast<int8_t>(static_cast<int32_t>(lcg.next() % 255u) - 128); };
    for (uint32_t row = 0; row < 256 + 64; ++row) {
        int8_t y[8], cr[4], cb[4];
        for (int8_t& v : y) {
            v = value();
        }
        for (int8_t& v : cr) {
            v = value();
        }
        for (int8_t& v : cb) {
            v = value();
        }
        const uint8_t output_signed = row < 256 ? 0 : 1;  // unsigned rows, then signed ones
        uint8_t want[24], got[24];
        rgb24_row8_plain(y, cr, cb, output_signed, want);
        fast->rgb24_row8(y, cr, cb, output_signed, got);
        for (int i = 0; i < 24; ++i) {
            if (got[i] != want[i]) {
                psx_log_err("MDEC self-test: the fast colour conversion differs from the formulas (%s row %u, byte "
                            "%d: %u, expected %u); decoding uses the plain formulas",
                            output_signed ? "signed" : "unsigned", row, i, got[i], want[i]);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

const MdecKernels kMdecPlain = {idct_plain, idct_dc_plain, rgb24_row8_plain};
const MdecKernels kMdecFast = {idct_sse2, idct_dc_sse2, rgb24_row8_sse2};
const MdecKernels* g_mdec_kernels = &kMdecPlain;

void ycbcr_to_rgb(int y, int cr, int cb, uint8_t rgb[3])
{
    const int r = y + ((359 * cr + 128) >> 8);
    const int g = y + ((((-88 * cb) & ~31) + ((-183 * cr) & ~7) + 128) >> 8);
    const int b = y + ((454 * cb + 128) >> 8);
    rgb[0] = static_cast<uint8_t>(clamp8(wrap9(r)) + 128);
    rgb[1] = static_cast<uint8_t>(clamp8(wrap9(g)) + 128);
    rgb[2] = static_cast<uint8_t>(clamp8(wrap9(b)) + 128);
}

uint16_t rgb15(const uint8_t rgb[3], uint8_t output_signed, uint8_t bit15)
{
    auto c5 = [](uint8_t u) { return u > 251 ? 31u : (u + 4u) >> 3; };
    uint32_t h = c5(rgb[2]) << 10 | c5(rgb[1]) << 5 | c5(rgb[0]);
    if (output_signed) {
        h ^= 0x4210u;
    }
    if (bit15) {
        h |= 0x8000u;
    }
    return static_cast<uint16_t>(h);
}

bool mdec_self_test(const MdecKernels* fast)
{
    // Both checks run, so that each difference is reported.
    const bool transforms = transforms_agree(fast);
    const bool colours = colours_agree(fast);
    const bool agree = transforms && colours;
    g_mdec_kernels = agree ? fast : &kMdecPlain;
    return agree;
}

}  // namespace mdec_impl
