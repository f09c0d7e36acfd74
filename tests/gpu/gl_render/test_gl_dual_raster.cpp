// The comparison harness, and dual-raster mode: the software renderer draws the image of record
// and GL draws the same; where the two must agree, the packed GPU image equals `vram` exactly.
#include <random>
#include <vector>

#include "gl_fixture.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_render.h"

namespace {

TEST_F(GlRender, IdenticalImagesHaveNoDifference)
{
    ASSERT_NO_FATAL_FAILURE(start(1, true));
    uint32_t count = 99;
    int32_t box[4] = {};
    EXPECT_EQ(gl_renderer_vram_diff(&count, box, nullptr, nullptr), 1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(box[0], 1024);
    EXPECT_EQ(box[1], 512);
    EXPECT_EQ(box[2], -1);
    EXPECT_EQ(box[3], -1);
}

TEST_F(GlRender, DifferencesAreCountedBoundedAndSampled)
{
    ASSERT_NO_FATAL_FAILURE(start(1, true));
    gl_renderer_flush_cpu_uploads();
    for (int i = 0; i < 2000; ++i) {
        at(i % 1000 + 3, 7 + i / 1000) = uint16_t(0x100 + i);  // behind the renderer's back
    }
    uint32_t count = 0;
    int32_t box[4] = {}, pos[16] = {}, val[8] = {};
    EXPECT_EQ(gl_renderer_vram_diff(&count, box, pos, val), 4);
    EXPECT_EQ(count, 2000u);
    EXPECT_EQ(box[0], 3);
    EXPECT_EQ(box[1], 7);
    EXPECT_EQ(box[2], 1002);
    EXPECT_EQ(box[3], 8);
    const int expect_x[3] = {3, 980, 957}, expect_y[3] = {7, 7, 8}, expect_i[3] = {0, 977, 1954};
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(pos[2 * s], expect_x[s]) << s;
        EXPECT_EQ(pos[2 * s + 1], expect_y[s]) << s;
        EXPECT_EQ(val[s], int32_t(uint32_t(0x100 + expect_i[s]) << 16)) << s;
    }
}

TEST_F(GlRender, PeekReadsRectanglesInsideVram)
{
    for (int x = 0; x < 8; ++x) {
        at(1016 + x, 511) = uint16_t(0x8000 | x);
    }
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        int x, y, w, h, ok;
    };
    const Case cases[] = {{1000, 0, 25, 1, 0}, {-1, 0, 4, 1, 0}, {0, 510, 4, 3, 0},
                          {0, 0, 0, 1, 0},     {1016, 510, 8, 2, 1}};
    for (const Case& c : cases) {
        std::vector<uint16_t> out(size_t(c.w > 0 ? c.w : 1) * size_t(c.h > 0 ? c.h : 1), 0xDEAD);
        EXPECT_EQ(gl_renderer_fbo_peek(c.x, c.y, c.w, c.h, out.data()), c.ok) << c.x << "," << c.y;
        if (c.ok) {
            EXPECT_EQ(out[0], 0);
            EXPECT_EQ(out[8], 0x8000);
            EXPECT_EQ(out[15], 0x8007);
        }
    }
}

class DualRaster : public GlRender {
protected:
    std::mt19937 rng{38};

    uint16_t random_word() { return uint16_t(rng()); }
    uint16_t random_colour() { return uint16_t(rng() & 0x7FFF); }
    int random(int lo, int hi) { return lo + int(rng() % uint32_t(hi - lo + 1)); }

    // A background of random words, bit 15 included, through a block transfer.
    void random_background(int x, int y, int w, int h)
    {
        std::vector<uint16_t> words(size_t(w) * size_t(h));
        for (uint16_t& word : words) {
            word = random_word();
        }
        gr_vram_transfer_in(x, y, w, h, words.data());
    }
};

TEST_F(DualRaster, UploadsFillsAndCopiesMatchTheSoftwareRenderer)
{
    ASSERT_NO_FATAL_FAILURE(start(1, true));
    random_background(0, 0, 1024, 512);
    EXPECT_EQ(diff_count(), 0u) << "whole-VRAM transfer";
    for (int i = 0; i < 40; ++i) {
        random_background(random(0, 1023), random(0, 511), random(1, 80), random(1, 80));  // some wrap
        gr_vram_write(random(0, 1023), random(0, 511), random_word());
    }
    EXPECT_EQ(diff_count(), 0u) << "uploads";
    for (int i = 0; i < 20; ++i) {
        gr_fill_rect(random(0, 1023), random(0, 511), random(1, 120), random(1, 120), random_colour());
    }
    EXPECT_EQ(diff_count(), 0u) << "fills";
    struct Mask {
        int set, check;
    };
    for (const Mask m : {Mask{0, 0}, Mask{1, 0}, Mask{0, 1}, Mask{1, 1}}) {
        gr_set_mask_bits(m.set, m.check);
        for (int i = 0; i < 10; ++i) {
            // Upward or sideways moves only: a downward overlap repeats rows in software.
            const int sy = random(100, 400), dy = sy - random(0, 90);
            gr_copy_rect(random(0, 1023), sy, random(0, 1023), dy, random(1, 100), random(1, 60));
        }
        EXPECT_EQ(diff_count(), 0u) << "copies with mask " << m.set << m.check;
    }
}

// Each blend goes over exact 15-bit pixels: the 8-bit target keeps fractions of a blended result
// that VRAM drops, so semi-transparent rectangles stacked on each other may differ by one step.
TEST_F(DualRaster, FlatRectanglesMatchInEveryBlendModeAndMaskSetting)
{
    ASSERT_NO_FATAL_FAILURE(start(1, true));
    for (int mode = -1; mode < 4; ++mode) {
        for (int set = 0; set < 2; ++set) {
            for (int check = 0; check < 2; ++check) {
                random_background(0, 0, 1024, 512);
                gr_fill_rect(0, 0, 256, 256, 0x7FFF);  // white and black for saturation
                gr_fill_rect(256, 0, 256, 256, 0x0000);
                gr_set_semi_transparency(mode >= 0, mode >= 0 ? mode : 0);
                gr_set_mask_bits(set, check);
                gr_set_draw_area(random(0, 200), random(0, 100), random(600, 1023), random(300, 511));
                // One rectangle in each 128 x 128 cell, some reaching past the draw area.
                for (int cy = 0; cy < 512; cy += 128) {
                    for (int cx = 0; cx < 1024; cx += 128) {
                        const int x = cx + random(0, 100), y = cy + random(0, 100);
                        gr_draw_flat_rect(x, y, random(1, cx + 128 - x), random(1, cy + 128 - y), random_colour());
                    }
                }
                EXPECT_EQ(diff_count(), 0u) << "mode " << mode << " set " << set << " check " << check;
            }
        }
    }
    gr_set_draw_area(0, 0, 1023, 511);
}

TEST_F(DualRaster, ACheckSwitchedOnAfterQueuingDoesNotProtectEarlierPrimitives)
{
    ASSERT_NO_FATAL_FAILURE(start(1, true));
    for (int i = 0; i < 16; ++i) {
        gr_vram_write(10 + i, 10, 0x801F);
    }
    gr_draw_flat_rect(0, 0, 64, 64, 0x03E0);  // queued while checking is off: overwrites them
    gr_set_mask_bits(0, 1);
    gr_draw_flat_rect(100, 0, 8, 8, 0x7C00);
    EXPECT_EQ(at(12, 10), 0x03E0);
    EXPECT_EQ(diff_count(), 0u);
}

}  // namespace
