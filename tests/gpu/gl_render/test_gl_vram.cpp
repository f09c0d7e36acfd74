// Who holds the image of record, and the operations on VRAM as a whole: fills, copies, reads,
// the 24-bit display policy and restaging after a state load.
#include <cstring>
#include <vector>

#include "gl_fixture.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_gl_renderer_internal.h"
#include "gpu/gpu_render.h"

namespace {

constexpr int READ_BACK = 7;

// A row pattern: every pixel different, bit 15 on every third.
uint16_t pattern(int x, int y) { return uint16_t(((x * 7 + y * 13) & 0x7FFF) | (x % 3 == 0 ? 0x8000 : 0)); }

TEST_F(GlRender, AFillWrapsAtTheRightEdgeAndLeavesBit15Clear)
{
    ASSERT_NO_FATAL_FAILURE(start());
    gr_set_mask_bits(1, 0);
    gr_fill_rect(1000, 10, 48, 4, 0x1234);
    for (int y = 9; y <= 14; ++y) {
        const bool inside = y >= 10 && y < 14;
        EXPECT_EQ(gr_vram_read(1000, y), inside ? 0x1234 : 0) << y;
        EXPECT_EQ(gr_vram_read(1023, y), inside ? 0x1234 : 0) << y;
        EXPECT_EQ(gr_vram_read(0, y), inside ? 0x1234 : 0) << y;
        EXPECT_EQ(gr_vram_read(23, y), inside ? 0x1234 : 0) << y;
        EXPECT_EQ(gr_vram_read(24, y), 0) << y;
        EXPECT_EQ(gr_vram_read(999, y), 0) << y;
    }
}

TEST_F(GlRender, ACopyWrapsLikeTheSoftwareCopy)
{
    for (int y = 0; y < 12; ++y) {
        for (int x = 0; x < 1024; ++x) {
            at(x, 500 + y) = pattern(x, y);
        }
    }
    ASSERT_NO_FATAL_FAILURE(start());
    // 48 columns from x = 1000 continue at column 0; 12 rows from y = 506 continue at row 0.
    gr_copy_rect(1000, 506, 100, 100, 48, 12);
    for (int j = 0; j < 12; ++j) {
        for (int i = 0; i < 48; ++i) {
            const int sy = (506 + j) & 511;
            const uint16_t expect = sy >= 500 ? pattern((1000 + i) & 1023, sy - 500) : 0;
            ASSERT_EQ(gr_vram_read(100 + i, 100 + j), expect) << i << "," << j;
        }
    }
    EXPECT_EQ(gr_vram_read(148, 100), 0);
}

TEST_F(GlRender, AnOverlappingCopyReadsTheSourceAsItWas)
{
    for (int x = 0; x < 64; ++x) {
        at(x, 10) = pattern(x, 0);
    }
    const std::vector<uint16_t> before(vram.begin() + 10 * 1024, vram.begin() + 11 * 1024);
    ASSERT_NO_FATAL_FAILURE(start());
    gr_copy_rect(10, 10, 13, 10, 20, 1);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(gr_vram_read(13 + i, 10), before[size_t(10 + i)]) << i;
    }
    EXPECT_EQ(gr_vram_read(12, 10), before[12]);
}

TEST_F(GlRender, UnderGpuAuthorityAReadAfterDrawingReadsBackOnce)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const uint64_t since = gl_renderer_coh_total();
    gr_draw_flat_rect(10, 10, 8, 8, 0x03E0);
    EXPECT_EQ(at(12, 12), 0) << "GL drew alone";
    EXPECT_EQ(gr_vram_read(12, 12), 0x03E0);
    EXPECT_EQ(records_since(since, READ_BACK), 1);
    uint16_t block[4];
    gr_vram_transfer_out(10, 10, 2, 2, block);
    EXPECT_EQ(gr_vram_read(17, 17), 0x03E0);
    EXPECT_EQ(block[3], 0x03E0);
    EXPECT_EQ(records_since(since, READ_BACK), 1) << "nothing drawn since";
    gr_fill_rect(0, 0, 4, 4, 0x7FFF);
    EXPECT_EQ(gr_vram_read(1, 1), 0x7FFF);
    EXPECT_EQ(records_since(since, READ_BACK), 2);
}

TEST_F(GlRender, InDualRasterModeNothingIsReadBack)
{
    ASSERT_NO_FATAL_FAILURE(start(1, true));
    const uint64_t since = gl_renderer_coh_total();
    gr_draw_flat_rect(10, 10, 8, 8, 0x03E0);
    gr_fill_rect(40, 0, 4, 4, 0x7C00);
    gr_copy_rect(40, 0, 60, 0, 4, 4);
    EXPECT_EQ(gr_vram_read(12, 12), 0x03E0);
    EXPECT_EQ(gr_vram_read(61, 1), 0x7C00);
    gl_renderer_sync_cpu();
    EXPECT_EQ(records_since(since, READ_BACK), 0);
    EXPECT_EQ(diff_count(), 0u);
}

TEST_F(GlRender, ShutdownBringsTheCpuCopyUpToDate)
{
    ASSERT_NO_FATAL_FAILURE(start());
    gr_draw_flat_rect(0, 0, 2, 2, 0x001F);
    gl_renderer_shutdown();
    EXPECT_EQ(at(1, 1), 0x001F);
}

TEST_F(GlRender, AfterAStateLoadTheGpuShowsTheLoadedImage)
{
    ASSERT_NO_FATAL_FAILURE(start());
    gr_draw_flat_rect(0, 0, 64, 64, 0x001F);
    gl_renderer_sync_cpu();
    for (int y = 0; y < 512; y += 3) {
        for (int x = 0; x < 1024; x += 5) {
            at(x, y) = pattern(x, y);  // what a state load writes straight into VRAM
        }
    }
    EXPECT_GT(diff_count(), 0u);
    gl_renderer_restage_vram_after_savestate();
    EXPECT_EQ(diff_count(), 0u);
}

TEST_F(GlRender, WritesQueuedWhenTheDisplayTurns24BitReachTheGpu)
{
    ASSERT_NO_FATAL_FAILURE(start());
    gl_renderer_flush_cpu_uploads();
    gr_vram_write(700, 300, 0x1234);  // queued
    g_fake_depth24 = 1;
    gr_vram_write(701, 300, 0x4321);  // the policy sees the display enter 24-bit colour
    gr_draw_flat_rect(0, 0, 4, 4, 0x7FFF);
    EXPECT_EQ(gr_vram_read(700, 300), 0x1234) << "a read-back after drawing keeps the earlier write";
    EXPECT_EQ(gr_vram_read(701, 300), 0x4321);
}

TEST_F(GlRender, TheWriteThatFindsTheDisplayIn24BitIsNotLostToTheReadBack)
{
    // GL drew last, so entering 24-bit colour reads the GPU image back; the write that notices
    // the change must land on top of that, not under it.
    struct Case {
        const char* name;
        bool frame;  // a frame-shaped transfer into the scan-out band, else a single word
    };
    const Case cases[] = {{"word", false}, {"frame", true}};
    g_fake_display_x = 0;
    g_fake_display_y = 256;
    g_fake_display_w = 320;  // 480 VRAM words per line
    g_fake_display_h = 240;
    std::vector<uint16_t> frame(480 * 240);
    for (size_t i = 0; i < frame.size(); ++i) {
        frame[i] = uint16_t(i * 31 + 7);
    }
    for (const Case& c : cases) {
        ASSERT_NO_FATAL_FAILURE(start());
        g_fake_depth24 = 0;
        gr_vram_write(1000, 0, 1);
        gr_draw_flat_rect(600, 0, 4, 4, 0x7FFF);
        g_fake_depth24 = 1;
        if (c.frame) {
            gr_vram_transfer_in(0, 256, 480, 240, frame.data());
        } else {
            gr_vram_write(700, 300, 0x1234);
        }
        gr_draw_flat_rect(600, 8, 4, 4, 0x7FFF);
        EXPECT_EQ(gr_vram_read(601, 9), 0x7FFF) << c.name;
        if (c.frame) {
            EXPECT_EQ(gr_vram_read(0, 256), frame[0]);
            EXPECT_EQ(gr_vram_read(479, 495), frame.back());
        } else {
            EXPECT_EQ(gr_vram_read(700, 300), 0x1234);
        }
        gl_renderer_shutdown();
    }
}

TEST_F(GlRender, FramesStreamedInto24BitBandSurviveAReadBack)
{
    ASSERT_NO_FATAL_FAILURE(start());
    gl_renderer_flush_cpu_uploads();
    g_fake_depth24 = 1;
    g_fake_display_x = 0;
    g_fake_display_y = 256;
    g_fake_display_w = 320;  // 480 VRAM words per line
    g_fake_display_h = 240;
    gr_vram_write(1000, 0, 1);  // enters 24-bit colour
    std::vector<uint16_t> frame(480 * 240);
    for (size_t i = 0; i < frame.size(); ++i) {
        frame[i] = uint16_t(i * 31 + 7);
    }
    gr_vram_transfer_in(0, 256, 480, 240, frame.data());
    EXPECT_EQ(gl_impl::s_up_nrects, 1) << "the frame went to the CPU copy only";
    gr_draw_flat_rect(600, 0, 4, 4, 0x7FFF);
    EXPECT_EQ(gr_vram_read(601, 1), 0x7FFF);
    EXPECT_EQ(gr_vram_read(0, 256), frame[0]);
    EXPECT_EQ(gr_vram_read(479, 495), frame.back());

    // Back to 15-bit colour: the band is black on the GPU, the presentation starts over.
    g_fake_depth24 = 0;
    gr_vram_write(1000, 1, 2);
    EXPECT_EQ(g_fake_depth24_span_resets, 1);
    EXPECT_EQ(gl_impl::s_force_present_remaining, 8);
    uint16_t word = 1;
    ASSERT_EQ(gl_renderer_fbo_peek(10, 300, 1, 1, &word), 1);
    EXPECT_EQ(word, 0);
}

}  // namespace
