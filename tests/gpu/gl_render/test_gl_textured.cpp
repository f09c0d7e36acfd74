// Textured primitives under GPU authority: UV limits, texel rules, the read-through pack, the
// textured batch and its flush reasons, the mask bit of texels, bilinear edges.
#include <cstring>
#include <vector>

#include "gl_fixture.h"
#include "gpu/gpu_gl_api.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_gl_renderer_internal.h"
#include "gpu/gpu_render.h"

// Checks textured drawing on the GL renderer by comparing exact VRAM words, draw counts and scaled
// pixels. The two limit tests call the coordinate functions directly. The others write texels and
// CLUT entries with at() before start(), so that they belong to the image the GPU begins with,
// then set modulation, draw and read the result. Reading goes through gr_vram_read, except in the
// batch test, which compares counters, and the bilinear test, which reads the scaled framebuffer
// itself. Drawing state persists between calls, so loops over cases set again what they depend on.
extern int g_fake_backdrop_verdict;

namespace {

// The depth sits in bits 7 and 8 of the page attribute and page() adds the column below it:
// page(256, TP_15BIT) is 0x100 | 4 = 0x104.
constexpr uint32_t TP_4BIT = 0u << 7, TP_8BIT = 1u << 7, TP_15BIT = 2u << 7;

// The page attribute of the page at VRAM x (a multiple of 64) on the top half.
uint32_t page(int x, uint32_t depth) { return depth | uint32_t(x / 64); }

// Each case passes one texture coordinate, u or v, at three vertices and expects the range of
// texels a clamp may reach plus the coordinates as adjusted in place.
TEST(GlTexLimits, TrianglesClampToTheTexelsTheConsoleSamples)
{
    struct Case {
        const char* name;
        int xs[3], ys[3], cs[3];
        // Both limits are inclusive; out holds the three coordinates after the call.
        int lo, hi, out[3];
    };
    // GL samples at pixel centres. For u falling from 16 at x = 0, the centre x = 0.5 gives 15.5,
    // which is texel 15 and not 16. Adding 1 to all three coordinates gives 16.5 there and 1.5 at
    // x = 15.5, hence the range 1..16 and {17, 1, 17}. A range that runs past 255 wraps inside the
    // page, so it opens to 0..255. With u following both axes, or collinear vertices, the range
    // stays at the plain minimum and maximum.
    const Case cases[] = {
        {"u grows with x", {0, 16, 0}, {0, 0, 16}, {0, 16, 0}, 0, 15, {0, 16, 0}},
        {"u falls with x", {0, 16, 0}, {0, 0, 16}, {16, 0, 16}, 1, 16, {17, 1, 17}},
        {"v grows with y", {0, 16, 0}, {0, 0, 16}, {0, 0, 16}, 0, 15, {0, 0, 16}},
        {"vertices in the other order", {0, 0, 16}, {0, 16, 0}, {0, 0, 16}, 0, 15, {0, 0, 16}},
        {"u follows both axes", {0, 16, 0}, {0, 0, 16}, {0, 16, 16}, 0, 16, {0, 16, 16}},
        {"collinear vertices", {0, 8, 16}, {0, 8, 16}, {0, 8, 16}, 0, 16, {0, 8, 16}},
        {"one texel", {0, 16, 0}, {0, 0, 16}, {5, 5, 5}, 5, 5, {5, 5, 5}},
        {"across the page edge", {0, 20, 0}, {0, 0, 20}, {250, 270, 250}, 0, 255, {250, 270, 250}},
        {"falling to the page edge", {0, 16, 0}, {0, 0, 16}, {255, 239, 255}, 240, 255, {256, 240, 256}},
    };
    for (const Case& c : cases) {
        // The function edits cs, so it gets a copy of the constant case. The limits start at -1,
        // which no case expects, so an output left unwritten shows up.
        int cs[3] = {c.cs[0], c.cs[1], c.cs[2]}, lo = -1, hi = -1;
        gl_impl::tex_uv_limits(c.xs, c.ys, cs, &lo, &hi);
        EXPECT_EQ(lo, c.lo) << c.name;
        EXPECT_EQ(hi, c.hi) << c.name;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(cs[i], c.out[i]) << c.name << " vertex " << i;
        }
    }
}

// Here c1 is the coordinate one step past the last texel, in whichever direction the rectangle
// runs.
TEST(GlTexLimits, RectanglesClampForwardAndMirrored)
{
    struct Case {
        int c0, c1, lo, hi;
    };
    // Forward 0 to 16 reads 0..15, while mirrored 16 to 0 reads 16 down to 1. 100 to 99 is a
    // single mirrored step and reads texel 100 alone. 250 to 270 passes 255 and therefore needs
    // the whole page.
    const Case cases[] = {{0, 16, 0, 15}, {16, 0, 1, 16}, {250, 270, 0, 255}, {7, 7, 7, 7}, {100, 99, 100, 100}};
    for (const Case& c : cases) {
        int lo = -1, hi = -1;
        gl_impl::rect_uv_limits(c.c0, c.c1, &lo, &hi);
        EXPECT_EQ(lo, c.lo) << c.c0 << ".." << c.c1;
        EXPECT_EQ(hi, c.hi) << c.c0 << ".." << c.c1;
    }
}

TEST_F(GlRender, TexelsFollowTheConsoleRules)
{
    // 4-bit page at x = 0: indices 0 (CLUT entry 0, transparent) and 1 (red); 8-bit page at
    // x = 64: index 0x21 (green); 15-bit page at x = 128: 0x8000 (black with bit 15) and 0 (transparent).
    at(0, 0) = 0x0010;                // indices 0, 1, 0, 0
    at(64, 0) = 0x2121;               // indices 0x21, 0x21
    at(128, 0) = 0x8000;
    at(129, 0) = 0x0000;
    at(0, 300) = 0x0000;              // CLUT entry 0
    at(1, 300) = 0x001F;              // CLUT entry 1
    at(0x21, 301) = 0x03E0;           // 8-bit CLUT entry 0x21
    // The background is not 0, so a pixel that was skipped can be told from one drawn as 0.
    for (int x = 500; x < 540; ++x) {
        at(x, 100) = 0x7C00;  // background
    }
    ASSERT_NO_FATAL_FAILURE(start());
    // With this modulation texels come out unchanged, so the expected words are the stored ones.
    gr_set_color_modulation(128, 128, 128, 1);
    // The lowest four bits of a word are the leftmost texel: 0x0010 puts index 0 at x = 500 and
    // index 1 at x = 501. The CLUT is passed as its VRAM position, here (0, 300).
    gr_draw_textured_rect(500, 100, 4, 1, 0, 0, 0, 300, page(0, TP_4BIT));
    gr_draw_textured_rect(510, 100, 2, 1, 0, 0, 0, 301, page(64, TP_8BIT));
    gr_draw_textured_rect(520, 100, 2, 1, 0, 0, 0, 0, page(128, TP_15BIT));
    struct Expect {
        int x;
        uint16_t word;
        const char* why;
    };
    const Expect expect[] = {{500, 0x7C00, "4-bit texel 0 is not drawn"},
                             {501, 0x001F, "4-bit index 1"},
                             {510, 0x03E0, "8-bit index 0x21"},
                             {520, 0x8000, "15-bit 0x8000 is drawn, bit 15 kept"},
                             {521, 0x7C00, "15-bit 0 is not drawn"}};
    for (const Expect& e : expect) {
        EXPECT_EQ(gr_vram_read(e.x, 100), e.word) << e.why;
    }
}

TEST_F(GlRender, ASpriteWrapsAtTheEdgeOfItsPage)
{
    for (int u = 0; u < 256; ++u) {
        // The + 1 keeps every word away from 0, which would not be drawn, and makes each column
        // recognisable.
        at(256 + u, 0) = uint16_t(1 + u);
    }
    ASSERT_NO_FATAL_FAILURE(start(2));
    gr_set_color_modulation(128, 128, 128, 1);
    // u starts at 250, so pixel 5 shows u = 255 (word 256) and pixel 6 is back at u = 0 (word 1).
    gr_draw_textured_rect(600, 50, 20, 1, 250, 0, 0, 0, page(256, TP_15BIT));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(gr_vram_read(600 + i, 50), uint16_t(1 + ((250 + i) & 255))) << i;
    }
}

TEST_F(GlRender, ASpriteShowsWhatWasDrawnIntoItsPageOrClutEarlier)
{
    at(0, 0) = 0x1111;  // 4-bit page at x = 0: every index 1
    at(320, 0) = 0x7C00;
    struct Case {
        const char* name;
        int draw_x, draw_y;  // where the flat rectangle lands
        int clut_x, clut_y;
        uint32_t tpage;
        // Expected number of kind 6 records, one for each time the sprite needs drawn pixels
        // brought into its texture source.
        int packs;
        uint16_t seen;
    };
    // The order matters. The CLUT rectangle covers columns 16..19, so entries 0 and 1 are both
    // green. The last case draws far from its page and still sees green, because the case before
    // it left green at (320, 0).
    const Case cases[] = {
        {"CLUT", 16, 400, 16, 400, page(0, TP_4BIT), 1, 0x03E0},
        {"page", 320, 0, 0, 0, page(320, TP_15BIT), 1, 0x03E0},
        {"neither", 900, 450, 0, 0, page(320, TP_15BIT), 0, 0x03E0},
    };
    ASSERT_NO_FATAL_FAILURE(start());
    gr_set_color_modulation(128, 128, 128, 1);
    int y = 200;
    for (const Case& c : cases) {
        gr_draw_flat_rect(c.draw_x, c.draw_y, 4, 4, 0x03E0);
        // Taken after the flat rectangle and compared before the read, so the count covers the
        // sprite's draw.
        const uint64_t since = gl_renderer_coh_total();
        gr_draw_textured_rect(700, y, 2, 2, 0, 0, uint32_t(c.clut_x), uint32_t(c.clut_y), c.tpage);
        EXPECT_EQ(records_since(since, 6), c.packs) << c.name;
        EXPECT_EQ(gr_vram_read(701, y + 1), c.seen) << c.name;
        // Fresh rows for each case, so green left by an earlier sprite cannot satisfy a later
        // check.
        y += 10;
    }
}

TEST_F(GlRender, TexturedBatchesBreakForTheirCountedReasons)
{
    for (int x = 0; x < 16; ++x) {
        at(256 + x, 0) = uint16_t(0x8000 | (x + 1));  // semi-transparent texels
    }
    ASSERT_NO_FATAL_FAILURE(start());
    // Sends the first whole-VRAM upload before any counting starts.
    gl_renderer_flush_cpu_uploads();
    gr_set_color_modulation(128, 128, 128, 1);
    const uint32_t tp = page(256, TP_15BIT);
    // x stays within 0..107, clear of the texture page at 256, so no triangle draws over the
    // texels that the next one samples.
    const auto tri = [&](int i) {
        const int x = i % 100;
        gr_draw_textured_triangle(x, 300, 0, 0, x + 8, 300, 8, 0, x, 308, 0, 8, 0, 0, tp);
    };
    struct Case {
        const char* name;
        void (*setup)();
        int triangles;
        void (*between)();  // after the first triangle
        // reason is the one counter expected to move, and -1 matches none. draws includes the
        // batch still pending at the end of the case.
        int reason, flushes, draws;
    };
    // A case with two draws has one counted flush: the second batch goes out with the closing
    // flush, which adds to no reason. 2731 triangles are 8193 vertices, one more than 8192, and
    // must split once. A change of modulation leaves ten opaque triangles in a single draw.
    const Case cases[] = {
        {"two semi-transparent", [] { gr_set_semi_transparency(1, 1); }, 2, nullptr, 0, 1, 2},
        {"opaque after semi-transparent", [] { gr_set_semi_transparency(1, 1); }, 2,
         [] { gr_set_semi_transparency(0, 0); }, 1, 1, 2},
        {"mask-set", nullptr, 2, [] { gr_set_mask_bits(1, 0); }, 2, 1, 2},
        {"filter", nullptr, 2, [] { gr_set_texture_filter(1); }, 3, 1, 2},
        {"texture window", nullptr, 2, [] { gr_set_texture_window(0x1F); }, 5, 1, 2},
        {"2731 opaque alike", nullptr, 2731, nullptr, 6, 1, 2},
        {"backdrop gate", [] { gr_wide_configure(480, 80); }, 2, [] { g_fake_backdrop_verdict = 1; }, 4, 1, 2},
        {"opaque, modulation changes", nullptr, 10, [] { gr_set_color_modulation(10, 20, 30, 0); }, -1, 0, 1},
    };
    for (const Case& c : cases) {
        // Resets everything a previous case may have changed. It runs before the counters are
        // copied, so a flush caused by the reset itself would not be counted.
        g_fake_backdrop_verdict = 0;
        gr_wide_configure(0, 0);
        gr_set_semi_transparency(0, 0);
        gr_set_mask_bits(0, 0);
        gr_set_texture_filter(0);
        gr_set_texture_window(0);
        gr_set_color_modulation(128, 128, 128, 1);
        if (c.setup != nullptr) {
            c.setup();
        }
        uint64_t before[gl_impl::TEX_FLUSH_REASONS];
        std::memcpy(before, gl_impl::s_batch_reason, sizeof before);
        g_gl_draw_calls = 0;
        for (int i = 0; i < c.triangles; ++i) {
            tri(i);
            if (i == 0 && c.between != nullptr) {
                c.between();
            }
        }
        // Draws the pending batch; without it the draw count would miss the last one.
        gl_renderer_flush_cpu_uploads();
        EXPECT_EQ(g_gl_draw_calls, c.draws) << c.name;
        for (int r = 0; r < gl_impl::TEX_FLUSH_REASONS; ++r) {
            EXPECT_EQ(gl_impl::s_batch_reason[r] - before[r], uint64_t(r == c.reason ? c.flushes : 0))
                << c.name << " reason " << r;
        }
    }
}

TEST_F(GlRender, TexelsWithBit15AreProtectedUnderMaskCheckEvenWithoutMaskSet)
{
    at(256, 0) = 0x801F;  // stp texel
    at(257, 0) = 0x001F;  // plain texel
    ASSERT_NO_FATAL_FAILURE(start());
    gr_set_color_modulation(128, 128, 128, 1);
    // The sprite is drawn once with checking on and once with it off. Mask-set stays 0 throughout,
    // so the protecting bit can only come from the texel.
    for (const int check : {1, 0}) {
        const int y = check ? 10 : 20;
        gr_set_mask_bits(0, check);
        gr_draw_textured_rect(100, y, 2, 1, 0, 0, 0, 0, page(256, TP_15BIT));
        gr_set_mask_bits(0, 1);  // checking on for the draw over it
        // Covers both sprite pixels. The one stored with bit 15 must survive and its plain
        // neighbour must turn green.
        gr_draw_flat_rect(90, y - 5, 30, 10, 0x03E0);
        EXPECT_EQ(gr_vram_read(100, y), 0x801F) << "check " << check;
        EXPECT_EQ(gr_vram_read(101, y), 0x03E0) << "check " << check;
    }
}

TEST_F(GlRender, PerspectiveWeightsBendTheTextureCoordinate)
{
    for (int v = 0; v < 16; ++v) {
        for (int u = 0; u < 256; ++u) {
            at(256 + u, v) = uint16_t(1 + u);
        }
    }
    ASSERT_NO_FATAL_FAILURE(start());
    gr_set_color_modulation(128, 128, 128, 1);
    // A 64 x 8 quad with u 0..64 whose right edge is three times nearer (q = 3) than its left:
    // halfway across, u = 192 x 0.5 / (1 + 2 x 0.5) = 48 instead of the affine 32.
    const uint32_t tp = page(256, TP_15BIT);
    for (const bool persp : {true, false}) {
        const int y = persp ? 100 : 120;
        if (persp) {
            // One weight per vertex, in the vertex order of the triangle that follows. The affine
            // pass sets none and expects 32, so weights must not linger after the triangles they
            // were set for.
            gr_set_perspective_triangle(1, 1.0f, 3.0f, 1.0f);
        }
        gr_draw_textured_triangle(100, y, 0, 0, 164, y, 64, 0, 100, y + 8, 0, 8, 0, 0, tp);
        if (persp) {
            gr_set_perspective_triangle(1, 3.0f, 1.0f, 3.0f);
        }
        gr_draw_textured_triangle(164, y, 64, 0, 100, y + 8, 0, 8, 164, y + 8, 64, 8, 0, 0, tp);
    }
    // At x = 132 the diagonal shared by the two triangles crosses 4 rows down, so rows 101 and 106
    // test one triangle each. The affine quad lies 20 rows lower.
    for (const int y : {101, 106}) {
        EXPECT_NEAR(gr_vram_read(132, y), 1 + 48, 1) << y;
        EXPECT_EQ(gr_vram_read(132, y + 20), 1 + 32) << y;
    }
}

TEST_F(GlRender, BilinearEdgesKeepTheirColour)
{
    at(256, 0) = 0x001F;  // red
    at(257, 0) = 0x0000;  // transparent
    at(256, 1) = 0x001F;  // red
    at(257, 1) = 0x7C00;  // blue
    ASSERT_NO_FATAL_FAILURE(start(4));
    gr_fill_rect(0, 100, 64, 8, 0x03E0);
    gr_set_texture_filter(1);
    gr_set_color_modulation(128, 128, 128, 1);
    gr_draw_textured_rect(10, 100, 2, 1, 0, 0, 0, 0, page(256, TP_15BIT));
    gr_draw_textured_rect(10, 101, 2, 1, 0, 1, 0, 0, page(256, TP_15BIT));
    // The sprites may still be waiting in a batch, and the raw GL read below would not see them.
    gl_renderer_flush_cpu_uploads();
    // Row 100 and 101 of the scaled image, 4 target pixels per VRAM pixel.
    std::vector<uint8_t> rgba(size_t(8) * 4 * 2);
    using gl_impl::gl;
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, gl_impl::s_hr_fbo);
    gl.ReadPixels(40, 401, 8, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    gl.ReadPixels(40, 405, 8, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data() + 32);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    // 248 is a full 5-bit channel, 31 << 3. Any share of the transparent texel's black would lower
    // it.
    for (int i = 0; i < 4; ++i) {
        const uint8_t* p = &rgba[size_t(i) * 4];
        EXPECT_EQ(p[0], 248) << "red next to a transparent texel stays red, pixel " << i;
        EXPECT_EQ(p[2], 0) << i;
        const uint8_t* q = &rgba[size_t(4 + i) * 4];
        EXPECT_EQ(q[1], 248) << "the transparent texel shows the background, pixel " << i;
    }
    const uint8_t* mid = &rgba[32 + 3 * 4];  // last quarter of the red texel, next to blue
    EXPECT_GT(mid[2], 0) << "red and blue mix";
    EXPECT_LT(mid[0], 248);
}

}  // namespace
