// The GP0 decoder's environment, fill, copy, line and rectangle commands, seen through the exact
// backend calls they make (fills and copies also in VRAM).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gpu/gpu_gp0_internal.h"
#include "tests/gpu/gp0/gp0_test_util.h"

using gpu_impl::g_gpu;

namespace {

// The y goes in from bit 10 and x from bit 0, unmasked, so x must stay within 0 to 1023: (16, 600)
// with 0xE3 gives 0xE3096010.
uint32_t area_corner(uint32_t op, int x, int y) { return op << 24 | uint32_t(y) << 10 | uint32_t(x); }

// Each test starts from a reset GPU with the drawing area opened to all of VRAM, no drawing offset
// and an empty record.
class Gp0Exec : public ::testing::Test {
protected:
    void SetUp() override
    {
        use_recording_backend();
        gpu_reset_state(1);
        reset_fake_pgxp();
        draw_area(0, 0, 1023, 511);
        // Cleared only now because the area commands above have themselves been recorded and would
        // otherwise head every expected list.
        g_drawn.clear();
        // No drawing offset seen in this frame yet (a reset keeps the frame's statistics).
        g_doff_min_this = INT32_MAX;
        // The minimum starts above and the maximum below the range of an 11-bit offset, so the
        // first offset replaces both.
        g_doff_max_this = -INT32_MAX;
        g_doff_cnt_this = 0;
    }
    // g_b is global, so a later test outside this fixture would otherwise still record instead of
    // draw.
    void TearDown() override { g_b = &SW_BACKEND; }

    static void draw_area(int x1, int y1, int x2, int y2) { gp0({area_corner(0xE3, x1, y1), area_corner(0xE4, x2, y2)}); }
    // Both offsets are 11-bit two's complement, so negative values are masked: (-3, 4) becomes
    // 0xE50027FD.
    static void offset(int x, int y) { gp0({0xE5000000 | uint32_t(y & 0x7FF) << 11 | uint32_t(x & 0x7FF)}); }
};

TEST_F(Gp0Exec, DrawModeSetsTheTexturePageRegistersAndNothingElse)
{
    // Sets every field at once: x in bits 0-3, y in bit 4, semi-transparency in 5-6, colours in
    // 7-8, then one bit each for dithering, drawing to the display and texture disable.
    gp0({0xE1000000 | 0x3FFF});
    EXPECT_EQ(g_gpu.texpage_x, 15);
    EXPECT_EQ(g_gpu.texpage_y, 1);
    EXPECT_EQ(g_gpu.semi_transparency, 3);
    EXPECT_EQ(g_gpu.texpage_colors, 3);
    EXPECT_EQ(g_gpu.dither_enabled, 1);
    EXPECT_EQ(g_gpu.draw_to_display, 1);
    EXPECT_EQ(g_gpu.texture_disable, 1);
    gp0({0xE1000000 | 0x0125});  // x 5, semi 1, colours 2
    EXPECT_EQ(g_gpu.texpage_x, 5);
    EXPECT_EQ(g_gpu.texpage_y, 0);
    EXPECT_EQ(g_gpu.semi_transparency, 1);
    EXPECT_EQ(g_gpu.texpage_colors, 2);
    EXPECT_EQ(g_gpu.texture_disable, 0);
    EXPECT_TRUE(g_drawn.empty());
}

TEST_F(Gp0Exec, EnvironmentCommandsReachTheBackend)
{
    // Only the low 20 bits make the texture window, so the F on top of 0xFABCDE is dropped; bits 0
    // and 1 of the 0xE6 word are set and check.
    gp0({0xE2FABCDE, 0xE6000003});
    draw_area(16, 600, 1000, 700);  // ten bits each: 600 stays 600
    // Each corner word sends the whole area, so the first call still carries the old lower right
    // corner (1023, 511).
    const std::vector<Drawn> expected = {
        {TEX_WINDOW, {0xABCDE}, 0},
        {MASK, {1, 1}, 0},
        {DRAW_AREA, {16, 600, 1023, 511}, 0},
        {WIDE_DISABLE, {}, 0},
        {DRAW_AREA, {16, 600, 1000, 700}, 0},
        {WIDE_DISABLE, {}, 0},
    };
    EXPECT_EQ(g_drawn, expected);
    EXPECT_EQ(g_gpu.texture_window_value, 0xABCDEu);
    EXPECT_EQ(g_gpu.draw_area_top, 600);
    EXPECT_EQ(g_gpu.draw_area_bottom, 700);
    EXPECT_EQ(g_gpu.set_mask_bit, 1);
    EXPECT_EQ(g_gpu.check_mask_bit, 1);
}

TEST_F(Gp0Exec, DrawingOffsetIsSignExtendedAndTracked)
{
    struct Case {
        uint32_t bits;
        int x, y;
    };
    // Bit 10 is the sign: 0x3FF is 1023, 0x400 is -1024 and 0x7FE is -2.
    const Case cases[] = {
        {0x7FFu << 11, 0, -1},
        {0x3FFu << 11 | 0x3FF, 1023, 1023},
        {0x400u << 11 | 0x400, -1024, -1024},
        {5u << 11 | 0x7FE, -2, 5},
    };
    for (const Case& c : cases) {
        gp0({0xE5000000 | c.bits});
        EXPECT_EQ(g_gpu.draw_offset_x, c.x) << std::hex << c.bits;
        EXPECT_EQ(g_gpu.draw_offset_y, c.y) << std::hex << c.bits;
        EXPECT_EQ(g_drawn.back(), (Drawn{DRAW_OFFSET, {c.x, c.y}, 0}));
    }
    EXPECT_EQ(g_doff_min_this, -1024);
    EXPECT_EQ(g_doff_max_this, 1023);
    EXPECT_EQ(g_doff_cnt_this, 4u);
}

TEST_F(Gp0Exec, FillIgnoresOffsetAndDrawAreaAndRoundsToSixteen)
{
    offset(100, 100);
    draw_area(500, 500, 600, 600);
    set_pixel(32, 10, 0x1234);
    // x 13 rounds down to 0 and width 20 up to 32, so columns 0 to 31 are filled and the marker at
    // 32 survives.
    gp0({0x020000FF, xy(13, 10), xy(20, 2)});
    EXPECT_EQ(recorded({FILL}), (std::vector<Drawn>{{FILL, {0, 10, 32, 2, 0x001F}, 0}}));
    EXPECT_EQ(pixel(0, 10), 0x001F);
    EXPECT_EQ(pixel(31, 11), 0x001F);
    EXPECT_EQ(pixel(32, 10), 0x1234);
    EXPECT_EQ(pixel(0, 12), 0);
}

TEST_F(Gp0Exec, FillSizes)
{
    struct Case {
        uint32_t pos, size;
        std::vector<int> args;
    };
    // Width 0x3F1 rounds up to 0x400, a full row, while x 0x3FF rounds down to 0x3F0 and heights
    // are taken as they are.
    const Case cases[] = {
        {xy(0x3FF, 0x1FF), xy(0x3F1, 0x1FF), {0x3F0, 0x1FF, 0x400, 0x1FF, 0x7FFF}},
        {xy(16, 0), xy(0, 5), {16, 0, 0, 5, 0x7FFF}},  // a width of 0 stays 0
        {xy(0, 0), xy(16, 0), {0, 0, 16, 0, 0x7FFF}},
    };
    for (const Case& c : cases) {
        g_drawn.clear();
        gp0({0x02000000 | WHITE, c.pos, c.size});
        EXPECT_EQ(g_drawn, (std::vector<Drawn>{{FILL, c.args, 0}}));
    }
}

TEST_F(Gp0Exec, CopyOfSizeZeroMovesTheWholeVram)
{
    set_pixel(0, 5, 0x0AAA);
    set_pixel(1, 5, 0x0BBB);
    set_pixel(1, 511, 0x0CCC);
    offset(7, 7);
    // Every pixel moves one column left. The pixel at x 0 is overwritten by its neighbour yet must
    // arrive at x 1023, so the copy has to read it first; the offset of 7 must not show.
    gp0({0x80000000, xy(1, 0), xy(0, 0), 0});
    EXPECT_EQ(recorded({COPY}), (std::vector<Drawn>{{COPY, {1, 0, 0, 0, 1024, 512}, 0}}));
    EXPECT_EQ(pixel(0, 5), 0x0BBB);
    EXPECT_EQ(pixel(1023, 5), 0x0AAA);  // the source wrapped round to x 0
    EXPECT_EQ(pixel(0, 511), 0x0CCC);
}

TEST_F(Gp0Exec, LinesAreLimitedByLengthAndCulledByTheirBox)
{
    offset(10, 20);
    draw_area(0, 0, 300, 200);
    struct Case {
        const char* what;
        int x0, y0, x1, y1;
        bool drawn;
    };
    // With the offset (10, 20) added, -11 ends at -1 and misses the area while -10 touches column
    // 0; 181 lands on 201, below row 200, and 291 on 301, right of column 300.
    const Case cases[] = {
        {"1024 apart", -1, 0, 1023, 0, false},
        {"1023 apart", 0, 0, 1023, 0, true},
        {"511 tall", 0, 0, 0, 511, true},
        {"512 tall", 0, -1, 0, 511, false},
        {"left of the area", -30, 0, -11, 5, false},
        {"touches the left edge", -30, 0, -10, 5, true},
        {"below the area", 0, 181, 5, 190, false},
        {"right of the area", 291, 0, 400, 0, false},
    };
    for (const Case& c : cases) {
        g_drawn.clear();
        gp0({0x42000000 | WHITE, xy(c.x0, c.y0), xy(c.x1, c.y1)});
        // A dropped line must not even set semi-transparency, so its list is empty.
        const std::vector<Drawn> expect =
            c.drawn ? std::vector<Drawn>{{SEMI, {1, 0}, 0}, {LINE, {c.x0 + 10, c.y0 + 20, c.x1 + 10, c.y1 + 20, 0x7FFF}, 0}}
                    : std::vector<Drawn>{};
        EXPECT_EQ(g_drawn, expect) << c.what;
    }
}

TEST_F(Gp0Exec, ShadedLineCarriesBothColours)
{
    gp0({0xE1000040});  // semi-transparency mode 2
    gp0({0x500000FF, xy(1, 2), 0x00FF0000, xy(30, 40)});
    // Mode 2 is passed although opcode 0x50 leaves semi-transparency off.
    const std::vector<Drawn> expected = {{SEMI, {0, 2}, 0}, {SHADED_LINE, {1, 2, 0x001F, 30, 40, 0x7C00}, 0}};
    EXPECT_EQ(g_drawn, expected);
}

TEST_F(Gp0Exec, MonochromeVariableRectangleSizes)
{
    struct Case {
        uint32_t size;
        int w, h;  // 0 x 0: dropped
    };
    // The width field is 16 bits here: 0x0400 has no bits below bit 10 and still gives 1023.
    // Height 0x0300 is 768 and is cut to 511.
    const Case cases[] = {
        {0x00010400, 1023, 1},  // any of bits 10-15 gives the widest
        {0x0001FFFF, 1023, 1},
        {0x002003FF, 1023, 32},
        {0x03000010, 16, 511},  // taller than 511
        {0x00010000, 0, 0},     // no width
        {0x00000010, 0, 0},     // no height
    };
    offset(-3, 4);
    for (const Case& c : cases) {
        g_drawn.clear();
        gp0({0x60000000 | WHITE, xy(5, 6), c.size});
        const std::vector<Drawn> expect = c.w != 0 ? std::vector<Drawn>{{SEMI, {0, 0}, 0}, {FLAT_RECT, {2, 10, c.w, c.h, 0x7FFF}, 0}}
                                                   : std::vector<Drawn>{};
        EXPECT_EQ(g_drawn, expect) << std::hex << c.size;
    }
}

TEST_F(Gp0Exec, TexturedVariableRectangleUsesTheRegisterPage)
{
    gp0({0xE1000000 | 0x1B3});  // page x 3, y 1, semi 1, colours 3
    offset(100, 0);
    g_drawn.clear();
    // CLUT x 2*16, y 300; u 7, v 9.
    const uint32_t tex = (300u << 22 | 2u << 16) | 9u << 8 | 7u;
    // Red is the low byte of the colour, so 0x102030 arrives as 0x30, 0x20, 0x10.
    gp0({0x66102030, xy(1, 2), tex, xy(20, 10)});
    const std::vector<Drawn> expected = {
        {MODULATION, {0x30, 0x20, 0x10, 0}, 0},
        {SEMI, {1, 1}, 0},
        {TEX_RECT, {101, 2, 20, 10, 7, 9, 32, 300, 0x1B3}, 0},
    };
    EXPECT_EQ(g_drawn, expected);

    g_drawn.clear();
    // The same size word draws a 1023-wide flat rectangle, but a textured one takes only the low
    // ten bits and is dropped.
    gp0({0x65000000, xy(1, 2), tex, 0x00010400});  // the 10-bit width field is 0
    EXPECT_TRUE(g_drawn.empty());
}

TEST_F(Gp0Exec, FixedRectangleSizesAndTheirCulling)
{
    // Draw area 100..200 on both axes; every rectangle sits at x 90, just left of it, so it is
    // culled unless its kind is never culled or its size reaches in.
    draw_area(100, 100, 200, 200);
    const uint32_t tex = 1u << 22 | 5u << 8 | 4u;  // CLUT (0, 1), u 4, v 5
    struct Case {
        uint32_t op;
        int size;
        bool drawn;
    };
    const Case cases[] = {
        {0x68, 1, false}, {0x6C, 1, true},   // textured dots are never culled
        {0x70, 8, false}, {0x74, 8, false},  // 90 + 8 <= 100
        {0x78, 16, true},                    // flat 16x16 squares are never culled
        {0x7C, 16, true},                    // reaches x 105
    };
    for (const Case& c : cases) {
        g_drawn.clear();
        const bool textured = c.op & 4;
        if (textured) {
            // The 1 in the top byte turns on the raw bit, so 0x7C is sent as 0x7D and the
            // modulation call ends in 1.
            gp0({c.op << 24 | 0x01808080, xy(90, 150), tex});
        } else {
            gp0({c.op << 24 | WHITE, xy(90, 150)});
        }
        std::vector<Drawn> expect;
        if (c.drawn && textured) {
            expect = {{MODULATION, {0x80, 0x80, 0x80, 1}, 0},
                      {SEMI, {0, 0}, 0},
                      {TEX_RECT, {90, 150, c.size, c.size, 4, 5, 0, 1, 0}, 0}};
        } else if (c.drawn) {
            expect = {{SEMI, {0, 0}, 0}, {FLAT_RECT, {90, 150, c.size, c.size, 0x7FFF}, 0}};
        }
        EXPECT_EQ(g_drawn, expect) << std::hex << c.op;
    }
}

TEST_F(Gp0Exec, RectangleCullingEdges)
{
    draw_area(100, 100, 200, 200);
    struct Case {
        int x, y;
        bool drawn;
    };
    const Case cases[] = {
        {92, 150, false}, {93, 150, true},    // 8 wide: 93 + 8 reaches 101
        {200, 150, true}, {201, 150, false},  // right edge inclusive
        {150, 92, false}, {150, 93, true},    // top
        {150, 200, true}, {150, 201, false},  // bottom inclusive
    };
    for (const Case& c : cases) {
        g_drawn.clear();
        gp0({0x70000000 | WHITE, xy(c.x, c.y)});
        EXPECT_EQ(recorded({FLAT_RECT}).size(), c.drawn ? 1u : 0u) << c.x << "," << c.y;
    }
}

TEST_F(Gp0Exec, NoOperationsAndUnusedEnvironmentOpcodesDoNothing)
{
    gp0({0x00FFFFFF, 0x01000000, 0x03000000, 0x1E000000, 0xE0000000, 0xE7000000, 0xEF000000, 0xFF000000});
    EXPECT_TRUE(g_drawn.empty());
    // Back to idle, so none of these was taken for the start of a longer command that swallows the
    // words after it.
    EXPECT_EQ(g_gpu.gp0_state, gpu_impl::GP0_IDLE);
}

TEST_F(Gp0Exec, InterruptRequestStopsTheEmulation)
{
    // The exit happens in a child process of the death test, so the GPU state here is unaffected
    // by it.
    EXPECT_EXIT(gpu_write_gp0(0x1F00ABCD), ::testing::ExitedWithCode(1),
                "GPU GP0 unimplemented command 0x1F \\(word 0x1F00ABCD\\)");
}

TEST_F(Gp0Exec, PolylineReachingTheDecoderStopsTheEmulation)
{
    // The word is placed in the command buffer and the decoder called directly, which goes around
    // gpu_write_gp0.
    g_gpu.gp0_cmd_buf[0] = 0x4A000000;
    EXPECT_EXIT(gpu_impl::gp0_execute_command(), ::testing::ExitedWithCode(1),
                "GPU GP0 unimplemented command 0x4A \\(word 0x4A000000\\)");
    g_gpu.gp0_cmd_buf[0] = 0xF3000001;
    EXPECT_EXIT(gpu_impl::gp0_execute_command(), ::testing::ExitedWithCode(1),
                "GPU GP0 unimplemented command 0xF3 \\(word 0xF3000001\\)");
}

}  // namespace
