// The demo's sound as a test hears it: the power at one frequency, and whether the four notes of
// the tune stand out of a sound's spectrum. Shared by the tests that capture the demo's audio,
// headless and in a window.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "spu/stereo_frame.h"

namespace demo_tune {

inline constexpr double kRate = 44100.0;

// Goertzel: the power of the left channel at `freq`, per sample, over the whole sound.
double power_at(const std::vector<StereoFrame>& frames, double freq);

// Each note of the tune (A4, C#5, E5, A5 as the demo pitches its sample) is more than eight times
// as strong as the strongest of the frequencies between them, where nothing is played, over the
// stretches of 4096 frames that sound without a break (at least four are needed): silence before
// the tune, and gaps where a real-time device ran dry, are left out.
::testing::AssertionResult tune_stands_out(const std::vector<StereoFrame>& sound);

}  // namespace demo_tune
