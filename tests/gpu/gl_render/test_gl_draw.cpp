// Untextured drawing under GPU authority: blending, the mask bit, batching, the draw area.
#include <cstring>
#include <vector>

#include "gl_fixture.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_render.h"

namespace {

TEST_F(GlRender, SubtractiveBlendOverWhiteGivesBlack)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // White is 31 in each field, so subtracting white leaves 31 - 31 = 0. Over black the result
    // would be -31 and has to stop at 0 without wrapping.
    gr_fill_rect(0, 0, 64, 64, 0x7FFF);
    gr_set_semi_transparency(1, 2);
    gr_draw_flat_triangle(0, 0, 63, 0, 0, 63, 0x7FFF);
    gr_draw_flat_triangle(100, 0, 163, 0, 100, 63, 0x7FFF);  // over black
    EXPECT_EQ(gr_vram_read(5, 5), 0);
    // The slanted edge runs along x + y = 63, and 60 + 60 = 120 lies beyond it.
    EXPECT_EQ(gr_vram_read(60, 60), 0x7FFF) << "outside the triangle";
    EXPECT_EQ(gr_vram_read(105, 5), 0);
}

TEST_F(GlRender, MaskedPixelsAreProtectedWhileCheckingIsOn)
{
    struct Case {
        const char* name;
        bool by_upload;  // bit 15 from a CPU write, else from drawing with mask-set on
    };
    const Case cases[] = {{"drawn", false}, {"uploaded", true}};
    ASSERT_NO_FATAL_FAILURE(start());
    int x = 0;
    for (const Case& c : cases) {
        // Checking is still on from the previous case, so it is switched off before this case
        // prepares its block.
        gr_set_mask_bits(0, 0);
        if (c.by_upload) {
            for (int i = 0; i < 16; ++i) {
                for (int j = 0; j < 16; ++j) {
                    gr_vram_write(x + i, j, 0x801F);
                }
            }
        } else {
            // Mask-set adds bit 15 to what is drawn: 0x001F is stored as 0x801F, the same word the
            // upload case writes.
            gr_set_mask_bits(1, 0);
            gr_draw_flat_rect(x, 0, 16, 16, 0x001F);
        }
        gr_set_mask_bits(0, 1);
        // The larger rectangle covers the 16 x 16 masked block and unmasked ground around it.
        // Offset 8 lies in the block and keeps 0x801F; offset 20 lies outside it and takes the new
        // colour.
        gr_draw_flat_rect(x, 0, 32, 32, 0x03E0);
        EXPECT_EQ(gr_vram_read(x + 8, 8), 0x801F) << c.name;
        EXPECT_EQ(gr_vram_read(x + 20, 20), 0x03E0) << c.name;
        x += 64;
    }
}

TEST_F(GlRender, FlatTrianglesBatchUntilTheModeChangesOrTheBatchIsFull)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // The upload queued at creation is dealt with first, so it cannot add to the draws counted
    // below.
    gl_renderer_flush_cpu_uploads();
    struct Case {
        const char* name;
        int triangles, semi_from, colour_step, draws;
    };
    // 2731 triangles are 8193 vertices, one triangle more than fits under 8192, and need two
    // draws. Colour belongs to the vertices and does not split a batch. In the last case triangles
    // 0 to 4 are opaque and 5 to 9 semi-transparent, which makes two; -1 matches no index.
    const Case cases[] = {
        {"2731 alike", 2731, -1, 0, 2},
        {"colour changes", 10, -1, 1, 1},
        {"opaque then semi-transparent", 10, 5, 0, 2},
    };
    for (const Case& c : cases) {
        gr_set_semi_transparency(0, 0);
        g_gl_draw_calls = 0;
        for (int i = 0; i < c.triangles; ++i) {
            if (i == c.semi_from) {
                gr_set_semi_transparency(1, 1);
            }
            gr_draw_flat_triangle(i % 100, 0, i % 100 + 8, 0, i % 100, 8, uint32_t(1 + i * c.colour_step));
        }
        // The last batch is still waiting at this point; the flush draws it so that it is counted.
        gl_renderer_flush_cpu_uploads();
        EXPECT_EQ(g_gl_draw_calls, c.draws) << c.name;
    }
}

TEST_F(GlRender, AnEmptyDrawAreaDrawsNothing)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // The right edge 99 is left of the left edge 100, so the area contains no pixel.
    gr_set_draw_area(100, 100, 99, 200);
    gr_draw_flat_rect(90, 90, 40, 40, 0x7FFF);
    gr_set_draw_area(0, 0, 1023, 511);
    EXPECT_EQ(gr_vram_read(110, 110), 0);
    // The same rectangle with the full area restored does reach (110, 110), so the empty area
    // alone kept it away before.
    gr_draw_flat_rect(90, 90, 40, 40, 0x7FFF);
    EXPECT_EQ(gr_vram_read(110, 110), 0x7FFF);
}

TEST_F(GlRender, LinesAreDrawnAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(start());
    gr_draw_line(10, 20, 40, 20, 0x001F);
    gr_draw_shaded_line(10, 30, 0x001F, 10, 60, 0x001F);
    // One index walks both lines: x 12 to 38 on the horizontal one and y 32 to 58 on the vertical
    // one. The end points are left out of the check.
    for (int i = 12; i < 39; ++i) {
        EXPECT_EQ(gr_vram_read(i, 20), 0x001F) << i;
        EXPECT_EQ(gr_vram_read(10, i + 20), 0x001F) << i;
    }
    EXPECT_EQ(gr_vram_read(25, 21), 0);
}

}  // namespace

namespace {

TEST_F(GlRender, ASpriteAppearsInVramInBothModes)
{
    // A 15-bit texture page at x = 256; a 16 x 16 sprite from it, raw texels.
    for (int v = 0; v < 16; ++v) {
        for (int u = 0; u < 16; ++u) {
            // Each texel has its own value and none is 0, which would count as transparent. The
            // largest, 1 + 15 * 33 + 15 * 1025 = 15871, stays below 0x8000, so bit 15 is clear
            // throughout.
            at(256 + u, v) = uint16_t(1 + u * 33 + v * 1025);
        }
    }
    // Both rounds share the window and VRAM; the shutdown at the end of a round lets start create
    // the next context in the other mode.
    for (const bool dual : {false, true}) {
        ASSERT_NO_FATAL_FAILURE(start(1, dual));
        gr_set_color_modulation(128, 128, 128, 1);
        gr_draw_flat_rect(490, 290, 40, 40, 0x7C00);
        gr_draw_textured_rect(500, 300, 16, 16, 0, 0, 0, 0, (2 << 7) | 4);
        EXPECT_EQ(gr_vram_read(500, 300), 1);
        EXPECT_EQ(gr_vram_read(515, 315), 1 + 15 * 33 + 15 * 1025);
        // The sprite ends at (515, 315), so this pixel just past its corner must still show the
        // rectangle underneath.
        EXPECT_EQ(gr_vram_read(516, 316), 0x7C00);
        EXPECT_EQ(diff_count(), 0u) << dual;
        gl_renderer_shutdown();
    }
}

}  // namespace
