// Sounds encoded by our ADPCM encoder and played back by the sound processor itself: what comes out
// follows the waveform that went in (looped sounds keep going, one-shots end after their last
// sample), which holds the encoder to the decoder's filters, shifts, rounding and block flags.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tests/spu/spu_test_util.h"
#include "tools/adpcm/spu_adpcm.h"

using namespace spu_test;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kSoundAt = 0x1000;

struct Case {
    const char* name;
    std::vector<int16_t> (*make)();
    bool looped;
    double min_correlation;
};

// Eight periods of a 56-sample sine: loops seamlessly, so the loop's first block must also decode
// well after the loop's end.
std::vector<int16_t> sine()
{
    std::vector<int16_t> pcm(448);
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = int16_t(std::lround(20000.0 * std::sin(2.0 * kPi * double(i) / 56.0)));
    }
    return pcm;
}

// Near full scale with hard edges: the largest shifts and the clamp.
std::vector<int16_t> square()
{
    std::vector<int16_t> pcm(448);
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = (i / 28) % 2 ? int16_t(-30000) : int16_t(30000);
    }
    return pcm;
}

// A falling chirp that fades out, played once.
std::vector<int16_t> chirp()
{
    std::vector<int16_t> pcm(28 * 60);
    double phase = 0;
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double t = double(i) / double(pcm.size());
        phase += 2.0 * kPi * (3000.0 * std::pow(0.2, t)) / 44100.0;
        pcm[i] = int16_t(std::lround(16000.0 * (1.0 - t) * std::sin(phase)));
    }
    return pcm;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b)
{
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        ab += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

class SpuAdpcm : public ::testing::TestWithParam<Case> {};

TEST_P(SpuAdpcm, PlaysBackAsTheWaveformThatWentIn)
{
    const Case& c = GetParam();
    const std::vector<int16_t> pcm = c.make();
    const std::vector<uint8_t> blocks = adpcm::encode(pcm.data(), pcm.size(), c.looped);
    ASSERT_EQ(blocks.size() % adpcm::kBlockBytes, 0u);
    const size_t sound_blocks = (pcm.size() + 27) / 28;
    ASSERT_EQ(blocks.size() / adpcm::kBlockBytes, sound_blocks + (c.looped ? 0 : 1));
    EXPECT_EQ(blocks[1] & adpcm::kFlagLoopStart, c.looped ? adpcm::kFlagLoopStart : 0);
    EXPECT_EQ(blocks[blocks.size() - 15], c.looped ? adpcm::kFlagLoopEnd | adpcm::kFlagRepeat : adpcm::kFlagLoopEnd);

    fresh();
    std::memcpy(spu_get_ram_ptr() + kSoundAt, blocks.data(), blocks.size());
    reg(R_SPUCNT, 0xC000);
    reg(R_MAIN_VOL_L, 0x3FFF);
    reg(R_MAIN_VOL_R, 0x3FFF);
    // Full level at once and held there; the voice plays at the rate it was sampled at.
    set_voice(0, kSoundAt, 0x1000, 0x000F, 0x0000);
    key_on_voices(1);
    const size_t played = c.looped ? pcm.size() * 3 : pcm.size() + 28 * 8;
    std::vector<StereoFrame> out(played);
    spu_render(out.data(), int(out.size()));

    // The output trails the input by the interpolation's few samples; the envelope's attack (the
    // first 64 frames) is left out.
    std::vector<double> want, got;
    for (size_t i = 64; i + 8 < played; ++i) {
        want.push_back(i < pcm.size() || c.looped ? pcm[i % pcm.size()] : 0);
    }
    double best = -1;
    for (size_t lag = 0; lag <= 8; ++lag) {
        got.clear();
        for (size_t i = 64; i + 8 < played; ++i) {
            got.push_back(out[i + lag].left);
        }
        best = std::max(best, correlation(want, got));
    }
    EXPECT_GE(best, c.min_correlation) << c.name;
    if (!c.looped) {
        EXPECT_EQ(read_reg(R_ENDX_LO) & 1, 1) << "the voice reached its end block";
        for (size_t i = pcm.size() + 28 * 4; i < played; ++i) {
            ASSERT_EQ(out[i].left, 0) << "silent after the end, frame " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Waveforms, SpuAdpcm,
                         ::testing::Values(Case{"sine", sine, true, 0.9999}, Case{"square", square, true, 0.99},
                                           Case{"chirp", chirp, false, 0.999}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
