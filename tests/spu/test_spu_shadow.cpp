// The float shadow mix: its switch, what the renderer taps, the verifier's calibration, engaging
// and degrading on synthetic tones, and the shadow heard in place of a real render with CD audio
// and a noise voice kept in it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/spu/spu_test_util.h"

using namespace spu_test;

namespace {

constexpr uint32_t kCall = 2048;
constexpr uint32_t kWindowCalls = 65536 / kCall;

void shadow_switch(int setting)
{
    unsetenv("PSX_AUDIO_SHADOW");
    spu_shadow_set_enabled(setting);
}

SpuShadowInfo shadow_info()
{
    SpuShadowInfo i{};
    spu_shadow_get_info(&i);
    return i;
}

TEST(SpuShadowSwitch, EnvironmentDecidesByItsFirstCharacterElseTheSetting)
{
    struct Case {
        const char* env;  // nullptr: unset
        int setting;
        bool on;
    };
    const Case cases[] = {
        {nullptr, 0, false}, {nullptr, 1, true}, {"1", 0, true},   {"off", 0, true},  // 'o' is a yes character
        {"On", 0, true},     {"true", 0, true},  {"Yes", 0, true}, {"y", 0, true},    {"0", 1, false},
        {"", 1, false},      {"no", 1, false},   {"false", 1, false}, {"2", 0, false},
    };
    for (const Case& c : cases) {
        if (c.env != nullptr) {
            setenv("PSX_AUDIO_SHADOW", c.env, 1);
        } else {
            unsetenv("PSX_AUDIO_SHADOW");
        }
        spu_shadow_set_enabled(c.setting);
        EXPECT_EQ(spu_shadow_enabled(), c.on) << (c.env ? c.env : "(unset)") << " setting " << c.setting;
    }
    unsetenv("PSX_AUDIO_SHADOW");
}

// ---- the verifier on synthetic tones ----

// A 440 Hz tone with a slow swell, so that its envelope moves.
int16_t tone(uint64_t i, double amplitude)
{
    const double t = static_cast<double>(i) / 44100.0;
    const double swell = 1.0 + 0.5 * std::sin(2.0 * M_PI * 0.7 * t);
    return static_cast<int16_t>(std::lround(amplitude * swell * std::sin(2.0 * M_PI * 440.0 * t)));
}

// Drives the processing step one call at a time: the canonical output is the tone at `canon_amp`,
// and the tap holds one voice at full envelope and volumes whose cubic gives the tone at
// `shadow_amp` exactly (t = 0). The output after the step is returned.
struct Synth {
    uint64_t pos = 0;

    std::vector<StereoFrame> call(double canon_amp, double shadow_amp, uint32_t count = kCall)
    {
        std::vector<StereoFrame> out(count);
        EXPECT_TRUE(shadow_tap_begin(count));
        const uint32_t tapped = std::min(count, SPU_SHADOW_TAP_FRAMES);
        for (uint32_t k = 0; k < count; ++k) {
            const int16_t c = tone(pos + k, canon_amp);
            out[k] = StereoFrame{c, c};
            if (k >= tapped) {
                continue;
            }
            SpuShadowTapFrame& f = *shadow_tap_record(k);
            f.enabled = 1;
            f.main_l = f.main_r = 16384;
            if (shadow_amp != 0.0) {
                SpuShadowVoiceTap& v = f.voice[0];
                const int16_t s = tone(pos + k, shadow_amp);
                v.p[0] = v.p[1] = v.p[2] = v.p[3] = s;
                v.env = 32767;
                v.vol_l = v.vol_r = 16384;
                v.valid = 1;
            }
        }
        shadow_tap_set_count(tapped);
        spu_shadow_process(out.data(), static_cast<int>(count));
        pos += count;
        return out;
    }
    void windows(uint32_t n, double canon_amp, double shadow_amp)
    {
        for (uint32_t k = 0; k < n * kWindowCalls; ++k) {
            call(canon_amp, shadow_amp);
        }
    }
};

TEST(SpuShadowVerifier, SilenceNeverGivesAVerdict)
{
    shadow_switch(1);
    spu_shadow_reset();
    Synth s;
    for (uint32_t k = 0; k < 5 * kWindowCalls; ++k) {
        const std::vector<StereoFrame> out = s.call(0.0, 12000.0);
        ASSERT_EQ(out[100].left, 0) << "a silent game keeps its canonical output";
    }
    const SpuShadowInfo i = shadow_info();
    EXPECT_EQ(i.active, 1);
    EXPECT_EQ(i.engaged, 0u);
    EXPECT_EQ(i.last_level_ratio, 0.0f) << "no window was judged";
    EXPECT_EQ(i.gain, 1.0f);
}

TEST(SpuShadowVerifier, TwiceAsLoudIsCalibratedAfterThreeWindowsThenEngages)
{
    shadow_switch(1);
    spu_shadow_reset();
    Synth s;
    s.windows(2, 6000.0, 12000.0);
    EXPECT_EQ(shadow_info().gain, 1.0f) << "two agreeing ratios are not enough";
    EXPECT_EQ(shadow_info().engaged, 0u);
    s.windows(1, 6000.0, 12000.0);
    EXPECT_NEAR(shadow_info().gain, 0.5f, 0.01f);
    EXPECT_NEAR(shadow_info().last_level_ratio, 2.0f, 0.02f);
    EXPECT_EQ(shadow_info().engaged, 0u);
    s.windows(1, 6000.0, 12000.0);
    ASSERT_EQ(shadow_info().engaged, 1u);
    EXPECT_NEAR(shadow_info().last_level_ratio, 1.0f, 0.02f);
    EXPECT_GT(shadow_info().last_correlation, 0.99f);

    // Engaged: the tapped frames are the shadow at its calibrated gain (here over a silent
    // canonical output, to tell them apart); frames after the tap's 2,048 stay canonical.
    const uint64_t at = s.pos;
    const double gain = shadow_info().gain;
    const std::vector<StereoFrame> out = s.call(0.0, 12000.0, 3000);
    for (uint32_t k = 0; k < 3000; k += 7) {
        const int expected = k < kCall ? static_cast<int>(tone(at + k, 12000.0) * (32767.0 / 32768.0) * gain) : 0;
        ASSERT_NEAR(out[k].left, expected, 2) << "frame " << k;
        ASSERT_NEAR(out[k].right, expected, 2) << "frame " << k;
    }
}

TEST(SpuShadowVerifier, ThreeBadWindowsDegradeOnceAndDoubleTheGoodWindowsNeeded)
{
    shadow_switch(1);
    spu_shadow_reset();
    Synth s;
    s.windows(1, 6000.0, 6000.0);  // level ratio about 1: good at once
    ASSERT_EQ(shadow_info().engaged, 1u);

    // The shadow goes silent: while still engaged its silence is heard; the third bad window
    // degrades and writes one line.
    testing::internal::CaptureStderr();
    s.windows(2, 6000.0, 0.0);
    EXPECT_EQ(shadow_info().engaged, 1u);
    EXPECT_EQ(s.call(6000.0, 0.0)[100].left, 0) << "the engaged shadow replaces the output";
    for (uint32_t k = 1; k < kWindowCalls; ++k) {
        s.call(6000.0, 0.0);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[spu_shadow] DEGRADED: reverting to canon SPU mix \u2014 shadow/canon correlation 0.00, level ratio 0.00 "
              "(driver variant or unsupported feature)\n");
    const SpuShadowInfo i = shadow_info();
    EXPECT_EQ(i.engaged, 0u);
    EXPECT_EQ(i.degrade_count, 1u);
    EXPECT_STREQ(i.last_degrade_reason,
                 "shadow/canon correlation 0.00, level ratio 0.00 (driver variant or unsupported feature)");
    const uint64_t at = s.pos;
    EXPECT_EQ(s.call(6000.0, 0.0)[100].left, tone(at + 100, 6000.0)) << "canonical again";

    // Two good windows in a row are needed now.
    s.windows(1, 6000.0, 6000.0);
    EXPECT_EQ(shadow_info().engaged, 0u);
    s.windows(1, 6000.0, 6000.0);
    EXPECT_EQ(shadow_info().engaged, 1u);
}

// ---- what the renderer taps ----

TEST(SpuShadowTap, RendererTapsInterpolatingVoicesAndTheRestOfTheMix)
{
    shadow_switch(1);
    fresh();
    // Filter 0, shift 0: samples 8192, -4096, 16384, 28672, -32768, 0, ...
    put_block(0x1000, 0x00, 0x00, {2, -1, 4, 7, -8});
    set_voice(1, 0x1000, 0x0800, kFastAttackLo, kHoldHi, 0x4000, 0x2000);  // half a sample per frame
    set_voice(2, 0x1000, 0x1000, kFastAttackLo, kHoldHi);
    reg(R_NON_LO, 1u << 2);  // voice 2 plays noise
    reg(R_MAIN_VOL_L, 0x3FFF);
    reg(R_MAIN_VOL_R, 0x2000);
    reg(R_CD_VOL_L, 0x7FFF);
    reg(R_CD_VOL_R, 0x7FFF);
    reg(R_SPUCNT, 0x8001);  // enabled, CD audio on; noise at its slowest
    key_on_voices((1u << 1) | (1u << 2));
    const std::vector<StereoFrame> cd(8, StereoFrame{1000, 1000});
    spu_cd_audio_push(cd.data(), 8);

    std::vector<StereoFrame> out(8);
    spu_render(out.data(), 8);
    ASSERT_EQ(spu_shadow_tap_count(), 8u);
    const SpuShadowTapFrame* tap = spu_shadow_tap_buffer();
    struct Expect {
        uint32_t frame;
        int16_t p[4];
        float t;
        int16_t env;
    };
    // The envelope rises 0, 14336, 28672, then holds just under full scale.
    const Expect cases[] = {
        {0, {8192, 8192, -4096, 16384}, 0.0f, 0},
        {1, {8192, 8192, -4096, 16384}, 0.5f, 14336},
        {3, {8192, -4096, 16384, 28672}, 0.5f, tap[3].voice[1].env},
        {6, {16384, 28672, -32768, 0}, 0.0f, tap[6].voice[1].env},
    };
    for (const Expect& c : cases) {
        const SpuShadowTapFrame& f = tap[c.frame];
        const SpuShadowVoiceTap& v = f.voice[1];
        ASSERT_EQ(v.valid, 1) << "frame " << c.frame;
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(v.p[k], c.p[k]) << "frame " << c.frame << " p" << k;
        }
        EXPECT_EQ(v.t, c.t) << "frame " << c.frame;
        EXPECT_EQ(v.env, c.env) << "frame " << c.frame;
        EXPECT_EQ(v.vol_l, -16384) << "volume 0x4000 is -32768, halved";
        EXPECT_EQ(v.vol_r, 8192);
        EXPECT_EQ(f.main_l, 16383);
        EXPECT_EQ(f.main_r, 8192);
        EXPECT_EQ(f.enabled, 1);
        EXPECT_EQ(f.voice[2].valid, 0) << "a noise voice is not interpolated";
        EXPECT_EQ(f.voice[0].valid, 0) << "a voice that is off";
    }
    EXPECT_GT(tap[5].voice[1].env, 30000);
    // Without a noise voice, the rest of the mix is the CD audio alone: 1000 x 0x7FFF >> 15.
    fresh();
    put_block(0x1000, 0x00, 0x00, {2, -1, 4, 7, -8});
    set_voice(1, 0x1000, 0x0800, kFastAttackLo, kHoldHi);
    reg(R_CD_VOL_L, 0x7FFF);
    reg(R_CD_VOL_R, 0x7FFF);
    reg(R_SPUCNT, 0x8001);
    key_on_voices(1u << 1);
    spu_cd_audio_push(cd.data(), 8);
    spu_render(out.data(), 8);
    for (uint32_t k = 0; k < 8; ++k) {
        EXPECT_EQ(tap[k].rest_l, 999) << "frame " << k;
        EXPECT_EQ(tap[k].rest_r, 999) << "frame " << k;
    }
}

TEST(SpuShadowTap, DisabledSpuTapsSilentFramesAndOffTapsNothing)
{
    shadow_switch(1);
    fresh();
    std::vector<StereoFrame> out(3000);
    spu_render(out.data(), 3000);
    EXPECT_EQ(spu_shadow_tap_count(), SPU_SHADOW_TAP_FRAMES);
    EXPECT_EQ(spu_shadow_tap_buffer()[10].enabled, 0);

    shadow_switch(0);
    spu_render(out.data(), 100);
    EXPECT_EQ(spu_shadow_tap_count(), 0u) << "a call with the shadow off leaves nothing to process";
}

// ---- the shadow heard in place of a real render ----

// A voice holding a constant level (the Gaussian and the cubic agree on it), a noise voice and a
// CD-audio tone: the shadow must keep the noise and the CD audio.
void steady_scene()
{
    fresh();
    put_block(0x1000, 0x00, 0x07, std::vector<int>(28, 2));  // 8192, looping on itself
    set_voice(0, 0x1000, 0x1000, kFastAttackLo, kHoldHi);
    set_voice(2, 0x1000, 0x1000, kFastAttackLo, kHoldHi, 0x1000, 0x1000);
    reg(R_NON_LO, 1u << 2);
    reg(R_MAIN_VOL_L, 0x3FFF);
    reg(R_MAIN_VOL_R, 0x3FFF);
    reg(R_CD_VOL_L, 0x7FFF);
    reg(R_CD_VOL_R, 0x7FFF);
    reg(R_SPUCNT, 0xBF01);  // enabled, CD audio on, noise stepping every frame
    key_on_voices((1u << 0) | (1u << 2));
    std::vector<StereoFrame> cd((kWindowCalls + 2) * kCall);
    for (size_t k = 0; k < cd.size(); ++k) {
        const int16_t s = tone(k, 6000.0);
        cd[k] = StereoFrame{s, static_cast<int16_t>(-s)};
    }
    spu_cd_audio_push(cd.data(), static_cast<int>(cd.size()));
}

std::vector<std::vector<StereoFrame>> render_calls(uint32_t calls)
{
    std::vector<std::vector<StereoFrame>> out(calls, std::vector<StereoFrame>(kCall));
    for (auto& c : out) {
        spu_render(c.data(), static_cast<int>(kCall));
    }
    return out;
}

TEST(SpuShadowRender, EngagedShadowKeepsCdAudioAndNoise)
{
    const uint32_t calls = kWindowCalls + 2;
    shadow_switch(0);
    steady_scene();
    const auto canon = render_calls(calls);

    shadow_switch(1);
    steady_scene();
    const auto shadow = render_calls(calls);
    ASSERT_EQ(shadow_info().engaged, 1u);

    // Until it engages, tapping changes nothing. The call that completes the first window engages
    // it and is already replaced.
    const uint32_t engaging = kWindowCalls - 1;
    for (uint32_t c = 0; c < engaging; ++c) {
        for (uint32_t k = 0; k < kCall; ++k) {
            ASSERT_EQ(shadow[c][k].left, canon[c][k].left) << "call " << c << " frame " << k;
            ASSERT_EQ(shadow[c][k].right, canon[c][k].right) << "call " << c << " frame " << k;
        }
    }
    // Engaged: the shadow is heard; it differs from the canonical mix only by the interpolation
    // of the steady voice (a few steps), not by the CD tone or the noise (thousands).
    int worst = 0;
    bool changed = false;
    for (uint32_t c = engaging; c < calls; ++c) {
        for (uint32_t k = 0; k < kCall; ++k) {
            worst = std::max({worst, std::abs(shadow[c][k].left - canon[c][k].left),
                              std::abs(shadow[c][k].right - canon[c][k].right)});
            changed = changed || shadow[c][k].left != canon[c][k].left;
        }
    }
    EXPECT_TRUE(changed) << "the shadow replaced the output";
    EXPECT_LE(worst, 64);
}

}  // namespace
