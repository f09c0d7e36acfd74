// 60 FPS smoothing and the frame blend over staged ARGB pictures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/frame_smoothing.h"

namespace {

constexpr int W = 64, H = 48;
using Picture = std::vector<uint32_t>;

Picture solid(uint32_t argb, int w = W, int h = H) { return Picture(size_t(w) * size_t(h), argb); }

uint32_t avg(uint32_t a, uint32_t b) { return 0xFF000000u | ((a >> 1 & 0x7F7F7F) + (b >> 1 & 0x7F7F7F)); }

// Presents a copy of `p` as the software path would and returns what is shown.
Picture shown(const Picture& p, int w = W, int h = H)
{
    Picture out = p;
    smooth_60_present(out.data(), w, h, 1);
    return out;
}

// A with a small moving detail: B differs from A in a few pixels only.
Picture picture_a()
{
    Picture p = solid(0xFF204060);
    for (int x = 0; x < 8; ++x) {
        p[size_t(10) * W + size_t(x)] = 0xFFF0F0F0;
    }
    return p;
}
Picture picture_b()
{
    Picture p = solid(0xFF204060);
    for (int x = 0; x < 8; ++x) {
        p[size_t(10) * W + size_t(x + 20)] = 0x7FF0F0F0;  // a stray alpha is not kept
    }
    return p;
}

struct Smoothing : testing::Test {
    void SetUp() override
    {
        frame_smoothing_new_run_for_tests();
        g_smooth_60fps = 1;
    }
    void TearDown() override { g_smooth_60fps = 0; }
};

}  // namespace

TEST_F(Smoothing, AChangeAfterARepeatIsShownAsTheMidpointAndThenAsItIs)
{
    const Picture a = picture_a(), b = picture_b();
    EXPECT_EQ(shown(a), a);
    EXPECT_EQ(shown(a), a);
    const Picture mid = shown(b);
    for (size_t i = 0; i < mid.size(); ++i) {
        ASSERT_EQ(mid[i], avg(a[i], b[i])) << "pixel " << i;
    }
    EXPECT_EQ(mid[size_t(10) * W + 20], 0xFF8898A8u) << "alpha forced to 0xFF";
    EXPECT_EQ(shown(b), b) << "the repeat of B is shown unchanged";
    // B B C: the midpoint of B and C.
    Picture c = b;
    c[0] = 0xFF000000;
    const Picture mid2 = shown(c);
    EXPECT_EQ(mid2[0], avg(b[0], c[0]));
    EXPECT_EQ(mid2[1], b[1]);
}

TEST_F(Smoothing, RepeatsAndChangesWithoutARepeatAreShownAsTheyAre)
{
    const Picture a = picture_a(), b = picture_b();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(shown(a), a) << "copy " << i;
    }
    // A game at 60 frames per second: every picture differs from the one before; none is touched.
    frame_smoothing_reset_for_tests();
    Picture p = solid(0xFF101010);
    for (int i = 0; i < 4; ++i) {
        p[size_t(i)] = 0xFF808080;
        EXPECT_EQ(shown(p), p) << "frame " << i;
    }
}

TEST_F(Smoothing, ASceneCutIsShownUnchanged)
{
    // Every sampled pixel moves by more than 360 in the sum of its channels.
    const Picture a = solid(0xFF101010), cut = solid(0xFFD0D0D0);
    shown(a);
    shown(a);
    EXPECT_EQ(shown(cut), cut);
    // Every sample changes by more than 320 (336), but the mean stays at or below 360: averaged.
    const Picture near = solid(0xFF606060);
    shown(cut);
    shown(cut);
    EXPECT_EQ(shown(near)[0], avg(cut[0], near[0]));
}

TEST_F(Smoothing, ASizeChangeStartsOverAndIneligiblePicturesReset)
{
    const Picture a = picture_a(), b = picture_b();
    shown(a);
    shown(a);
    const Picture wide = solid(0xFF204060, W * 2, H);
    EXPECT_EQ(shown(wide, W * 2, H), wide);
    // Back to the old size after a repeat of the wide picture: a fresh start, no averaging.
    shown(wide, W * 2, H);
    EXPECT_EQ(shown(b), b);

    shown(a);
    shown(a);
    Picture other = b;
    smooth_60_present(other.data(), W, H, 0);  // e.g. a plain 4:3 picture
    EXPECT_EQ(other, b);
    EXPECT_EQ(shown(b), b) << "the held picture was dropped";

    shown(b);
    smooth_60_present(nullptr, 0, 0, 0);  // a blank display
    EXPECT_EQ(shown(a), a);

    g_smooth_60fps = 0;
    shown(a);
    shown(a);
    EXPECT_EQ(shown(b), b) << "switched off";
}

TEST_F(Smoothing, TheActivationMessageIsPrintedOncePerRun)
{
    const Picture a = picture_a(), b = picture_b();
    testing::internal::CaptureStdout();
    for (int round = 0; round < 3; ++round) {
        shown(a);
        shown(a);
        shown(b);
        shown(b);
        frame_smoothing_reset_for_tests();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "kestravin: 60 FPS smoothing active (guest timing preserved)\n";
    EXPECT_EQ(out, line);
}

TEST(FrameBlend, MixesWithThePreviousPictureOfTheSameSizeOnly)
{
    setenv("PSX_FRAME_BLEND", "1", 1);
    frame_smoothing_reset_for_tests();
    Picture first = solid(0xFF000000, 4, 2), second = solid(0xFF808080, 4, 2);
    const Picture raw_second = second;
    frame_blend_sdl(first.data(), 4, 2);
    EXPECT_EQ(first, solid(0xFF000000, 4, 2)) << "nothing to blend with yet";
    frame_blend_sdl(second.data(), 4, 2);
    EXPECT_EQ(second[0], avg(0xFF000000, 0xFF808080));
    Picture third = raw_second;
    frame_blend_sdl(third.data(), 4, 2);
    EXPECT_EQ(third, raw_second) << "the unblended second picture is kept, not the blended one";

    Picture resized = solid(0xFF000000, 8, 2);
    frame_blend_sdl(resized.data(), 8, 2);
    EXPECT_EQ(resized, solid(0xFF000000, 8, 2)) << "no blend on a size change";

    // 640 x 513 is more than the blend buffer holds: untouched, and the held picture stays.
    Picture big = solid(0xFFFFFFFF, 640, 513);
    frame_blend_sdl(big.data(), 640, 513);
    EXPECT_EQ(big, solid(0xFFFFFFFF, 640, 513));
    Picture again = solid(0xFF808080, 8, 2);
    frame_blend_sdl(again.data(), 8, 2);
    EXPECT_EQ(again[0], 0xFF404040u);
    Picture full = solid(0xFFFFFFFF, 640, 512);
    frame_blend_sdl(full.data(), 640, 512);
    full.assign(full.size(), 0xFF000000);
    frame_blend_sdl(full.data(), 640, 512);
    EXPECT_EQ(full.back(), 0xFF7F7F7Fu) << "640 x 512 fits";
}

TEST(FrameBlend, OffUnlessTheSwitchStartsWithOne)
{
    setenv("PSX_FRAME_BLEND", "yes", 1);
    Picture a = solid(0xFF000000, 4, 2), b = solid(0xFFFFFFFF, 4, 2);
    frame_blend_sdl(a.data(), 4, 2);
    frame_blend_sdl(b.data(), 4, 2);
    EXPECT_EQ(b, solid(0xFFFFFFFF, 4, 2));
}
