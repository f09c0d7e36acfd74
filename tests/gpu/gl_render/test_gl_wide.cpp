// Native-wide surfaces: mirrored drawing shifted by margin - base, the fast skip inside the
// display area, full-width backgrounds in the margins, backdrop stretching, the surface slots and
// their lifetime, wide read-back and dump, and the ablation modes.
#include <vector>

#include "gl_fixture.h"
#include "gpu/gpu_gl_api.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_gl_renderer_internal.h"
#include "gpu/gpu_render.h"

// Checks the wide surfaces, which receive a second, shifted copy of what is drawn into the scaled
// framebuffer. start_wide seeds a green texture page, starts the renderer, configures the width
// and selects the surface of base 0. Tests then draw with the usual gr_ calls and look at the
// result in two ways: surface_px reads the surface alone, while the display and dump calls return
// it with the centre filled from the scaled framebuffer. The difference shows whether a primitive
// was really mirrored. Tests that loop over cases usually move to new rows, since earlier drawing
// stays on the surface.
extern int g_fake_backdrop_verdict;
extern int g_fake_backdrop_queries;

namespace {

// 480 is the display's 320 columns plus 80 on either side, so with base 0 VRAM x lands at surface
// column x + 80.
constexpr int WIDE_W = 480, MARGIN = 80;
// Surface colours as 0xRRGGBB; a full 5-bit channel reads as 31 << 3 = 0xF8.
constexpr uint32_t RED = 0xF80000, GREEN = 0x00F800, BLACK = 0;
// A 15-bit texture page at VRAM x 640, every texel green.
constexpr uint32_t GREEN_PAGE = (2u << 7) | (640 / 64);

class GlWide : public GlRender {
protected:
    // These settings live outside the fixture object and would carry over into the next test.
    void TearDown() override
    {
        g_fake_backdrop_verdict = 0;
        gl_renderer_set_wide_fast(true);
        gl_renderer_set_ws_ablate(0);
        GlRender::TearDown();
    }
    // Callers wrap this in ASSERT_NO_FATAL_FAILURE, because a failed ASSERT here returns from the
    // helper only.
    void start_wide(int scale = 1)
    {
        // Fills all 256 x 256 texels of GREEN_PAGE. This comes before start() so the page is part
        // of the first upload.
        for (int y = 0; y < 256; ++y) {
            for (int x = 640; x < 896; ++x) {
                at(x, y) = 0x03E0;
            }
        }
        ASSERT_NO_FATAL_FAILURE(start(scale));
        gr_wide_configure(WIDE_W, MARGIN);
        ASSERT_NE(gr_wide_set_target(0), nullptr);
    }
    // A surface pixel (target pixels) as 0xRRGGBB, read straight from the surface: no centre copy.
    static uint32_t surface_px(int base, int tx, int ty)
    {
        // Pending batches must be drawn first, or the read would show the surface without them.
        gl_renderer_flush_cpu_uploads();
        const gl_impl::WideSlot* slot = gl_impl::wide_slot_of(base);
        if (slot == nullptr) {
            // Has bits above the lower 24, so it can never equal a colour returned below.
            return 0xDEADBEEF;
        }
        uint32_t px = 0;
        gl_impl::gl.BindFramebuffer(GL_READ_FRAMEBUFFER, slot->fbo);
        gl_impl::gl.ReadPixels(tx, ty, 1, 1, GL_BGRA, GL_UNSIGNED_BYTE, &px);
        gl_impl::gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        // Drops alpha, leaving the value comparable with the colour constants.
        return px & 0xFFFFFF;
    }
    // Surface columns [lo, hi) of VRAM row y (scale 1) are coloured and their neighbours are not.
    static void expect_span(int y, int lo, int hi, uint32_t colour, const char* what)
    {
        // Only the two ends and their outer neighbours are probed, so lo - 1 and hi must both be
        // valid surface columns.
        EXPECT_EQ(surface_px(0, lo, y), colour) << what << ": first column " << lo;
        EXPECT_EQ(surface_px(0, hi - 1, y), colour) << what << ": last column " << hi - 1;
        EXPECT_EQ(surface_px(0, lo - 1, y), BLACK) << what << ": left of " << lo;
        EXPECT_EQ(surface_px(0, hi, y), BLACK) << what << ": right of " << hi - 1;
    }
};

TEST_F(GlWide, PrimitivesLandShiftedByTheMarginAtEveryScale)
{
    for (const int s : {1, 2}) {
        SCOPED_TRACE(s);
        ASSERT_NO_FATAL_FAILURE(start_wide(s));
        gr_draw_flat_triangle(-60, 0, 100, 0, -60, 200, 0x001F);  // x -60..100 -> wide 20..180
        gr_draw_line(-60, 300, 100, 300, 0x001F);
        // Row 0 is where the triangle is widest. Both shapes must begin exactly at column 20 x s
        // and end before 180 x s, so at scale 2 columns 40..359 are covered.
        for (const int row : {0, 300}) {
            EXPECT_EQ(surface_px(0, 20 * s, row * s), RED) << row;
            EXPECT_EQ(surface_px(0, 20 * s - 1, row * s), BLACK) << row;
            EXPECT_EQ(surface_px(0, 180 * s - 1, row * s), RED) << row;
            EXPECT_EQ(surface_px(0, 180 * s, row * s), BLACK) << row;
        }
        EXPECT_EQ(gr_vram_read(0, 0), 0x001F) << "the scaled framebuffer keeps its own drawing";
        // Lets the next pass start the renderer anew at its own scale.
        gl_renderer_shutdown();
    }
}

TEST_F(GlWide, TheFastModeLeavesTexturedBatchesInsideTheDisplayToTheCentreCopy)
{
    ASSERT_NO_FATAL_FAILURE(start_wide());
    struct Case {
        const char* name;
        bool textured, fast, mirrored;
    };
    // The rectangle covers display columns 10..299, narrower than the 320 that would make it a
    // background. In fast mode a textured one is left out of the surface, so the direct read finds
    // black there.
    const Case cases[] = {
        {"textured, fast", true, true, false},
        {"flat, fast", false, true, true},
        {"textured, fast off", true, false, true},
    };
    int y = 0;
    for (const Case& c : cases) {
        gl_renderer_set_wide_fast(c.fast);
        if (c.textured) {
            gr_draw_textured_rect(10, y, 290, 8, 0, 0, 0, 0, GREEN_PAGE);
        } else {
            gr_draw_flat_rect(10, y, 290, 8, 0x03E0);
        }
        EXPECT_EQ(surface_px(0, MARGIN + 100, y + 4), c.mirrored ? GREEN : BLACK) << c.name;
        // Nothing clears the surface between cases, so each one gets rows of its own.
        y += 16;
    }
}

TEST_F(GlWide, AFullWidthBackgroundFillsTheMarginsAndBlendsOnce)
{
    ASSERT_NO_FATAL_FAILURE(start_wide());
    gr_set_semi_transparency(1, 1);                 // B + F over black: once gives F, twice 2F
    gr_draw_flat_rect(-4, 20, 330, 10, 0x0008);     // covers the display's 320 columns
    const uint32_t once = 0x400000;                 // 8 << 3
    // Probes both margins and the centre. The margin fill and the mirrored copy must not overlap
    // anywhere: a second blend would give 0x800000.
    for (const int x : {0, 5, MARGIN + 160, WIDE_W - 1}) {
        EXPECT_EQ(surface_px(0, x, 25), once) << x;
    }
    EXPECT_EQ(surface_px(0, 5, 31), BLACK) << "below the rectangle";
    EXPECT_EQ(gr_vram_read(100, 25), 0x0008) << "the scaled framebuffer blends once too";

    gr_draw_flat_rect(10, 40, 300, 10, 0x0008);     // narrower than the display: mirrored only
    EXPECT_EQ(surface_px(0, 5, 45), BLACK);
    EXPECT_EQ(surface_px(0, MARGIN + 100, 45), once);
}

TEST_F(GlWide, BackdropsStretchAboutTheDisplayCentre)
{
    ASSERT_NO_FATAL_FAILURE(start_wide());
    struct Case {
        const char* name;
        int verdict;
        bool fast;
        int x, lo, hi;  // sprite x (40 wide) and the surface columns it covers
    };
    // The stretch is 480 / 320 = 1.5 about display column 160, which is surface column 240. Sprite
    // edges 100 and 140 lie 60 and 20 left of it and move to 240 - 90 = 150 and 240 - 30 = 210. In
    // the last case 300 stays at 380, the display ends at 400, and the 20 columns beyond it become
    // 30, ending at 430. The unstretched sprite needs fast mode off, or it would not be mirrored
    // at all.
    const Case cases[] = {
        {"backdrop: x1.5 about base + 160", 1, true, 100, 150, 210},
        {"no backdrop", 0, false, 100, 180, 220},
        {"textured edges: only beyond the display stretches", 2, true, 300, 380, 430},
    };
    int y = 0;
    for (const Case& c : cases) {
        g_fake_backdrop_verdict = c.verdict;
        gl_renderer_set_wide_fast(c.fast);
        const int queries = g_fake_backdrop_queries;
        gr_draw_textured_rect(c.x, y, 40, 8, 0, 0, 0, 0, GREEN_PAGE);
        // A sprite is drawn as two triangles, and each asks for a verdict.
        EXPECT_EQ(g_fake_backdrop_queries - queries, 2) << c.name << ": asked once per triangle";
        expect_span(y + 4, c.lo, c.hi, GREEN, c.name);
        y += 16;
    }
}

TEST_F(GlWide, SurfacesLiveUntilTheWidthChanges)
{
    ASSERT_NO_FATAL_FAILURE(start_wide());
    EXPECT_EQ(gr_wide_clear(0, 0, 512, 0x001F), 1);
    gr_wide_clear_margins(0, 10, 1, 0x03E0, 2);  // right margin of row 10 only
    std::vector<uint32_t> row(WIDE_W);
    struct Step {
        const char* name;
        int width, margin, pixels;
    };
    // The steps build on each other: the surface painted above must survive a new margin and
    // disappear with a new width. Columns 5 and 479 lie in the margins for both 80 and 60, so the
    // centre copy never covers them.
    const Step steps[] = {
        {"configured", WIDE_W, MARGIN, WIDE_W},
        {"same width, new margin: kept", WIDE_W, 60, WIDE_W},
        {"new width: freed", 400, 60, 0},
    };
    for (const Step& st : steps) {
        gr_wide_configure(st.width, st.margin);
        // Cleared so that pixels from the previous step cannot pass for new ones.
        row.assign(WIDE_W, 0);
        EXPECT_EQ(gr_render_wide_display(row.data(), WIDE_W * 4, 0, 10, 1), st.pixels) << st.name;
        if (st.pixels > 0) {
            EXPECT_EQ(row[5], 0xFF000000u | RED) << st.name;
            EXPECT_EQ(row[WIDE_W - 1], 0xFF000000u | GREEN) << st.name;
        }
    }
}

TEST_F(GlWide, AFifthBaseGetsNoSurface)
{
    ASSERT_NO_FATAL_FAILURE(start_wide());
    // Base 0 already has its surface from start_wide and gets it back, so these five bases need
    // exactly five slots where four exist.
    const int bases[] = {0, 320, 640, 100, 200};
    for (int i = 0; i < 5; ++i) {
        const auto* slot = static_cast<const gl_impl::WideSlot*>(gr_wide_set_target(bases[i]));
        EXPECT_EQ(slot != nullptr, i < 4) << bases[i];
        if (slot != nullptr) {
            EXPECT_EQ(slot->base, bases[i]) << "the surface of that base";
        }
    }
    std::vector<uint32_t> row(WIDE_W);
    EXPECT_EQ(gr_render_wide_display(row.data(), WIDE_W * 4, 200, 0, 1), 0);
    EXPECT_EQ(gl_renderer_present_wide_fbo(200, 0, 240, false), 0) << "the caller presents a CPU frame";
    EXPECT_EQ(gr_render_wide_display(row.data(), WIDE_W * 4, 100, 0, 1), WIDE_W);
    EXPECT_EQ(gl_renderer_present_wide_fbo(100, 0, 240, false), 1);
    // The last target requested was base 200, which failed, so this draw has no surface to mirror
    // into.
    gr_draw_flat_triangle(0, 0, 10, 0, 0, 10, 0x001F);
    EXPECT_EQ(gr_vram_read(1, 1), 0x001F) << "drawing for a base without a surface goes on";
}

TEST_F(GlWide, ReadBackShowsTheCentreCopyAndTheDumpRespectsItsCapacity)
{
    ASSERT_NO_FATAL_FAILURE(start_wide());
    gr_fill_rect(0, 0, 320, 240, 0x03E0);  // fills reach only the scaled framebuffer
    // The extra element at the end is a guard for the check after the loop.
    std::vector<uint32_t> out(size_t(WIDE_W) * 512 + 1, 0x12345678);
    struct Case {
        int capacity, pixels, height;
    };
    // Capacity counts pixels and only whole rows are written: 4805 holds ten rows of 480 and
    // leaves five pixels unused, while 479 does not hold one. Zero and negative capacities write
    // nothing.
    const Case cases[] = {{WIDE_W * 512, WIDE_W * 512, 512}, {WIDE_W * 10 + 5, WIDE_W * 10, 10}, {WIDE_W - 1, 0, 0},
                          {0, 0, 0}, {-1, 0, 0}};
    for (const Case& c : cases) {
        int w = -1, h = -1;
        EXPECT_EQ(gr_wide_dump_full(out.data(), c.capacity, &w, &h, 0), c.pixels) << c.capacity;
        if (c.pixels > 0) {
            EXPECT_EQ(w, WIDE_W);
            EXPECT_EQ(h, c.height);
            // Row 5 fits in both successful dumps. The copied centre is surface columns 80..399,
            // so these four reads stand on either side of its two edges.
            EXPECT_EQ(out[size_t(5) * WIDE_W + MARGIN - 1], 0xFF000000u) << "margin";
            EXPECT_EQ(out[size_t(5) * WIDE_W + MARGIN], 0xFF000000u | GREEN) << "centre";
            EXPECT_EQ(out[size_t(5) * WIDE_W + WIDE_W - MARGIN - 1], 0xFF000000u | GREEN) << "centre";
            EXPECT_EQ(out[size_t(5) * WIDE_W + WIDE_W - MARGIN], 0xFF000000u) << "margin";
        }
    }
    EXPECT_EQ(out[size_t(WIDE_W) * 512], 0x12345678u) << "nothing beyond the capacity";

    // Rows at a wider pitch, clipped at the bottom of the surface.
    std::vector<uint32_t> rows(size_t(WIDE_W + 8) * 4, 7);
    // The pitch is in bytes and the result in pixels. The surface has 512 rows, so of the four
    // asked for only 510 and 511 exist, giving 2 x 480.
    EXPECT_EQ(gr_render_wide_display(rows.data(), (WIDE_W + 8) * 4, 0, 510, 4), WIDE_W * 2);
    EXPECT_EQ(rows[WIDE_W + 8], 0xFF000000u) << "second row at its pitch";
    EXPECT_EQ(rows[WIDE_W], 7u) << "the pitch padding is left alone";
    EXPECT_EQ(rows[size_t(WIDE_W + 8) * 2], 7u) << "rows beyond the surface are not written";
    EXPECT_EQ(gr_render_wide_display(rows.data(), WIDE_W * 4 - 4, 0, 0, 1), 0) << "a pitch narrower than a row";
}

TEST_F(GlWide, AblationModesTakeApartTheMirroredDrawing)
{
    ASSERT_NO_FATAL_FAILURE(start_wide());
    // A valid mode goes in first, so the following check shows that 7 resets the mode and is not
    // merely ignored.
    gl_renderer_set_ws_ablate(2);
    gl_renderer_set_ws_ablate(7);
    EXPECT_EQ(gl_renderer_get_ws_ablate(), 0u) << "an unknown mode is normal operation";
    struct Case {
        uint32_t mode;
        bool mirrored, cleared;
        uint16_t hr_word;  // the scaled framebuffer where the mirrored copy would land unbound
    };
    // Mode 1 stops both mirrored drawing and clearing, mode 2 stops the drawing only, and mode 3
    // sends the mirrored copy into the scaled framebuffer instead of the surface.
    const Case cases[] = {
        {0, true, true, 0},
        {1, false, false, 0},
        {2, false, true, 0},
        {3, false, true, 0x001F},
    };
    int y = 0;
    for (const Case& c : cases) {
        gl_renderer_set_ws_ablate(c.mode);
        EXPECT_EQ(gl_renderer_get_ws_ablate(), c.mode);
        // The rectangle lies left of VRAM, so its own drawing leaves no pixel there. Mirrored, it
        // covers surface columns 40..59, and column 50 is probed on both targets.
        gr_draw_flat_rect(-40, y, 20, 4, 0x001F);  // x -40..-20: the left margin only
        EXPECT_EQ(surface_px(0, MARGIN - 30, y + 2), c.mirrored ? RED : BLACK) << c.mode;
        // Clears two rows below the rectangle, so the two checks do not disturb each other.
        EXPECT_EQ(gr_wide_clear(0, y + 8, 2, 0x03E0), c.cleared ? 1 : 0) << c.mode;
        EXPECT_EQ(surface_px(0, 5, y + 8), c.cleared ? GREEN : BLACK) << c.mode;
        // Unbound, the wide viewport maps wide x onto the scaled framebuffer's columns.
        uint16_t word = 0xDEAD;
        ASSERT_EQ(gl_renderer_fbo_peek(MARGIN - 30, y + 2, 1, 1, &word), 1);
        EXPECT_EQ(word, c.hr_word) << c.mode;
        y += 16;
    }
}

}  // namespace
