// GP0 polygons: decoding, limits, culling, quad splitting and rectangle shortcuts, and the precise
// and perspective data handed to the backend before each triangle.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gpu/gpu_gp0_internal.h"
#include "tests/gpu/gp0/gp0_test_util.h"

using gpu_impl::g_gpu;

namespace {

// Only the polygon draw calls, so a test can ignore the state calls around them. The array behind
// this namespace-scope list lives as long as the list.
const std::initializer_list<int> kDraws = {FLAT_TRI, GOURAUD_TRI, TEX_TRI, SHADED_TEX_TRI, FLAT_RECT, TEX_RECT,
                                           TEX_RECT_SCALED};

// Words as DMA would deliver them from guest RAM at addr.
void gp0_from(uint32_t addr, std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words) {
        // The source address is set anew for each word and moves on by 4, so word n of the command
        // is known to come from addr + 4n.
        gpu_set_gp0_source(addr);
        gpu_write_gp0(w);
        addr += 4;
    }
}


class Gp0Polygons : public ::testing::Test {
protected:
    void SetUp() override
    {
        use_recording_backend();
        gpu_reset_state(1);
        reset_fake_pgxp();
        // These globals are not undone in TearDown, so a test that switches the correction on
        // relies on the next set-up to clear it.
        gpu_impl::s_texture_correction_enabled = 0;
        gpu_impl::s_texcorr = {};
        gp0({0xE3000000, 0xE4000000 | 511u << 10 | 1023u});
        g_drawn.clear();
    }
    void TearDown() override { g_b = &SW_BACKEND; }

    static void offset(int x, int y) { gp0({0xE5000000 | uint32_t(y & 0x7FF) << 11 | uint32_t(x & 0x7FF)}); }
    static void draw_area(int x1, int y1, int x2, int y2)
    {
        gp0({0xE3000000 | uint32_t(y1) << 10 | uint32_t(x1), 0xE4000000 | uint32_t(y2) << 10 | uint32_t(x2)});
    }
};

// The call expected for a triangle without depth weights: valid is 0, and 0.0f is recorded as bit
// pattern 0.
const Drawn kNoPerspective = {PERSPECTIVE, {0, 0, 0, 0}, 0};
const Drawn kNoPrecise = {PRECISE, {0, 0, 0, 0, 0, 0, 0}, 0};

TEST_F(Gp0Polygons, FlatAndGouraudTrianglesGetTheOffsetAndTheirColours)
{
    offset(5, 6);
    g_drawn.clear();
    gp0({0x220000FF, xy(0, 0), xy(10, 0), xy(0, 10)});
    gp0({0x300000FF, xy(1, 1), 0x0000FF00, xy(20, 1), 0x00FF0000, xy(1, 20)});
    // The order is part of the check: semi-transparency, then the perspective and precise data,
    // then the draw they belong to. Colours shrink to 5 bits a channel, so green 0xFF00 becomes
    // 0x03E0.
    const std::vector<Drawn> expected = {
        {SEMI, {1, 0}, 0},
        kNoPerspective,
        kNoPrecise,
        {FLAT_TRI, {5, 6, 15, 6, 5, 16, 0x001F}, 0},
        {SEMI, {0, 0}, 0},
        kNoPerspective,
        kNoPrecise,
        {GOURAUD_TRI, {6, 7, 0x001F, 25, 7, 0x03E0, 6, 26, 0x7C00}, 0},
    };
    EXPECT_EQ(g_drawn, expected);
}

TEST_F(Gp0Polygons, TexturedTrianglesTakeClutFromTheFirstAndPageFromTheSecondTextureWord)
{
    const uint32_t clut = 7u << 6 | 3u;  // x 48, y 7
    const uint32_t page = 0x1A5;         // x 5, y 0, semi 1, colours 3
    gp0({0x25102030, xy(0, 0), tex(1, 2, clut), xy(10, 0), tex(3, 4, page), xy(0, 10), tex(5, 6)});
    // Mode 1 in the SEMI call comes from this triangle's own page word, so the page has to be
    // applied before semi-transparency is set.
    const std::vector<Drawn> expected = {
        {MODULATION, {0x30, 0x20, 0x10, 1}, 0},
        {SEMI, {0, 1}, 0},
        kNoPerspective,
        kNoPrecise,
        kNoPerspective,
        {TEX_TRI, {0, 0, 1, 2, 10, 0, 3, 4, 0, 10, 5, 6, 48, 7, 0x1A5}, 0},
    };
    EXPECT_EQ(g_drawn, expected);
    EXPECT_EQ(g_gpu.texpage_x, 5);
    EXPECT_EQ(g_gpu.semi_transparency, 1);
    EXPECT_EQ(g_gpu.texpage_colors, 3);

    g_drawn.clear();
    gp0({0x37000010, xy(0, 0), tex(1, 2, clut), 0x00000020, xy(10, 0), tex(3, 4, 0x40), 0x00000030, xy(0, 10),
         tex(5, 6)});
    // Shaded textured triangles keep their vertex colours at full width, 0x10 staying 0x10, where
    // untextured shading reduces them to 15 bits.
    const std::vector<Drawn> shaded = {
        {SHADED_TEX_TRI, {0, 0, 1, 2, 0x10, 10, 0, 3, 4, 0x20, 0, 10, 5, 6, 0x30, 48, 7, 0x40, 1}, 0},
    };
    EXPECT_EQ(recorded(kDraws), shaded);
    EXPECT_EQ(recorded({SEMI}), (std::vector<Drawn>{{SEMI, {1, 2}, 0}}));
    EXPECT_TRUE(recorded({MODULATION}).empty());  // shaded textured passes raw with the draw
}

TEST_F(Gp0Polygons, TriangleExtentLimits)
{
    struct Case {
        int x1, y1, x2, y2;
        bool drawn;
    };
    // The distance between P1 and P2 counts too: in the second case they are 1023 - (-1) = 1024
    // apart, though neither is that far from P0.
    const Case cases[] = {
        {1023, 0, 0, 5, true},
        {1023, 0, -1, 5, false},  // 1024 wide
        {0, 511, 5, 0, true},
        {0, 511, 5, -1, false},   // 512 tall
    };
    for (const Case& c : cases) {
        g_drawn.clear();
        gp0({0x20000000, xy(0, 0), xy(c.x1, c.y1), xy(c.x2, c.y2)});
        EXPECT_EQ(recorded(kDraws).size(), c.drawn ? 1u : 0u) << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2;
    }
}

TEST_F(Gp0Polygons, ADroppedTexturedTriangleStillSetsThePage)
{
    // The triangle is 1200 wide, so nothing is drawn, but page 0x1FF must still reach the
    // registers, since later textured rectangles take their page from there.
    gp0({0x24000000, xy(-600, 0), tex(0, 0), xy(600, 0), tex(0, 0, 0x1FF), xy(0, 5), tex(0, 0)});
    EXPECT_TRUE(g_drawn.empty());
    EXPECT_EQ(g_gpu.texpage_x, 15);
    EXPECT_EQ(g_gpu.texpage_y, 1);
    EXPECT_EQ(g_gpu.semi_transparency, 3);
    EXPECT_EQ(g_gpu.texpage_colors, 3);
}

TEST_F(Gp0Polygons, TrianglesWhollyOutsideTheDrawAreaAreDropped)
{
    draw_area(100, 100, 200, 200);
    offset(50, 0);
    struct Case {
        int x0, y0, x1, y1, x2, y2;
        bool drawn;
    };
    // The test is on the bounding box: the last triangle spans 50 to 350 by 0 to 300 with no
    // corner inside the area and is kept, while 151 + 50 = 201 misses the right edge at 200.
    const Case cases[] = {
        {0, 150, 49, 150, 20, 160, false},   // right end lands on 99
        {0, 150, 50, 150, 20, 160, true},    // right end lands on 100
        {151, 150, 160, 150, 155, 160, false},
        {60, 201, 70, 220, 80, 230, false},  // below
        {60, 0, 70, 99, 80, 50, false},      // above
        {0, 0, 300, 300, 0, 300, true},      // around it
    };
    for (const Case& c : cases) {
        g_drawn.clear();
        gp0({0x20000000, xy(c.x0, c.y0), xy(c.x1, c.y1), xy(c.x2, c.y2)});
        EXPECT_EQ(recorded(kDraws).size(), c.drawn ? 1u : 0u) << c.x0 << "," << c.y0;
    }
}

TEST_F(Gp0Polygons, QuadsSplitIntoTwoTrianglesEachDroppedOnItsOwn)
{
    offset(300, 0);
    struct Case {
        const char* what;
        int p[4][2];
        std::vector<Drawn> drawn;
    };
    // The second triangle is P2, P1, P3. With P3 at 1000 and P1 at -100 it is 1100 wide and
    // dropped, while the first, even with P0 equal to P1, is still handed over.
    const Case cases[] = {
        {"both", {{0, 0}, {10, 0}, {0, 10}, {12, 12}},
         {{FLAT_TRI, {300, 0, 310, 0, 300, 10, 0x7FFF}, 0}, {FLAT_TRI, {300, 10, 310, 0, 312, 12, 0x7FFF}, 0}}},
        {"P3 1100 right of P1 and P2", {{-100, 0}, {-100, 0}, {-100, 10}, {1000, 10}},
         {{FLAT_TRI, {200, 0, 200, 0, 200, 10, 0x7FFF}, 0}}},
        {"P0 600 above", {{0, -600}, {10, 0}, {0, 10}, {12, 12}},
         {{FLAT_TRI, {300, 10, 310, 0, 312, 12, 0x7FFF}, 0}}},
        {"both oversized", {{-600, 0}, {600, 0}, {0, 10}, {-600, 12}}, {}},
    };
    for (const Case& c : cases) {
        g_drawn.clear();
        gp0({0x28000000 | WHITE, xy(c.p[0][0], c.p[0][1]), xy(c.p[1][0], c.p[1][1]), xy(c.p[2][0], c.p[2][1]),
             xy(c.p[3][0], c.p[3][1])});
        EXPECT_EQ(recorded(kDraws), c.drawn) << c.what;
    }
}

TEST_F(Gp0Polygons, ShadedAndTexturedQuadsPassTheirCornersToEachTriangle)
{
    // The colours are 8, 16, 24 and 32, which become 1 to 4 in 5 bits, so each corner can be told
    // apart in the calls.
    gp0({0x38000008, xy(0, 0), 0x00000010, xy(10, 0), 0x00000018, xy(0, 10), 0x00000020, xy(10, 10)});
    const std::vector<Drawn> shaded = {
        {GOURAUD_TRI, {0, 0, 1, 10, 0, 2, 0, 10, 3}, 0},
        {GOURAUD_TRI, {0, 10, 3, 10, 0, 2, 10, 10, 4}, 0},
    };
    EXPECT_EQ(recorded(kDraws), shaded);

    g_drawn.clear();
    // The last corner sits at y 12 so that the shape is no rectangle. Both triangles get the CLUT
    // of the first texture word, 0x41 for (16, 1), and the page of the second.
    gp0({0x3C000011, xy(0, 0), tex(1, 1, 0x41), 0x22, xy(10, 0), tex(2, 2, 0x85), 0x33, xy(0, 10), tex(3, 3), 0x44,
         xy(10, 12), tex(4, 4)});
    const std::vector<Drawn> shaded_textured = {
        {SHADED_TEX_TRI, {0, 0, 1, 1, 0x11, 10, 0, 2, 2, 0x22, 0, 10, 3, 3, 0x33, 16, 1, 0x85, 0}, 0},
        {SHADED_TEX_TRI, {0, 10, 3, 3, 0x33, 10, 0, 2, 2, 0x22, 10, 12, 4, 4, 0x44, 16, 1, 0x85, 0}, 0},
    };
    EXPECT_EQ(recorded(kDraws), shaded_textured);
}

TEST_F(Gp0Polygons, TexturedQuadThatIsARectangleBecomesOne)
{
    const uint32_t clut = 2u << 6 | 1u;  // x 16, y 2
    struct Case {
        const char* what;
        int xl, xr;  // x of P0/P2 and of P1/P3
        int ul, ur, vt, vb;
        Drawn drawn;
    };
    // A texture span equal to the 32-pixel size gives the plain rectangle, a span of 64 the scaled
    // one. Mirrored, the left edge x 10 belongs to P1 with u 32, so u runs from 32 down to 0.
    const Case cases[] = {
        {"one to one", 10, 42, 0, 32, 0, 32, {TEX_RECT, {10, 5, 32, 32, 0, 0, 16, 2, 0x12}, 0}},
        {"scaled", 10, 42, 0, 64, 0, 64, {TEX_RECT_SCALED, {10, 5, 32, 32, 0, 0, 64, 64, 16, 2, 0x12}, 0}},
        {"mirrored", 42, 10, 0, 32, 0, 32, {TEX_RECT_SCALED, {10, 5, 32, 32, 32, 0, 0, 32, 16, 2, 0x12}, 0}},
    };
    for (const Case& c : cases) {
        g_drawn.clear();
        gp0({0x2C808080, xy(c.xl, 5), tex(c.ul, c.vt, clut), xy(c.xr, 5), tex(c.ur, c.vt, 0x12), xy(c.xl, 37),
             tex(c.ul, c.vb), xy(c.xr, 37), tex(c.ur, c.vb)});
        EXPECT_EQ(recorded(kDraws), std::vector<Drawn>{c.drawn}) << c.what;
        EXPECT_EQ(recorded({MODULATION}), (std::vector<Drawn>{{MODULATION, {0x80, 0x80, 0x80, 0}, 0}})) << c.what;
    }

    // Texture coordinates that do not follow the corners: two triangles.
    g_drawn.clear();
    // u is 31 at the last corner but 32 at the one above it, so no single rectangle describes the
    // mapping.
    gp0({0x2C808080, xy(10, 5), tex(0, 0, clut), xy(42, 5), tex(32, 0, 0x12), xy(10, 37), tex(0, 32), xy(42, 37),
         tex(31, 32)});
    EXPECT_EQ(recorded({TEX_TRI}).size(), 2u);
}

TEST_F(Gp0Polygons, SemiTransparentAxisAlignedFlatQuadIsOneRectangle)
{
    struct Case {
        const char* what;
        uint32_t cmd;
        int p[4][2];
        std::vector<int> kinds;
    };
    const Case cases[] = {
        {"opaque", 0x28000000, {{10, 10}, {50, 10}, {10, 40}, {50, 40}}, {FLAT_TRI, FLAT_TRI}},
        {"semi", 0x2A000000, {{10, 10}, {50, 10}, {10, 40}, {50, 40}}, {FLAT_RECT}},
        {"semi, other corner order", 0x2A000000, {{50, 40}, {10, 10}, {10, 40}, {50, 10}}, {FLAT_RECT}},
        {"semi, not a rectangle", 0x2A000000, {{10, 10}, {50, 10}, {10, 40}, {51, 40}}, {FLAT_TRI, FLAT_TRI}},
        {"semi, zero height", 0x2A000000, {{10, 10}, {50, 10}, {10, 10}, {50, 10}}, {FLAT_TRI, FLAT_TRI}},
    };
    for (const Case& c : cases) {
        g_drawn.clear();
        gp0({c.cmd, xy(c.p[0][0], c.p[0][1]), xy(c.p[1][0], c.p[1][1]), xy(c.p[2][0], c.p[2][1]),
             xy(c.p[3][0], c.p[3][1])});
        std::vector<int> kinds;
        for (const Drawn& d : recorded(kDraws)) {
            kinds.push_back(d.kind);
        }
        EXPECT_EQ(kinds, c.kinds) << c.what;
    }
    g_drawn.clear();
    offset(1, 2);
    gp0({0x2A000000, xy(10, 10), xy(50, 10), xy(10, 40), xy(50, 40)});
    // The size is the distance between the corners, 50 - 10 = 40 by 40 - 10 = 30, and the offset
    // moves only the position.
    EXPECT_EQ(recorded(kDraws), (std::vector<Drawn>{{FLAT_RECT, {11, 12, 40, 30, 0}, 0}}));
}

TEST_F(Gp0Polygons, FullScreenFlatQuadIsOneRectangleWithoutTheDrawAreaTest)
{
    // An area the quad cannot reach makes the shortcut visible: a quad treated as triangles is
    // culled and leaves no calls at all.
    draw_area(600, 300, 700, 400);  // far from the quad
    offset(3, 4);
    struct Case {
        const char* what;
        int hres1, right, bottom;
        bool rect;
    };
    // The offset does not count towards covering the screen: 319 + 3 would pass 320, yet that quad
    // is not taken. The right and bottom edges must themselves reach the display size, 320 or 256
    // by 240.
    const Case cases[] = {
        {"320 x 240 covered", 1, 330, 250, true},
        {"320 wide display, quad ends at 319", 1, 319, 250, false},
        {"256 wide display", 0, 300, 240, true},
        {"one line short", 1, 330, 239, false},
    };
    for (const Case& c : cases) {
        gpu_write_gp1(0x08000000u | uint32_t(c.hres1));
        g_drawn.clear();
        gp0({0x28000000 | WHITE, xy(-5, -5), xy(c.right, -5), xy(-5, c.bottom), xy(c.right, c.bottom)});
        const std::vector<Drawn> expect =
            c.rect ? std::vector<Drawn>{{SEMI, {0, 0}, 0}, {FLAT_RECT, {-2, -1, c.right + 5, c.bottom + 5, 0x7FFF}, 0}}
                   : std::vector<Drawn>{};  // otherwise culled by the draw area
        EXPECT_EQ(g_drawn, expect) << c.what;
    }
}

TEST_F(Gp0Polygons, PreciseVerticesCarryTheDecodersOwnAdjustment)
{
    g_fake_geometry_correction = 1;
    offset(100, 50);
    g_drawn.clear();
    const uint32_t p0 = xy(10, 20), p1 = xy(30, 20), p2 = xy(10, 40);
    // Only P0 has a precise position, (10.5, 20 + 3/65536); that one hit is enough for valid 1,
    // and the other two vertices go along as whole 16.16 values. The odd 3 shows that no fraction
    // bits are lost when the offset is added.
    g_fake_precise.push_back({0x1004, p0, 10 * FIX + FIX / 2, 20 * FIX + 3});
    gp0_from(0x1000, {0x20000000, p0, p1, p2});
    const std::vector<Drawn> expected = {
        {PRECISE, {1, 110 * FIX + FIX / 2, 70 * FIX + 3, 130 * FIX, 70 * FIX, 110 * FIX, 90 * FIX}, 0},
    };
    EXPECT_EQ(recorded({PRECISE}), expected);
    EXPECT_EQ(g_precise_lookups, (std::vector<Lookup>{{0x1004, p0}, {0x1008, p1}, {0x100C, p2}}));
}

TEST_F(Gp0Polygons, PreciseLookupsForQuadTrianglesAndUnknownSources)
{
    g_fake_geometry_correction = 1;
    const uint32_t p0 = xy(0, 0), p1 = xy(10, 0), p2 = xy(0, 10), p3 = xy(10, 10);
    gp0_from(0x2000, {0x28000000, p0, p1, p2, p3});
    // Each triangle of the quad looks up its own three vertices, so P1 and P2 are asked for twice,
    // in drawing order.
    const std::vector<Lookup> quad = {{0x2004, p0}, {0x2008, p1}, {0x200C, p2},
                                      {0x200C, p2}, {0x2008, p1}, {0x2010, p3}};
    EXPECT_EQ(g_precise_lookups, quad);
    EXPECT_EQ(recorded({PRECISE}), (std::vector<Drawn>{kNoPrecise, kNoPrecise}));  // nothing recorded

    g_precise_lookups.clear();
    gpu_reset_state(0);  // the source becomes unknown: look up by value
    gp0({0x20000000, p0, p1, p2});
    EXPECT_EQ(g_precise_lookups,
              (std::vector<Lookup>{{0xFFFFFFFF, p0}, {0xFFFFFFFF, p1}, {0xFFFFFFFF, p2}}));

    g_precise_lookups.clear();
    g_fake_geometry_correction = 0;
    gp0_from(0x2000, {0x20000000, p0, p1, p2});
    EXPECT_TRUE(g_precise_lookups.empty());
}

TEST_F(Gp0Polygons, PerspectiveWeightsAreOneOverDepthScaledToTheNearest)
{
    gpu_impl::s_texture_correction_enabled = 1;
    const uint32_t p0 = xy(0, 0), p1 = xy(10, 0), p2 = xy(0, 10);
    // Vertex words 1, 3 and 5, at RAM addresses taken without the segment bits.
    g_fake_depth = {{0x2004, p0, 100}, {0x200C, p1, 200}, {0x2014, p2, 400}};
    // Address 0x80002000 is looked up as 0x2000. A textured vertex takes two words, which puts the
    // vertices at offsets 4, 12 and 20.
    gp0_from(0x80002000, {0x24000000, p0, tex(0, 0), p1, tex(0, 0), p2, tex(0, 0)});
    // Depths 100, 200 and 400 give about 1, 0.5 and 0.25 after division by the largest weight. The
    // expectation repeats that float arithmetic because the comparison is bit for bit.
    const float w0 = 1.0f / 100, w1 = 1.0f / 200, w2 = 1.0f / 400;
    const std::vector<Drawn> expected = {
        kNoPerspective, kNoPrecise, kNoPerspective,
        {PERSPECTIVE, {1, float_bits(w0 / w0), float_bits(w1 / w0), float_bits(w2 / w0)}, 0},
    };
    EXPECT_EQ(recorded({PERSPECTIVE, PRECISE}), expected);
    EXPECT_EQ(g_depth_lookups, (std::vector<Lookup>{{0x2004, p0}, {0x200C, p1}, {0x2014, p2}}));
    EXPECT_EQ(gpu_impl::s_texcorr.calls, 1u);
    EXPECT_EQ(gpu_impl::s_texcorr.delivered, 1u);
}

TEST_F(Gp0Polygons, PerspectiveWeightsAreWithheldWithoutCompleteData)
{
    const uint32_t p0 = xy(0, 0), p1 = xy(10, 0), p2 = xy(0, 10);
    const std::initializer_list<uint32_t> triangle = {0x24000000, p0, tex(0, 0), p1, tex(0, 0), p2, tex(0, 0)};
    g_fake_depth = {{0x2004, p0, 100}, {0x200C, p1, 0}, {0x2014, p2, 400}};

    gp0_from(0x2000, triangle);  // switched off
    gpu_impl::s_texture_correction_enabled = 1;
    gp0_from(0x2000, triangle);  // the middle vertex has no depth
    gpu_reset_state(0);
    gp0(triangle);               // no source address

    for (const Drawn& d : recorded({PERSPECTIVE})) {
        EXPECT_EQ(d, kNoPerspective);
    }
    const auto& s = gpu_impl::s_texcorr;
    // Each run is counted once in calls and once under its own reason, and the reasons add up to
    // the three calls.
    EXPECT_EQ(s.calls, 3u);
    EXPECT_EQ(s.off, 1u);
    EXPECT_EQ(s.depth_missing, 1u);
    EXPECT_EQ(s.no_source, 1u);
    EXPECT_EQ(s.delivered, 0u);
    // Both come from the second run: P0 is found, P1 fails, and P2 is no longer asked for; the
    // other runs look nothing up.
    EXPECT_EQ(g_depth_lookups.size(), 2u);  // stopped at the vertex without depth
}

}  // namespace
