// The frame-interpolation schedule: display times and blend weights inside each guest frame.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "frontend/frame_interpolation.h"

namespace {

constexpr uint64_t kTps = 10000000;  // a 10 MHz counter

bool is_zero(const FrameInterpolationSchedule& s)
{
    return s.next_guest_end == 0 && s.next_display == 0 && s.segment_start == 0 && s.segment_end == 0 &&
           s.display_period == 0;
}

}  // namespace

TEST(FrameInterpolation, TwoDisplayFramesPerGuestFrameAt120Hz)
{
    FrameInterpolationSchedule s;
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1000000, kTps, 59.94, 120.0), 1);
    EXPECT_DOUBLE_EQ(s.segment_start, 1000000.0);
    EXPECT_NEAR(s.segment_end, 1166833.5, 0.01);
    EXPECT_EQ(frame_interpolation_schedule_end(&s), 1166834u);
    uint64_t tick = 0;
    float alpha = -1;
    ASSERT_EQ(frame_interpolation_schedule_next(&s, 1000000, &tick, &alpha), 1);
    EXPECT_EQ(tick, 1083333u);
    EXPECT_NEAR(alpha, 0.5f, 0.001f);
    ASSERT_EQ(frame_interpolation_schedule_next(&s, 1000000, &tick, &alpha), 1);
    EXPECT_EQ(tick, 1166667u);
    EXPECT_NEAR(alpha, 1.0f, 0.001f);
    EXPECT_EQ(frame_interpolation_schedule_next(&s, 1000000, &tick, &alpha), 0);
    EXPECT_EQ(frame_interpolation_schedule_next(&s, 1000000, nullptr, nullptr), 0);

    // The next guest frame continues the segment; display times keep their spacing across it.
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1170000, kTps, 59.94, 120.0), 1);
    EXPECT_NEAR(s.segment_start, 1166833.5, 0.01);
    EXPECT_NEAR(s.segment_end, 1333667.0, 0.01);
    ASSERT_EQ(frame_interpolation_schedule_next(&s, 1170000, &tick, nullptr), 1);
    EXPECT_EQ(tick, 1250000u);
    ASSERT_EQ(frame_interpolation_schedule_next(&s, 1170000, &tick, nullptr), 1);
    EXPECT_EQ(tick, 1333333u);
    EXPECT_EQ(frame_interpolation_schedule_next(&s, 1170000, &tick, nullptr), 0);
}

TEST(FrameInterpolation, LateFramesCatchUpAndAStallStartsOver)
{
    FrameInterpolationSchedule s;
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1000000, kTps, 50.0, 200.0), 1);  // G 200,000, D 50,000
    // One guest period late: the segment continues, and display times already past are skipped.
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1390000, kTps, 50.0, 200.0), 1);
    EXPECT_DOUBLE_EQ(s.segment_start, 1200000.0);
    EXPECT_DOUBLE_EQ(s.next_display, 1350000.0);
    uint64_t tick = 0;
    float alpha = 0;
    ASSERT_EQ(frame_interpolation_schedule_next(&s, 1390000, &tick, &alpha), 1);
    EXPECT_EQ(tick, 1390000u) << "a time in the past is shown now";
    EXPECT_NEAR(alpha, 0.95f, 1e-5f);
    ASSERT_EQ(frame_interpolation_schedule_next(&s, 1390000, &tick, &alpha), 1);
    EXPECT_EQ(tick, 1400000u);
    EXPECT_FLOAT_EQ(alpha, 1.0f);
    EXPECT_EQ(frame_interpolation_schedule_next(&s, 1390000, &tick, &alpha), 0);

    // More than four guest periods behind: a fresh segment from now.
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 2500000, kTps, 50.0, 200.0), 1);
    EXPECT_DOUBLE_EQ(s.segment_start, 2500000.0);
    EXPECT_DOUBLE_EQ(s.next_display, 2550000.0);
    // A stored end too far ahead of now (the clock went back) also starts over.
    s.next_guest_end = 9000000;
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 3000000, kTps, 50.0, 200.0), 1);
    EXPECT_DOUBLE_EQ(s.segment_start, 3000000.0);
}

TEST(FrameInterpolation, RatesThatMakeNoScheduleAreRejectedAndReset)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        uint64_t tps;
        double guest, display;
    } const cases[] = {
        {kTps, 60.0, 30.0},       // display slower than the guest
        {kTps, 60.0, 1001.0},     // display above 1000 Hz
        {kTps, 0.5, 60.0},        // guest below 1 Hz
        {0, 60.0, 120.0},         // no tick rate
        {kTps, nan, 120.0},
        {kTps, 60.0, inf},
        {100, 60.0, 120.0},       // a display period below one tick
    };
    for (const Case& c : cases) {
        FrameInterpolationSchedule s;
        ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1000000, kTps, 60.0, 120.0), 1);
        EXPECT_EQ(frame_interpolation_schedule_begin(&s, 1000000, c.tps, c.guest, c.display), 0)
            << c.tps << " " << c.guest << " " << c.display;
        EXPECT_TRUE(is_zero(s)) << c.tps << " " << c.guest << " " << c.display;
        EXPECT_EQ(frame_interpolation_schedule_next(&s, 1000000, nullptr, nullptr), 0);
        EXPECT_EQ(frame_interpolation_schedule_end(&s), 0u);
    }
    FrameInterpolationSchedule s;
    EXPECT_EQ(frame_interpolation_schedule_begin(&s, 1000000, kTps, 1000.0, 1000.0), 1) << "the limits themselves";
    frame_interpolation_schedule_reset(&s);
    EXPECT_TRUE(is_zero(s));
    frame_interpolation_schedule_reset(nullptr);
    EXPECT_EQ(frame_interpolation_schedule_begin(nullptr, 0, kTps, 60.0, 120.0), 0);
    EXPECT_EQ(frame_interpolation_schedule_end(nullptr), 0u);
}
