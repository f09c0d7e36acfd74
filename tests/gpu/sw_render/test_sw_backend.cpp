// The software backend: scale and draw state, VRAM operations with the scaled surface, scan-out,
// wide surfaces and wide placement, and a whole frame through the GPU against a golden picture.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_sw_renderer_internal.h"
#include "golden_png.h"

// Defined in fake_widescreen.cpp: the answer to the next backdrop question, and how many have been
// asked.
extern int g_fake_backdrop_verdict;
extern int g_fake_backdrop_queries;

namespace {

// Calls the sw_ functions directly and looks into the renderer's own state. That state is global,
// so both SetUp and TearDown bring it back to scale 1 with no wide surfaces.
class SwBackend : public ::testing::Test {
protected:
    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512);

    void SetUp() override
    {
        sw_renderer_init(vram.data());
        // Initialising leaves the scale as it was, as InitResetsOnlyTheDrawState checks, so it is
        // set separately.
        sw_renderer_set_scale(1);
        sw_wide_configure(0, 0);
    }
    void TearDown() override
    {
        sw_wide_configure(0, 0);
        sw_renderer_set_scale(1);
    }
    // Coordinates wrap as in VRAM, negative ones included.
    uint16_t& at(int x, int y) { return vram[size_t(y & 511) * 1024 + size_t(x & 1023)]; }
    // Usable just above scale 1, since at scale 1 there is no scaled surface and g_hr is null.
    // Coordinates are scaled pixels and do not wrap.
    static uint16_t& hr(int x, int y) { return sw_impl::g_hr[size_t(y) * size_t(sw_impl::g_hr_w) + size_t(x)]; }
    // The s x s block of VRAM pixel (x, y) all holds v.
    static bool block_is(int x, int y, uint16_t v)
    {
        const int s = sw_impl::g_scale;
        for (int j = 0; j < s; ++j) {
            for (int i = 0; i < s; ++i) {
                if (hr(s * x + i, s * y + j) != v) {
                    return false;
                }
            }
        }
        return true;
    }
};

TEST_F(SwBackend, ScaleIsClampedAndGivesABlackSurface)
{
    struct Case {
        int request, scale, w, h;
        bool surface;
    };
    // The requests run in this order on purpose: the surface has to appear, go away, and appear
    // again at another size. Requests outside 1 to 4 are clamped.
    const Case cases[] = {{7, 4, 4096, 2048, true}, {0, 1, 1024, 512, false}, {-3, 1, 1024, 512, false},
                          {2, 2, 2048, 1024, true}, {1, 1, 1024, 512, false}};
    for (const Case& c : cases) {
        sw_renderer_set_scale(c.request);
        EXPECT_EQ(sw_renderer_scale(), c.scale) << c.request;
        EXPECT_EQ(sw_impl::g_hr != nullptr, c.surface) << c.request;
        EXPECT_EQ(sw_impl::g_hr_w, c.w);
        EXPECT_EQ(sw_impl::g_hr_h, c.h);
        if (c.surface) {
            // The far corner shows that the surface is cleared over its full size.
            EXPECT_EQ(hr(c.w - 1, c.h - 1), 0);
        }
    }
}

TEST_F(SwBackend, InitResetsOnlyTheDrawState)
{
    sw_renderer_set_scale(2);
    // Kept to check that a second init neither frees nor replaces the surface.
    uint16_t* surface = sw_impl::g_hr;
    sw_set_draw_area(-5, 600, 2000, -1);
    int x1, y1, x2, y2;
    sw_get_draw_area(&x1, &y1, &x2, &y2);
    EXPECT_EQ((std::vector<int>{x1, y1, x2, y2}), (std::vector<int>{0, 511, 1023, 0}));
    // Every setter below moves its value away from the default, so the checks after the second
    // init show a real reset. Mode 7 comes out as 3.
    sw_set_semi_transparency(1, 7);
    EXPECT_EQ(sw_impl::g_semi_trans_mode, 3);
    sw_set_mask_bits(1, 1);
    sw_set_texture_window(0xFFFFF);
    // Eight-bit factors are stored as 5 bits: 255 becomes 31 and 8 becomes 1.
    sw_set_color_modulation(255, 0, 8, 1);
    EXPECT_EQ(sw_impl::g_mod_r, 31);
    EXPECT_EQ(sw_impl::g_mod_b, 1);
    sw_set_texture_filter(5);
    EXPECT_EQ(sw_texture_filter(), 1);
    at(3, 3) = 0x1234;

    sw_renderer_init(vram.data());
    sw_get_draw_area(&x1, &y1, &x2, &y2);
    EXPECT_EQ((std::vector<int>{x1, y1, x2, y2}), (std::vector<int>{0, 0, 1023, 511}));
    EXPECT_EQ(sw_impl::g_semi_trans_enabled, 0);
    EXPECT_EQ(sw_impl::g_mask_set_bit + sw_impl::g_mask_check_bit, 0);
    EXPECT_EQ(sw_impl::g_tw_mask_x + sw_impl::g_tw_mask_y + sw_impl::g_tw_off_x + sw_impl::g_tw_off_y, 0);
    // Three channels at 16, the factor that leaves a texel unchanged.
    EXPECT_EQ(sw_impl::g_mod_r + sw_impl::g_mod_g + sw_impl::g_mod_b, 48);
    EXPECT_EQ(sw_impl::g_raw_texture, 0);
    EXPECT_EQ(sw_texture_filter(), 0);
    EXPECT_EQ(sw_renderer_scale(), 2);
    EXPECT_EQ(sw_impl::g_hr, surface);
    EXPECT_EQ(at(3, 3), 0x1234);
}

TEST_F(SwBackend, FillWrapsIgnoresTheMaskAndFillsTheScaledBlocks)
{
    sw_renderer_set_scale(2);
    // A masked pixel inside the fill, which must be overwritten although the mask check is on.
    at(1021, 511) = 0x8000;
    sw_set_mask_bits(0, 1);
    // Two rows from 511 are 511 and 0, and eight columns from 1020 are 1020 to 1023 and 0 to 3.
    sw_fill_rect(1020, 511, 8, 2, 0x1234);
    for (int y : {511, 0}) {
        for (int x : {1020, 1021, 1022, 1023, 0, 1, 2, 3}) {
            EXPECT_EQ(at(x, y), 0x1234) << x << "," << y;
            EXPECT_TRUE(block_is(x, y, 0x1234)) << x << "," << y;
        }
        EXPECT_EQ(at(4, y), 0);
        EXPECT_EQ(at(1019, y), 0);
        EXPECT_TRUE(block_is(4, y, 0));
    }
    // The row below the wrapped part stays untouched on both surfaces.
    EXPECT_EQ(at(0, 1), 0);
    EXPECT_TRUE(block_is(0, 1, 0));
    sw_fill_rect(0, 0, 0, 5, 0x7777);  // empty
    EXPECT_EQ(at(0, 0), 0x1234);
}

// The copy carries the scaled blocks themselves (their detail finer than 1x), honours the mask
// bits on both surfaces and repeats rows when the destination lies one row below the source.
TEST_F(SwBackend, CopyKeepsScaledBlocksAndHonoursTheMask)
{
    sw_renderer_set_scale(2);
    for (int x = 0; x < 4; ++x) {
        // VRAM and the scaled surface get different values on purpose. A copy that rebuilt its
        // blocks from VRAM would show 0x102 for pixel 2 instead of 0x208 to 0x20B.
        at(x, 0) = uint16_t(0x100 + x);
        for (int k = 0; k < 4; ++k) {
            hr(2 * x + (k & 1), k >> 1) = uint16_t(0x200 + 4 * x + k);  // a block of four values
        }
    }
    at(1, 10) = 0x8001;
    // The mask check reads each surface's own pixels, so the protected pixel is marked in the
    // scaled block as well as in VRAM.
    hr(2, 20) = hr(3, 20) = hr(2, 21) = hr(3, 21) = 0x8055;
    sw_set_mask_bits(1, 1);
    sw_copy_rect(0, 0, 0, 10, 4, 1);
    for (int x = 0; x < 4; ++x) {
        for (int k = 0; k < 4; ++k) {
            const uint16_t got = hr(2 * x + (k & 1), 20 + (k >> 1));
            EXPECT_EQ(got, x == 1 ? 0x8055 : 0x8000 | (0x200 + 4 * x + k)) << x << "," << k;
        }
    }
    EXPECT_EQ(at(0, 10), 0x8100);
    EXPECT_EQ(at(1, 10), 0x8001);
    EXPECT_EQ(at(3, 10), 0x8103);

    sw_set_mask_bits(0, 0);
    for (int y = 100; y < 104; ++y) {
        // Written straight into the array, past the renderer, so the scaled blocks of these pixels
        // stay black. The checks below rely on that to tell the two surfaces apart.
        at(50, y) = uint16_t(y);
    }
    // Source rows 100 to 102 overlap destination rows 101 to 103, so the first row's value 100
    // runs down through all of them.
    sw_copy_rect(50, 100, 50, 101, 1, 3);
    for (int y = 100; y < 104; ++y) {
        EXPECT_EQ(at(50, y), 100) << y;
        EXPECT_TRUE(block_is(50, y, 0)) << y;  // the source's block was black
    }
}

TEST_F(SwBackend, TransfersKeepTheScaledSurfaceAndWrap)
{
    sw_renderer_set_scale(2);
    std::vector<uint16_t> image(1024 * 512);
    // A fixed seed gives the same image on each run.
    std::mt19937 rng(7);
    for (uint16_t& p : image) {
        p = uint16_t(rng());
    }
    sw_vram_transfer_in(0, 0, 1024, 512, image.data());
    EXPECT_EQ(vram, image);
    // Steps of 37 and 13 sample blocks over the whole surface without visiting all 524288 of them.
    for (int y = 0; y < 512; y += 37) {
        for (int x = 0; x < 1024; x += 13) {
            ASSERT_TRUE(block_is(x, y, image[size_t(y) * 1024 + size_t(x)])) << x << "," << y;
        }
    }
    const uint16_t in[6] = {1, 2, 3, 4, 5, 6};
    // Three columns from 1022 and two rows from 511 cross both edges: the third value lands at (0,
    // 511) and the fourth at (1022, 0).
    sw_vram_transfer_in(1022, 511, 3, 2, in);
    EXPECT_EQ(at(0, 511), 3);
    EXPECT_EQ(at(1022, 0), 4);
    EXPECT_TRUE(block_is(0, 511, 3));
    EXPECT_TRUE(block_is(1022, 0, 4));
    uint16_t out[6] = {};
    sw_vram_transfer_out(1022, 511, 3, 2, out);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 6), std::vector<uint16_t>(in, in + 6));
    std::vector<uint16_t> all(1024 * 512);
    sw_vram_transfer_out(0, 0, 1024, 512, all.data());
    EXPECT_EQ(all, vram);

    sw_vram_write(1025, 513, 0x4321);  // wraps to (1, 1)
    EXPECT_EQ(sw_vram_read(1, 1), 0x4321);
    // -511 & 511 is 1, so a negative row wraps to the same pixel.
    EXPECT_EQ(sw_vram_read(1025, -511), 0x4321);
    EXPECT_TRUE(block_is(1, 1, 0x4321));
    sw_vram_transfer_in(0, 0, 2, 1, nullptr);  // nothing
}

TEST_F(SwBackend, ScanOutConvertsEveryPixelAndWraps)
{
    // Five bits widen to eight by repeating the top ones: 8 becomes 8 << 3 | 8 >> 2 = 0x42, and 1
    // becomes 8. The mask bit has no effect on the colour.
    const struct {
        uint16_t in;
        uint32_t out;
    } colours[] = {{0x7FFF, 0xFFFFFFFF}, {0x8000, 0xFF000000}, {0x0001, 0xFF080000},
                   {0x7C00, 0xFF0000FF}, {0x03E0, 0xFF00FF00}, {0x2108, 0xFF424242}};
    for (const auto& c : colours) {
        EXPECT_EQ(sw_argb(c.in), c.out) << c.in;
    }
    std::mt19937 rng(3);
    for (int x = 0; x < 1024; ++x) {
        at(x, 7) = uint16_t(rng());
    }
    // The filler value shows that nothing is written past the 45 pixels asked for, although the
    // pitch of 400 bytes has room for 100.
    std::vector<uint32_t> out(100, 0xDEADBEEF);
    EXPECT_EQ(sw_render_display(out.data(), 400, 990, 7, 45, 1), 45);
    for (int i = 0; i < 45; ++i) {
        EXPECT_EQ(out[size_t(i)], sw_argb(at(990 + i, 7))) << i;  // columns 990..1023, then 0..10
    }
    EXPECT_EQ(out[45], 0xDEADBEEF);

    // The scaled surface at scale 2: (2w) x (2h) pixels of it.
    sw_renderer_set_scale(2);
    sw_draw_flat_triangle(0, 0, 3, 0, 0, 2, 0x7FFF);
    std::vector<uint32_t> big(8 * 4);
    // The two 32s differ in meaning: the argument is the pitch in bytes, 8 pixels of 4, and the
    // result is the number of pixels, 8 * 4.
    EXPECT_EQ(sw_render_display_hires(big.data(), 32, 0, 0, 4, 2), 32);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 8; ++x) {
            EXPECT_EQ(big[size_t(y * 8 + x)], sw_argb(hr(x, y))) << x << "," << y;
        }
    }
    EXPECT_EQ(big[5], 0xFFFFFFFF);  // row 0 has six pixels at scale 2
    EXPECT_EQ(big[6], 0xFF000000);
}

// ---- wide surfaces ----

constexpr int WIDE_W = 480, MARGIN = 80;

// Each key has its own surface and there is room for four. A key seen before gets its old surface
// back, and a fifth is refused without pushing out another.
TEST_F(SwBackend, FourWideSurfacesByKey)
{
    sw_wide_configure(WIDE_W, MARGIN);
    void* s[4];
    const int keys[4] = {0, 320, 640, 960};
    for (int i = 0; i < 4; ++i) {
        s[i] = sw_wide_set_target(keys[i]);
        ASSERT_NE(s[i], nullptr);
    }
    EXPECT_EQ(sw_wide_set_target(0), s[0]);
    EXPECT_EQ(sw_wide_set_target(100), nullptr);  // the fifth key
    EXPECT_EQ(sw_impl::g_wide_cur, nullptr);
    // The base is remembered even when no surface could be given for it.
    EXPECT_EQ(sw_impl::g_wide_cur_base, 100);
    std::vector<uint32_t> out(WIDE_W * 2);
    EXPECT_EQ(sw_render_wide_display(out.data(), WIDE_W * 4, 100, 0, 2), 0);
    // The refused key has not disturbed the last of the four.
    EXPECT_EQ(sw_render_wide_display(out.data(), WIDE_W * 4, 960, 0, 2), WIDE_W * 2);
    EXPECT_EQ(sw_wide_width(), WIDE_W);

    // A scale change frees them all.
    sw_renderer_set_scale(2);
    EXPECT_EQ(sw_render_wide_display(out.data(), WIDE_W * 4, 960, 0, 1), 0);
    // The configured width survives and stays in unscaled pixels, so the next request for a target
    // makes a surface at the new scale.
    EXPECT_EQ(sw_impl::g_wide_w, WIDE_W);
    ASSERT_NE(sw_wide_set_target(0), nullptr);
    std::vector<uint32_t> out2(size_t(2 * WIDE_W) * 2);
    // One row asked for is two rows of 960 pixels at scale 2, hence 1920.
    EXPECT_EQ(sw_render_wide_display(out2.data(), 2 * WIDE_W * 4, 0, 0, 1), 2 * WIDE_W * 2);
}

TEST_F(SwBackend, WideSurfacesKeepOrLoseTheirContents)
{
    sw_wide_configure(WIDE_W, MARGIN);
    // Clearing makes the surface for its key, so no target has to be set first.
    EXPECT_EQ(sw_wide_clear(0, 10, 2, 0x7FFF), 1);
    uint32_t px = 0;
    // Reads back a single pixel by scanning out its whole row, which also checks that the surface
    // for key 0 still exists.
    const auto pixel = [&](int x, int y) {
        std::vector<uint32_t> row(WIDE_W);
        EXPECT_EQ(sw_render_wide_display(row.data(), WIDE_W * 4, 0, y, 1), WIDE_W);
        return row[size_t(x)];
    };
    EXPECT_EQ(pixel(0, 10), 0xFFFFFFFF);
    EXPECT_EQ(pixel(WIDE_W - 1, 11), 0xFFFFFFFF);
    // Two rows from 10 are 10 and 11, so 12 is still black.
    EXPECT_EQ(pixel(0, 12), 0xFF000000);
    sw_wide_configure(WIDE_W, 40);  // same width: kept
    EXPECT_EQ(pixel(5, 10), 0xFFFFFFFF);
    EXPECT_EQ(sw_impl::g_wide_off, 40);
    sw_wide_configure(400, 40);  // another width: black again
    // The old surface is gone and nothing is written, which is why a single pixel is enough for
    // the output here.
    EXPECT_EQ(sw_render_wide_display(&px, 1600, 0, 10, 1), 0);
    sw_wide_set_target(0);
    std::vector<uint32_t> row(400);
    EXPECT_EQ(sw_render_wide_display(row.data(), 1600, 0, 10, 1), 400);
    EXPECT_EQ(row[5], 0xFF000000);
    // Width 0 turns wide drawing off: the margin of 40 is not taken over and no target can be had.
    sw_wide_configure(0, 40);
    EXPECT_EQ(sw_impl::g_wide_off, 0);
    EXPECT_EQ(sw_wide_set_target(0), nullptr);
}

TEST_F(SwBackend, WideClearsScanOutAndDump)
{
    sw_wide_configure(WIDE_W, MARGIN);
    sw_wide_clear(0, 0, 512, 0x0000);
    // Margins: both sides, left only, and the two settings that change nothing.
    sw_wide_clear_margins(0, 0, 2, 0x001F, 3);
    // The last argument picks the sides by bit: 3 is both and 1 the left. Row 3 is left alone for
    // comparison.
    sw_wide_clear_margins(0, 2, 1, 0x001F, 1);
    std::vector<uint32_t> rows(size_t(WIDE_W) * 4);
    EXPECT_EQ(sw_render_wide_display(rows.data(), WIDE_W * 4, 0, 0, 4), WIDE_W * 4);
    const uint32_t red = 0xFFFF0000, black = 0xFF000000;
    // The first and last column of each region: 0 and 79, 80 and 399, 400 and 479.
    for (int x : {0, MARGIN - 1, MARGIN, WIDE_W - MARGIN - 1, WIDE_W - MARGIN, WIDE_W - 1}) {
        const bool margin = x < MARGIN || x >= WIDE_W - MARGIN;
        EXPECT_EQ(rows[size_t(x)], margin ? red : black) << x;
        EXPECT_EQ(rows[size_t(2 * WIDE_W + x)], x < MARGIN ? red : black) << x;
        EXPECT_EQ(rows[size_t(3 * WIDE_W + x)], black) << x;
    }
    // A margin of 0 leaves no margin to clear, and one of 240 leaves no picture between the
    // margins; in both cases the row must stay black. The width does not change, so the surface
    // keeps its contents.
    for (int margin : {0, WIDE_W / 2}) {
        sw_wide_configure(WIDE_W, margin);
        sw_wide_clear_margins(0, 3, 1, 0x7FFF, 3);
    }
    EXPECT_EQ(sw_render_wide_display(rows.data(), WIDE_W * 4, 0, 3, 1), WIDE_W);
    EXPECT_EQ(rows[0], black);
    // Rows below the surface repeat its last row.
    sw_wide_clear(0, 511, 1, 0x03E0);
    // Rows 510 to 513 are asked for. 511 is the last one, so 512 and 513 show it again.
    EXPECT_EQ(sw_render_wide_display(rows.data(), WIDE_W * 4, 0, 510, 4), WIDE_W * 4);
    EXPECT_EQ(rows[0], black);
    EXPECT_EQ(rows[size_t(WIDE_W)], 0xFF00FF00u);
    EXPECT_EQ(rows[size_t(3 * WIDE_W + 7)], 0xFF00FF00u);

    const int size = WIDE_W * 512;
    std::vector<uint32_t> dump(size_t(size), 0x12345678);
    int w = -1, h = -1;
    // The room is given in pixels. One too few writes neither pixels nor dimensions, as the
    // untouched filler and the -1 show.
    EXPECT_EQ(sw_wide_dump_full(dump.data(), size - 1, &w, &h, 0), 0);
    EXPECT_EQ(dump[0], 0x12345678u);
    EXPECT_EQ(w, -1);
    EXPECT_EQ(sw_wide_dump_full(dump.data(), size, &w, &h, 0), size);
    EXPECT_EQ(w, WIDE_W);
    EXPECT_EQ(h, 512);
    EXPECT_EQ(dump[size_t(511) * WIDE_W + 3], 0xFF00FF00u);
    EXPECT_EQ(sw_wide_dump_full(dump.data(), size, nullptr, nullptr, 320), 0);  // no such key
}

// Width 480, margin 80, frame buffer at x 0: the frame buffer's columns start at 80, free of the
// draw area's horizontal limits; backdrop primitives stretch by 480/320 about x 160.
TEST_F(SwBackend, WidePlacementShiftsStretchesAndFillsMargins)
{
    sw_wide_configure(WIDE_W, MARGIN);
    ASSERT_NE(sw_wide_set_target(0), nullptr);
    sw_set_draw_area(0, 0, 319, 239);
    // Collects the columns of a wide row that are not black.
    const auto wide_row = [&](int y) {
        std::vector<uint32_t> row(WIDE_W);
        sw_render_wide_display(row.data(), WIDE_W * 4, 0, y, 1);
        std::vector<int> xs;
        for (int x = 0; x < WIDE_W; ++x) {
            if (row[size_t(x)] != 0xFF000000u) {
                xs.push_back(x);
            }
        }
        return xs;
    };
    // First column, last column and count. The count matches the distance between the ends just
    // when the run has no gaps.
    const auto span = [](const std::vector<int>& xs) {
        return xs.empty() ? std::vector<int>{} : std::vector<int>{xs.front(), xs.back(), int(xs.size())};
    };
    // Row 10 covers -60 to 99. Shifted by 80 that is 20 to 179, so the part left of the draw area
    // shows up in the margin while VRAM starts at 0.
    sw_draw_flat_triangle(-60, 10, 100, 10, -60, 30, 0x7FFF);
    EXPECT_EQ(span(wide_row(10)), (std::vector<int>{20, 179, 160}));
    EXPECT_EQ(at(0, 10), 0x7FFF);  // VRAM keeps its own clipping
    EXPECT_EQ(at(99, 10), 0x7FFF);
    EXPECT_EQ(at(100, 10), 0);

    sw_draw_flat_rect(0, 40, 320, 2, 0x001F);  // spans the display: the margins too
    EXPECT_EQ(span(wide_row(40)), (std::vector<int>{0, WIDE_W - 1, WIDE_W}));
    sw_draw_flat_rect(10, 50, 100, 2, 0x001F);  // narrower: shifted only
    EXPECT_EQ(span(wide_row(50)), (std::vector<int>{90, 189, 100}));
    sw_draw_line(0, 60, 9, 60, 0x001F);
    EXPECT_EQ(span(wide_row(60)), (std::vector<int>{80, 89, 10}));

    g_fake_backdrop_verdict = 1;
    g_fake_backdrop_queries = 0;
    // 100 becomes 160 - 60 * 1.5 = 70 and 120 becomes 160 - 40 * 1.5 = 100; the shift by 80 then
    // gives 150 to 179.
    sw_draw_flat_rect(100, 70, 20, 2, 0x001F);  // ends 100 and 120 become 70 and 100
    EXPECT_EQ(span(wide_row(70)), (std::vector<int>{150, 179, 30}));
    sw_draw_flat_triangle(100, 80, 120, 80, 100, 90, 0x001F);
    EXPECT_EQ(span(wide_row(80)), (std::vector<int>{150, 179, 30}));
    for (int x = 0; x < 16; ++x) {
        // Row 300 is the texture row read below: the page starts at row 256 and v is 44. The
        // texels must not be 0, or they would be transparent and missing from the span.
        at(x, 300) = 0x7FFF;
    }
    sw_draw_textured_rect(100, 100, 16, 2, 0, 44, 0, 0, 2 << 7 | 0x10);  // 16 texels over 24 pixels
    EXPECT_EQ(span(wide_row(100)), (std::vector<int>{150, 173, 24}));
    // One question for each of the three primitives drawn since the counter was reset.
    EXPECT_EQ(g_fake_backdrop_queries, 3);
    sw_draw_line(0, 110, 9, 110, 0x001F);  // lines are never stretched, nor asked about
    EXPECT_EQ(span(wide_row(110)), (std::vector<int>{80, 89, 10}));
    EXPECT_EQ(g_fake_backdrop_queries, 3);
    // A percentage other than 0 takes the place of the 480/320 ratio.
    g_ws_bd_stretch_pct = 200;
    sw_draw_flat_rect(150, 120, 20, 1, 0x001F);  // 150..170 doubled about 160: 140..180
    EXPECT_EQ(span(wide_row(120)), (std::vector<int>{220, 259, 40}));
    // These globals outlive the fixture and would change the placement in later tests.
    g_ws_bd_stretch_pct = 0;
    g_fake_backdrop_verdict = 0;

    sw_wide_disable_target();
    sw_draw_flat_rect(0, 130, 4, 1, 0x001F);
    // Drawing no longer reaches the surface, yet it still exists: if the scan-out had failed, the
    // row would hold zeros, which count as not black.
    EXPECT_TRUE(wide_row(130).empty());
}

// ---- a whole frame through the GPU ----

constexpr int FRAME_W = 128, FRAME_H = 96;
constexpr uint32_t CLUT_Y = 480, PAGE_X = 640;
constexpr uint32_t CLUT_WORD = CLUT_Y << 6;  // palette at (0, 480)
constexpr uint32_t DRAW_MODE = PAGE_X / 64 | 1 << 5;  // page x 640, additive blending, 4-bit

// A GP0 position or size word, with y in the high half and x in the low. The masks keep a negative
// x from spilling into y.
constexpr uint32_t xy(int x, int y) { return uint32_t(y & 0x7FF) << 16 | uint32_t(x & 0x7FF); }

uint16_t rgb15(int r, int g, int b) { return uint16_t(r | g << 5 | b << 10); }

// A 16-entry palette (entry 0 transparent, entry 15 semi-transparent white) and a 16 x 16 4-bit
// diamond, uploaded with GP0 A0h as the game would.
void upload_textures()
{
    uint16_t clut[16] = {0};
    for (int i = 1; i < 15; ++i) {
        // Green is 31 - 2 * i, at least 3 for these entries, so none of them becomes the
        // transparent value 0.
        clut[i] = rgb15(2 * i, 31 - 2 * i, (7 * i) & 31);
    }
    clut[15] = 0x8000 | rgb15(31, 31, 31);
    gpu_write_gp0(0xA0000000);
    gpu_write_gp0(xy(0, CLUT_Y));
    gpu_write_gp0(xy(16, 1));
    // Each data word carries two halfwords, the left one in the low half.
    for (int i = 0; i < 16; i += 2) {
        gpu_write_gp0(clut[i] | uint32_t(clut[i + 1]) << 16);
    }
    gpu_write_gp0(0xA0000000);
    gpu_write_gp0(xy(PAGE_X, 0));
    // The width counts halfwords, so 16 texels of 4 bits are 4.
    gpu_write_gp0(xy(4, 16));
    for (int v = 0; v < 16; ++v) {
        uint16_t hw[4] = {};
        for (int u = 0; u < 16; ++u) {
            // Doubled coordinates put the centre at 15, a whole number. The four middle texels
            // have d = 2 and get entry 15, a corner has d = 30 and is transparent, and the rest
            // cycle through entries 1 to 14.
            const int d = std::abs(2 * u - 15) + std::abs(2 * v - 15);
            const int index = d > 16 ? 0 : d < 4 ? 15 : 1 + (u + v) % 14;
            // The leftmost texel goes into the lowest four bits.
            hw[u / 4] = uint16_t(hw[u / 4] | index << (4 * (u % 4)));
        }
        gpu_write_gp0(hw[0] | uint32_t(hw[1]) << 16);
        gpu_write_gp0(hw[2] | uint32_t(hw[3]) << 16);
    }
}

// In the command, bit 24 means raw texture, bit 25 semi-transparent, and the low 24 bits are the
// modulation colour. There is no size because these commands draw 16 x 16.
struct Sprite {
    uint32_t command;  // 7Ch-7Fh with its colour
    int x, y, u, v;
};
constexpr Sprite kSprites[] = {
    {0x7D000000, 8, 8, 0, 0},   // raw
    {0x7C4080FF, 32, 8, 0, 0},  // modulated: red 31, green 16, blue 8
    {0x7F000000, 56, 8, 0, 0},  // raw, semi-transparent centre
    {0x7F000000, 40, 52, 0, 0},  // over the second fill
    {0x7D000000, 8, 70, 4, 4},
};
// Each fill is three GP0 words in sending order: command with colour, corner, size.
constexpr uint32_t kFills[][3] = {{0x02402010, xy(0, 0), xy(FRAME_W, FRAME_H)}, {0x02206040, xy(32, 48), xy(48, 24)}};
// Colour and position words alternate, and the first colour shares its word with the command.
constexpr uint32_t kTriangle[6] = {0x300000FF, xy(84, 94), 0x0000FF00, xy(104, 30), 0x00FF0000, xy(126, 80)};

std::vector<uint32_t> scan_out()
{
    std::vector<uint32_t> frame(size_t(FRAME_W) * FRAME_H);
    EXPECT_EQ(gr_render_display(frame.data(), FRAME_W * 4, 0, 0, FRAME_W, FRAME_H), FRAME_W * FRAME_H);
    return frame;
}

class GpuFrame : public ::testing::Test {
protected:
    void SetUp() override
    {
        gr_set_backend(GR_SOFTWARE);
        gpu_reset_state(1);
        gr_set_scale(1);
    }
};

// The backend calls that the GP0 words of the frame below stand for (draw area, fills, sprites
// with their modulation and blending, the triangle), with the uploads fed as GP0 words.
TEST_F(GpuFrame, FrameOfBackendCallsMatchesItsGoldenPicture)
{
    gr_set_draw_area(0, 0, FRAME_W - 1, FRAME_H - 1);
    gr_set_draw_offset(0, 0);
    for (const auto& f : kFills) {
        // A GP0 fill works in 16-pixel steps, x rounded down and width rounded up, so the same is
        // done by hand here: (48 + 15) & 0x7F0 is 48. These fills are already aligned.
        gr_fill_rect(int(f[1] & 0x3F0), int(f[1] >> 16), int(((f[2] & 0x3FF) + 15) & 0x7F0), int(f[2] >> 16),
                     gpu_impl::color24_to_15(f[0]));
    }
    upload_textures();
    for (const Sprite& s : kSprites) {
        const uint32_t c = s.command;
        gr_set_semi_transparency(c >> 25 & 1, int(DRAW_MODE >> 5 & 3));
        gr_set_color_modulation(int(c & 0xFF), int(c >> 8 & 0xFF), int(c >> 16 & 0xFF), int(c >> 24 & 1));
        gr_draw_textured_rect(s.x, s.y, 16, 16, s.u, s.v, 0, CLUT_Y, DRAW_MODE);
    }
    // The triangle command 30h is opaque, so blending is switched off whatever the last sprite
    // used.
    gr_set_semi_transparency(0, int(DRAW_MODE >> 5 & 3));
    gr_draw_gouraud_triangle(84, 94, gpu_impl::color24_to_15(kTriangle[0]), 104, 30,
                             gpu_impl::color24_to_15(kTriangle[2]), 126, 80, gpu_impl::color24_to_15(kTriangle[4]));
    EXPECT_TRUE(matches_golden("gpu_frame", scan_out(), FRAME_W, FRAME_H));
}

// The same frame as the GPU's own command stream: the GPU must turn it into the same picture.
TEST_F(GpuFrame, FrameOfGp0WordsMatchesItsGoldenPicture)
{
    // Draw area corners, draw offset and draw mode go first because the primitives after them
    // depend on that state. The lower right corner is packed as x | y << 10.
    for (uint32_t w : {0xE3000000u, 0xE4000000u | (FRAME_W - 1) | (FRAME_H - 1) << 10, 0xE5000000u,
                       0xE1000000u | DRAW_MODE}) {
        gpu_write_gp0(w);
    }
    for (const auto& f : kFills) {
        for (uint32_t w : f) {
            gpu_write_gp0(w);
        }
    }
    upload_textures();
    for (const Sprite& s : kSprites) {
        gpu_write_gp0(s.command);
        gpu_write_gp0(xy(s.x, s.y));
        // The palette is in the high half, and v and u are in the low.
        gpu_write_gp0(CLUT_WORD << 16 | uint32_t(s.v) << 8 | uint32_t(s.u));
    }
    for (uint32_t w : kTriangle) {
        gpu_write_gp0(w);
    }
    EXPECT_TRUE(matches_golden("gpu_frame", scan_out(), FRAME_W, FRAME_H));
}

}  // namespace
