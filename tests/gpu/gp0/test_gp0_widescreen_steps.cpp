// The decoder's widescreen steps, with the widescreen hooks scripted: where each adjustment sits
// relative to the drawing offset and the draw-area test, and how its answers are used.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gpu/gpu_gp0_internal.h"
#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws.h"
#include "tests/gpu/gp0/gp0_test_util.h"

using gpu_impl::g_gpu;

namespace {

// Filter for recorded(), so that state events and other backend calls do not enter the
// comparisons.
const std::initializer_list<int> kWsDraws = {FLAT_TRI, TEX_TRI, FLAT_RECT, TEX_RECT, TEX_RECT_SCALED, LINE};

// Runs the decoder against fake widescreen and precise-vertex hooks. A test scripts the answers in
// g_ws, sends words, then compares the filtered draws and, where it matters, the arguments logged
// in g_ws_calls.
class Gp0WidescreenSteps : public ::testing::Test {
protected:
    void SetUp() override
    {
        use_recording_backend();
        gpu_reset_state(1);
        reset_fake_pgxp();
        reset_fake_ws();
        gpu_ws_reset_for_tests();
        gpu_ws_set_full_2d(1);  // the gate counts every frame as gameplay
        gpu_write_gp1(0x08000001);  // a 320-pixel display, 240 lines
        draw_area(0, 0, 319, 239);
        // Comes last because the set-up itself sends words to the decoder.
        g_drawn.clear();
    }
    void TearDown() override
    {
        gpu_ws_reset_for_tests();
        g_b = &SW_BACKEND;
    }

    // Both fields are 11-bit two's complement, so the masks keep a negative value such as -3
    // (0x7FD) from spilling into its neighbours.
    static void offset(int x, int y) { gp0({0xE5000000 | uint32_t(y & 0x7FF) << 11 | uint32_t(x & 0x7FF)}); }
    // Nothing is masked here, so callers must pass non-negative coordinates that fit their fields;
    // y starts at bit 10.
    static void draw_area(int x1, int y1, int x2, int y2)
    {
        gp0({0xE3000000 | uint32_t(y1) << 10 | uint32_t(x1), 0xE4000000 | uint32_t(y2) << 10 | uint32_t(x2)});
    }
    // Native-wide at 16:9 on the 320-pixel display: 53 pixels each side, framebuffer at x 0.
    static void native_wide()
    {
        gpu_impl::ws_mode = 2;
        g_ws.nw_offset = 53;
        g_ws.fb_base = 0;
    }
    // Scales horizontal distances by 3/4, so a width of 16 becomes 12.
    static void squash_3_4()
    {
        gpu_impl::ws_mode = 1;
        gpu_impl::ws_xnum = 3;
        gpu_impl::ws_xden = 4;
    }
};

// The hook sees raw coordinates: 0 and 20 for the line, 7 and 8 for the 8-wide rectangle at x = 7.
// Its answer 50 and the offset 10 are then both added, so x = 20 is drawn at 80.
TEST_F(Gp0WidescreenSteps, HudShiftComesBeforeTheOffsetAndOnlyWithoutAnAnchorAddressForLinesAndPolygons)
{
    native_wide();
    g_ws.hud_shift = 50;
    offset(10, 0);
    g_drawn.clear();
    gp0({0x40000000 | WHITE, xy(20, 0), xy(0, 5)});
    gp0({0x20000000 | WHITE, xy(0, 0), xy(30, 0), xy(5, 9)});
    gp0({0x70000000 | WHITE, xy(7, 7)});
    EXPECT_EQ(g_ws_calls, (std::vector<std::vector<int>>{{WS_HUD, 0, 20}, {WS_HUD, 0, 30}, {WS_HUD, 7, 8}}));
    const std::vector<Drawn> shifted = {
        {LINE, {80, 0, 60, 5, 0x7FFF}, 0},
        {FLAT_TRI, {60, 0, 90, 0, 65, 9, 0x7FFF}, 0},
        {FLAT_RECT, {67, 7, 8, 8, 0x7FFF}, 0},
    };
    EXPECT_EQ(recorded(kWsDraws), shifted);

    // A sprite anchor address leaves lines and polygons alone; rectangles still ask.
    gpu_impl::ws_anchor_addr = 0x80010000;
    g_drawn.clear();
    g_ws_calls.clear();
    gp0({0x40000000 | WHITE, xy(20, 0), xy(0, 5)});
    gp0({0x20000000 | WHITE, xy(0, 0), xy(30, 0), xy(5, 9)});
    gp0({0x70000000 | WHITE, xy(7, 7)});
    EXPECT_EQ(g_ws_calls, (std::vector<std::vector<int>>{{WS_HUD, 7, 8}}));
    // Only the offset is left: 20 + 10.
    EXPECT_EQ(recorded({LINE})[0].args[0], 30);
}

// Shift and offset add up to 47. The precise x of 10.5 must move along to 57.5, while the other
// two vertices, which have no precise entry, use their integer positions: 30 + 47 = 77 and 10 + 47
// = 57.
TEST_F(Gp0WidescreenSteps, PreciseVerticesFollowTheHudShift)
{
    native_wide();
    g_ws.hud_shift = -53;
    g_fake_geometry_correction = 1;
    offset(100, 0);
    const uint32_t p0 = xy(10, 20), p1 = xy(30, 20), p2 = xy(10, 40);
    // The entry is keyed by the address and value of the first vertex word, which the loop below
    // sends from 0x1000 + 4 * 1.
    g_fake_precise.push_back({0x1004, p0, 10 * FIX + FIX / 2, 20 * FIX});
    g_drawn.clear();
    const uint32_t words[4] = {0x20000000, p0, p1, p2};
    for (uint32_t i = 0; i < 4; ++i) {
        gpu_set_gp0_source(0x1000 + 4 * i);
        gpu_write_gp0(words[i]);
    }
    const std::vector<Drawn> expected = {
        {PRECISE, {1, 57 * FIX + FIX / 2, 20 * FIX, 77 * FIX, 20 * FIX, 57 * FIX, 40 * FIX}, 0},
    };
    EXPECT_EQ(recorded({PRECISE}), expected);
}

// The rectangles are 8 wide. At -60 the last column is -53, just inside the left margin; at -61 it
// is -54 and the draw is dropped.
TEST_F(Gp0WidescreenSteps, NativeWideWidensTheHorizontalDrawAreaTest)
{
    struct Case {
        const char* what;
        int x;
        bool wide, drawn;
    };
    const Case cases[] = {
        {"right of the area, plain", 330, false, false},
        {"right of the area, wide", 330, true, true},
        {"last wide column", 372, true, true},  // 0 + 53 + 320 - 1
        {"past the wide copy", 373, true, false},
        {"left margin", -60, true, true},       // 8 wide: reaches -53
        {"past the left margin", -61, true, false},
    };
    for (const Case& c : cases) {
        // Each case starts with widening off, since the previous one may have left it on.
        reset_fake_ws();
        gpu_impl::ws_mode = 0;
        if (c.wide) {
            native_wide();
        }
        g_drawn.clear();
        gp0({0x70000000 | WHITE, xy(c.x, 10)});
        EXPECT_EQ(recorded(kWsDraws).size(), c.drawn ? 1u : 0u) << c.what;
    }

    // No wide copy behind the draw area: no widening.
    native_wide();
    // The draw area starts at x = 0, so a framebuffer at 640 does not match it and x = 330 is
    // outside again.
    g_ws.fb_base = 640;
    g_drawn.clear();
    gp0({0x70000000 | WHITE, xy(330, 10)});
    EXPECT_TRUE(recorded(kWsDraws).empty());
}

// A covering shape grows by 53 on both sides: 320 + 106 = 426 from -53. The quad spans -5 to 330,
// so it becomes a rectangle 335 + 106 = 441 wide from -58. Heights stay as they are and y only
// takes the offset 8.
TEST_F(Gp0WidescreenSteps, FullScreenRectanglesAndQuadsCoverTheWideMargins)
{
    native_wide();
    offset(0, 8);
    g_drawn.clear();
    gp0({0x60000000 | WHITE, xy(0, 0), xy(320, 240)});
    gp0({0x28000000 | WHITE, xy(-5, -5), xy(330, -5), xy(-5, 250), xy(330, 250)});
    gp0({0x60000000 | WHITE, xy(1, 0), xy(320, 240)});  // does not start at the display's left edge
    const std::vector<Drawn> expected = {
        {FLAT_RECT, {-53, 8, 426, 240, 0x7FFF}, 0},
        {FLAT_RECT, {-58, 3, 441, 255, 0x7FFF}, 0},
        {FLAT_RECT, {1, 8, 320, 240, 0x7FFF}, 0},
    };
    EXPECT_EQ(recorded(kWsDraws), expected);
}

// The wide clear gets the framebuffer base, y, height and colour, but not the fill's x or width.
// The second fill starts at 320, just past the displayed columns 0 to 319, and causes none.
TEST_F(Gp0WidescreenSteps, FillOfADisplayedFramebufferAlsoClearsItsWideCopy)
{
    native_wide();
    gp0({0x020000FF, xy(13, 4), xy(20, 6)});
    gp0({0x020000FF, xy(320, 4), xy(20, 6)});
    EXPECT_EQ(recorded({WIDE_CLEAR}), (std::vector<Drawn>{{WIDE_CLEAR, {0, 4, 6, 0x001F}, 0}}));
}

// Positions scale about a fixed point. A tag supplies it: anchor 0 turns 100 into 75. For an
// untagged HUD sprite it depends on the screen third: 320 - 20 * 3/4 = 305 on the right, 160 - 8 *
// 3/4 = 154 in the middle, 40 * 3/4 = 30 on the left. The texture span stays 16 wide, and a sprite
// whose width does not change takes the unscaled path.
TEST_F(Gp0WidescreenSteps, VariableTexturedRectangleSquash)
{
    squash_3_4();
    const uint32_t tex = 5u << 8 | 4u;
    struct Case {
        const char* what;
        int tagged, anchor, hud_sprt, x, w;
        Drawn drawn;
    };
    const Case cases[] = {
        {"tag anchor 0", 1, 0, 0, 100, 16, {TEX_RECT_SCALED, {75, 2, 12, 10, 4, 5, 20, 15, 0, 0, 0}, 0}},
        {"halves round away from zero", 1, 50, 0, 47, 1, {TEX_RECT, {48, 2, 1, 10, 4, 5, 0, 0, 0}, 0}},
        {"right third", 0, 0, 1, 300, 16, {TEX_RECT_SCALED, {305, 2, 12, 10, 4, 5, 20, 15, 0, 0, 0}, 0}},
        {"middle third", 0, 0, 1, 152, 16, {TEX_RECT_SCALED, {154, 2, 12, 10, 4, 5, 20, 15, 0, 0, 0}, 0}},
        {"left third", 0, 0, 1, 40, 16, {TEX_RECT_SCALED, {30, 2, 12, 10, 4, 5, 20, 15, 0, 0, 0}, 0}},
        {"no rule applies", 0, 0, 0, 100, 16, {TEX_RECT, {100, 2, 16, 10, 4, 5, 0, 0, 0}, 0}},
    };
    // Opened to the full VRAM so that the draw-area test cannot decide a case.
    draw_area(0, 0, 1023, 511);
    for (const Case& c : cases) {
        g_ws.tagged = c.tagged;
        g_ws.anchor = c.anchor;
        gpu_impl::ws_hud_sprt = c.hud_sprt;
        g_drawn.clear();
        gp0({0x64000000, xy(c.x, 2), tex, xy(c.w, 10)});
        EXPECT_EQ(recorded(kWsDraws), std::vector<Drawn>{c.drawn}) << c.what;
    }
}

// A positive answer replaces the width and uses the returned x = 42, 0 keeps the sprite at its own
// x = 50, and -1 drops it. Dots take the new x but ignore the width, even when it is -1.
TEST_F(Gp0WidescreenSteps, FixedSpriteSquashAnswers)
{
    squash_3_4();
    const uint32_t tex = 5u << 8 | 4u;
    struct Case {
        const char* what;
        uint32_t op;
        int width;
        std::vector<Drawn> drawn;
    };
    const Case cases[] = {
        {"8x8 narrowed", 0x74, 6, {{TEX_RECT_SCALED, {42, 9, 6, 8, 4, 5, 12, 13, 0, 0, 0}, 0}}},
        {"8x8 unchanged", 0x74, 0, {{TEX_RECT, {50, 9, 8, 8, 4, 5, 0, 0, 0}, 0}}},
        {"8x8 dropped", 0x74, -1, {}},
        {"flat 16x16 narrowed", 0x78, 12, {{FLAT_RECT, {42, 9, 12, 16, 0x7FFF}, 0}}},
        {"a dot keeps its size", 0x68, 3, {{FLAT_RECT, {42, 9, 1, 1, 0x7FFF}, 0}}},
        {"a dot is never dropped", 0x6C, -1, {{TEX_RECT, {42, 9, 1, 1, 4, 5, 0, 0, 0}, 0}}},
    };
    for (const Case& c : cases) {
        g_ws.sprt_width = c.width;
        g_ws.sprt_x = 42;
        g_drawn.clear();
        g_ws_calls.clear();
        // Bit 2 of the opcode means textured, which adds a third word; the flat form carries its
        // colour in the first.
        if (c.op & 4) {
            gp0({c.op << 24, xy(50, 9), tex});
        } else {
            gp0({c.op << 24 | WHITE, xy(50, 9)});
        }
        EXPECT_EQ(recorded(kWsDraws), c.drawn) << c.what;
        ASSERT_FALSE(g_ws_calls.empty()) << c.what;
        // Bits 3 and 4 of the opcode select the size, so the hook must be told 1 for 0x68 and
        // 0x6C, 8 for 0x74 and 16 for 0x78.
        EXPECT_EQ(g_ws_calls[0][3], (c.op & 0x18) == 0x08 ? 1 : (c.op & 0x18) == 0x10 ? 8 : 16) << c.what;
    }
}

// The right edge at 132 moves to 100 + 32 * 3/4 = 124 while the left edge sits on the anchor,
// giving width 24. Height and the 32x32 texture span are untouched, and the upright quad is drawn
// as a scaled rectangle.
TEST_F(Gp0WidescreenSteps, TaggedTexturedQuadIsSquashedAboutItsAnchor)
{
    squash_3_4();
    g_ws.tagged = 1;
    g_ws.anchor = 100;
    gp0({0x2C000000, xy(100, 0), 0, xy(132, 0), tex(32, 0), xy(100, 32), tex(0, 32), xy(132, 32), tex(32, 32)});
    EXPECT_EQ(recorded(kWsDraws),
              (std::vector<Drawn>{{TEX_RECT_SCALED, {100, 0, 24, 32, 0, 0, 32, 32, 0, 0, 0}, 0}}));
}

}  // namespace
