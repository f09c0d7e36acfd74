// The software rasteriser: fill rules, texel addressing, the pixel write, rectangles and lines,
// and its fast paths against the plain per-pixel rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_sw_renderer_internal.h"
#include "gpu/gpu_vram_dirty.h"
#include "reference_raster.h"

namespace {

// The colour depth sits in bits 7 and 8. Tests OR the page column, in steps of 64 halfwords, into
// the low four bits, and 0x10 for a page starting at row 256.
constexpr uint16_t TP_4BIT = 0, TP_8BIT = 1 << 7, TP_15BIT = 2 << 7;

// The renderer keeps its state in globals and works directly on this fixture's buffer, so tests
// plant texels and read results through at() without any upload or readback.
class SwRaster : public ::testing::Test {
protected:
    // Each test gets a new, zeroed buffer, which is why expecting 0 means "not written". The
    // renderer is given its address in SetUp, so the vector must not be reallocated during a test.
    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512);

    void SetUp() override
    {
        sw_renderer_init(vram.data());
        sw_renderer_set_scale(1);
        // What the renderer's init leaves to the draws: an earlier test's clamp box, one-shots
        // and count.
        const int whole_page[4] = {0, 0, 255, 255};
        std::memcpy(sw_impl::g_uv_lim, whole_page, sizeof whole_page);
        sw_impl::g_precise_valid = 0;
        sw_impl::g_perspective_valid = 0;
        sw_impl::g_perspective_triangles = 0;
    }
    // The scale is global and outlives the fixture; tests that raise it to 2 or 3 must not leave
    // it raised for the next one.
    void TearDown() override { sw_renderer_set_scale(1); }
    // Coordinates wrap as they do in VRAM: x 1060 gives column 36, and y -1 gives row 511, which
    // the edge test below relies on when it looks one row above a box at y 0.
    uint16_t& at(int x, int y) { return vram[size_t(y & 511) * 1024 + size_t(x & 1023)]; }
    // Takes scaled pixels, not VRAM coordinates, and does not wrap, so the caller has to stay
    // inside the surface.
    static uint16_t hr(int x, int y) { return sw_impl::g_hr[size_t(y) * size_t(sw_impl::g_hr_w) + size_t(x)]; }
    // Scans the full 1024 columns, so a stray write far from the shape also changes the count.
    int row_count(int y, uint16_t v)
    {
        int n = 0;
        for (int x = 0; x < 1024; ++x) {
            n += at(x, y) == v;
        }
        return n;
    }
};

TEST_F(SwRaster, TriangleCoversTenPixelsAndNeverItsBottomRow)
{
    sw_draw_flat_triangle(0, 0, 4, 0, 0, 4, 0x1234);
    // A pixel is kept while x + y < 4. On row 1 that is x 0 to 2; (3,1) lies exactly on the
    // slanted edge and is left out. Row 4 holds only the bottom vertex and gets nothing.
    const int expect[5] = {4, 3, 2, 1, 0};
    for (int y = 0; y < 5; ++y) {
        EXPECT_EQ(row_count(y, 0x1234), expect[y]) << y;
        for (int x = 0; x < expect[y]; ++x) {
            EXPECT_EQ(at(x, y), 0x1234) << x << "," << y;
        }
    }
    // The edge from (3,0) down to (0,2) sits at 1.5 on row 1: x 0 and 1 only.
    sw_draw_flat_triangle(100, 0, 103, 0, 100, 2, 0x0055);
    EXPECT_EQ(row_count(0, 0x0055), 3);
    EXPECT_EQ(at(100, 1), 0x0055);
    EXPECT_EQ(at(101, 1), 0x0055);
    EXPECT_EQ(at(102, 1), 0);
    EXPECT_EQ(row_count(2, 0x0055), 0);
}

// Additive blending shows any pixel written twice (2) or missed (0).
TEST_F(SwRaster, TrianglesSharingAnEdgeWriteItOnce)
{
    struct Quad {
        int x0, y0, x1, y1;  // the two triangles split the box along a diagonal
        bool other_diagonal;
    };
    // The boxes lie apart in x, so the one-pixel margin checked around each never touches a
    // neighbour. Their sizes give edges from shallow (21 by 4) to steep (3 by 40).
    const Quad quads[] = {{10, 10, 18, 18, false}, {30, 0, 37, 13, false}, {50, 5, 71, 9, true}, {80, 0, 83, 40, true}};
    sw_set_semi_transparency(1, 1);
    for (const Quad& q : quads) {
        if (!q.other_diagonal) {
            sw_draw_flat_triangle(q.x0, q.y0, q.x1, q.y0, q.x0, q.y1, 1);
            sw_draw_flat_triangle(q.x1, q.y0, q.x1, q.y1, q.x0, q.y1, 1);
        } else {
            sw_draw_flat_triangle(q.x0, q.y0, q.x1, q.y0, q.x1, q.y1, 1);
            sw_draw_flat_triangle(q.x0, q.y0, q.x1, q.y1, q.x0, q.y1, 1);
        }
        // The loop runs one pixel beyond the box on each side, so that spill past the right and
        // bottom edges, which are exclusive, is caught as well.
        for (int y = q.y0 - 1; y <= q.y1; ++y) {
            for (int x = q.x0 - 1; x <= q.x1; ++x) {
                const bool inside = x >= q.x0 && x < q.x1 && y >= q.y0 && y < q.y1;
                EXPECT_EQ(at(x, y), inside ? 1 : 0) << x << "," << y;
            }
        }
    }
}

TEST_F(SwRaster, BilinearFetchWeighsAndDropsTransparentNeighbours)
{
    at(10, 20) = 0x001F;
    at(11, 20) = 0x7C00;
    // Texel centres lie at +0.5, so u 10.75 is a quarter of the way from texel 10 to texel 11. Red
    // is 31 * 0.75 = 23 (0x17) and blue 31 * 0.25 = 7 (0x1C00), both rounded down.
    EXPECT_EQ(sw_impl::texel_fetch_bilinear(10.75f, 20.5f, TP_15BIT, 0, 0), 0x1C17);
    // At the vertical centre with a transparent neighbour on either side: the texel itself.
    at(50, 60) = 0x83E0;
    EXPECT_EQ(sw_impl::texel_fetch_bilinear(50.75f, 60.5f, TP_15BIT, 0, 0), 0x83E0);
    EXPECT_EQ(sw_impl::texel_fetch_bilinear(50.25f, 60.5f, TP_15BIT, 0, 0), 0x83E0);
    EXPECT_EQ(sw_impl::texel_fetch_bilinear(49.75f, 60.5f, TP_15BIT, 0, 0), 0);  // its own texel is transparent
}

// At scale 1 a filtered sprite samples texel i at u0 + i + 0.484375: 252/256 of its texel and
// 4/256 of the one to its left; the clamp box keeps the first column and the single row.
TEST_F(SwRaster, FilteredSpriteBlendsWithTheTexelToItsLeft)
{
    for (int i = 0; i < 4; ++i) {
        // Full blue keeps texel 0 from being 0x0000, which would count as transparent. Red runs 0,
        // 8, 16, 24.
        at(i, 0) = uint16_t(0x7C00 | (8 * i));
    }
    sw_set_texture_filter(1);
    sw_draw_textured_rect(100, 100, 4, 1, 0, 0, 0, 0, TP_15BIT);
    // For i = 2 the sum is (252 * 16 + 4 * 8) / 256 = 15.875, cut to 15. Pixel 0 has its left
    // neighbour clamped to itself and stays at 0.
    const int red[4] = {0, 7, 15, 23};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(at(100 + i, 100), 0x7C00 | red[i]) << i;
    }
}

TEST_F(SwRaster, ClampBoxOfSpritesAndTriangles)
{
    sw_set_texture_filter(1);
    // The limits are in the order lowest u, lowest v, highest u, highest v, all inclusive.
    struct Case {
        std::function<void()> draw;
        int lim[4];
    };
    // The first sprite ends exactly at u 255 and keeps a tight box. The second would run to u 265,
    // so it wraps and its u range opens to 0..255. The third is mirrored: u goes from 32 down
    // towards an excluded 0, which leaves 1..32.
    const Case cases[] = {
        {[] { sw_draw_textured_rect(0, 300, 16, 16, 240, 0, 0, 0, TP_15BIT); }, {240, 0, 255, 15}},
        {[] { sw_draw_textured_rect(0, 300, 16, 16, 250, 8, 0, 0, TP_15BIT); }, {0, 8, 255, 23}},
        {[] { sw_draw_textured_rect_scaled(0, 300, 40, 8, 32, 64, 0, 72, 0, 0, TP_15BIT); }, {1, 64, 32, 71}},
        // u changes along x only, v along y only: neither reaches its excluded edge's value.
        {[] { sw_draw_textured_triangle(0, 300, 0, 0, 16, 300, 16, 0, 0, 316, 0, 16, 0, 0, TP_15BIT); },
         {0, 0, 15, 15}},
        // Both coordinates change along both axes: the whole range.
        {[] { sw_draw_textured_triangle(0, 300, 0, 0, 16, 304, 16, 5, 3, 316, 2, 16, 0, 0, TP_15BIT); },
         {0, 0, 16, 16}},
    };
    for (const Case& c : cases) {
        c.draw();
        // A draw leaves its box in the global, so it can be read back afterwards; the random
        // comparison at the end of the file depends on this too.
        EXPECT_EQ(std::vector<int>(sw_impl::g_uv_lim, sw_impl::g_uv_lim + 4), std::vector<int>(c.lim, c.lim + 4));
    }
}

TEST_F(SwRaster, BlendModesTransparentTexelsAndTheStpBit)
{
    // Mode 3 adds a quarter: 0 + 31 -> 7, 31 stays 31.
    at(0, 10) = 0;
    at(1, 10) = 31;
    sw_set_semi_transparency(1, 3);
    sw_draw_flat_rect(0, 10, 2, 1, 31);
    EXPECT_EQ(at(0, 10), 7);
    EXPECT_EQ(at(1, 10), 31);

    // Texels: transparent, black with bit 15 (drawn, blended), red without bit 15 (opaque).
    at(0, 0) = 0x0000;
    at(1, 0) = 0x8000;
    at(2, 0) = 0x001F;
    for (int x = 0; x < 3; ++x) {
        at(200 + x, 200) = 0x0842;  // channels 2, 2, 2
    }
    sw_set_semi_transparency(1, 0);
    // One draw covers all three texel kinds, because blending applies per texel and only where bit
    // 15 is set.
    sw_draw_textured_rect(200, 200, 3, 1, 0, 0, 0, 0, TP_15BIT);
    EXPECT_EQ(at(200, 200), 0x0842);
    EXPECT_EQ(at(201, 200), 0x8421);  // (2 + 0) / 2, the texel's bit 15 kept
    EXPECT_EQ(at(202, 200), 0x001F);
    // Without blending the stp texel is drawn as black, its bit 15 carried into VRAM.
    sw_set_semi_transparency(0, 0);
    sw_draw_textured_rect(200, 201, 3, 1, 0, 0, 0, 0, TP_15BIT);
    EXPECT_EQ(at(201, 201), 0x8000);
    EXPECT_EQ(at(202, 201), 0x001F);
    EXPECT_EQ(at(200, 201), 0x0000);  // untouched
    // Mask set marks every written pixel.
    sw_set_mask_bits(1, 0);
    sw_draw_textured_rect(200, 202, 3, 1, 0, 0, 0, 0, TP_15BIT);
    EXPECT_EQ(at(201, 202), 0x8000);
    EXPECT_EQ(at(202, 202), 0x801F);
}

TEST_F(SwRaster, MaskCheckProtectsMarkedPixelsInEveryMode)
{
    // With a transparent texel the textured draws would skip the pixel anyway and prove nothing
    // about the mask check.
    at(0, 0) = 0x7FFF;  // an opaque white texel
    const std::function<void()> draws[] = {
        [] { sw_draw_flat_triangle(0, 100, 64, 100, 0, 164, 0x1111); },
        [] { sw_draw_gouraud_triangle(0, 100, 0x001F, 64, 100, 0x03E0, 0, 164, 0x7C00); },
        [] { sw_draw_textured_triangle(0, 100, 0, 0, 64, 100, 0, 0, 0, 164, 0, 0, 0, 0, TP_15BIT); },
        [] {
            sw_draw_shaded_textured_triangle(0, 100, 0, 0, 0x0000FF, 64, 100, 0, 0, 0xFF0000, 0, 164, 0, 0, 0x00FF00, 0,
                                             0, TP_15BIT, 0);
        },
        [] { sw_draw_flat_rect(0, 100, 64, 64, 0x2222); },
        [] { sw_draw_textured_rect(0, 100, 64, 64, 0, 0, 0, 0, TP_15BIT); },
        [] { sw_draw_textured_rect_scaled(0, 100, 64, 64, 0, 0, 1, 1, 0, 0, TP_15BIT); },
        [] { sw_draw_line(0, 100, 63, 163, 0x3333); },
        [] { sw_draw_shaded_line(0, 100, 0x001F, 63, 163, 0x7C00); },
    };
    // Mode -1 stands for blending switched off; 0 to 3 are the blend modes.
    for (int mode = -1; mode < 4; ++mode) {
        sw_set_semi_transparency(mode >= 0, mode < 0 ? 0 : mode);
        // The check is on throughout, while the set flag alternates: -1 & 1 is 1, so modes -1, 1
        // and 3 also mark what they write, and 0 and 2 do not.
        sw_set_mask_bits(mode & 1, 1);
        for (const auto& draw : draws) {
            for (int y = 100; y < 164; ++y) {
                for (int x = 0; x < 64; ++x) {
                    // Bit 15 of 0x8421 marks the pixel as protected. The area is refilled before
                    // each draw, so a result never depends on the draw before it.
                    at(x, y) = 0x8421;
                }
            }
            draw();
            for (int y = 100; y < 164; ++y) {
                for (int x = 0; x < 64; ++x) {
                    ASSERT_EQ(at(x, y), 0x8421) << "mode " << mode << " at " << x << "," << y;
                }
            }
        }
    }
}

TEST_F(SwRaster, TexelAddressing)
{
    // 4-bit page at x 64, palette at (16, 500).
    for (int i = 0; i < 16; ++i) {
        at(16 + i, 500) = uint16_t(0x100 + i);
    }
    // The lowest nibble is the leftmost texel: u 0 to 3 read 1, 2, 3, 4, so u 1 picks palette
    // entry 2.
    at(64, 0) = 0x4321;
    at(65, 0) = 0x00A0;  // u = 4..7: indices 0, 10, 0, 0
    const uint16_t tp4 = TP_4BIT | 1;
    EXPECT_EQ(sw_impl::texel_fetch(5, 0, tp4, 16, 500), 0x10A);
    EXPECT_EQ(sw_impl::texel_fetch(1, 0, tp4, 16, 500), 0x102);
    // 8-bit: u = 3 reads halfword p + 1, high byte.
    for (int i = 0; i < 256; ++i) {
        at(256 + i, 400) = uint16_t(0x2000 + i);
    }
    // Page column 2 starts at x 128 and 0x10 selects row 256. With two texels per halfword, u 3 is
    // the high byte at x 129: 0x7F, palette entry 127, value 0x207F.
    at(129, 256) = 0x7F00;
    EXPECT_EQ(sw_impl::texel_fetch(3, 0, TP_8BIT | 2 | 0x10, 256, 400), 0x207F);
    // Texture window: masks 31, offset x 1: u = 200 keeps u & 7 and adds column 8.
    for (int u = 0; u < 16; ++u) {
        at(u, 0) = uint16_t(0x1000 + u);
    }
    // The window word packs four 5-bit fields: mask x, mask y, offset x, offset y. They count in
    // steps of 8 texels, so a mask of 31 clears bits 3 to 7 of the coordinate and 200 becomes 0.
    sw_set_texture_window(31 | 31 << 5);
    EXPECT_EQ(sw_impl::texel_fetch(200, 0, TP_15BIT, 0, 0), 0x1000);
    sw_set_texture_window(31 | 31 << 5 | 1 << 10);
    EXPECT_EQ(sw_impl::texel_fetch(200, 0, TP_15BIT, 0, 0), 0x1008);
    // 15-bit columns wrap at 1024: page 15 plus u 100.
    sw_set_texture_window(0);
    // 960 + 100 = 1060 wraps to column 36 of the same row. The window has to be off by now, or u
    // 100 would be folded to 12.
    at((960 + 100) & 1023, 0) = 0x1234;
    EXPECT_EQ(sw_impl::texel_fetch(100, 0, TP_15BIT | 15, 0, 0), 0x1234);
}

TEST_F(SwRaster, SpritesWrapAtTexel256AndScaleUp)
{
    for (int u = 0; u < 256; ++u) {
        for (int v = 0; v < 16; ++v) {
            // The + 1 keeps column 0 from being transparent, and the row number goes into the blue
            // bits, so one value identifies both coordinates.
            at(u, v) = uint16_t(u + 1 + (v << 10));
        }
    }
    sw_draw_textured_rect(300, 300, 16, 16, 250, 0, 0, 0, TP_15BIT);
    for (int i = 0; i < 16; ++i) {
        // Pixel 6 reaches u 256 and starts again at column 0, giving 1 + (5 << 10); screen row 305
        // is texture row 5.
        EXPECT_EQ(at(300 + i, 305), ((250 + i) & 255) + 1 + (5 << 10)) << i;
    }
    sw_renderer_set_scale(3);
    sw_draw_textured_rect(10, 10, 4, 4, 0, 0, 0, 0, TP_15BIT);
    for (int y = 0; y < 12; ++y) {
        for (int x = 0; x < 12; ++x) {
            // The 4x4 sprite at (10,10) becomes 12x12 at (30,30), each texel a 3x3 block. For x =
            // 7, 7 / 3 = 2 selects texel column 2.
            ASSERT_EQ(hr(30 + x, 30 + y), x / 3 + 1 + ((y / 3) << 10)) << x << "," << y;
        }
    }
    // These two pixels lie just past the right and bottom edges. VRAM holds texels at the matching
    // places, so 0 also shows that the scaled surface starts blank and not as a copy of VRAM.
    EXPECT_EQ(hr(42, 30), 0);
    EXPECT_EQ(hr(30, 42), 0);
}

TEST_F(SwRaster, ModulationScalesEachChannel)
{
    at(0, 0) = 0x1D50;  // red 16, green 10, blue 7
    struct Case {
        int r, g, b, raw;
        uint16_t out;
    };
    // Colours are cut to five bits and 16 is neutral, so out = texel * (colour >> 3) / 16. A
    // colour of 255 gives 31 and red 16 * 31 / 16 = 31; 64 gives 8 and turns blue 7 into 3.
    const Case cases[] = {
        {128, 128, 128, 0, 0x1D50},
        {255, 0, 128, 0, 0x1C1F},  // red 31/16 saturating, no green, blue kept
        {64, 64, 64, 0, 0x0CA8},   // halved: 8, 5, 3
        {0, 0, 0, 1, 0x1D50},      // raw ignores the colour
    };
    int y = 10;
    for (const Case& c : cases) {
        sw_set_color_modulation(c.r, c.g, c.b, c.raw);
        // Each case writes to its own row, below the texel in row 0, so the source stays intact
        // and the target starts at 0.
        sw_draw_textured_rect(0, y, 1, 1, 0, 0, 0, 0, TP_15BIT);
        EXPECT_EQ(at(0, y), c.out) << c.r << "," << c.g << "," << c.b;
        ++y;
    }
}

TEST_F(SwRaster, ShadedLineStepsOneChannelValuePerPixel)
{
    sw_draw_shaded_line(0, 50, 31, 31, 50, 0);
    // Both end points are drawn: 31 steps make 32 pixels, and red falls by exactly one on each.
    for (int k = 0; k <= 31; ++k) {
        EXPECT_EQ(at(k, 50), 31 - k) << k;
    }
    // Steep and backwards: every step one row, both ends drawn.
    sw_draw_line(10, 90, 7, 80, 0x7FFF);
    int drawn = 0;
    for (int y = 80; y <= 90; ++y) {
        drawn += row_count(y, 0x7FFF);
        // From y 90 to y 80 there are 11 rows but only 4 columns, so y is the major axis and each
        // row holds a single pixel.
        EXPECT_EQ(row_count(y, 0x7FFF), 1) << y;
    }
    EXPECT_EQ(drawn, 11);
    EXPECT_EQ(at(10, 90), 0x7FFF);
    EXPECT_EQ(at(7, 80), 0x7FFF);
}

TEST_F(SwRaster, LinesClipToTheDrawAreaAndStampBlocks)
{
    sw_set_draw_area(5, 0, 10, 511);
    sw_draw_line(0, 3, 15, 3, 0x0011);
    for (int x = 0; x < 16; ++x) {
        // Both limits of the draw area are inclusive, which leaves the six pixels 5 to 10 of the
        // sixteen.
        EXPECT_EQ(at(x, 3), x >= 5 && x <= 10 ? 0x0011 : 0) << x;
    }
    // The area has to be widened again first, since the point at (20,20) lies outside columns 5 to
    // 10.
    sw_set_draw_area(0, 0, 1023, 511);
    sw_renderer_set_scale(2);
    sw_draw_line(20, 20, 20, 20, 0x0022);
    // With scaling on, the native pixel is still written to VRAM, alongside the 2x2 block at
    // (40,40) on the scaled surface.
    EXPECT_EQ(row_count(20, 0x0022), 1);
    for (int y = 38; y < 44; ++y) {
        for (int x = 38; x < 44; ++x) {
            EXPECT_EQ(hr(x, y), x >= 40 && x < 42 && y >= 40 && y < 42 ? 0x0022 : 0) << x << "," << y;
        }
    }
}

TEST_F(SwRaster, DegenerateTexturedTriangleDrawsNothingAndClearsOneShots)
{
    at(0, 0) = 0x7FFF;
    for (int kind = 0; kind < 2; ++kind) {
        // Precise coordinates are 16.16 fixed point, so 1 << 16 is one pixel.
        sw_set_precise_triangle(1, 0, 0, 1 << 16, 1 << 16, 2 << 16, 2 << 16);
        sw_set_perspective_triangle(1, 1.0f, 0.5f, 0.25f);
        // Without this check, setters that never armed the flags would let the zero tests below
        // pass for the wrong reason.
        ASSERT_TRUE(sw_impl::g_precise_valid && sw_impl::g_perspective_valid);
        if (kind == 0) {
            sw_draw_textured_triangle(10, 10, 0, 0, 20, 20, 0, 0, 30, 30, 0, 0, 0, 0, TP_15BIT);
        } else {
            sw_draw_shaded_textured_triangle(10, 10, 0, 0, 0x808080, 20, 20, 0, 0, 0x808080, 30, 30, 0, 0, 0x808080,
                                             0, 0, TP_15BIT, 0);
        }
        EXPECT_EQ(sw_impl::g_precise_valid, 0);
        EXPECT_EQ(sw_impl::g_perspective_valid, 0);
    }
    // Row 0 is skipped because it holds the white texel; the collinear points span rows 10 to 30.
    for (int y = 1; y < 512; ++y) {
        ASSERT_EQ(row_count(y, 0), 1024) << y;
    }
    // A weight of zero refuses perspective; accepted ones are counted.
    sw_set_perspective_triangle(1, 1.0f, 0.0f, 1.0f);
    EXPECT_EQ(sw_impl::g_perspective_valid, 0);
    // The loop armed perspective twice, once per triangle kind, and the refused call adds nothing.
    // SetUp zeroes the counter, or earlier tests would show up here.
    EXPECT_EQ(sw_perspective_triangle_count(), 2u);
    // Every triangle kind consumes the one-shots.
    sw_set_precise_triangle(1, 0, 0, 0, 0, 0, 0);
    sw_draw_flat_triangle(0, 0, 1, 1, 2, 2, 1);
    EXPECT_EQ(sw_impl::g_precise_valid, 0);
}

// Scaled surfaces rasterise the primitive anew at the finer grid; precise vertices move only the
// scaled image.
TEST_F(SwRaster, ScaledTrianglesAreRasterisedAnew)
{
    sw_renderer_set_scale(2);
    sw_draw_flat_triangle(0, 0, 3, 0, 0, 2, 0x0001);
    // The corners become (0,0), (6,0), (0,4), so the right edge lies at 6 - 1.5 * y: 6, 4.5, 3,
    // 1.5. Counting the x below it gives 6, 5, 3, 2.
    const int widths[4] = {6, 5, 3, 2};  // not 6, 6, 4, 4 as a 2x2 copy would be
    for (int y = 0; y < 5; ++y) {
        int n = 0;
        for (int x = 0; x < 16; ++x) {
            n += hr(x, y) == 1;
        }
        EXPECT_EQ(n, y < 4 ? widths[y] : 0) << y;
    }
    std::vector<uint16_t> before = vram;
    sw_draw_flat_triangle(100, 100, 110, 100, 100, 110, 0x0002);
    const std::vector<uint16_t> plain = vram;
    // Only VRAM is rolled back, in place because the renderer holds its address. The scaled
    // surface keeps the first triangle, so a pixel the second one leaves alone still reads 2.
    std::copy(before.begin(), before.end(), vram.begin());
    // The vertices are (100.5, 100), (110, 100.25) and (100, 110), slightly off the integer ones
    // passed to the draw.
    sw_set_precise_triangle(1, (100 << 16) + 0x8000, 100 << 16, 110 << 16, (100 << 16) + 0x4000, 100 << 16, 110 << 16);
    sw_draw_flat_triangle(100, 100, 110, 100, 100, 110, 0x0003);
    for (size_t i = 0; i < vram.size(); ++i) {
        // The two triangles differ in colour, so only whether a pixel was written is compared:
        // VRAM coverage must ignore the precise vertices.
        ASSERT_EQ(vram[i] != 0, plain[i] != 0) << i;
    }
    EXPECT_EQ(hr(200, 201), 0x0002);  // the plain one at x 200 ...
    EXPECT_EQ(hr(201, 201), 0x0003);  // ... the precise one starts at round(200.5 * 2 / 2) = 201
}

// Only rows where a pixel was stored become dirty: not rows of transparent texels or masked
// pixels, nor anything drawn on the scaled surface.
TEST_F(SwRaster, DirtyRowsFollowStoredPixels)
{
    sw_renderer_set_scale(2);
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    for (int x = 0; x < 8; ++x) {
        at(x, 0) = 0x7FFF;
        // These writes go straight into the buffer and past the tracking, so the setup itself
        // marks no rows.
        at(100 + x, 41) = 0x8000;
    }
    sw_draw_textured_rect(100, 30, 8, 2, 0, 0, 0, 0, TP_15BIT);  // texels of row 1 are transparent
    sw_set_mask_bits(0, 1);
    sw_draw_flat_rect(100, 40, 8, 2, 0x1234);                     // row 41 is protected
    sw_draw_line(3, 50, 9, 50, 0x0001);
    // Covers rows 60 to 62; row 63 has only the bottom vertex and is not drawn.
    sw_draw_gouraud_triangle(0, 60, 1, 30, 60, 2, 0, 63, 3);
    const uint64_t* m = gpu_vram_dirty_mask();
    std::vector<int> rows;
    for (int y = 0; y < 512; ++y) {
        // One bit per row, 64 rows to a word: row 62 is bit 62 of word 0, and row 64 would be bit
        // 0 of word 1.
        if (m[y / 64] >> (y % 64) & 1) {
            rows.push_back(y);
        }
    }
    EXPECT_EQ(rows, (std::vector<int>{30, 40, 50, 60, 61, 62}));
    // Tracking is global and SetUp does not reset it.
    gpu_vram_dirty_set_tracking(0);
}

// ---- the fast paths against the plain rules ----

struct RandomScene {
    // The fixed seed makes a failing primitive number reproducible with the same standard library.
    // Adding, removing or reordering a pick changes every scene after it.
    std::mt19937 rng{12345};
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool chance(int percent) { return pick(0, 99) < percent; }
};

size_t first_difference(const uint16_t* a, const uint16_t* b, size_t n)
{
    // An empty range returns before either pointer is touched, as happens at scale 1, where the
    // scaled reference has no pixels. A result equal to n means no difference.
    if (n == 0 || std::memcmp(a, b, n * 2) == 0) {
        return n;
    }
    size_t i = 0;
    // This loop has no bound of its own; it ends only because memcmp has already found a mismatch.
    while (a[i] == b[i]) {
        ++i;
    }
    return i;
}

void fill_random(std::vector<uint16_t>& v, RandomScene& r)
{
    for (uint16_t& p : v) {
        const int k = r.pick(0, 15);
        // Purely random halfwords would be 0 once in 65536, leaving hardly any transparent texels;
        // this makes it about one in 16.
        p = k == 0 ? 0 : uint16_t(r.pick(0, 0xFFFF));
        if (k == 1) {
            p &= 0x7FFF;
        }
    }
}

// Draws random primitives with random state through the renderer and through the plain model,
// at scale 1 (VRAM) or 2 (VRAM and the scaled surface), and compares after every primitive.
void compare_with_reference(std::vector<uint16_t>& vram, int scale, int count)
{
    RandomScene r;
    fill_random(vram, r);
    std::vector<uint16_t> ref_vram = vram;
    sw_renderer_set_scale(scale);
    // Starts zeroed, like the renderer's own surface after a scale change, even though VRAM is
    // already full of random data.
    std::vector<uint16_t> ref_hr(scale > 1 ? size_t(1024 * scale) * size_t(512 * scale) : 0);
    for (int n = 0; n < count; ++n) {
        SCOPED_TRACE(n);
        ref::State st{};
        st.vram = ref_vram.data();
        st.semi = r.chance(40);
        st.mode = r.pick(0, 3);
        st.mask_set = r.chance(15);
        st.mask_check = r.chance(15);
        const bool window = r.chance(20);
        st.tw_mask_x = window ? r.pick(0, 31) : 0;
        st.tw_mask_y = window ? r.pick(0, 31) : 0;
        st.tw_off_x = r.pick(0, 31);
        st.tw_off_y = r.pick(0, 31);
        const bool neutral = r.chance(40);
        // Neutral has to be forced: three independent picks would all reduce to 16 only once in
        // 32768 primitives.
        const int m8[3] = {neutral ? 128 : r.pick(0, 255), neutral ? 128 : r.pick(0, 255), neutral ? 128 : r.pick(0, 255)};
        // The model takes the 5-bit factors, while the renderer gets the 8-bit colours and reduces
        // them itself.
        st.mod_r = m8[0] >> 3, st.mod_g = m8[1] >> 3, st.mod_b = m8[2] >> 3;
        st.raw = r.chance(20);
        st.filter = r.chance(20);
        const int cx1 = r.pick(0, 200), cy1 = r.pick(0, 200);
        // One time in ten the right limit lies just left of the left one. The limits are
        // inclusive, so the area is then empty and nothing may be drawn.
        const int cx2 = r.chance(10) ? cx1 - 1 : r.pick(cx1, 1023), cy2 = r.pick(cy1, 511);
        sw_set_semi_transparency(st.semi, st.mode);
        sw_set_mask_bits(st.mask_set, st.mask_check);
        sw_set_texture_window(uint32_t(st.tw_mask_x | st.tw_mask_y << 5 | st.tw_off_x << 10 | st.tw_off_y << 15));
        sw_set_color_modulation(m8[0], m8[1], m8[2], st.raw);
        sw_set_texture_filter(st.filter);
        sw_set_draw_area(cx1, cy1, cx2, cy2);

        const int texpage = r.pick(0, 31) | r.pick(0, 3) << 7;
        const int clut_x = r.pick(0, 1023), clut_y = r.pick(0, 511);
        // With the vertex offsets, x runs from -40 to 820 and y from -40 to 520, so shapes cross
        // the left, top and bottom edges of VRAM.
        const int base_x = r.pick(-30, 700), base_y = r.pick(-30, 400);
        int x[3], y[3], u[3], v[3];
        uint16_t c[3];
        int rgb[3][3];
        uint32_t c24[3];
        for (int i = 0; i < 3; ++i) {
            x[i] = base_x + r.pick(-10, 120);
            y[i] = base_y + r.pick(-10, 120);
            u[i] = r.pick(0, 255);
            v[i] = r.pick(0, 255);
            c[i] = uint16_t(r.pick(0, 0xFFFF));
            c24[i] = uint32_t(r.pick(0, 0xFFFFFF));
            for (int k = 0; k < 3; ++k) {
                // Takes the top five bits of each byte, lowest byte first, matching what the
                // renderer derives from the 24-bit colour: 0x80 becomes 16.
                rgb[i][k] = int(c24[i] >> (3 + 8 * k) & 31);
            }
        }
        if (r.chance(15)) {  // one colour everywhere
            c24[1] = c24[2] = c24[0];
            for (int k = 0; k < 3; ++k) {
                rgb[1][k] = rgb[2][k] = rgb[0][k];
            }
        }
        const bool persp = r.chance(40);
        // Weights stay above zero because the setter refuses a zero weight; the model would then
        // use perspective while the renderer did not.
        const float q[3] = {float(r.pick(1, 1000)) / 1000.0f, float(r.pick(1, 1000)) / 1000.0f, 1.0f};
        const int raw_shaded = r.chance(20);
        const int w = r.pick(-2, 90), h = r.pick(-2, 60);
        const int kind = r.pick(0, 7);

        // Repeats the primitive on one target: s multiplies positions and sizes, while texture
        // coordinates stay unscaled.
        auto draw_ref = [&](const ref::Target& t, int s) {
            int sx[3], sy[3];
            for (int i = 0; i < 3; ++i) {
                sx[i] = s * x[i];
                sy[i] = s * y[i];
            }
            switch (kind) {
            case 0: ref::flat_triangle(t, st, sx, sy, c[0]); break;
            case 1: ref::gouraud_triangle(t, st, sx, sy, c); break;
            case 2: ref::textured_triangle(t, st, sx, sy, u, v, clut_x, clut_y, texpage, nullptr, st.raw, persp, q); break;
            case 3:
                ref::textured_triangle(t, st, sx, sy, u, v, clut_x, clut_y, texpage, rgb, raw_shaded, persp, q);
                break;
            case 4: ref::flat_rect(t, st, s * x[0], s * y[0], s * w, s * h, c[0]); break;
            case 5: ref::textured_rect(t, st, s * x[0], s * y[0], s * w, s * h, u[0], v[0], clut_x, clut_y, texpage); break;
            case 6:
                ref::textured_rect_scaled(t, st, s * x[0], s * y[0], s * w, s * h, u[0], v[0], u[1], v[1], clut_x,
                                          clut_y, texpage);
                break;
            default: break;
            }
        };
        // Armed only for the two textured triangle kinds. The flag is a one-shot, and setting it
        // before another kind could leave it for a later draw.
        if (persp && (kind == 2 || kind == 3)) {
            sw_set_perspective_triangle(1, q[0], q[1], q[2]);
        }
        switch (kind) {
        case 0: sw_draw_flat_triangle(x[0], y[0], x[1], y[1], x[2], y[2], c[0]); break;
        case 1: sw_draw_gouraud_triangle(x[0], y[0], c[0], x[1], y[1], c[1], x[2], y[2], c[2]); break;
        case 2:
            sw_draw_textured_triangle(x[0], y[0], u[0], v[0], x[1], y[1], u[1], v[1], x[2], y[2], u[2], v[2],
                                      uint16_t(clut_x), uint16_t(clut_y), uint16_t(texpage));
            break;
        case 3:
            sw_draw_shaded_textured_triangle(x[0], y[0], u[0], v[0], c24[0], x[1], y[1], u[1], v[1], c24[1], x[2], y[2],
                                             u[2], v[2], c24[2], uint16_t(clut_x), uint16_t(clut_y), uint16_t(texpage),
                                             raw_shaded);
            break;
        case 4: sw_draw_flat_rect(x[0], y[0], w, h, c[0]); break;
        case 5: sw_draw_textured_rect(x[0], y[0], w, h, u[0], v[0], uint16_t(clut_x), uint16_t(clut_y), uint16_t(texpage)); break;
        case 6:
            sw_draw_textured_rect_scaled(x[0], y[0], w, h, u[0], v[0], u[1], v[1], uint16_t(clut_x), uint16_t(clut_y),
                                         uint16_t(texpage));
            break;
        default:
            sw_draw_shaded_line(x[0], y[0], c[0], x[1], y[1], c[1]);
            break;
        }
        const bool degenerate = (kind == 2 || kind == 3) &&
                                int64_t(x[1] - x[0]) * (y[2] - y[0]) - int64_t(x[2] - x[0]) * (y[1] - y[0]) == 0;
        // Nothing is resynchronised here, so a renderer that did draw something for an empty size
        // fails at the next comparison, unless a line or degenerate triangle copies the buffers
        // first.
        if (kind == 6 && (w < 1 || h < 1)) {
            continue;
        }
        // The model has no lines, so the renderer's result becomes the new starting point for both
        // surfaces; otherwise every later comparison would fail.
        if (kind == 7 || degenerate) {
            std::copy(vram.begin(), vram.end(), ref_vram.begin());  // lines are checked by hand
            if (scale > 1) {
                std::copy(sw_impl::g_hr, sw_impl::g_hr + ref_hr.size(), ref_hr.begin());
            }
            continue;
        }
        // Must come after the renderer's draw, which sets the box. The model borrows it, so a
        // wrong box would go unnoticed here.
        std::copy(sw_impl::g_uv_lim, sw_impl::g_uv_lim + 4, st.lim);  // checked on its own above
        // The native pass goes first: st.vram points at the buffer it writes, so when a primitive
        // overlaps its own texture the order decides which texels the scaled pass sees.
        draw_ref({ref_vram.data(), 1024, 512, 1, cx1, cy1, cx2, cy2}, 1);
        if (scale > 1) {
            // The inclusive right limit must take in the last pixel's whole block: at scale 2, cx2
            // = 10 becomes 21, not 20. An empty area stays empty.
            draw_ref({ref_hr.data(), 1024 * scale, 512 * scale, scale, scale * cx1, scale * cy1,
                      scale * (cx2 + 1) - 1, scale * (cy2 + 1) - 1},
                     scale);
        }
        const size_t bad = first_difference(vram.data(), ref_vram.data(), vram.size());
        // When the buffers match, bad is one past the end; indexing with it is harmless only
        // because the message is evaluated on failure alone.
        ASSERT_EQ(bad, vram.size()) << "kind " << kind << " VRAM at " << bad % 1024 << "," << bad / 1024 << ": "
                                    << vram[bad] << " != " << ref_vram[bad];
        const size_t bad_hr = first_difference(sw_impl::g_hr, ref_hr.data(), ref_hr.size());
        ASSERT_EQ(bad_hr, ref_hr.size()) << "kind " << kind << " scaled at " << bad_hr % size_t(1024 * scale) << ","
                                         << bad_hr / size_t(1024 * scale);
    }
}

// An ASSERT inside the helper leaves only the helper, so code added after the call would still run
// on failure.
TEST_F(SwRaster, FastPathsFollowThePlainRulesAt1x) { compare_with_reference(vram, 1, 3000); }

// Here each comparison also covers 2048 x 1024 scaled pixels, four times the size of VRAM.
TEST_F(SwRaster, FastPathsFollowThePlainRulesOnTheScaledSurface) { compare_with_reference(vram, 2, 600); }

}  // namespace
