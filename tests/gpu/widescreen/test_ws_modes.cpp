// Widescreen configuration, the activity statistics and the per-frame gate that decides whether a
// frame is widened at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "coproc/gte_widescreen.h"
#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws.h"
#include "runtime/core/memory_hooks.h"
#include "tests/gpu/widescreen/ws_test_util.h"

using namespace gpu_impl;

namespace {

constexpr uint32_t GAMEPLAY_WORD_ADDR = 0x80010000;

class WsModes : public ::testing::Test {
protected:
    void SetUp() override { ws_start(); }
    void TearDown() override
    {
        unsetenv("PSX_WS_FORCE_2D");
        ws_finish();
    }

    // A flat triangle from RAM whose leftmost vertex is at x.
    static void triangle_at(int x, uint32_t addr = 0x00020000)
    {
        ws_gp0_from(addr, {0x20000000, ws_xy(x, 0), ws_xy(x + 10, 0), ws_xy(x, 10)});
    }
    // Four polygons reaching far beyond the 4:3 edge in each of the frames given.
    static void overhang_in(std::initializer_list<uint32_t> frames)
    {
        for (uint32_t f : frames) {
            ws_set_frame(f);
            for (int i = 0; i < 4; ++i) {
                triangle_at(-60);
            }
        }
    }
};

TEST_F(WsModes, ConfigureDerivesTheSquashRatioAndTheNativeWideOffset)
{
    struct Case {
        int num, den, mode;
        uint32_t display_mode;  // GP1 08h
        int aspect_num, aspect_den, xnum, xden, offset;
    };
    const Case cases[] = {
        {0, 0, 1, 0x08000001, 4, 3, 1, 1, 0},      // no aspect: 4:3, nothing to squash
        {16, 9, 1, 0x08000001, 16, 9, 3, 4, 0},
        {16, 10, 1, 0x08000001, 16, 10, 5, 6, 0},
        {21, 9, 1, 0x08000001, 21, 9, 4, 7, 0},
        {16, 9, 2, 0x08000001, 16, 9, 1, 1, 53},   // 320 pixels wide
        {16, 9, 2, 0x08000000, 16, 9, 1, 1, 43},   // 256 pixels wide
        {16, 9, 0, 0x08000001, 16, 9, 1, 1, 0},
        {-16, 9, 2, 0x08000001, 4, 3, 1, 1, 0},
        {70000, 9, 1, 0x08000001, 4, 3, 1, 1, 0},  // beyond any screen: treated as unset
    };
    gpu_ws_set_full_2d(1);
    for (const Case& c : cases) {
        gpu_write_gp1(c.display_mode);
        gpu_ws_configure(c.num, c.den, 0, 0, c.mode);
        const std::string what = std::to_string(c.num) + ":" + std::to_string(c.den) + " mode " +
                                 std::to_string(c.mode);
        EXPECT_EQ(ws_cfg_num, c.aspect_num) << what;
        EXPECT_EQ(ws_cfg_den, c.aspect_den) << what;
        EXPECT_EQ(ws_xnum, c.xnum) << what;
        EXPECT_EQ(ws_xden, c.xden) << what;
        EXPECT_EQ(ws_nw_offset(), c.offset) << what;
        EXPECT_EQ(ws_nw_extra(), 2 * c.offset) << what;
    }
}

TEST_F(WsModes, TheGateWidensOnlyWhatLooksLikeGameplay)
{
    struct Case {
        const char* what;
        std::function<void()> setup;
        int mode, native_43;
    };
    const Case cases[] = {
        {"mode 0 is never suspended", [] {}, 0, 0},
        {"no evidence at all", [] {}, 2, 1},
        {"a fresh tag alone", [] { ws_tag(0x40000, 0); }, 2, 1},
        {"a tag of two frames ago and sustained overhang",
         [] {
             ws_set_frame(98);
             ws_tag(0x40000, 0);
             overhang_in({99, 100});
         },
         2, 0},
        {"the same in the squash mode",
         [] {
             ws_set_frame(98);
             ws_tag(0x40000, 0);
             overhang_in({99, 100});
         },
         1, 0},
        {"a tag of three frames ago",
         [] {
             ws_set_frame(97);
             ws_tag(0x40000, 0);
             overhang_in({99, 100});
         },
         2, 1},
        {"overhang seen in one frame only",
         [] {
             ws_tag(0x40000, 0);
             overhang_in({100});
         },
         2, 1},
        {"GTE game mode: projections 45 frames ago",
         [] {
             gpu_ws_set_gte_game_mode(1);
             ws_set_frame(55);
             psx_ws_note_gte_project(3);
         },
         2, 0},
        {"GTE game mode: projections 46 frames ago",
         [] {
             gpu_ws_set_gte_game_mode(1);
             ws_set_frame(54);
             psx_ws_note_gte_project(3);
         },
         2, 1},
        {"GTE game mode: too few vertices",
         [] {
             gpu_ws_set_gte_game_mode(1);
             psx_ws_note_gte_project(1);
             psx_ws_note_gte_project(1);
         },
         2, 1},
        {"full 2D", [] { gpu_ws_set_full_2d(1); }, 2, 0},
        {"gameplay word not in the list, even with full 2D",
         [] {
             const uint32_t values[] = {7, 9};
             gpu_ws_set_gameplay_state_gate(GAMEPLAY_WORD_ADDR, values, 2);
             psx_write_word(GAMEPLAY_WORD_ADDR, 8);
             gpu_ws_set_full_2d(1);
         },
         2, 1},
        {"gameplay word in the list with full 2D",
         [] {
             const uint32_t values[] = {7, 9};
             gpu_ws_set_gameplay_state_gate(GAMEPLAY_WORD_ADDR, values, 2);
             psx_write_word(GAMEPLAY_WORD_ADDR, 9);
             gpu_ws_set_full_2d(1);
         },
         2, 0},
        {"gameplay word in the list, no sustained overhang",
         [] {
             const uint32_t values[] = {7, 9};
             gpu_ws_set_gameplay_state_gate(GAMEPLAY_WORD_ADDR, values, 2);
             psx_write_word(GAMEPLAY_WORD_ADDR, 7);
         },
         2, 1},
        {"gameplay word in the list and sustained overhang",
         [] {
             const uint32_t values[] = {7, 9};
             gpu_ws_set_gameplay_state_gate(GAMEPLAY_WORD_ADDR, values, 2);
             psx_write_word(GAMEPLAY_WORD_ADDR, 7);
             overhang_in({99, 100});
         },
         2, 0},
    };
    for (const Case& c : cases) {
        ws_start();
        gpu_ws_configure(16, 9, WS_TEST_ANCHOR_ADDR, 0, c.mode);
        c.setup();
        ws_set_frame(100);
        EXPECT_EQ(gpu_ws_present_native_43(), c.native_43) << c.what;
        EXPECT_EQ(ws_native_wide_active(), c.mode == 2 && c.native_43 == 0) << c.what;
    }
}

TEST_F(WsModes, TheForce2DSwitchIsOnWhenItStartsWithOneAndIsReadOnce)
{
    struct Case {
        const char* value;
        int native_43;
    };
    const Case cases[] = {{"1", 0}, {"10", 0}, {"0", 1}, {"yes", 1}, {"", 1}};
    for (const Case& c : cases) {
        ws_start();
        setenv("PSX_WS_FORCE_2D", c.value, 1);
        gpu_ws_configure(16, 9, 0, 0, 2);
        EXPECT_EQ(gpu_ws_present_native_43(), c.native_43) << "'" << c.value << "'";
        setenv("PSX_WS_FORCE_2D", c.native_43 ? "1" : "0", 1);
        EXPECT_EQ(gpu_ws_present_native_43(), c.native_43) << "'" << c.value << "' is kept";
    }
}

TEST_F(WsModes, AMovieShowsAs43AndTheDecisionHoldsForTheFrame)
{
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, 2);  // decides frame 100: no movie
    ws_set_frame(101);
    gpu_write_gp1(0x08000011);  // 24-bit
    EXPECT_EQ(gpu_ws_present_native_43(), 1);
    gpu_write_gp1(0x08000001);
    EXPECT_EQ(gpu_ws_present_native_43(), 1) << "decided once per frame";
    ws_set_frame(102);
    EXPECT_EQ(gpu_ws_present_native_43(), 0);
    gpu_write_gp1(0x08000011);
    gpu_write_gp1(0x00000000);  // a GPU reset forgets the frame's decision (and the 24-bit mode)
    gpu_write_gp1(0x08000011);
    EXPECT_EQ(gpu_ws_present_native_43(), 1);
}

TEST_F(WsModes, ProjectionsAreCountedPerFrameAndAWorldMustLast)
{
    gpu_init();
    ASSERT_NE(g_gte_ws_gates.note_project, nullptr) << "the GPU hands the GTE its gates";
    ws_set_frame(99);
    for (int i = 0; i < 16; ++i) {
        g_gte_ws_gates.note_project(3);
    }
    EXPECT_EQ(ws_gte_count, 48u);
    EXPECT_EQ(ws_last_world3d_stamp, 99u);
    EXPECT_EQ(ws_sust_world3d_stamp, WS_STAMP_NEVER) << "one frame is no sustained world";
    EXPECT_EQ(ws_last_gte_stamp, WS_STAMP_NEVER) << "counted only in GTE game mode";
    ws_set_frame(100);
    psx_ws_note_gte_project(48);
    EXPECT_EQ(ws_gte_prev_verts, 48u);
    EXPECT_EQ(ws_sust_world3d_stamp, 100u);
    ws_set_frame(102);
    psx_ws_note_gte_project(1);
    EXPECT_EQ(ws_gte_prev_verts, 0u) << "the frame before was skipped";
    EXPECT_EQ(ws_gte_count, 1u);
    gpu_ws_reset_for_tests();
    gpu_reset_state(1);
}

TEST_F(WsModes, OverhangCountsUntaggedPolygonsBeyondTheEdges)
{
    gpu_ws_configure(16, 9, WS_TEST_ANCHOR_ADDR, 0, 2);
    ws_set_frame(99);
    triangle_at(-24);   // within the allowance
    triangle_at(335);   // reaches 345 = 320 + 25
    triangle_at(-25);
    ws_tag(0x00030000, 0);
    for (int i = 0; i < 4; ++i) {
        triangle_at(-60, 0x00030004);  // tagged: not measured
    }
    EXPECT_EQ(ws_ovh_count, 2u);
    triangle_at(-60);
    EXPECT_EQ(ws_last_ovh_stamp, WS_STAMP_NEVER);
    triangle_at(-60);
    EXPECT_EQ(ws_last_ovh_stamp, 99u) << "the fourth";
    overhang_in({100});
    EXPECT_EQ(ws_ovh_prev, 4u);
    EXPECT_EQ(ws_sust_ovh_stamp, 100u);
    ws_gp0({0x30000000, ws_xy(0, 0), 0, ws_xy(9, 0), 0, ws_xy(0, 9)});
    EXPECT_EQ(ws_last_3d_stamp, 100u) << "a shaded polygon";
}

TEST_F(WsModes, GameplayValuesAreCutToSixteen)
{
    uint32_t values[20];
    for (uint32_t i = 0; i < 20; ++i) {
        values[i] = 100 + i;
    }
    gpu_ws_set_gameplay_state_gate(GAMEPLAY_WORD_ADDR, values, 20);
    EXPECT_EQ(ws_gameplay_state_value_count, 16);
    EXPECT_EQ(ws_gameplay_state_values[15], 115u);
    gpu_ws_set_gameplay_state_gate(GAMEPLAY_WORD_ADDR, values, -3);
    EXPECT_EQ(ws_gameplay_state_value_count, 0);
}

TEST_F(WsModes, PreciseNclipOnlyWhileTheSquashIsInEffect)
{
    struct Case {
        const char* what;
        int configured, mode, full_2d, enabled;
    };
    const Case cases[] = {
        {"squash in effect", 1, 1, 1, 1},
        {"not configured", 0, 1, 1, 0},
        {"native-wide squashes nothing", 1, 2, 1, 0},
        {"the gate shows 4:3", 1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        ws_start();
        gpu_ws_set_precise_nclip(c.configured);
        gpu_ws_set_full_2d(c.full_2d);
        gpu_ws_configure(16, 9, 0, 0, c.mode);
        EXPECT_EQ(gpu_ws_precise_nclip_enabled(), c.enabled) << c.what;
        EXPECT_EQ(ws_precise_nclip_configured(), c.configured) << c.what;
    }
}

}  // namespace
