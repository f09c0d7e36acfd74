// GP1 commands, GPUSTAT and the display record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "runtime/core/interrupts.h"

using gpu_impl::g_gpu;

namespace {

// Drives the GPU's control port with hand-built words and checks the result in the display record,
// the status word, the read latch and the global register state. Each test starts from the
// fixture's reset of the software renderer, so expected values follow from the power-on defaults
// plus the words sent. Some tests plant values straight in g_gpu before sending a command. The
// poll tests at the end also depend on an environment variable, which they set themselves.
class Gp1 : public ::testing::Test {
protected:
    void SetUp() override
    {
        gr_set_backend(GR_SOFTWARE);
        gpu_reset_state(1);
        // Cleared by hand because the reset command keeps the list of display bases; without this
        // the expected counts of 1 and 4 would depend on the tests run before.
        gpu_impl::ws_fb_n = 0;
        g_pollhack_vblank_count = 0;
    }
    static GpuDisplayInfo info()
    {
        GpuDisplayInfo d{};
        gpu_get_display_info(&d);
        return d;
    }
};

uint32_t gp1(uint32_t cmd, uint32_t arg) { return cmd << 24 | arg; }
// y1 sits in bits 0-9 and y2 from bit 10 up, so vrange(16, 256) is 0x07040010. Neither is masked:
// a y1 of 1024 or more would run into y2.
uint32_t vrange(uint32_t y1, uint32_t y2) { return gp1(7, y2 << 10 | y1); }

TEST_F(Gp1, WidthFromModeAndHorizontalRange)
{
    struct Case {
        uint32_t mode, x1, x2;
        int32_t width;
    };
    // The span x2 - x1 is divided by the clocks per pixel of the mode, then rounded to a multiple
    // of four. Mode 1 gives 2560 / 8 = 320; the last row gives 4095 / 4 = 1023, rounded to 1024
    // and capped at 640. A span of zero or below falls back to the nominal width.
    const Case cases[] = {
        {0x00, 0x200, 0xC00, 256},  // reset range: (2560 / 10 + 2) & ~3
        {0x01, 0x200, 0xC00, 320},
        {0x03, 0x200, 0xC00, 640},
        {0x40, 0x200, 0xC00, 364},  // hres2 wins over hres1: (2560 / 7 + 2) & ~3
        {0x41, 0xC00, 0x200, 368},  // ... nominal 368
        {0x00, 0x300, 0x300, 256},  // empty range: the nominal width
        {0x01, 0x500, 0x200, 320},
        {0x00, 0x200, 0x201, 4},    // (1 / 10 + 2) & ~3 is 0: four pixels
        {0x03, 0x000, 0xFFF, 640},  // capped
    };
    for (const Case& c : cases) {
        gpu_write_gp1(gp1(8, c.mode));
        gpu_write_gp1(gp1(6, c.x2 << 12 | c.x1));
        EXPECT_EQ(info().width, c.width) << std::hex << c.mode << " " << c.x1 << "-" << c.x2;
    }
}

TEST_F(Gp1, VerticalValuesOfTheStandards)
{
    struct Case {
        uint32_t mode, y1, y2;
        int32_t height, frame_lines, visible_start, top_crop, offset;
    };
    const Case cases[] = {
        {0x00, 16, 256, 240, 240, 0, 0, 0},        // NTSC, the whole standard field
        {0x08, 0x10, 0x100, 236, 236, 0, 0, -25},  // PAL: clipped at line 20, centre reference 326
        {0x10, 8, 248, 232, 240, 0, 8, -4},        // 24-bit NTSC: 8 lines above the top are cut
        {0x00, 100, 100, 240, 240, 0, 0, 0},       // y1 = y2: never 0 lines
        {0x04, 100, 100, 480, 480, 0, 0, 0},       // ... 480 interlaced
        {0x08, 300, 200, 240, 240, 0, 0, 0},       // even for PAL
        {0x24, 16, 256, 480, 480, 0, 0, 0},        // 15-bit interlaced doubles
        {0x34, 8, 248, 464, 480, 0, 16, -8},       // 24-bit interlaced
        {0x10, 40, 256, 216, 240, 24, 0, 12},      // 24-bit starting below the top
        {0x00, 2, 10, 0, 0, 0, 0, 0},              // above the standard lines: nothing shown
        {0x10, 2, 10, 0, 240, 0, 0, 0},            // ... 24-bit keeps its field
        {0x14, 2, 10, 0, 480, 0, 0, 0},            // ... and its interlaced frame
        {0x18, 308, 400, 0, 288, 0, 0, 0},         // 24-bit PAL below the bottom line
    };
    for (const Case& c : cases) {
        gpu_write_gp1(gp1(8, c.mode));
        gpu_write_gp1(vrange(c.y1, c.y2));
        const GpuDisplayInfo d = info();
        SCOPED_TRACE(::testing::Message() << std::hex << "mode " << c.mode << std::dec << " " << c.y1 << "-" << c.y2);
        EXPECT_EQ(d.height, c.height);
        EXPECT_EQ(d.frame_lines, c.frame_lines);
        EXPECT_EQ(d.visible_start, c.visible_start);
        EXPECT_EQ(d.top_crop, c.top_crop);
        EXPECT_EQ(d.screen_offset_y, c.offset);
        // A null record is accepted, and the return value alone still carries the vertical offset.
        EXPECT_EQ(gpu_get_display_info(nullptr), c.offset);
        EXPECT_EQ(d.depth24, int32_t(c.mode >> 4 & 1));
    }
}

TEST_F(Gp1, ResetKeepsVramAndGivesThePowerOnDisplay)
{
    gpu_get_vram()[5] = 0x1234;
    gpu_write_gp1(gp1(3, 0));
    gpu_write_gp1(gp1(8, 0x3F));
    gpu_write_gp1(gp1(5, 640));
    gpu_write_gp1(gp1(0, 0));
    EXPECT_EQ(gpu_get_vram()[5], 0x1234);
    const GpuDisplayInfo d = info();
    EXPECT_EQ(d.disabled, 1);
    EXPECT_EQ(d.depth24, 0);
    EXPECT_EQ(d.width, 256);
    EXPECT_EQ(d.height, 240);
    EXPECT_EQ(d.display_x, 0);
    // Bits 28, 26 and 23 alone are set; bit 27 stays clear because no VRAM read is active.
    EXPECT_EQ(gpu_read_gpustat(), 0x14800000u);  // disabled; ready for commands and DMA
    // A reset does not forget the display bases.
    EXPECT_EQ(gpu_impl::ws_fb_n, 1);
}

TEST_F(Gp1, DisplayBaseListKeepsTheFourNewestDistinctOrigins)
{
    // Six writes hold five distinct origins. The second 0 adds no entry and does not renew the
    // first, so 0 is still the oldest and drops out when 128 arrives.
    for (uint32_t x : {0u, 320u, 0u, 640u, 960u, 128u}) {
        gpu_write_gp1(gp1(5, 7u << 10 | x));
    }
    ASSERT_EQ(gpu_impl::ws_fb_n, 4);
    EXPECT_EQ(std::vector<uint32_t>(gpu_impl::ws_fb_base, gpu_impl::ws_fb_base + 4),
              (std::vector<uint32_t>{320, 640, 960, 128}));
    EXPECT_EQ(info().display_x, 128);
    EXPECT_EQ(info().display_y, 7);
}

TEST_F(Gp1, InformationRequestsLoadTheReadLatch)
{
    g_gpu.texture_window_value = 0xABCDE;
    g_gpu.draw_area_left = 3;
    g_gpu.draw_area_top = 5;
    g_gpu.draw_area_right = 1023;
    g_gpu.draw_area_bottom = 511;
    g_gpu.draw_offset_x = -1;
    g_gpu.draw_offset_y = -2;
    g_gpu.gpuread_latch = 0x5555;
    struct Case {
        uint32_t word;
        uint32_t latch;
    };
    // The order matters: a row marked unchanged expects the latch value already there. The offsets
    // are packed as 11 bits each, -1 becoming 0x7FF and -2 becoming 0x7FE << 11 = 0x3FF000.
    // Request 0x1F is cut to four bits, giving 15, while 8 is not cut further and reads 0.
    const Case cases[] = {
        {gp1(0x10, 6), 0x5555},  // unchanged
        {gp1(0x10, 7), 2},
        {gp1(0x10, 2), 0xABCDE},
        {gp1(0x1F, 3), 5u << 10 | 3},
        {gp1(0x10, 4), 511u << 10 | 1023},
        {gp1(0x10, 5), 0x3FF000u | 0x7FF},
        {gp1(0x10, 0x1F), 0x3FF7FF},  // index 15: unchanged
        {gp1(0x10, 8), 0},
    };
    for (const Case& c : cases) {
        gpu_write_gp1(c.word);
        EXPECT_EQ(gpu_read_gpuread(), c.latch) << std::hex << c.word;
    }
}

TEST_F(Gp1, AbortAcknowledgeAndDmaDirection)
{
    gpu_write_gp0(0xA0000000);
    gpu_write_gp0(0);
    EXPECT_EQ(g_gpu.gp0_state, gpu_impl::GP0_COLLECTING);
    gpu_write_gp1(gp1(1, 0));
    EXPECT_EQ(g_gpu.gp0_state, gpu_impl::GP0_IDLE);
    EXPECT_EQ(g_gpu.gp0_words_collected, 0u);
    // The next word starts a command afresh.
    gpu_write_gp0(0xA0000000);
    // A count of 1 shows that the word opened a new command and was not stored as the missing
    // third word of the aborted header.
    EXPECT_EQ(g_gpu.gp0_words_collected, 1u);

    g_gpu.irq1_flag = 1;
    gpu_write_gp1(gp1(2, 0));
    EXPECT_EQ(gpu_read_gpustat() >> 24 & 1, 0u);

    for (uint32_t dir = 0; dir < 4; ++dir) {
        gpu_write_gp1(gp1(4, dir | 0xFC));
        const uint32_t stat = gpu_read_gpustat();
        EXPECT_EQ(stat >> 29 & 3, dir);
        EXPECT_EQ(stat >> 25 & 1, dir != 0 ? 1u : 0u);
    }
}

TEST_F(Gp1, GpustatComposition)
{
    g_gpu.texpage_x = 0xA;
    g_gpu.texpage_y = 1;
    g_gpu.semi_transparency = 2;
    g_gpu.texpage_colors = 1;
    g_gpu.dither_enabled = 1;
    g_gpu.set_mask_bit = 1;
    g_gpu.texture_disable = 1;
    g_gpu.vram_read_active = 1;
    gpu_write_gp1(gp1(3, 0));
    gpu_write_gp1(gp1(8, 0xFF));  // every mode bit
    const uint32_t stat = gpu_read_gpustat();
    // Page x 0xA, page y 1 at bit 4, blending 2 at bit 5, colours 1 at bit 7 and dithering at bit
    // 9 make 0x2DA. Bits 8 and 10 must stay clear.
    EXPECT_EQ(stat & 0x7FF, 0xAu | 1u << 4 | 2u << 5 | 1u << 7 | 1u << 9);
    EXPECT_EQ(stat >> 11 & 1, 1u);
    EXPECT_EQ(stat >> 14 & 3, 3u);         // reverse flag, texture disable
    EXPECT_EQ(stat >> 16 & 0x7F, 0x7Fu);  // hres2, hres1, vres, video, depth, interlace
    EXPECT_EQ(stat >> 23 & 1, 0u);         // enabled
    EXPECT_EQ(stat >> 26 & 7, 7u);         // ready for commands, VRAM reads and DMA
}

TEST_F(Gp1, DisplayModeBitsAndTheirSideEffects)
{
    g_gpu.interlace_field = 1;
    g_gpu.s_d24_upload_x1 = 640;
    gpu_write_gp1(gp1(8, 0x24));  // interlaced, 15-bit
    EXPECT_EQ(g_gpu.interlace_field, 1);
    EXPECT_EQ(g_gpu.s_d24_upload_x1, 640u);  // depth unchanged
    gpu_write_gp1(gp1(8, 0x10));             // 24-bit, not interlaced
    EXPECT_EQ(g_gpu.interlace_field, 0);
    EXPECT_EQ(g_gpu.s_d24_upload_x1, 0u);
}

TEST_F(Gp1, TwentyFourBitHeightChangeArmsTheHold)
{
    gpu_write_gp1(gp1(8, 0x10));
    gpu_write_gp1(vrange(16, 256));  // the first height: nothing to compare with
    EXPECT_EQ(g_gpu.s_d24_present_hold, 0u);
    g_gpu.s_d24_upload_x1 = 640;
    // Both ends move by 4, so the height is still 240. Heights are compared, not positions, and
    // the upload edge survives.
    gpu_write_gp1(vrange(20, 260));  // same height
    EXPECT_EQ(g_gpu.s_d24_present_hold, 0u);
    EXPECT_EQ(g_gpu.s_d24_upload_x1, 640u);
    // 240 - 16 = 224 lines against the earlier 240: the change arms a hold of three presents and
    // clears the recorded upload edge.
    gpu_write_gp1(vrange(16, 240));
    EXPECT_EQ(g_gpu.s_d24_present_hold, 3u);
    EXPECT_EQ(g_gpu.s_d24_upload_x1, 0u);
    EXPECT_EQ(g_gpu.s_d24_prev_disp_h, 224u);

    g_gpu.s_d24_present_hold = 0;
    gpu_write_gp1(vrange(50, 50));  // empty: held, the previous height kept
    EXPECT_EQ(g_gpu.s_d24_present_hold, 3u);
    EXPECT_EQ(g_gpu.s_d24_prev_disp_h, 224u);
    EXPECT_EQ(info().height, 240);

    int held = 0;
    // Each tick uses up one held present and answers non-zero until none is left, so the loop ends
    // after three.
    while (gpu_depth24_present_hold_tick()) {
        ++held;
    }
    EXPECT_EQ(held, 3);
}

TEST_F(Gp1, UnknownCommandsStopTheEmulation)
{
    // The exit happens in a child process, so the GPU state of this test is untouched. The pattern
    // is a regular expression, hence the escaped parentheses.
    EXPECT_EXIT(gpu_write_gp1(0x09000001), ::testing::ExitedWithCode(1),
                "GPU GP1 unknown command 0x09 \\(word 0x09000001\\)");
    EXPECT_EXIT(gpu_write_gp1(0x0F000000), ::testing::ExitedWithCode(1), "unknown command 0x0F");
    // The command number is six bits: 0x60 is 20h.
    EXPECT_EXIT(gpu_write_gp1(0x60000000), ::testing::ExitedWithCode(1), "unknown command 0x20 \\(word 0x60000000\\)");
    // 40h is 00h: a reset.
    gpu_write_gp1(0x40000000);
    EXPECT_EQ(g_gpu.display_disabled, 1);
}

TEST_F(Gp1, ThousandthPollWithoutTheSwitchFakesNothing)
{
    ::unsetenv("PSX_POLLHACK_VBLANK");
    i_stat = 0;
    for (int i = 0; i < 2500; ++i) {
        gpu_read_gpustat();
    }
    EXPECT_EQ(g_pollhack_vblank_count, 0u);
    EXPECT_EQ(i_stat, 0u);
    // The counter starts over at each 1000 even with the switch off: 2500 - 2 * 1000 = 500.
    EXPECT_EQ(g_gpu.gpustat_poll_count, 500u);
}

TEST_F(Gp1, ThousandthPollFakesAVblankWhenSwitchedOn)
{
    ::setenv("PSX_POLLHACK_VBLANK", "1", 1);
    i_stat = 0;
    for (int i = 0; i < 999; ++i) {
        gpu_read_gpustat();
    }
    EXPECT_EQ(g_pollhack_vblank_count, 0u);
    // The fake is applied before the status word is put together, otherwise bit 31 would lag by
    // one read.
    const uint32_t stat = gpu_read_gpustat();  // the 1000th
    EXPECT_EQ(stat >> 31, 1u);                 // the faked flip shows in the same read
    EXPECT_EQ(g_pollhack_vblank_count, 1u);
    EXPECT_EQ(g_gpu.lcf, 1);
    EXPECT_EQ(i_stat & 1, 1u);
    EXPECT_EQ(g_gpu.gpustat_poll_count, 0u);
}

TEST_F(Gp1, PollSwitchWantsALeadingOne)
{
    ::setenv("PSX_POLLHACK_VBLANK", "yes", 1);
    for (int i = 0; i < 1000; ++i) {
        gpu_read_gpustat();
    }
    EXPECT_EQ(g_pollhack_vblank_count, 0u);
}

}  // namespace
