// The software table's VRAM operations at 1x, seen through the wrappers.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gpu/gpu_render.h"
#include "gpu/gpu_vram_dirty.h"

namespace {

// Drives the gr_ wrappers over a VRAM array owned by the fixture. gtest builds a new fixture for
// each test, so pixels a test never wrote can be expected to read 0.
class SoftwareVramOps : public ::testing::Test {
protected:
    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512);

    void SetUp() override
    {
        g_b = &SW_BACKEND;
        gr_init(vram.data());
    }
    uint16_t& at(int x, int y) { return vram[y * 1024 + x]; }
};

TEST_F(SoftwareVramOps, FillWrapsAndIgnoresTheMaskBits)
{
    // The whole row starts with its mask bit set, so a fill that obeyed the mask check below would
    // leave it as it was.
    for (int x = 0; x < 1024; ++x) {
        at(x, 3) = 0x8000;
    }
    gr_set_mask_bits(0, 1);
    // Eight columns from 1020 are 1020 to 1023 and then 0 to 3 of the same row; (0, 4) is checked
    // to show the fill does not run on into the next row.
    gr_fill_rect(1020, 3, 8, 1, 0x1234);
    for (int x : {1020, 1021, 1022, 1023, 0, 1, 2, 3}) {
        EXPECT_EQ(at(x, 3), 0x1234) << x;
    }
    EXPECT_EQ(at(1019, 3), 0x8000);
    EXPECT_EQ(at(4, 3), 0x8000);
    EXPECT_EQ(at(0, 4), 0);
}

TEST_F(SoftwareVramOps, CopyHonoursMaskCheckAndMaskSet)
{
    for (int x = 0; x < 4; ++x) {
        at(x, 0) = uint16_t(0x100 + x);
    }
    at(1, 10) = 0x8001;
    gr_set_mask_bits(1, 1);
    gr_copy_rect(0, 0, 0, 10, 4, 1);
    EXPECT_EQ(at(0, 10), 0x8100);
    EXPECT_EQ(at(1, 10), 0x8001);  // protected by its mask bit
    EXPECT_EQ(at(2, 10), 0x8102);
    EXPECT_EQ(at(3, 10), 0x8103);
}

TEST_F(SoftwareVramOps, CopyOneRowDownRepeatsTheFirstRow)
{
    // Each pixel gets its own non-zero value, so a wrong source row shows up.
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            at(x, y) = uint16_t(y * 16 + x + 1);
        }
    }
    // Source rows 0 to 2 overlap destination rows 1 to 3. Going down from the top, each row reads
    // the one just written, so row 0 spreads; a copy through a buffer would keep the old rows.
    gr_copy_rect(0, 0, 0, 1, 4, 3);
    for (int y = 1; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(at(x, y), at(x, 0)) << x << "," << y;
        }
    }
}

TEST_F(SoftwareVramOps, TransfersWrapAroundVram)
{
    const uint16_t in[6] = {1, 2, 3, 4, 5, 6};
    gr_vram_transfer_in(1022, 511, 3, 2, in);
    EXPECT_EQ(at(1022, 511), 1);
    EXPECT_EQ(at(1023, 511), 2);
    EXPECT_EQ(at(0, 511), 3);
    EXPECT_EQ(at(1022, 0), 4);
    EXPECT_EQ(at(0, 0), 6);

    uint16_t out[6] = {};
    gr_vram_transfer_out(1022, 511, 3, 2, out);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 6), std::vector<uint16_t>(in, in + 6));
}

TEST_F(SoftwareVramOps, WritesMarkTheirRowsWhileTracking)
{
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    const uint16_t in[3] = {1, 2, 3};
    gr_vram_transfer_in(5, 511, 1, 3, in);  // rows 511, 0, 1
    gr_vram_write(0, 200, 7);
    gr_fill_rect(0, 300, 16, 2, 9);
    gr_copy_rect(0, 0, 0, 400, 4, 1);
    const uint64_t* m = gpu_vram_dirty_mask();
    // Three rows from the transfer, one from the write, two from the fill and one from the copy
    // make 7.
    EXPECT_EQ(gpu_vram_dirty_row_count(), 7u);
    EXPECT_EQ(m[0], 0b11u);
    // Row 511 is bit 511 - 7 * 64 = 63 of word 7.
    EXPECT_EQ(m[7], 1ull << 63);
    EXPECT_TRUE(m[200 / 64] >> (200 % 64) & 1);
    EXPECT_TRUE(m[301 / 64] >> (301 % 64) & 1);
    EXPECT_TRUE(m[400 / 64] >> (400 % 64) & 1);
    // Tracking outlives the fixture, so it is switched off for the tests that follow.
    gpu_vram_dirty_set_tracking(0);
}

TEST_F(SoftwareVramOps, ScanOutConvertsToArgbAndWraps)
{
    at(1023, 0) = 0x7FFF;
    at(0, 0) = 0x801F;  // the mask bit is not shown
    at(1, 0) = 0x0421;
    uint32_t out[2][3] = {};
    // Columns 1023, 0, 1 of rows 511 and 0: out[1] is VRAM row 0. The pitch is in bytes and the
    // result counts pixels.
    EXPECT_EQ(gr_render_display(&out[0][0], sizeof out[0], 1023, 511, 3, 2), 6);
    EXPECT_EQ(out[1][0], 0xFFFFFFFFu);
    EXPECT_EQ(out[1][1], 0xFFFF0000u);
    EXPECT_EQ(out[1][2], 0xFF080808u);
    EXPECT_EQ(gr_render_display(&out[0][0], sizeof out[0], 0, 0, 0, 2), 0);
}

TEST_F(SoftwareVramOps, DrawAreaIsClampedToVram)
{
    // Each coordinate is clamped by itself, and the corners are not swapped even though the top
    // ends up below the bottom.
    gr_set_draw_area(-5, 600, 2000, -1);
    int x1, y1, x2, y2;
    gr_get_draw_area(&x1, &y1, &x2, &y2);
    EXPECT_EQ(x1, 0);
    EXPECT_EQ(y1, 511);
    EXPECT_EQ(x2, 1023);
    EXPECT_EQ(y2, 0);
}

}  // namespace
