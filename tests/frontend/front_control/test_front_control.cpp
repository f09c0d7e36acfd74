// The front-control setters: what each accepts, what a rejection leaves in place, and the frame
// hooks' run order.
#include "frontend/front_control.h"

#include <gtest/gtest.h>

#include <limits>

#include "frontend/frame_pacing.h"
#include "frontend/frame_smoothing.h"
#include "frontend/host_frame.h"
#include "frontend/pad_sampling.h"
#include "frontend/present.h"
#include "frontend/video_bring_up.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Substring match, so a check holds whatever else the captured stream contains around the message.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(FrontControl, DisplayAspectBounds)
{
    // 4:3 and 32:9 are accepted and are the ends of the range: 5:4 (1.25) falls below it and 33:9
    // (about 3.67) above. 100:56 is about 1.79, between those ends, and is still refused, so the
    // ratio alone does not decide. The zero terms and 0xFFFFFFFF are refused as well.
    struct Case {
        uint32_t num, den;
        bool ok;
    };
    const Case cases[] = {{4, 3, true}, {32, 9, true}, {16, 9, true}, {33, 9, false}, {5, 4, false},
                          {0, 1, false}, {100, 56, false}, {1, 0, false}, {0xFFFFFFFFu, 3, false}};
    for (const Case& c : cases) {
        // 7:3 appears in no case and the adaptive view starts on, so a rejected call that wrote
        // anything would show. The seeds are set again for each case because an accepted one
        // overwrites them.
        g_video_aspect_num = 7;
        g_video_aspect_den = 3;
        g_ws_adaptive_view = 1;
        CaptureStderr();
        EXPECT_EQ(psx_mod_set_fixed_display_aspect(c.num, c.den), c.ok ? 1 : 0) << c.num << ":" << c.den;
        const std::string err = GetCapturedStderr();
        if (c.ok) {
            EXPECT_EQ(g_video_aspect_num, int(c.num));
            EXPECT_EQ(g_video_aspect_den, int(c.den));
            // Accepting a fixed aspect also has to switch the adaptive view off.
            EXPECT_EQ(g_ws_adaptive_view, 0);
        } else {
            // The message prints the terms as unsigned, so the last case reads 4294967295:3 and
            // not -1:3.
            EXPECT_TRUE(has(err, "kestravin: mod rejected invalid display aspect " + std::to_string(c.num) +
                                       ":" + std::to_string(c.den)));
            EXPECT_EQ(g_video_aspect_num, 7);
            EXPECT_EQ(g_ws_adaptive_view, 1);
        }
        // The adaptive maximum follows the same rule and leaves the current aspect alone.
        g_ws_adaptive_view = 0;
        // The flag now starts at 0, the reverse of the fixed setter's check, so here acceptance is
        // what changes it.
        CaptureStderr();
        EXPECT_EQ(psx_mod_set_adaptive_display_aspect(c.num, c.den), c.ok ? 1 : 0);
        GetCapturedStderr();
        EXPECT_EQ(g_ws_adaptive_view, c.ok ? 1 : 0);
        if (c.ok) {
            EXPECT_EQ(g_ws_adaptive_max_num, int(c.num));
        }
    }
}

TEST(FrontControl, NativeVblankRate)
{
    // Both periods start at 16.0, which no accepted rate below produces, so a rejected rate that
    // touched them would be noticed.
    g_video_vsync = 1;
    g_frame_period_ms = g_guest_frame_period_ms = 16.0;
    CaptureStderr();
    // 59 and 1001 lie outside the accepted range. One capture spans both calls, and the check
    // looks for the message of the second.
    EXPECT_EQ(psx_mod_set_native_vblank_rate(59), 0);
    EXPECT_EQ(psx_mod_set_native_vblank_rate(1001), 0);
    EXPECT_TRUE(has(GetCapturedStderr(), "kestravin: mod rejected invalid native VBlank rate 1001 FPS"));
    EXPECT_EQ(g_frame_period_ms, 16.0);

    CaptureStdout();
    EXPECT_EQ(psx_mod_set_native_vblank_rate(60), 1);
    EXPECT_EQ(g_video_vsync, 1);  // exactly 60 keeps vsync as it was
    EXPECT_DOUBLE_EQ(g_guest_frame_period_ms, 1000.0 / 60);
    EXPECT_EQ(psx_mod_set_native_vblank_rate(120), 1);
    // A rate other than 60 turns vsync off: 120 gives a period of 1000 / 120 = 8.3333 ms, the
    // figure the log line further down prints.
    EXPECT_EQ(g_video_vsync, 0);
    EXPECT_DOUBLE_EQ(g_frame_period_ms, 1000.0 / 120);
    // Zero is a valid rate and not a rejection: it returns 1 and clears both periods to 0.0.
    EXPECT_EQ(psx_mod_set_native_vblank_rate(0), 1);
    EXPECT_EQ(g_frame_period_ms, 0.0);
    EXPECT_EQ(g_guest_frame_period_ms, 0.0);
    EXPECT_TRUE(has(GetCapturedStdout(), "kestravin: mod selected native guest VBlank pacing at 120 FPS (8.3333 "
                                               "ms/frame)"));
}

TEST(FrontControl, InterpolationForcesOpenGlAndVsyncOff)
{
    // Renderer 0 and vsync 1 are the opposite of what interpolation forces, so the test sees both
    // the untouched state after a rejection and the change after success.
    g_video_renderer = 0;
    g_video_vsync = 1;
    CaptureStderr();
    EXPECT_EQ(psx_mod_set_frame_interpolation(59), 0);
    GetCapturedStderr();
    EXPECT_EQ(g_frame_interpolation, 0);
    EXPECT_EQ(g_video_renderer, 0);
    CaptureStdout();
    // A rate of 0 does not mean off: it selects blending at the display's refresh, so the enable
    // flag becomes 1 while the stored rate stays 0.
    EXPECT_EQ(psx_mod_set_frame_interpolation(0), 1);
    EXPECT_TRUE(has(GetCapturedStdout(), "display-refresh presentation-only temporal blending"));
    EXPECT_EQ(g_frame_interpolation, 1);
    EXPECT_EQ(g_frame_interpolation_fps, 0);
    EXPECT_EQ(g_video_renderer, 1);
    EXPECT_EQ(g_video_vsync, 0);
    CaptureStderr();
    // These two switches take 2 as an error and do not round it to on, unlike the 60 fps smoothing
    // setter in the scanline test.
    EXPECT_EQ(psx_mod_set_frame_interpolation_blend(2), 0);
    EXPECT_EQ(psx_mod_set_auto_skip_fmv(2), 0);
    EXPECT_EQ(psx_mod_set_bezel_artwork(""), 0);
    EXPECT_EQ(psx_mod_set_bezel_artwork(nullptr), 0);
    EXPECT_TRUE(has(GetCapturedStderr(), "kestravin: mod rejected empty bezel artwork path"));
}

TEST(FrontControl, DiscSpeedAndLoadAcceleration)
{
    struct Case {
        uint32_t divisor, budget;
        bool ok;
        int rate;
    };
    // The budget counts only when the divisor is 0: there 256 is stored as the rate, while 0 and
    // 257 are refused. With a non-zero divisor the budget is ignored, so 2 with 999 passes and the
    // rate becomes -1. A divisor of 1024 is accepted and 1025 is not.
    const Case cases[] = {{0, 0, false, 0},    {0, 257, false, 0}, {1025, 5, false, 0},
                          {2, 999, true, -1},  {0, 256, true, 256}, {1024, 0, true, -1}};
    for (const Case& c : cases) {
        // 77 matches no expected result, so finding it again in both globals proves that a
        // rejection wrote neither of them.
        g_mod_disc_speed_divisor = g_mod_disc_instant_rate = 77;
        CaptureStderr();
        EXPECT_EQ(psx_mod_set_disc_speed(c.divisor, c.budget), c.ok ? 1 : 0) << c.divisor << "," << c.budget;
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(g_mod_disc_speed_divisor, c.ok ? int(c.divisor) : 77);
        EXPECT_EQ(g_mod_disc_instant_rate, c.ok ? c.rate : 77);
        if (!c.ok) {
            EXPECT_TRUE(has(err, "kestravin: mod rejected disc speed"));
        }
    }
    front_control_reset_mod_owned();
    // A multiplier of 0 with 60 release frames is accepted, and these are the values the two
    // rejected calls below must leave in place. Each of those breaks one limit: 1025 as the
    // multiplier, then 61 as the frame count.
    EXPECT_EQ(psx_mod_set_load_acceleration(0, 60), 1);
    CaptureStderr();
    EXPECT_EQ(psx_mod_set_load_acceleration(1025, 0), 0);
    EXPECT_EQ(psx_mod_set_load_acceleration(2, 61), 0);
    EXPECT_TRUE(has(GetCapturedStderr(), "kestravin: mod rejected load acceleration (multiplier 2, release "
                                               "frames 61)"));
    EXPECT_EQ(g_mod_load_wall_multiplier, 0);
    EXPECT_EQ(g_mod_load_release_frames, 60);
}

// Gives the setter a non-null function. The test compares its address and does not look at what it
// returns.
uint32_t digital_policy(const ControllerPolicyQuery*) { return 2; }

TEST(FrontControl, ControllerOverridesAndReset)
{
    CaptureStderr();
    // Each call here has one bad argument: a null function, slot 2 where 0 and 1 are the valid
    // ones, or initial mode 3. The mode override likewise refuses mode 0 and slot 2.
    EXPECT_EQ(psx_mod_set_controller_presentation_policy(0, nullptr, 1, 0), 0);
    EXPECT_EQ(psx_mod_set_controller_presentation_policy(2, digital_policy, 1, 0), 0);
    EXPECT_EQ(psx_mod_set_controller_presentation_policy(1, digital_policy, 3, 0), 0);
    EXPECT_EQ(psx_mod_set_controller_mode_override(0, 0), 0);
    EXPECT_EQ(psx_mod_set_controller_mode_override(2, 1), 0);
    GetCapturedStderr();
    EXPECT_EQ(g_mod_controller_policy[0].fn, nullptr);
    EXPECT_EQ(psx_mod_set_controller_presentation_policy(1, digital_policy, 2, 5), 1);
    EXPECT_EQ(g_mod_controller_policy[1].fn, &digital_policy);
    EXPECT_EQ(g_mod_controller_policy[1].initial_mode, 2);
    // The 5 passed in is stored as 1, so the field holds a plain flag.
    EXPECT_EQ(g_mod_controller_policy[1].config_capable, 1);
    EXPECT_EQ(psx_mod_set_controller_mode_override(1, 2), 1);
    EXPECT_EQ(g_mod_controller_mode_override[1], 2);

    // Set by hand so that the reset has something to clear.
    g_frame_interpolation_blend = 1;
    front_control_reset_mod_owned();
    EXPECT_EQ(g_mod_controller_policy[1].fn, nullptr);
    EXPECT_EQ(g_mod_controller_policy[1].initial_mode, 1);
    EXPECT_EQ(g_mod_controller_policy[1].config_capable, 0);
    // Cleared overrides read -1 and not 0, because 0 is a valid setting for the disc divisor and
    // the load multiplier.
    EXPECT_EQ(g_mod_controller_mode_override[1], -1);
    EXPECT_EQ(g_mod_disc_speed_divisor, -1);
    EXPECT_EQ(g_mod_load_wall_multiplier, -1);
    EXPECT_EQ(g_frame_interpolation_blend, 0);
}

TEST(FrontControl, ScanlinesKeepTheStrengthOutOfRange)
{
    // Stores a strength of 0.25 while scanlines are off. The next call turns them on with 1.5,
    // which is out of range: it still succeeds and the switch takes effect, but the strength stays
    // 0.25.
    EXPECT_EQ(psx_video_set_scanlines(0, 0.25f), 1);
    EXPECT_EQ(psx_video_set_scanlines(1, 1.5f), 1);
    float strength = 0;
    EXPECT_EQ(psx_video_get_scanlines(&strength), 1);
    EXPECT_EQ(strength, 0.25f);
    // NaN compares false with every number, so a range check can treat it differently from 1.5 and
    // it needs its own case.
    psx_video_set_scanlines(1, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(psx_video_get_scanlines(&strength), 1);
    EXPECT_EQ(strength, 0.25f);
    // The strength output is optional, and the on state is still returned without it.
    EXPECT_EQ(psx_video_get_scanlines(nullptr), 1);
    // Any non-zero argument would be expected to act like this 7: it is stored as 1.
    EXPECT_EQ(psx_smooth_60fps_set(7), 1);
    EXPECT_EQ(g_smooth_60fps, 1);
}

TEST(FrontControl, FmvConfigWithoutConfiguration)
{
    g_auto_skip_fmv = 1;
    g_fmv_skip_total_table = 0x80012340u;
    const char* path = nullptr;
    uint32_t enabled = 0;
    uint32_t table = 0;
    // Null outputs are skipped. With no configuration the path comes back as the text "(null)" and
    // not as a null pointer, so a caller can print it directly.
    debug_get_fmv_config(&enabled, &table, nullptr, nullptr, &path);
    EXPECT_EQ(enabled, 1u);
    EXPECT_EQ(table, 0x80012340u);
    EXPECT_STREQ(path, "(null)");
}

// Frame hooks take no arguments, so the two below record their order here: 1 for hook_a and 2 for
// hook_b.
std::vector<int> s_calls;
void hook_b() { s_calls.push_back(2); }
void hook_a()
{
    s_calls.push_back(1);
    // The size is 1 only on the very first call, so hook_b is registered once, however many frames
    // follow.
    if (s_calls.size() == 1) {
        mod_register_frame_hook(hook_b);  // registered inside a run: first called next frame
    }
}

TEST(FrontControl, FrameHookRegisteredInsideAHookRunsFromTheNextFrame)
{
    // A null hook is registered ahead of the real one, so the runs below also show that it is
    // passed over and not called.
    mod_register_frame_hook(nullptr);
    mod_register_frame_hook(hook_a);
    mod_frame_hooks_run();
    EXPECT_EQ(s_calls, std::vector<int>({1}));
    mod_frame_hooks_run();
    // The first frame appended 1. The second runs hook_a and then hook_b, in the order they were
    // registered, and appends 1 and 2.
    EXPECT_EQ(s_calls, std::vector<int>({1, 1, 2}));
}

}  // namespace
