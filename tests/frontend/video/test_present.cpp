// The present paths without a window: where the software path draws, the adaptive view's aspect,
// the present ring, and what reaches the OpenGL presenter (scripted in fake_video_pending.cpp).
#include <gtest/gtest.h>

#include "debug/debug_server.h"
#include "frontend/present.h"
#include "frontend/psx_sdl_audio.h"
#include "frontend/savestate_menu_front.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "mods/mod_runtime_state.h"
#include "tests/frontend/video/fake_video_pending.h"
#include "tests/frontend/video/video_window.h"

namespace {

using video_window::show_display;

struct Present : video_window::FreshVideo {
    void SetUp() override
    {
        FreshVideo::SetUp();
        fake_video::reset();
        gr_set_backend(GR_SOFTWARE);
        gpu_reset_state(1);
        presentation_reset_for_boot();
        present_ring_reset_for_test();
        // The OpenGL presenter (scripted) takes every picture from the CPU staging buffer.
        g_gl_active = true;
        g_gl_fbo_present = 0;
        g_video_scale = 1;
    }
    void TearDown() override
    {
        g_gl_active = false;
        FreshVideo::TearDown();
    }
};

struct PresentRing : testing::Test {
    void SetUp() override { present_ring_reset_for_test(); }
};

}  // namespace

TEST(PresentDestination, ShortPicturesKeepTheirProportion)
{
    struct Case {
        bool fit;
        int lines, scale, logical_w;
        PresentRect want;
    } const cases[] = {
        {true, 224, 1, 640, {0, 16, 640, 448}},   // two window lines per picture line, centred
        {false, 224, 1, 640, {0, 0, 640, 480}},   // without fit it fills the logical area
        {true, 240, 1, 640, {0, 0, 640, 480}},
        {true, 480, 2, 1280, {0, 0, 1280, 960}},
        {true, 224, 2, 1280, {0, 32, 1280, 896}},
        {true, 224, 1, 854, {107, 16, 640, 448}},  // a 16:9 logical area: a centred 4:3 pillar
        {true, 0, 1, 640, {0, 239, 640, 1}},       // never a zero-height rectangle
    };
    for (const Case& c : cases) {
        const PresentRect r = present_sw_destination(c.fit, c.lines, c.scale, c.logical_w);
        EXPECT_EQ(r.x, c.want.x) << c.lines << " lines, fit " << c.fit << ", scale " << c.scale;
        EXPECT_EQ(r.y, c.want.y) << c.lines << " lines, fit " << c.fit << ", scale " << c.scale;
        EXPECT_EQ(r.w, c.want.w) << c.lines << " lines, fit " << c.fit << ", scale " << c.scale;
        EXPECT_EQ(r.h, c.want.h) << c.lines << " lines, fit " << c.fit << ", scale " << c.scale;
    }
}

TEST(AdaptiveView, AspectFollowsTheWindowUpToTheMaximum)
{
    struct Case {
        int w, h, num, den;
    } const cases[] = {
        {1920, 1080, 16, 9}, {2560, 1080, 16, 9}, {1680, 1050, 8, 5},
        {1600, 1200, 4, 3},  {1280, 1024, 4, 3},  {641, 480, 4, 3},
    };
    for (const Case& c : cases) {
        int num = 0, den = 0;
        adaptive_view_aspect(c.w, c.h, 16, 9, &num, &den);
        EXPECT_EQ(num, c.num) << c.w << "x" << c.h;
        EXPECT_EQ(den, c.den) << c.w << "x" << c.h;
    }
}

TEST_F(PresentRing, KeepsTheNewest4096Records)
{
    for (int i = 0; i < 5000; ++i) {
        present_ring_commit(PRESENT_NATIVE43, i, 240, i);
    }
    ASSERT_EQ(present_ring_total(), 5000u);
    PresentRingRecord r{};
    EXPECT_EQ(present_ring_get(5000 - 4097, &r), 0);  // overwritten
    EXPECT_EQ(present_ring_get(5000, &r), 0);         // not written yet
    ASSERT_EQ(present_ring_get(5000 - 4096, &r), 1);
    EXPECT_EQ(r.width, 5000 - 4096);
    ASSERT_EQ(present_ring_get(4999, &r), 1);
    EXPECT_EQ(r.present_width, 4999);
    EXPECT_EQ(r.kind, PRESENT_NATIVE43);
    EXPECT_STREQ(present_kind_name(r.kind), "native43");
}

TEST_F(Present, ADisabledDisplayShowsOneBlackFrameAndOneMoreAfterALoad)
{
    show_display(224, false);
    for (int i = 0; i < 50; ++i) {
        present_frame();
    }
    EXPECT_EQ(fake_video::blank_presents, 1);
    EXPECT_EQ(present_ring_total(), 50u) << "every frame is recorded, shown or not";
    presentation_note_state_loaded();
    for (int i = 0; i < 50; ++i) {
        present_frame();
    }
    EXPECT_EQ(fake_video::blank_presents, 2);
    EXPECT_EQ(fake_video::cpu_presents, 0);

    // A picture ends the disabled period: the next one shows black once more.
    show_display(224, true);
    present_frame();
    EXPECT_EQ(fake_video::cpu_presents, 1);
    show_display(224, false);
    present_frame();
    present_frame();
    EXPECT_EQ(fake_video::blank_presents, 3);
}

TEST_F(Present, TheFrontEndsLoadHookForcesTheNextPresentOfADisabledDisplay)
{
    show_display(224, false);
    present_frame();
    present_frame();
    EXPECT_EQ(fake_video::blank_presents, 1);
    g_audio_cycle_resync = 0;
    // The mod runtime sees the load too: a committed plan without writes is settled by it.
    KestravinV4::ModResolution plan;
    plan.ok = true;
    KestravinV4::mod_runtime_use_plan_for_test(plan, 0x80010000);
    psx_frontend_on_savestate_loaded();
    EXPECT_EQ(g_audio_cycle_resync, 1);
    EXPECT_EQ(KestravinV4::mod_runtime::state().entry_decision, KestravinV4::ModEntryDecision::applied);
    KestravinV4::mod_runtime_reset_for_test();
    present_frame();
    present_frame();
    EXPECT_EQ(fake_video::blank_presents, 2);
}

TEST_F(Present, PicturesAreClassifiedAndStagedAtTheirSize)
{
    show_display(224, true);
    // Before the game starts a widescreen configuration is not engaged: plain 4:3, fitted.
    g_ws_engaged = 0;
    present_frame();
    PresentRingRecord r{};
    ASSERT_EQ(present_ring_get(present_ring_total() - 1, &r), 1);
    EXPECT_EQ(r.kind, PRESENT_NATIVE43);
    EXPECT_EQ(r.width, 320);
    EXPECT_EQ(r.height, 224);
    EXPECT_EQ(fake_video::last_w, 320);
    EXPECT_EQ(fake_video::last_h, 224);
    EXPECT_EQ(fake_video::last_fit, 1);

    // Engaged at 4:3: canonical, fitted only with the native-wide setting.
    g_ws_engaged = 1;
    for (const uint8_t native_wide : {uint8_t(1), uint8_t(0)}) {
        g_ws_native_wide = native_wide;
        present_frame();
        ASSERT_EQ(present_ring_get(present_ring_total() - 1, &r), 1);
        EXPECT_EQ(r.kind, PRESENT_CANONICAL);
        EXPECT_EQ(fake_video::last_fit, native_wide);
    }
    g_ws_native_wide = 1;
}
