// The queue of CPU-written VRAM rectangles on their way to the GPU.
#include <vector>

#include "gl_fixture.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_gl_renderer_internal.h"
#include "gpu/gpu_render.h"

namespace {

using gl_impl::s_up_nrects;
using gl_impl::s_up_rects;

// Corners are inclusive: a single pixel has x1 == x2 and y1 == y2.
bool same(const gl_impl::UpRect& r, int x1, int y1, int x2, int y2)
{
    return r.x1 == x1 && r.y1 == y1 && r.x2 == x2 && r.y2 == y2;
}

TEST_F(GlRender, AdjacentWritesGrowOneRectangle)
{
    ASSERT_NO_FATAL_FAILURE(start());
    gl_renderer_flush_cpu_uploads();  // the whole-VRAM upload of a fresh pipeline
    ASSERT_EQ(s_up_nrects, 0);
    gr_vram_write(10, 5, 1);
    gr_vram_write(11, 5, 2);
    gr_vram_write(9, 5, 3);
    gr_vram_write(10, 5, 4);  // inside: nothing new
    ASSERT_EQ(s_up_nrects, 1);
    EXPECT_TRUE(same(s_up_rects[0], 9, 5, 11, 5));
    gr_vram_write(13, 5, 5);  // a gap of one column: a rectangle of its own
    EXPECT_EQ(s_up_nrects, 2);
    gr_vram_transfer_in(9, 6, 3, 2, vram.data());  // the same columns, the next rows
    ASSERT_EQ(s_up_nrects, 2);
    EXPECT_TRUE(same(s_up_rects[0], 9, 5, 11, 7));
    EXPECT_EQ(diff_count(), 0u);
}

// The points lie 20 columns and 10 rows apart, so none can merge. Sixteen fill the queue; the next
// write sends them off and then stands alone at (320, 160).
TEST_F(GlRender, TheSeventeenthRectangleFlushesTheFirstSixteen)
{
    ASSERT_NO_FATAL_FAILURE(start());
    gl_renderer_flush_cpu_uploads();
    const uint64_t since = gl_renderer_coh_total();
    for (int i = 0; i < 17; ++i) {
        gr_vram_write(i * 20, i * 10, uint16_t(0x8000 | i));
    }
    EXPECT_EQ(records_since(since, 1), 16) << "one flush record per rectangle";
    ASSERT_EQ(s_up_nrects, 1);
    EXPECT_TRUE(same(s_up_rects[0], 320, 160, 320, 160));
    EXPECT_EQ(diff_count(), 0u);
}

// start() is not called, so the queue cannot be sent. The seventeenth write merges everything into
// one box from (100, 50) to (100 + 16 x 20, 50 + 16 x 10) = (420, 210).
TEST_F(GlRender, BeforeThePipelineIsReadyTheQueueCollapsesToItsBoundingBox)
{
    for (int i = 0; i < 17; ++i) {
        gr_vram_write(100 + i * 20, 50 + i * 10, 7);
    }
    ASSERT_EQ(s_up_nrects, 1);
    EXPECT_TRUE(same(s_up_rects[0], 100, 50, 420, 210));
}

TEST_F(GlRender, ATransferOverTheCornerQueuesFourRectangles)
{
    const std::vector<uint16_t> words(64 * 32, 0x1234);
    // 64 columns from 1000 split into 24 up to the right edge and 40 from column 0. 32 rows from
    // 500 split into 12 and 20. Each combination becomes a rectangle of its own.
    gr_vram_transfer_in(1000, 500, 64, 32, words.data());
    ASSERT_EQ(s_up_nrects, 4);
    EXPECT_TRUE(same(s_up_rects[0], 1000, 500, 1023, 511));
    EXPECT_TRUE(same(s_up_rects[1], 0, 500, 39, 511));
    EXPECT_TRUE(same(s_up_rects[2], 1000, 0, 1023, 19));
    EXPECT_TRUE(same(s_up_rects[3], 0, 0, 39, 19));
    EXPECT_EQ(at(39, 19), 0x1234);
    // The first column past the wrapped part must stay untouched.
    EXPECT_EQ(at(40, 19), 0);
}

}  // namespace
