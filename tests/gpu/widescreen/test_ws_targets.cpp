// Native-wide drawing targets: which framebuffer's wide copy receives the drawing, how wide the
// copies are, the draw-area test widened by the margins, the clears that keep the margins in step
// with the game, and the split local viewport.
#include <gtest/gtest.h>

#include <vector>

#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws.h"
#include "tests/gpu/widescreen/ws_test_util.h"

using namespace gpu_impl;

namespace {

class WsTargets : public ::testing::Test {
protected:
    void SetUp() override
    {
        ws_start();
        // With this switch at 0 the gate leaves these tests' frames at 4:3, and the backend is
        // told to drop its wide target.
        gpu_ws_set_full_2d(1);
    }
    void TearDown() override { ws_finish(); }

    // The last argument is the mode: 2 is native-wide, which draws into wide copies, 1 squashes
    // instead, and 0 goes with widescreen off.
    static void native_wide_16_9() { gpu_ws_configure(16, 9, 0, 0, 2); }
    static std::vector<WsRecord> targets() { return ws_records({WS_REC_CONFIGURE, WS_REC_TARGET, WS_REC_NO_TARGET}); }
};

TEST_F(WsTargets, DoubleBufferedDisplayOriginsAlternateAsWideTargets)
{
    gpu_write_gp1(0x05000000 | 320);  // both buffers shown once: 0 (at start) and 320
    native_wide_16_9();
    struct Step {
        int area_x;
        std::vector<WsRecord> records;
    };
    const Step steps[] = {
        {0, {{WS_REC_CONFIGURE, {426, 53}}, {WS_REC_TARGET, {0}}}},      // drawn while 320 is shown
        {320, {{WS_REC_CONFIGURE, {426, 53}}, {WS_REC_TARGET, {320}}}},  // drawn while 0 is shown
        {640, {{WS_REC_CONFIGURE, {426, 53}}, {WS_REC_NO_TARGET, {}}}},  // never shown: VRAM only
    };
    for (const Step& s : steps) {
        gpu_write_gp1(0x05000000 | uint32_t(320 - s.area_x % 640));  // the other buffer is shown
        // The bottom right corner goes first and its records are dropped, so the expected list
        // holds just what the single top left write causes.
        ws_gp0({0xE4000000 | 239u << 10 | uint32_t(s.area_x + 319)});
        g_ws_records.clear();
        ws_gp0({0xE3000000 | uint32_t(s.area_x)});
        EXPECT_EQ(targets(), s.records) << "draw area at " << s.area_x;
    }
    g_ws_records.clear();
    gpu_ws_configure(4, 3, 0, 0, 0);
    EXPECT_EQ(targets(), (std::vector<WsRecord>{{WS_REC_NO_TARGET, {}}})) << "widescreen off";
}

TEST_F(WsTargets, TheWideCopiesFollowTheDisplayWidthAndTheGate)
{
    struct Step {
        const char* what;
        uint32_t gp1;  // 0: configure instead
        std::vector<WsRecord> records;
    };
    // The margin is a sixth of the display width, rounded, and the copy adds two of them: 256 / 6
    // gives 43, and 256 + 86 = 342. The narrower range spans 0xA00 - 0x200 = 2048 clocks, which at
    // ten per pixel are 204 whole pixels, and 204 + 2 * 34 = 272.
    const Step steps[] = {
        {"configured", 0, {{WS_REC_CONFIGURE, {426, 53}}, {WS_REC_TARGET, {0}}}},
        {"256 wide", 0x08000000, {{WS_REC_CONFIGURE, {342, 43}}, {WS_REC_TARGET, {0}}}},
        {"a narrower range", 0x06000000 | 0xA00u << 12 | 0x200u, {{WS_REC_CONFIGURE, {272, 34}}, {WS_REC_TARGET, {0}}}},
        {"the same range again", 0x06000000 | 0xA00u << 12 | 0x200u, {}},
    };
    // The steps share one GPU: the range steps are measured in the 256-wide mode set before them,
    // and a repeated range changes no width, so the backend hears nothing.
    for (const Step& s : steps) {
        g_ws_records.clear();
        if (s.gp1 == 0) {
            native_wide_16_9();
        } else {
            gpu_write_gp1(s.gp1);
        }
        EXPECT_EQ(targets(), s.records) << s.what;
    }
    // A frame the gate shows as 4:3 draws into VRAM alone.
    gpu_ws_set_full_2d(0);
    g_ws_records.clear();
    // This sends one command per corner and each picks the target anew, hence two records.
    ws_draw_area(0, 0, 255, 239);
    EXPECT_EQ(targets(), (std::vector<WsRecord>{{WS_REC_NO_TARGET, {}}, {WS_REC_NO_TARGET, {}}}));
}

TEST_F(WsTargets, PrimitivesBeyondThe43EdgesAreDrawnOnlyWhereAWideCopyExists)
{
    struct Case {
        const char* what;
        int mode, area_x, x;
        bool drawn;
    };
    // x is a VRAM column. With margins of 53 the drawable columns around area 0 run from -53 to
    // 319 + 53 = 372, and the cases sit on both sides of each limit.
    const Case cases[] = {
        {"4:3: left of the area", 0, 0, -60, false},
        {"native-wide: first column of the left margin", 2, 0, -53, true},
        {"native-wide: past it", 2, 0, -54, false},
        {"native-wide: last column of the right margin", 2, 0, 372, true},
        {"native-wide: past the right margin", 2, 0, 373, false},
        {"native-wide, a buffer never shown", 2, 640, 630, false},
    };
    for (const Case& c : cases) {
        ws_start();
        gpu_ws_set_full_2d(1);
        gpu_ws_configure(16, 9, 0, 0, c.mode);
        ws_draw_area(c.area_x, 0, c.area_x + 319, 239);
        ws_gp0({0xE5000000 | uint32_t(c.area_x)});  // drawing offset: the buffer's origin
        g_ws_records.clear();
        // The vertex is relative to the drawing offset: in the last case 630 - 640 = -10, which
        // ws_xy packs into 11 bits and the GPU sign-extends.
        ws_gp0({0x68000000 | 0xFFFFFF, ws_xy(c.x - c.area_x, 20)});  // a flat dot
        EXPECT_EQ(ws_records({WS_REC_RECT}).size(), c.drawn ? 1u : 0u) << c.what;
    }
}

TEST_F(WsTargets, AFullScreenFlatRectangleCoversTheMargins)
{
    native_wide_16_9();
    // Red 0x0000FF becomes 0x001F in 15 bits. This rectangle spans all 320 columns, so it is
    // stretched to start at -53 and be 320 + 2 * 53 = 426 wide; the next one lacks a column and
    // keeps its size.
    ws_gp0({0x60000000 | 0x0000FF, ws_xy(0, 0), ws_xy(320, 240)});
    ws_gp0({0x60000000 | 0x0000FF, ws_xy(0, 0), ws_xy(319, 240)});  // short of the right edge
    const std::vector<WsRecord> expected = {
        {WS_REC_RECT, {-53, 0, 426, 240, 0x001F}},
        {WS_REC_RECT, {0, 0, 319, 240, 0x001F}},
    };
    EXPECT_EQ(ws_records({WS_REC_RECT}), expected);
}

TEST_F(WsTargets, FillsOfAShownBufferAlsoFillItsWideCopy)
{
    gpu_write_gp1(0x05000000 | 320);
    native_wide_16_9();
    g_ws_records.clear();
    ws_gp0({0x020000FF, ws_xy(0, 4), ws_xy(320, 6)});
    // A clear names its buffer by base and carries no width, so this 16-pixel fill is recorded
    // like a full-width one. Column 640 was never shown and has no copy to clear.
    ws_gp0({0x020000FF, ws_xy(327, 4), ws_xy(16, 6)});  // 327 rounds down to 320
    ws_gp0({0x020000FF, ws_xy(640, 4), ws_xy(16, 6)});
    const std::vector<WsRecord> expected = {
        {WS_REC_CLEAR, {0, 4, 6, 0x001F}},
        {WS_REC_CLEAR, {320, 4, 6, 0x001F}},
    };
    EXPECT_EQ(ws_records({WS_REC_CLEAR}), expected);
    gpu_ws_configure(4, 3, 0, 0, 0);
    g_ws_records.clear();
    ws_gp0({0x020000FF, ws_xy(0, 4), ws_xy(320, 6)});
    EXPECT_TRUE(ws_records({WS_REC_CLEAR}).empty()) << "widescreen off";
}

TEST_F(WsTargets, BlankingTheDisplayClearsTheMarginsOnTheTransitionOnly)
{
    gpu_write_gp1(0x05000000 | 320);
    struct Step {
        const char* what;
        int clear_reveal, mode;
        uint32_t gp1;
        int clears;
    };
    const Step steps[] = {
        {"display off", 1, 2, 0x03000001, 2},    // once for each shown buffer
        {"off again", 1, 2, 0x03000001, 0},
        {"on", 1, 2, 0x03000000, 0},
        {"off after on", 1, 2, 0x03000001, 2},
        {"switch off", 0, 2, 0x03000000, 0},
        {"switch off: display off", 0, 2, 0x03000001, 0},
        {"squash mode", 1, 1, 0x03000000, 0},
        {"squash mode: display off", 1, 1, 0x03000001, 0},
    };
    // The display state carries over between steps: a clear needs the change from on to off, the
    // reveal switch and native-wide mode together.
    for (const Step& s : steps) {
        gpu_ws_set_clear_reveal(s.clear_reveal);
        gpu_ws_configure(16, 9, 0, 0, s.mode);
        g_ws_records.clear();
        gpu_write_gp1(s.gp1);
        const std::vector<WsRecord> margins = ws_records({WS_REC_MARGINS});
        ASSERT_EQ(int(margins.size()), s.clears) << s.what;
        for (int i = 0; i < s.clears; ++i) {
            // Buffers come in the order they were shown, 0 then 320, and the clear covers all 512
            // VRAM lines.
            EXPECT_EQ(margins[size_t(i)], (WsRecord{WS_REC_MARGINS, {i * 320, 0, 512, 0, 3}})) << s.what;
        }
    }
}

TEST_F(WsTargets, ALoadedSnapshotPointsTheWideCopyAgain)
{
    native_wide_16_9();
    std::vector<uint8_t> block(gpu_snapshot_bytes());
    ASSERT_EQ(gpu_snapshot_write(block.data()), 1);
    // An area in a buffer never shown has no wide target, so the target expected below can come
    // only from loading the snapshot.
    ws_draw_area(640, 0, 959, 239);
    g_ws_records.clear();
    ASSERT_EQ(gpu_snapshot_read(block.data(), uint32_t(block.size())), 1);
    EXPECT_EQ(targets(), (std::vector<WsRecord>{{WS_REC_CONFIGURE, {426, 53}}, {WS_REC_TARGET, {0}}}));
}

// Two players side by side on a 640-pixel display; this machine shows the right half, widened.
TEST_F(WsTargets, TheSplitLocalViewportWidensOneHalf)
{
    EXPECT_EQ(gpu_last_frame_vertical_split_screen(), 0) << "no halves seen yet";
    gpu_write_gp1(0x08000003);  // 640 wide
    ws_draw_area(0, 0, 319, 239);
    ws_draw_area(320, 0, 639, 239);
    // The vertical blank closes the frame in which both halves were drawn; the split is reported
    // for the last finished frame.
    gpu_vblank_tick();
    ASSERT_EQ(gpu_last_frame_vertical_split_screen(), 1);
    native_wide_16_9();
    g_ws_records.clear();
    gpu_ws_set_netplay_local_viewport(1, 1);
    // 240 lines at 16:9 are 427 pixels: 107 more than the half, 53 each side.
    EXPECT_EQ(targets(), (std::vector<WsRecord>{{WS_REC_CONFIGURE, {426, 53}}, {WS_REC_TARGET, {320}}}));
    EXPECT_EQ(gpu_ws_netplay_local_viewport_width(), 426);
    EXPECT_EQ(gpu_ws_netplay_local_viewport_base_x(), 320);
    EXPECT_EQ(ws_disp_w(), 320);
    EXPECT_EQ(ws_nw_offset(), 53);
    g_ws_records.clear();
    // The wide copy belongs to the whole display again: its base is 0 although the draw area still
    // starts at 320, and its width is 640 + 2 * 107 = 854.
    gpu_ws_set_netplay_local_viewport(0, 0);
    EXPECT_EQ(ws_disp_w(), 640);
    EXPECT_EQ(gpu_ws_netplay_local_viewport_width(), 0);
    EXPECT_EQ(targets(), (std::vector<WsRecord>{{WS_REC_CONFIGURE, {854, 107}}, {WS_REC_TARGET, {0}}}));
}

}  // namespace
