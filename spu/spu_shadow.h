// The float shadow mix: an optional higher-quality remix of the voices. Each render call taps, per
// voice and frame, the four decoded samples around the play position, the fraction, the envelope
// and the volumes; afterwards the voices are remixed in single precision with cubic (Catmull-Rom)
// interpolation, and the rest of the canonical mix (noise voices, CD audio, reverb) is added back
// unchanged. A verifier compares the shadow with the canonical output over windows of 65,536
// frames, calibrates a gain, and only while it judges the two to match does the shadow replace the
// canonical frames of a call. Main thread only, inside spu_render.
#pragma once

#include <cstdint>

#include "spu/stereo_frame.h"

inline constexpr uint32_t SPU_SHADOW_TAP_FRAMES = 2048;
inline constexpr uint32_t SPU_SHADOW_VOICES = 24;

// One voice of one frame; all zero (valid 0) when the voice did not interpolate in that frame.
struct SpuShadowVoiceTap {
    int16_t p[4];   // samples n-1, n, n+1, n+2 of the block, clamped to its 28 samples
    float t;        // fraction of the position between samples n and n+1
    int16_t env;    // envelope level
    int16_t vol_l;  // volume / 2
    int16_t vol_r;
    uint8_t valid;
};

struct SpuShadowTapFrame {
    SpuShadowVoiceTap voice[SPU_SHADOW_VOICES];
    int16_t main_l;  // main volume / 2
    int16_t main_r;
    int32_t enabled;  // the SPU was enabled in this frame
    // What the canonical frame mixed before the main volume besides the tapped voices: noise
    // voices, CD audio and the reverb return, in 16-bit units.
    int32_t rest_l;
    int32_t rest_r;
};

struct SpuShadowInfo {
    int32_t active;
    uint32_t engaged;
    uint64_t degrade_count;
    float last_correlation;
    float last_level_ratio;
    float gain;
    char last_degrade_reason[160];
};

// The user's setting; the environment variable PSX_AUDIO_SHADOW overrides it by its first
// character ("1", "o", "t", "y" in either case turn the shadow on, anything else off). Forgets
// the cached switch, so the next query reads the environment again.
void spu_shadow_set_enabled(int enabled);
bool spu_shadow_enabled();

// Clears the verifier (gain 1.0, one good window to engage) and the info record. spu_init calls it.
void spu_shadow_reset();

const SpuShadowTapFrame* spu_shadow_tap_buffer();
uint32_t spu_shadow_tap_count();

// After a render call: remixes the tapped frames, feeds the verifier and, while it is engaged,
// replaces out[0 .. tapped frames - 1] with the shadow.
void spu_shadow_process(StereoFrame* out, int count);

// Null is ignored.
void spu_shadow_get_info(SpuShadowInfo* out);
