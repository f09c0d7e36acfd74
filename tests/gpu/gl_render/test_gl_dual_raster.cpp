// The comparison harness, and dual-raster mode: the software renderer draws the image of record
// and GL draws the same; where the two must agree, the packed GPU image equals `vram` exactly.
#include <algorithm>
#include <cstdlib>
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

    // Texture pages of every depth on the top half: 4-bit at x = 0, 8-bit at x = 128, 15-bit at
    // x = 256, their CLUTs on rows 0 and 1 from x = 512. Texels are random with some transparent
    // ones and some with bit 15 (semi-transparent), CLUT entries likewise.
    static constexpr int CLUT_X = 512;
    // With a non-zero `only`, every texel and CLUT entry is that value instead.
    void random_textures(uint16_t only = 0)
    {
        const auto texel = [&] {
            const uint32_t r = rng() % 8;
            return only != 0 ? only : r == 0 ? uint16_t(0) : uint16_t((rng() & 0x7FFF) | (r < 3 ? 0x8000 : 0));
        };
        std::vector<uint16_t> words(512 * 256);
        for (uint16_t& w : words) {
            w = random_word();  // palette indices: any bits
        }
        gr_vram_transfer_in(0, 0, 256, 256, words.data());
        for (uint16_t& w : words) {
            w = texel();
        }
        gr_vram_transfer_in(256, 0, 256, 256, words.data());
        std::vector<uint16_t> clut(256 * 2);
        for (uint16_t& w : clut) {
            w = texel();
        }
        gr_vram_transfer_in(CLUT_X, 0, 256, 2, clut.data());
    }
    struct Page {
        uint32_t tpage;
        int clut_y;
    };
    static constexpr Page PAGES[3] = {{0u << 7 | 0, 0}, {1u << 7 | 2, 1}, {2u << 7 | 4, 0}};

    // A rectangle of at most 128 x 32 (at least min_w x min_h) placed in each 128 x 32 cell of
    // the bottom half, with a page of each depth in turn.
    template <typename Draw>
    void in_cells(int min_w, int min_h, Draw draw)
    {
        int k = 0;
        for (int cy = 256; cy < 512; cy += 32) {
            for (int cx = 0; cx < 1024; cx += 128, ++k) {
                const int w = random(min_w, 128), h = random(min_h, 32);
                draw(PAGES[k % 3], cx + random(0, 128 - w), cy + random(0, 32 - h), w, h);
            }
        }
    }

    // One sprite in each cell: plain, or a 1:1 scaled rectangle that may run backwards (mirrored).
    void sprites_in_cells()
    {
        in_cells(1, 1, [&](const Page& p, int x, int y, int w, int h) {
            const int u = random(0, 255), v = random(0, 255);
            switch (random(0, 2)) {
            case 0: gr_draw_textured_rect(x, y, w, h, u, v, CLUT_X, uint32_t(p.clut_y), p.tpage); break;
            case 1:
                gr_draw_textured_rect_scaled(x, y, w, h, u, v, u - w, v + h, CLUT_X, uint32_t(p.clut_y), p.tpage);
                break;
            default:
                gr_draw_textured_rect_scaled(x, y, w, h, u, v, u + w, v - h, CLUT_X, uint32_t(p.clut_y), p.tpage);
                break;
            }
        });
    }

    // Per-channel differences between the GPU image and `vram` over the bottom half: differing
    // pixels and the largest difference of a 5-bit channel (bit 15 must agree: else 99).
    void channel_diff(int* pixels, int* largest)
    {
        std::vector<uint16_t> gpu(1024 * 256);
        ASSERT_EQ(gl_renderer_fbo_peek(0, 256, 1024, 256, gpu.data()), 1);
        *pixels = 0;
        *largest = 0;
        for (int i = 0; i < 1024 * 256; ++i) {
            const uint16_t a = gpu[size_t(i)], b = vram[size_t(256 * 1024 + i)];
            if (a == b) {
                continue;
            }
            ++*pixels;
            int d = (a ^ b) & 0x8000 ? 99 : 0;
            for (int sh = 0; sh <= 10; sh += 5) {
                d = std::max(d, std::abs(int(a >> sh & 31) - int(b >> sh & 31)));
            }
            *largest = std::max(*largest, d);
        }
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

// Unmodulated nearest sprites of every depth, with and without a texture window, in every blend
// mode and mask setting, each over exact 15-bit pixels: the GPU image equals the software one.
TEST_F(DualRaster, UnmodulatedSpritesMatchExactly)
{
    ASSERT_NO_FATAL_FAILURE(start(1, true));
    gr_set_color_modulation(128, 128, 128, 1);
    random_textures();  // the sprites only draw into the bottom half
    // Every blend mode with every mask setting; the texture window on for every other pairing,
    // so that each mode and each mask setting meets both.
    constexpr uint32_t WINDOW = 0x3u | 0x2u << 5 | 0x1u << 10 | 0x5u << 15;
    for (int mode = -1; mode < 4; ++mode) {
        for (int mask = 0; mask < 4; ++mask) {
            const uint32_t window = (mode + mask) & 1 ? WINDOW : 0;
            random_background(0, 256, 1024, 256);
            gr_set_texture_window(window);
            gr_set_semi_transparency(mode >= 0, mode >= 0 ? mode : 0);
            gr_set_mask_bits(mask & 1, mask >> 1);
            sprites_in_cells();
            EXPECT_EQ(diff_count(), 0u) << "window " << window << " mode " << mode << " mask " << mask;
        }
    }
    gr_set_mask_bits(0, 0);
    gr_set_texture_window(0);
}

// Modulated sprites match exactly. Gouraud-shaded quads over one texel: the GPU interpolates the
// colour exactly where the software renderer steps along integer span ends, so with gentle
// gradients some pixels take the neighbouring 5-bit modulation step; one step moves a channel of
// texel value t by at most (t + 15) / 16: one for dim texels, two for bright ones. Bit 15 always
// agrees.
TEST_F(DualRaster, ModulatedAndShadedTexturesStayWithinOneStep)
{
    ASSERT_NO_FATAL_FAILURE(start(1, true));
    constexpr uint16_t DIM = 0x8000 | 16 << 10 | 9 << 5 | 13, BRIGHT = 31 << 10 | 24 << 5 | 17;
    struct Case {
        const char* name;
        bool shaded;
        int mode;
        uint16_t only;  // 0: random textures
        int max_pixels, max_step;
    };
    const Case cases[] = {
        {"modulated sprites", false, -1, 0, 0, 0},
        {"modulated sprites, mode 1", false, 1, 0, 0, 0},
        {"shaded quads, dim texel", true, -1, DIM, 10000, 1},
        {"shaded quads, dim texel, mode 0", true, 0, DIM, 10000, 1},
        {"shaded quads, bright texel", true, -1, BRIGHT, 10000, 2},
    };
    for (const Case& c : cases) {
        random_background(0, 256, 1024, 256);
        random_textures(c.only);
        gr_set_semi_transparency(c.mode >= 0, c.mode >= 0 ? c.mode : 0);
        if (!c.shaded) {
            gr_set_color_modulation(random(0, 255), random(0, 255), random(0, 255), 0);
            sprites_in_cells();
        } else {
            in_cells(8, 8, [&](const Page& p, int x0, int y0, int w, int h) {
                const int x1 = x0 + w, y1 = y0 + h, u0 = random(0, 255 - w), v0 = random(0, 255 - h);
                // Colours that vary linearly over the quad, so both halves share one plane, by at
                // most half a modulation step (4 of 255) per pixel.
                uint32_t c00 = 0, c10 = 0, c01 = 0, c11 = 0;
                for (int sh = 0; sh < 24; sh += 8) {
                    const int a = random(0, 255);
                    const int dx = random(std::max(-a / 2, -4 * w), std::min((255 - a) / 2, 4 * w));
                    const int dy = random(std::max(-a / 2, -4 * h), std::min((255 - a) / 2, 4 * h));
                    c00 |= uint32_t(a) << sh;
                    c10 |= uint32_t(a + dx) << sh;
                    c01 |= uint32_t(a + dy) << sh;
                    c11 |= uint32_t(a + dx + dy) << sh;
                }
                gr_draw_shaded_textured_triangle(x0, y0, u0, v0, c00, x1, y0, u0 + w, v0, c10, x0, y1, u0, v0 + h, c01,
                                                 CLUT_X, uint32_t(p.clut_y), p.tpage, 0);
                gr_draw_shaded_textured_triangle(x1, y0, u0 + w, v0, c10, x0, y1, u0, v0 + h, c01, x1, y1, u0 + w,
                                                 v0 + h, c11, CLUT_X, uint32_t(p.clut_y), p.tpage, 0);
            });
        }
        int pixels = 0, largest = 0;
        ASSERT_NO_FATAL_FAILURE(channel_diff(&pixels, &largest));
        EXPECT_LE(largest, c.max_step) << c.name;
        EXPECT_LE(pixels, c.max_pixels) << c.name;
    }
}

// CPU writes still queued reach the GPU before the software twin draws over them: otherwise the
// upload would carry the twin's result and GL would blend or copy it a second time.
TEST_F(DualRaster, AnOperationRightAfterACpuWriteTakesEffectOnce)
{
    struct Case {
        const char* name;
        void (*op)();
    };
    const Case cases[] = {
        {"semi-transparent flat rectangle", [] { gr_draw_flat_rect(10, 10, 40, 40, 0x2108); }},
        {"semi-transparent sprite", [] { gr_draw_textured_rect(10, 10, 40, 40, 0, 0, 0, 0, 2u << 7 | 8); }},
        {"overlapping copy", [] { gr_copy_rect(14, 12, 10, 10, 40, 40); }},  // upward: see above
    };
    ASSERT_NO_FATAL_FAILURE(start(1, true));
    gr_set_color_modulation(128, 128, 128, 1);
    gr_set_semi_transparency(1, 1);
    for (const Case& c : cases) {
        random_background(0, 0, 1024, 512);
        c.op();
        EXPECT_EQ(diff_count(), 0u) << c.name;
    }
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
