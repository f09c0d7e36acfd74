// The audio device through SDL's real path: bring-up on the dummy driver, a launch that finds no
// device, headless, and the ring path playing a tone into the disk driver's file.
#include <gtest/gtest.h>

#include <SDL.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <thread>
#include <vector>

#include "frontend/host_osd.h"
#include "frontend/psx_sdl_audio.h"
#include "frontend/resampling_audio_buffer.h"
#include "runtime/core/interrupts.h"
#include "tests/frontend/audio/audio_test_util.h"
#include "tests/frontend/audio/fake_audio_trace.h"
#include "platform/sdl_leak_suppressions.h"
#include "tests/support/temp_files.h"

using audio_test::advance;

namespace {

class AudioDevice : public audio_test::FreshAudio {};

RabStats ring_stats()
{
    RabStats st{};
    sdl_audio_ring_stats(&st);
    return st;
}

// The interrupt scheduler's vblank service calls the mid-frame hook, when one is registered.
uint64_t frames_rendered_by_a_vblank()
{
    const uint64_t before = audio_test::rendered;
    advance(vblank_cycles);
    interrupts_set_cycles_since_vblank(vblank_cycles);
    interrupts_service_vblank();
    return audio_test::rendered - before;
}

TEST_F(AudioDevice, BringUpOpensTheRingPathAndShutdownClosesIt)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    sdl_audio_set_render(audio_test::constant_source);
    psx_cycle_count = 768;
    audio_output_bring_up(false);
    if (sdl_audio_device == 0) {
        GTEST_SKIP() << "SDL has no dummy audio driver here";
    }
    EXPECT_TRUE(sdl_audio_ring_ready());
    EXPECT_EQ(fake_trace::inits, 1);
    EXPECT_GT(g_audio_host_rate, 0);
    EXPECT_EQ(fake_trace::tap_rate[2], g_audio_host_rate);

    // Silent at volume 0, but the ring still fills.
    host_volume_set(0);
    advance(768 * 500);
    sdl_audio_pump(false);
    EXPECT_EQ(ring_stats().pushed, 500u);
    EXPECT_EQ(sdl_audio_buf[0].left, 0);
    EXPECT_EQ(sdl_audio_buf[499].right, 0);
    EXPECT_EQ(frames_rendered_by_a_vblank(), 735u);
    EXPECT_EQ(ring_stats().pushed, 1235u);

    audio_output_shutdown();
    EXPECT_EQ(sdl_audio_device, 0u);
    EXPECT_FALSE(sdl_audio_ring_ready());
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

TEST_F(AudioDevice, WithoutADeviceTheGameRunsSilently)
{
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    sdl_audio_set_render(audio_test::constant_source);
    psx_cycle_count = 768;
    audio_output_bring_up(false);
    EXPECT_EQ(sdl_audio_device, 0u);
    EXPECT_FALSE(sdl_audio_ring_ready());
    // The sound processor still advances with guest time.
    EXPECT_EQ(frames_rendered_by_a_vblank(), 735u);
    audio_output_shutdown();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

TEST_F(AudioDevice, HeadlessTouchesNoAudioSubsystemButStillPumps)
{
    sdl_audio_set_render(audio_test::constant_source);
    psx_cycle_count = 768;
    audio_output_bring_up(true);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
    EXPECT_EQ(sdl_audio_device, 0u);
    EXPECT_EQ(fake_trace::inits, 1);
    EXPECT_EQ(frames_rendered_by_a_vblank(), 735u);
}

// A 997 Hz tone at 44.1 kHz.
constexpr double kToneHz = 997.0;
uint64_t s_tone_pos = 0;
void tone_source(StereoFrame* out, int frames)
{
    for (int i = 0; i < frames; ++i, ++s_tone_pos) {
        const auto v = int16_t(std::lrint(12000.0 * std::sin(2.0 * M_PI * kToneHz * double(s_tone_pos) / 44100.0)));
        out[i] = {v, v};
    }
}

// Magnitude of `f` Hz in the left channel of `frames` (Goertzel).
double magnitude(const std::vector<int16_t>& samples, size_t first, size_t count, double f, double rate)
{
    const double w = 2.0 * M_PI * f / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0.0;
    double s2 = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double s0 = samples[2 * (first + i)] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return std::sqrt(s1 * s1 + s2 * s2 - coeff * s1 * s2);
}

TEST_F(AudioDevice, TheRingPathPlaysTheToneIntoTheDiskDriver)
{
    test_support::TempDir dir;
    const std::string file = (dir.path() / "played.raw").string();
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    sdl_audio_set_render(tone_source);
    psx_cycle_count = 768;
    audio_output_bring_up(false);
    if (sdl_audio_device == 0) {
        GTEST_SKIP() << "SDL has no disk audio driver here";
    }
    ASSERT_TRUE(sdl_audio_ring_ready());
    const int rate = g_audio_host_rate;

    // The guest runs as fast as the device plays, 200 ms ahead of it, pumped every few
    // milliseconds as frames and mid-frame hooks would. (The disk driver's pace is not the wall
    // clock's, so the guest follows the device rather than the clock.)
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const uint64_t lead = 8820;
    uint64_t produced = 0;
    uint64_t underruns_primed = 0;
    uint64_t excused = 0;
    uint64_t seen_underruns = 0;
    bool primed = false;
    // A host too busy to run this loop on time starves the device through no fault of the ring:
    // what ran dry while this thread was late, or before its lead was rebuilt after, is excused.
    auto last_turn = clock::now();
    auto on_time_since = last_turn;
    auto longest_gap = clock::duration::zero();
    // A second of play once the lead is built (which a busy host can delay).
    auto primed_at = start;
    while (primed ? clock::now() - primed_at < std::chrono::milliseconds(1200)
                  : clock::now() - start < std::chrono::seconds(10)) {
        const auto now = clock::now();
        const auto gap = now - last_turn;
        longest_gap = std::max(longest_gap, gap);
        last_turn = now;
        if (gap > std::chrono::milliseconds(50)) {
            on_time_since = now;
        }
        RabStats st = ring_stats();
        if (!primed && st.fill_ms >= 180.0) {
            primed = true;
            primed_at = now;
            underruns_primed = st.underruns;
        }
        const auto due = uint64_t(double(st.pulled) * 44100.0 / rate) + lead;
        if (due > produced) {
            advance((due - produced) * 768);
            produced = due;
            sdl_audio_pump(false);
        }
        st = ring_stats();
        if (primed && now - on_time_since < std::chrono::milliseconds(300)) {
            excused += st.underruns - std::max(seen_underruns, underruns_primed);
        }
        seen_underruns = std::max(st.underruns, underruns_primed);
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    const RabStats st = ring_stats();
    audio_output_shutdown();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);

    EXPECT_TRUE(primed);
    EXPECT_EQ(st.underruns - excused, underruns_primed)
        << "the ring ran dry after playback started (longest gap between turns "
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest_gap).count() << " ms)";
    EXPECT_EQ(st.overflows, 0u);
    EXPECT_GT(st.pulled, uint64_t(rate));

    // The disk driver writes what the device played, in the granted format (16-bit stereo).
    const std::vector<uint8_t> bytes = test_support::read_bytes(file);
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    const size_t frames = samples.size() / 2;
    ASSERT_GT(frames, size_t(rate));

    // The last half second: loud, and its strongest frequency is the tone's.
    const size_t count = size_t(rate) / 2;
    const size_t first = frames - count;
    int peak = 0;
    for (size_t i = first; i < frames; ++i) {
        peak = std::max(peak, std::abs(int(samples[2 * i])));
    }
    EXPECT_GT(peak, 10000);
    double best = 0.0;
    double best_f = 0.0;
    for (double f = 50.0; f <= 5000.0; f += 1.0) {
        const double m = magnitude(samples, first, count, f, rate);
        if (m > best) {
            best = m;
            best_f = f;
        }
    }
    // The rate control may trim the pitch by up to its 0.5% limit while the fill settles (a busy
    // host keeps it there longer); the 1 Hz search steps add a little.
    EXPECT_NEAR(best_f, kToneHz, kToneHz * 0.005 + 2.0);
}

}  // namespace
