// The resampling audio buffer: configuration checks, kernel, start of playback, overflow, rate
// control and underruns, on the start-up configuration (44.1 kHz in, 180 ms target).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "frontend/resampling_audio_buffer.h"

namespace {

RabConfig startup_config(double out_rate = 44100.0)
{
    RabConfig c{};
    rab_config_defaults(&c);
    c.in_rate = 44100.0;
    c.out_rate = out_rate;
    c.ki = 0.0;
    return c;
}

struct Ring {
    RabState s{};
    explicit Ring(const RabConfig& c) { EXPECT_EQ(rab_init(&s, &c), RAB_OK); }
    ~Ring() { rab_free(&s); }
};

void push_constant(RabState* s, int16_t value, int frames)
{
    std::vector<int16_t> buf(size_t(frames) * 2, value);
    rab_push(s, buf.data(), frames);
}

std::vector<int16_t> pull(RabState* s, int frames)
{
    std::vector<int16_t> out(size_t(frames) * 2, 12345);
    EXPECT_EQ(rab_pull(s, out.data(), frames), frames);
    return out;
}

double fill_frames(const RabState& s) { return double(s.write_pos) - s.read_pos; }

TEST(ResamplingBuffer, InitRefusesBadConfigurationsWithoutTouchingTheState)
{
    struct Case {
        const char* what;
        void (*edit)(RabConfig&);
        int code;
    };
    const Case cases[] = {
        {"mono", [](RabConfig& c) { c.channels = 1; }, RAB_OK},
        {"no channels", [](RabConfig& c) { c.channels = 0; }, RAB_ERR_CHANNELS},
        {"three channels", [](RabConfig& c) { c.channels = 3; }, RAB_ERR_CHANNELS},
        {"odd taps", [](RabConfig& c) { c.taps = 31; }, RAB_ERR_TAPS},
        {"two taps", [](RabConfig& c) { c.taps = 2; }, RAB_ERR_TAPS},
        {"eight phases", [](RabConfig& c) { c.phases = 8; }, RAB_ERR_PHASES},
        {"output rate 0", [](RabConfig& c) { c.out_rate = 0.0; }, RAB_ERR_RATE},
        {"negative input rate", [](RabConfig& c) { c.in_rate = -44100.0; }, RAB_ERR_RATE},
        {"input rate NaN", [](RabConfig& c) { c.in_rate = std::nan(""); }, RAB_ERR_RATE},
    };
    for (const Case& tc : cases) {
        RabConfig c = startup_config();
        tc.edit(c);
        RabState s{};
        float sentinel = 0.0f;
        s.kernel = &sentinel;
        s.ring = &sentinel;
        s.write_pos = 77;
        const int code = rab_init(&s, &c);
        EXPECT_EQ(code, tc.code) << tc.what;
        if (code == RAB_OK) {
            rab_free(&s);
            EXPECT_EQ(s.kernel, nullptr);
        } else {
            EXPECT_EQ(s.kernel, &sentinel) << tc.what;
            EXPECT_EQ(s.write_pos, 77u) << tc.what;
        }
    }
    EXPECT_EQ(rab_init(nullptr, nullptr), RAB_ERR_NULL);
    rab_free(nullptr);
}

TEST(ResamplingBuffer, EveryKernelPhaseHasUnityGain)
{
    for (const double out : {48000.0, 44100.0, 22050.0}) {
        const Ring r(startup_config(out));
        for (int p = 0; p < r.s.cfg.phases; ++p) {
            double sum = 0.0;
            for (int k = 0; k < r.s.cfg.taps; ++k) {
                sum += r.s.kernel[p * r.s.cfg.taps + k];
            }
            EXPECT_NEAR(sum, 1.0, 1e-5) << "out " << out << " phase " << p;
        }
    }
}

// A tone pushed at 44.1 kHz and pulled at `out_rate`: the RMS of the steady output over the input's.
double tone_gain(double tone_hz, double out_rate)
{
    Ring r(startup_config(out_rate));
    const int in_frames = 44100;
    std::vector<int16_t> in(size_t(in_frames) * 2);
    for (int i = 0; i < in_frames; ++i) {
        const auto v = int16_t(std::lrint(16000.0 * std::sin(2.0 * M_PI * tone_hz * i / 44100.0)));
        in[2 * i] = in[2 * i + 1] = v;
    }
    rab_push(&r.s, in.data(), 12000);  // well past the 180 ms start
    pull(&r.s, 500);                    // fade-in and settling
    const int n = 2000;
    const std::vector<int16_t> out = pull(&r.s, n);
    double acc = 0.0;
    for (int i = 0; i < n; ++i) {
        acc += double(out[2 * i]) * out[2 * i];
    }
    return std::sqrt(acc / n) / (16000.0 / std::sqrt(2.0));
}

TEST(ResamplingBuffer, CutoffFollowsTheNarrowerBand)
{
    // Upsampling keeps the input band; downsampling to 22.05 kHz stops what the output cannot carry.
    EXPECT_NEAR(tone_gain(1000.0, 48000.0), 1.0, 0.02);
    EXPECT_NEAR(tone_gain(1000.0, 22050.0), 1.0, 0.02);
    EXPECT_GT(tone_gain(9000.0, 48000.0), 0.95);
    EXPECT_LT(tone_gain(16000.0, 22050.0), 0.02);
}

TEST(ResamplingBuffer, StartupCapacityAndAFreshPull)
{
    Ring r(startup_config(48000.0));
    EXPECT_EQ(r.s.capacity, 12382);
    const std::vector<int16_t> out = pull(&r.s, 1024);
    for (const int16_t v : out) {
        ASSERT_EQ(v, 0);
    }
    RabStats st{};
    rab_get_stats(&r.s, &st);
    EXPECT_EQ(st.underruns, 0u);
    EXPECT_EQ(st.pulled, 1024u);
    EXPECT_EQ(r.s.read_pos, 15.0);
}

TEST(ResamplingBuffer, PlaybackStartsAtTheTargetFill)
{
    for (const auto& [frames, starts] : {std::pair{7952, false}, std::pair{7953, true}}) {
        Ring r(startup_config());
        push_constant(&r.s, 1000, frames);
        pull(&r.s, 1);
        EXPECT_EQ(r.s.started != 0, starts) << frames;
    }
}

TEST(ResamplingBuffer, AFullRingDropsTheOldestFrames)
{
    Ring r(startup_config());
    push_constant(&r.s, 1000, 12396);
    EXPECT_EQ(r.s.overflows.load(), 0u);
    EXPECT_EQ(fill_frames(r.s), 12381.0);
    push_constant(&r.s, 1000, 7);
    EXPECT_EQ(r.s.overflows.load(), 7u);
    EXPECT_EQ(fill_frames(r.s), 12381.0);
    EXPECT_EQ(r.s.pushed.load(), 12403u);
}

TEST(ResamplingBuffer, DroppingKeepsTheInterpolatorsHistory)
{
    // A full ring of one value, then frames of the opposite value that push the oldest out. The
    // frames the reader interpolates from are all still the first value.
    Ring r(startup_config());
    push_constant(&r.s, 8000, 12396);
    push_constant(&r.s, -8000, 50);
    const std::vector<int16_t> out = pull(&r.s, 40);
    const double gain_step = 1.0 / (44100.0 * 0.003);
    for (int i = 0; i < 40; ++i) {
        EXPECT_NEAR(out[2 * i], 8000.0 * (i + 1) * gain_step, 2.0) << i;
    }
}

// Holds the fill at `fill_ms` before every 1,024-frame pull for `seconds`; returns the corrections.
std::vector<double> hold_fill(RabState* s, double fill_ms, double seconds)
{
    std::vector<double> corrections;
    const double want = fill_ms * 44.1;
    const int pulls = int(seconds * 44100.0 / 1024);
    for (int i = 0; i < pulls; ++i) {
        const double missing = want - fill_frames(*s);
        if (missing > 0) {
            push_constant(s, 100, int(std::ceil(missing)));
        }
        pull(s, 1024);
        corrections.push_back(s->correction);
    }
    return corrections;
}

TEST(ResamplingBuffer, RateControlTrimsTheStepTowardTheTarget)
{
    {
        Ring r(startup_config());
        const std::vector<double> c = hold_fill(&r.s, 180.0, 2.0);
        EXPECT_EQ(c.back(), 0.0);
        EXPECT_EQ(r.s.step, 1.0);
    }
    Ring r(startup_config());
    const std::vector<double> c = hold_fill(&r.s, 200.0, 20.0);
    // 1,024 frames at 44.1 kHz: at most 0.0075 per second of slew.
    const double max_slew = 0.0075 * 1024 / 44100.0 + 1e-12;
    double prev = 0.0;
    for (const double v : c) {
        ASSERT_LE(v - prev, max_slew);
        ASSERT_GE(v, prev - 1e-6);
        prev = v;
    }
    // The fill rounds up to whole frames, so the error is a hair above 1/9.
    EXPECT_NEAR(c.back(), 0.02 / 9.0, 2e-5);
    EXPECT_NEAR(r.s.step, 1.0 + c.back(), 1e-12);
    RabStats st{};
    rab_get_stats(&r.s, &st);
    EXPECT_NEAR(st.correction, c.back(), 1e-15);
    EXPECT_NEAR(st.fill_ms, 200.0, 0.05);
}

TEST(ResamplingBuffer, ARunDryRingFadesOutAndCountsEachMissingFrame)
{
    Ring r(startup_config());
    push_constant(&r.s, 16000, 8000);
    pull(&r.s, 7800);  // plays until 200 frames remain
    EXPECT_EQ(r.s.underruns.load(), 0u);
    const std::vector<int16_t> out = pull(&r.s, 600);
    // The reader stops 16 frames short of the newest; then it holds and fades within 3 ms.
    const uint64_t underruns = r.s.underruns.load();
    EXPECT_GT(underruns, 300u);
    const int dry_from = 600 - int(underruns);
    EXPECT_NEAR(out[2 * dry_from], 16000, 300);
    const int fade = int(std::ceil(44100.0 * 0.003));
    EXPECT_EQ(out[2 * (dry_from + fade)], 0);
    EXPECT_EQ(out[2 * 599 + 1], 0);
    EXPECT_EQ(r.s.started, 1);

    // Refilled, it plays again; the frames pulled while dry stay counted.
    push_constant(&r.s, 16000, 2000);
    const std::vector<int16_t> again = pull(&r.s, 300);
    EXPECT_EQ(r.s.underruns.load(), underruns);
    EXPECT_NEAR(again[2 * 299], 16000, 300);
}

}  // namespace
