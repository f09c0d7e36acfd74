// Shared pieces of the audio output tests: a sound source that counts what it renders, and the
// guest clock moved by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "frontend/host_osd.h"
#include "frontend/psx_sdl_audio.h"
#include "runtime/core/psx_cycles.h"
#include "spu/stereo_frame.h"
#include "tests/frontend/audio/fake_audio_trace.h"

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

// Each test starts with the output as at start-up (no device, no source, the pump's clock unset),
// full volume, an empty trace and nothing rendered, whatever the test before it left.
class FreshAudio : public ::testing::Test {
protected:
    void SetUp() override
    {
        audio_output_reset_for_test();
        host_volume_set(100);
        fake_trace::reset();
        rendered = 0;
        level = 10000;
    }
};

}  // namespace audio_test
