// One output sample pair of the sound processor: 16-bit left then right, at 44,100 Hz.
#pragma once

#include <cstdint>

struct StereoFrame {
    int16_t left;
    int16_t right;
};
static_assert(sizeof(StereoFrame) == 4, "StereoFrame is the device's interleaved 16-bit stereo layout");
