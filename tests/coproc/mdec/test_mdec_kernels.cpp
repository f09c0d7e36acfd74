// The fast transform and colour paths against the plain formulas, and the start-up check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "coproc/mdec.h"
#include "coproc/mdec_internal.h"
#include "tests/coproc/mdec/mdec_test_util.h"

using namespace mdec_test;
using mdec_impl::kMdecFast;
using mdec_impl::kMdecPlain;
using mdec_impl::MdecKernels;

namespace {

// Runs the fast and plain kernel sets on the same inputs and demands byte-identical output, with
// the plain set as the reference. Random inputs come from a generator with a fixed seed per test,
// so a failing block repeats on the next run. The last test hands the self-check kernels with one
// flipped bit and expects a message, the global g_mdec_kernels switched to the plain set and an
// unchanged decoded frame.
struct Lcg {
    uint32_t x;
    uint32_t next() { return x = x * 1103515245u + 12345u; }
    // Both bounds are inclusive: -4096 to 4095 spans 8192 values. The shift drops the low bits,
    // which repeat with a short period in a generator taken modulo 2^32.
    int16_t i16(int lo, int hi) { return static_cast<int16_t>(lo + static_cast<int>((next() >> 8) % uint32_t(hi - lo + 1))); }
};

void standard_scale(int16_t scale[64])
{
    for (int i = 0; i < 64; ++i) {
        // Transposes while it scales: entry 1 lands at 8 and entry 8 at 1. The inner cast makes
        // the value signed before the shift, so 0xFFF8 becomes -1, and results stay within -4096
        // to 4095, the range the random tables use.
        scale[8 * (i % 8) + i / 8] = static_cast<int16_t>(static_cast<int16_t>(kStandardScale[i]) >> 3);
    }
}

TEST(MdecKernels, InitSelectsTheFastPathsOnceTheyAgree)
{
    mdec_init();
    EXPECT_EQ(mdec_impl::g_mdec_kernels, &kMdecFast);
}

// A DC-only block gives the same output through the shortcut as through the full transform, in
// both kernel sets, for the console's matrix and for arbitrary ones.
TEST(MdecKernels, DcShortcutMatchesFullTransform)
{
    Lcg lcg{7};
    for (int table = 0; table < 20; ++table) {
        int16_t scale[64];
        if (table == 0) {
            standard_scale(scale);
        } else {
            for (int16_t& s : scale) {
                s = lcg.i16(-4096, 4095);
            }
        }
        for (int dc : {-16384, -8184, -1016, -1, 0, 1, 24, 1016, 9000, 16383}) {
            int16_t coef[64] = {};
            coef[0] = static_cast<int16_t>(dc);
            int8_t plain[64], fast_full[64], fast_dc[64], plain_dc[64];
            kMdecPlain.idct(coef, scale, plain);
            kMdecPlain.idct_dc(coef[0], scale, plain_dc);
            kMdecFast.idct(coef, scale, fast_full);
            kMdecFast.idct_dc(coef[0], scale, fast_dc);
            ASSERT_EQ(0, std::memcmp(plain, plain_dc, 64)) << "table " << table << " dc " << dc;
            ASSERT_EQ(0, std::memcmp(plain, fast_full, 64)) << "table " << table << " dc " << dc;
            ASSERT_EQ(0, std::memcmp(plain, fast_dc, 64)) << "table " << table << " dc " << dc;
        }
    }
}

// Sparse blocks as video has them (most rows zero) and dense ones at the coefficient limits.
TEST(MdecKernels, FullTransformMatchesFormulasOnSparseAndDenseBlocks)
{
    Lcg lcg{99};
    for (int n = 0; n < 3000; ++n) {
        int16_t scale[64];
        if (n % 2 == 0) {
            standard_scale(scale);
        } else {
            for (int16_t& s : scale) {
                s = lcg.i16(-4096, 4095);
            }
        }
        int16_t coef[64] = {};
        // Dense on every third block, otherwise 1 to 8 draws whose positions may repeat. Since the
        // table alternates on n % 2, any six blocks in a row meet both kinds of table at both
        // densities.
        const int filled = n % 3 == 0 ? 64 : 1 + static_cast<int>(lcg.next() % 8);
        for (int k = 0; k < filled; ++k) {
            coef[filled == 64 ? k : lcg.next() % 64] = lcg.i16(-16384, 16383);
        }
        int8_t plain[64], fast[64];
        kMdecPlain.idct(coef, scale, plain);
        kMdecFast.idct(coef, scale, fast);
        ASSERT_EQ(0, std::memcmp(plain, fast, 64)) << "block " << n;
    }
}

TEST(MdecKernels, RowConverterMatchesFormulasOverEveryValue)
{
    int8_t y[8];
    for (int base = -128; base < 128; base += 8) {
        for (int i = 0; i < 8; ++i) {
            y[i] = static_cast<int8_t>(base + i);
        }
        for (int cr = -128; cr < 128; ++cr) {
            for (int cb = -128; cb < 128; cb += 1) {
                // -1 - cr maps -128 to 127 and so stays within int8_t, where -cr would give 128.
                // Entry 0 walks all 65,536 cr/cb pairs, while the others mostly differ from it so
                // that mixed-up lanes show.
                const int8_t cr4[4] = {static_cast<int8_t>(cr), static_cast<int8_t>(-1 - cr), 0, 127};
                const int8_t cb4[4] = {static_cast<int8_t>(cb), -128, static_cast<int8_t>(cr), static_cast<int8_t>(cb / 2)};
                for (uint8_t is_signed : {0, 1}) {
                    uint8_t plain[24], fast[24];
                    kMdecPlain.rgb24_row8(y, cr4, cb4, is_signed, plain);
                    kMdecFast.rgb24_row8(y, cr4, cb4, is_signed, fast);
                    ASSERT_EQ(0, std::memcmp(plain, fast, 24)) << base << " " << cr << " " << cb << " " << int(is_signed);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// A fast path that disagrees: the start-up check says what differed and decoding falls back.

void broken_idct(const int16_t coef[64], const int16_t scale[64], int8_t out[64])
{
    kMdecFast.idct(coef, scale, out);
    // One lowest bit at row 4, column 5: the check has to compare exactly and beyond the first
    // rows.
    out[37] ^= 1;
}

void broken_rgb(const int8_t y[8], const int8_t cr[4], const int8_t cb[4], uint8_t is_signed, uint8_t out[24])
{
    kMdecFast.rgb24_row8(y, cr, cb, is_signed, out);
    // The last byte of the last pixel, which a comparison short of 24 bytes would miss.
    out[23] ^= 4;
}

std::vector<uint8_t> decode_sample_frame()
{
    send_scale(kStandardScale);
    send_quant(2, 3);
    std::vector<uint16_t> stream;
    for (int b = 0; b < 12; ++b) {  // two macroblocks with AC coefficients in every block
        // The header has scale 1 in its top six bits and 40 * b below; the largest, 440, stays
        // under 1024 and leaves the scale alone. 0x3F0 is level -16 in ten bits, and the runs 0, 2
        // and 5 put the coefficients at positions 1, 4 and 10.
        stream.insert(stream.end(), {static_cast<uint16_t>(0x0400 | (40 * b)), 0x0005, 2u << 10 | 0x3F0,
                                     static_cast<uint16_t>(5u << 10 | b), FILL});
    }
    decode(DEPTH_24, stream);
    return read_output();
}

TEST(MdecKernels, DisagreeingFastPathsAreReportedAndReplaced)
{
    mdec_init();
    // Taken before the self-check swaps the kernels, so the later frames are held against the one
    // decoded after a normal start.
    const std::vector<uint8_t> good = decode_sample_frame();
    // Without the size check two empty frames would compare equal below.
    ASSERT_EQ(good.size(), 2u * 768);

    struct Case {
        MdecKernels kernels;
        const char* message;
    };
    const Case cases[] = {
        {{broken_idct, kMdecFast.idct_dc, kMdecFast.rgb24_row8}, "fast full transform differs"},
        {{kMdecFast.idct, kMdecFast.idct_dc, broken_rgb}, "fast colour conversion differs"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(mdec_impl::mdec_self_test(&c.kernels));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_NE(err.find("plain formulas"), std::string::npos) << err;
        EXPECT_EQ(mdec_impl::g_mdec_kernels, &kMdecPlain);
        EXPECT_EQ(decode_sample_frame(), good) << c.message;
    }
}

}  // namespace
