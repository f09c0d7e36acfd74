// Shared pieces of the audio output tests: a sound source that counts what it renders, and the
// guest clock moved by hand.
#pragma once

#include <cstdint>

#include "runtime/core/psx_cycles.h"
#include "spu/stereo_frame.h"

namespace audio_test {

inline uint64_t rendered = 0;
inline int16_t level = 10000;

// A constant source: every frame is `level` on both sides.
inline void constant_source(StereoFrame* out, int frames)
{
    for (int i = 0; i < frames; ++i) {
        out[i] = {level, level};
    }
    rendered += uint64_t(frames);
}

inline void advance(uint64_t cycles) { psx_cycle_count += cycles; }

}  // namespace audio_test
