// The video bring-up: the window's size, the renderer choice's options, and (under Xvfb) a real
// window on the software present path that shows the GPU's picture.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "coproc/gte_precision.h"
#include "coproc/pgxp.h"
#include "frontend/frame_pacing.h"
#include "frontend/host_frame.h"
#include "frontend/launch.h"
#include "frontend/present.h"
#include "frontend/video_bring_up.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_widescreen.h"
#include "platform/host_time.h"
#include "runtime/core/latency_ring.h"
#include "tests/frontend/video/fake_video_pending.h"
#include "tests/frontend/video/video_window.h"
#include "tests/support/fake_host_clock.h"
#include "platform/sdl_leak_suppressions.h"

namespace {

using video_window::have_display;
using video_window::read_window;

// The shared helper uses ASSERT_TRUE, and a fatal failure there returns from the helper alone, not
// from the test that called it. That is why the tests that go on to draw check sdl_renderer again
// straight after this call.
void bring_up_window(int renderer) { video_window::bring_up(renderer); }

// One window pixel split into channels of 0 to 255, so that checks can be made per channel and a
// failure can print all three.
struct Rgb {
    int r, g, b;
};

// Both fixtures add nothing to FreshVideo; they exist to give the renderer-choice tests and the
// window tests separate group names. A setting that FreshVideo does not save has to be put back by
// the test that changes it.
class VideoRendererChoice : public video_window::FreshVideo {};
class VideoBringUp : public video_window::FreshVideo {};

}  // namespace

// The plan is a pure calculation, so it is checked without a display. The first case shows the
// rounding: 1040 * 4 / 3 gives 1386, and the height is then taken back from that width, 1386 * 3 /
// 4 = 1039, not the 1040 that was available.
TEST(VideoWindowPlan, SizeFollowsTheUsableAreaAndTheAspect)
{
    // explicit_w tells a width the user asked for from the default. An explicit width is held
    // between 640 and the usable width (500 becomes 640, 4000 becomes 1920) and is not maximised.
    struct Case {
        int usable_w, usable_h, win_w;
        bool explicit_w;
        int fullscreen, num, den;
        VideoWindowPlan want;
    } const cases[] = {
        {1920, 1040, 0, false, 0, 4, 3, {1386, 1039, true}},   // height-bound: integer divisions
        {1920, 1040, 500, true, 0, 4, 3, {640, 480, false}},   // below the minimum width
        {0, 0, 0, false, 0, 4, 3, {1280, 960, true}},          // bounds unknown
        {0, 0, 800, true, 0, 4, 3, {800, 600, false}},
        {1280, 1024, 0, false, 0, 4, 3, {1280, 960, true}},    // width-bound
        {1920, 1080, 4000, true, 0, 16, 9, {1920, 1080, false}},
        {1920, 1040, 0, false, 1, 4, 3, {1386, 1039, false}},  // fullscreen is never maximised
    };
    for (const Case& c : cases) {
        const VideoWindowPlan p =
            video_window_plan(c.usable_w, c.usable_h, c.win_w, c.explicit_w, c.fullscreen, c.num, c.den);
        EXPECT_EQ(p.width, c.want.width) << c.usable_w << "x" << c.usable_h << " width " << c.win_w;
        EXPECT_EQ(p.height, c.want.height) << c.usable_w << "x" << c.usable_h << " width " << c.win_w;
        EXPECT_EQ(p.maximise, c.want.maximise) << c.usable_w << "x" << c.usable_h << " width " << c.win_w;
    }
}

// A scale of 6 comes down to 4, and the clamped value is written back to g_video_scale, so the
// setting and the renderer agree afterwards.
TEST_F(VideoRendererChoice, SupersamplingIsClampedAndTheBackendsScaleKept)
{
    g_video_renderer = GR_SOFTWARE;
    g_video_scale = 6;
    video_choose_renderer(false);
    EXPECT_EQ(gr_scale(), 4);
    EXPECT_EQ(g_video_scale, 4);
}

// The range includes 0, which switches the strength off, while 1.5 and -0.5 leave the earlier
// setting of 0.25 alone instead of being clamped to the nearest end.
TEST_F(VideoRendererChoice, ScanlineStrengthFromTheEnvironmentOnlyWhenInRange)
{
    struct Case {
        const char* value;
        float want;
    } const cases[] = {{"1.5", 0.25f}, {"0", 0.0f}, {"-0.5", 0.25f}, {"0.75", 0.75f}};
    // The strength is set to 0.25 again on each pass, because an accepted value from the pass
    // before would otherwise be taken for the kept setting.
    for (const Case& c : cases) {
        setenv("PSX_SCANLINE_STRENGTH", c.value, 1);
        g_video_scanline_strength = 0.25f;
        g_video_renderer = GR_SOFTWARE;
        video_choose_renderer(false);
        EXPECT_FLOAT_EQ(g_video_scanline_strength, c.want) << c.value;
    }
}

// g_ws_engaged starts at 1 here, so the 0 at the end can come only from video_choose_renderer
// clearing it, even though the aspect is 16:9.
TEST_F(VideoRendererChoice, AWideAspectWaitsForTheGame)
{
    g_video_renderer = GR_SOFTWARE;
    g_video_aspect_num = 16;
    g_video_aspect_den = 9;
    g_ws_engaged = 1;
    video_choose_renderer(false);
    EXPECT_EQ(g_ws_engaged, 0);
}

// One setting drives both the GTE's correction and the precise-vertex shadow, and the CPU mode and
// tolerance are handed on with it. The tolerance of -1 has to arrive unchanged, not clamped to
// zero.
TEST_F(VideoRendererChoice, GeometryCorrectionSwitchesPreciseVerticesOn)
{
    g_video_renderer = GR_SOFTWARE;
    g_video_geometry_correction = 1;
    g_video_pgxp_cpu_mode = 1;
    g_video_pgxp_tolerance = -1.0f;
    video_choose_renderer(false);
    EXPECT_EQ(gte_geometry_correction_enabled(), 1);
    EXPECT_EQ(pgxp_enabled(), 1u);
    EXPECT_EQ(pgxp_cpu_mode(), 1u);
    EXPECT_FLOAT_EQ(pgxp_tolerance(), -1.0f);
    // The environment switch wins over the setting; off, the shadow goes off with it.
    setenv("PSX_GEOMETRY_CORRECTION", "0", 1);
    video_choose_renderer(false);
    // The variable is removed right after the call that reads it, since it would override the
    // setting in any later test of this process.
    unsetenv("PSX_GEOMETRY_CORRECTION");
    EXPECT_EQ(gte_geometry_correction_enabled(), 0);
    EXPECT_EQ(pgxp_enabled(), 0u);
    // FreshVideo does not save these three settings, nor the state inside the two modules, so the
    // test resets them by hand.
    g_video_geometry_correction = g_video_pgxp_cpu_mode = 0;
    g_video_pgxp_tolerance = 0.5f;
    pgxp_reset_for_tests();
    gte_precision_reset_for_tests();
}

// Headless counts as success: the call returns true although SDL's video subsystem was never
// started. Code that runs afterwards must therefore accept a null window and renderer.
TEST_F(VideoBringUp, HeadlessCreatesNoWindow)
{
    g_headless = 1;
    EXPECT_TRUE(video_frontend_bring_up(nullptr, "unused"));
    EXPECT_EQ(sdl_window, nullptr);
    EXPECT_EQ(sdl_renderer, nullptr);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
}

TEST_F(VideoBringUp, AFailingOpenGLContextFallsBackToTheSoftwarePresent)
{
    if (!have_display()) {
        GTEST_SKIP() << "needs a display (scripts/test runs it under Xvfb)";
    }
    // OpenGL is asked for, but its context fails in this set-up, so everything below describes the
    // software path reached through the fallback: the SDL objects exist and both OpenGL flags are
    // off.
    bring_up_window(GR_OPENGL);
    EXPECT_NE(sdl_window, nullptr);
    EXPECT_NE(sdl_renderer, nullptr);
    EXPECT_NE(sdl_texture, nullptr);
    EXPECT_NE(sdl_pixel_buf, nullptr);
    EXPECT_FALSE(g_gl_active);
    EXPECT_EQ(g_gl_fbo_present, 0);
    EXPECT_EQ(gr_backend(), GR_SOFTWARE);
    // The latency summary carries its own backend name, which has to follow the fallback too, or
    // measurements would be filed under OpenGL.
    char json[1024];
    latency_ring_summary_json(json, sizeof json, 0);
    EXPECT_NE(std::strstr(json, "\"backend\":\"software\""), nullptr) << json;
    int lw = 0, lh = 0;
    SDL_RenderGetLogicalSize(sdl_renderer, &lw, &lh);
    EXPECT_EQ(lw, 640);
    EXPECT_EQ(lh, 480);
    presentation_release();
}

TEST_F(VideoBringUp, TheWindowShowsTheDisplayedPictureLetterboxed)
{
    if (!have_display()) {
        GTEST_SKIP() << "needs a display (scripts/test runs it under Xvfb)";
    }
    bring_up_window(GR_SOFTWARE);
    ASSERT_NE(sdl_renderer, nullptr);

    // A 320 x 224 NTSC picture: red, with a green top-left quarter.
    video_window::show_display(224, true);
    // Each group of three words is a GP0 fill: colour with blue in the high byte, position, then
    // height and width. Fills ignore the drawing area, so none is set here. The second one, 160 x
    // 112, covers the top-left quarter of the first.
    for (const uint32_t word : {0x020000FFu, 0u, (224u << 16) | 320u, 0x0200FF00u, 0u, (112u << 16) | 160u}) {
        gpu_write_gp0(word);
    }
    presentation_reset_for_boot();
    present_frame();

    std::vector<uint32_t> px;
    int ow = 0, oh = 0;
    // read_window uses ASSERT as well; without this wrapper a failed read would carry on and index
    // an empty or blank pixel buffer.
    ASSERT_NO_FATAL_FAILURE(read_window(&px, &ow, &oh));
    // The window need not be 640 x 480, so logical points are mapped to window pixels the way the
    // letterbox does it. In a 1280 x 960 window the scale is 2 with no border, and logical (160,
    // 128) is pixel (320, 256).
    const double scale = std::min(ow / 640.0, oh / 480.0);
    const double left = (ow - 640 * scale) / 2, top = (oh - 480 * scale) / 2;
    auto at = [&](int lx, int ly) {
        const int x = int(left + lx * scale), y = int(top + ly * scale);
        const uint32_t p = px[size_t(y) * size_t(ow) + size_t(x)];
        return Rgb{int(p >> 16 & 0xFF), int(p >> 8 & 0xFF), int(p & 0xFF)};
    };
    // A channel must be above 200 or below 40. The gap leaves room for 15-bit colour and scaling,
    // yet a blend of two areas still fails.
    auto expect = [&](int lx, int ly, bool r, bool g) {
        const Rgb c = at(lx, ly);
        EXPECT_EQ(c.r > 200, r) << "logical (" << lx << ", " << ly << "): " << c.r << "," << c.g << "," << c.b;
        EXPECT_EQ(c.g > 200, g) << "logical (" << lx << ", " << ly << "): " << c.r << "," << c.g << "," << c.b;
        EXPECT_LT(c.b, 40) << "logical (" << lx << ", " << ly << ")";
        if (!r) {
            EXPECT_LT(c.r, 40) << "logical (" << lx << ", " << ly << ")";
        }
        if (!g) {
            EXPECT_LT(c.g, 40) << "logical (" << lx << ", " << ly << ")";
        }
    };
    // 224 lines drawn 448 high: 16 black lines above and below.
    expect(320, 6, false, false);
    expect(320, 473, false, false);
    expect(480, 20, true, false);
    expect(480, 459, true, false);
    expect(100, 300, true, false);
    expect(160, 128, false, true);  // picture line 56 of the green quarter
    expect(300, 230, false, true);
    expect(340, 128, true, false);

    // While the guest is paused the same frame is shown again from the held texture.
    present_set_logical_size(1);
    // The logical size had to be set again first, because read_window drops it to 0 x 0 and the
    // picture would then be placed differently. No new GPU frame is presented in between.
    rewind_pause_present();
    std::vector<uint32_t> again;
    ASSERT_NO_FATAL_FAILURE(read_window(&again, &ow, &oh));
    EXPECT_TRUE(again == px);
    presentation_release();
}

// A 4:3 window whose display aspect becomes 16:9 (as a mod's aspect or the adaptive view sets
// it), native-wide: the 426-pixel wide picture fills a centred 16:9 band, its margins beside the
// 4:3 picture and black bars above and below.
TEST_F(VideoBringUp, AWidePictureIsLetterboxedInTheWindow)
{
    if (!have_display()) {
        GTEST_SKIP() << "needs a display (scripts/test runs it under Xvfb)";
    }
    // The window is planned at 4:3, and the aspect changes only after it exists. Setting 16:9
    // before the bring-up would shape the window to the picture and leave no bars to look at.
    g_video_aspect_num = 4;
    g_video_aspect_den = 3;
    g_video_scale = 1;
    bring_up_window(GR_SOFTWARE);
    ASSERT_NE(sdl_renderer, nullptr);
    g_video_aspect_num = 16;
    g_video_aspect_den = 9;
    present_set_logical_size(1);

    video_window::show_display(240, true);
    // Unlike the fills used above, rectangles are clipped to the drawing area, so it is set to (0,
    // 0) to (319, 239), both ends included. The margins lie outside it and depend on the wide mode
    // to be drawn.
    for (const uint32_t word : {0xE3000000u, 0xE4000000u | 239u << 10 | 319u}) {
        gpu_write_gp0(word);
    }
    gpu_ws_set_full_2d(1);
    // The bring-up goes through video_choose_renderer, which does not engage a wide aspect by
    // itself, so the test engages it afterwards, in place of a game.
    g_ws_engaged = 1;
    g_ws_projection_mode = -1;
    refresh_widescreen_projection();
    // Red over the whole screen (widened to the margins), green in the left margin, blue in the
    // right one.
    for (const uint32_t word : {0x600000FFu, 0u, (240u << 16) | 320u, 0x6000FF00u, 0x7CBu /* x -53 */,
                                (240u << 16) | 53u, 0x60FF0000u, 320u, (240u << 16) | 53u}) {
        // Each rectangle takes three words. The wide picture is 240 * 16 / 9 = 426 pixels, which
        // leaves (426 - 320) / 2 = 53 on either side. Red goes first because it spreads into the
        // margins and would cover the green and blue.
        gpu_write_gp0(word);
    }
    presentation_reset_for_boot();
    present_frame();
    PresentRingRecord r{};
    ASSERT_EQ(present_ring_get(present_ring_total() - 1, &r), 1);
    EXPECT_EQ(r.kind, PRESENT_WIDE);
    EXPECT_EQ(r.present_width, 426);

    std::vector<uint32_t> px;
    int ow = 0, oh = 0;
    ASSERT_NO_FATAL_FAILURE(read_window(&px, &ow, &oh));
    const double lw = g_logical_w, scale = std::min(ow / lw, oh / 480.0);
    const double left = (ow - lw * scale) / 2, top = (oh - 480 * scale) / 2;
    // The bars are sampled halfway into this space, so it must be real. A 1280 x 960 window with a
    // logical width of about 853 scales by 1.5 to a picture 720 high, leaving 120 above and below.
    ASSERT_GT(top, 10.0) << "a 16:9 picture in a 4:3 window leaves room above and below";

    auto at = [&](double wx, double wy) {
        const uint32_t p = px[size_t(wy) * size_t(ow) + size_t(wx)];
        return Rgb{int(p >> 16 & 0xFF), int(p >> 8 & 0xFF), int(p & 0xFF)};
    };
    // Points in the picture are given in logical units, while the bars lie outside the logical
    // area and are addressed in window pixels through at().
    auto logical = [&](int lx, int ly) { return at(left + lx * scale, top + ly * scale); };
    struct Spot {
        const char* what;
        Rgb got;
        int r, g, b;
    };
    const Spot spots[] = {
        {"bar above", at(ow / 2.0, top / 2), 0, 0, 0},
        {"bar below", at(ow / 2.0, oh - top / 2), 0, 0, 0},
        {"left margin", logical(20, 240), 0, 1, 0},
        {"the 4:3 picture", logical(int(lw / 2), 240), 1, 0, 0},
        {"right margin", logical(int(lw) - 20, 240), 0, 0, 1},
    };
    for (const Spot& s : spots) {
        EXPECT_EQ(s.got.r > 200, s.r != 0) << s.what << ": " << s.got.r << "," << s.got.g << "," << s.got.b;
        EXPECT_EQ(s.got.g > 200, s.g != 0) << s.what << ": " << s.got.r << "," << s.got.g << "," << s.got.b;
        EXPECT_EQ(s.got.b > 200, s.b != 0) << s.what << ": " << s.got.r << "," << s.got.g << "," << s.got.b;
    }
    presentation_release();
    gpu_ws_reset_for_tests();
    g_video_aspect_num = 4;
    g_video_aspect_den = 3;
    // The projection mode is not among the settings FreshVideo restores, so it is put back here.
    g_ws_projection_mode = -1;
}

TEST_F(VideoBringUp, ThreeSlowPresentsTurnVsyncOff)
{
    if (!have_display()) {
        GTEST_SKIP() << "needs a display (scripts/test runs it under Xvfb)";
    }
    bring_up_window(GR_SOFTWARE);
    ASSERT_NE(sdl_renderer, nullptr);
    gpu_write_gp1(0x03000000);
    // Every read of the clock moves it 300 ms on: each present takes longer than 250 ms.
    test_support::FakeHostClock::install(1000000000, 1000000000, 300000000);
    // Both values are globals that outlive a window, so the count starts from a known zero.
    g_present_vsync_disabled = 0;
    g_present_slow_count = 0;
    // Two slow presents are counted but change nothing; the third in a row is the one that
    // switches vsync off.
    for (int i = 0; i < 2; ++i) {
        present_frame();
    }
    EXPECT_EQ(g_present_slow_count, 2u);
    EXPECT_EQ(g_present_vsync_disabled, 0);
    present_frame();
    EXPECT_EQ(g_present_slow_count, 3u);
    EXPECT_EQ(g_present_vsync_disabled, 1);
    // This present is just as slow by the fake clock, so an unchanged count shows that counting
    // stops once vsync is off.
    present_frame();
    EXPECT_EQ(g_present_slow_count, 3u) << "vsync stays off; nothing more is counted";
    // The fake clock is taken out before the test ends, since later tests would otherwise see time
    // jump by 300 ms at each read.
    host_clock_install(nullptr);
    presentation_release();
}
