// The legacy path through SDL's own audio queue, on SDL's dummy driver with the device paused so
// the queue holds exactly what the test and the pump put there.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <vector>

#include "frontend/host_osd.h"
#include "frontend/psx_sdl_audio.h"
#include "tests/frontend/audio/audio_test_util.h"
#include "tests/frontend/audio/fake_audio_trace.h"

using audio_test::advance;

namespace {

// Runs the pump and the host frame step against a paused dummy device and checks the bytes left in
// SDL's queue, the frames the fake trace tapped and the events it recorded. Each test moves the
// guest clock by multiples of 768 cycles, one frame apiece, then pumps; a queued frame takes 4
// bytes. The fixture has to bring the output up, pause it and empty the queue in that order, or
// playback would make the byte counts unpredictable.
class LegacyAudio : public audio_test::FreshAudio {
protected:
    void SetUp() override
    {
        FreshAudio::SetUp();
        setenv("KESTRAVIN_AUDIO_LEGACY", "1", 1);
        // SDL picks its driver when the audio subsystem starts, so both variables must be set
        // before bring-up.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_TRUE(audio_legacy_mode());
        sdl_audio_set_render(audio_test::constant_source);
        psx_cycle_count = 768;
        audio_output_bring_up(false);
        if (sdl_audio_device == 0) {
            // A skip here leaves the test body unrun, but TearDown still runs.
            GTEST_SKIP() << "SDL has no dummy audio driver here";
        }
        EXPECT_FALSE(sdl_audio_ring_ready());
        SDL_PauseAudioDevice(sdl_audio_device, 1);
        SDL_ClearQueuedAudio(sdl_audio_device);
        // Drops whatever bring-up itself reported, so the event counts below start from zero.
        fake_trace::clear();
    }
    void TearDown() override
    {
        audio_output_shutdown();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    // Replaces the queue's contents rather than adding to them, so the size is exact whatever an
    // earlier pump left.
    void queue_bytes(uint32_t bytes)
    {
        SDL_ClearQueuedAudio(sdl_audio_device);
        const std::vector<uint8_t> zeros(bytes, 0);
        ASSERT_EQ(SDL_QueueAudio(sdl_audio_device, zeros.data(), bytes), 0);
    }
    uint32_t queued() { return SDL_GetQueuedAudioSize(sdl_audio_device); }
};

// 200 ms at 44.1 kHz is 8820 frames, or 35280 bytes; one byte more and the batch is rendered but
// not queued.
TEST_F(LegacyAudio, AQueueAbove200msDropsTheBatch)
{
    queue_bytes(35281);
    advance(768 * 100);
    sdl_audio_pump(false);
    EXPECT_EQ(audio_test::rendered, 100u);  // the sound processor still advanced
    EXPECT_EQ(queued(), 35281u);
    ASSERT_EQ(fake_trace::of_kind(3).size(), 1u);
    EXPECT_EQ(fake_trace::of_kind(3)[0].value, 35281u);
    EXPECT_TRUE(fake_trace::host_tap.empty());

    queue_bytes(35280);  // at the limit it still plays
    advance(768 * 100);
    sdl_audio_pump(false);
    EXPECT_EQ(queued(), 35280u + 400u);
    EXPECT_EQ(fake_trace::of_kind(3).size(), 1u);
    // The event's detail is the queue size before this batch's 400 bytes went in.
    EXPECT_EQ(fake_trace::of_kind(2).back().detail, 35280u);
}

TEST_F(LegacyAudio, AQueueThatRanDryIsCountedOnceSomethingWasQueued)
{
    advance(768 * 10);
    sdl_audio_pump(false);  // nothing queued yet: no underrun
    EXPECT_EQ(g_legacy_underruns, 0u);
    EXPECT_EQ(queued(), 40u);
    // Stands in for a device that played everything: the next pump finds an empty queue after an
    // earlier delivery, counts it, and still queues its own 10 frames.
    SDL_ClearQueuedAudio(sdl_audio_device);
    advance(768 * 10);
    sdl_audio_pump(false);
    EXPECT_EQ(g_legacy_underruns, 1u);
    ASSERT_EQ(fake_trace::of_kind(4).size(), 1u);
    EXPECT_EQ(fake_trace::of_kind(4)[0].detail, 0u);
    EXPECT_EQ(queued(), 40u);
}

// The 100 frames due are neither rendered nor queued, and the 4000 bytes from before the load go
// too.
TEST_F(LegacyAudio, ALoadRebasesAndEmptiesTheQueue)
{
    queue_bytes(4000);
    advance(768 * 100);
    g_audio_cycle_resync = 1;
    sdl_audio_pump(false);
    EXPECT_EQ(audio_test::rendered, 0u);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(g_audio_cycle_resync, 0);
}

TEST_F(LegacyAudio, FadeInSpansPumpsAndVolumeScalesWhatIsHeard)
{
    host_volume_set(50);
    sdl_audio_fadein_left = 1764;
    advance(768 * 1000);
    sdl_audio_pump(false);
    advance(768 * 1000);
    sdl_audio_pump(false);
    const std::vector<StereoFrame>& tap = fake_trace::host_tap;
    ASSERT_EQ(tap.size(), 2000u);
    EXPECT_EQ(queued(), 8000u);
    EXPECT_EQ(sdl_audio_fadein_left, 0);
    // Frame k of the fade is level * k / 1764, truncated, then halved and truncated.
    struct Case {
        size_t frame;
        int16_t value;
    };
    // Frame 1000 opens the second pump, so it shows the fade position carries over: 10000 * 1000 /
    // 1764 gives 5668, halved to 2834. Frames 1763 and 1764 straddle the end of the fade.
    const Case cases[] = {{0, 0}, {882, 2500}, {1000, 2834}, {1763, 4997}, {1764, 5000}, {1999, 5000}};
    for (const Case& c : cases) {
        EXPECT_EQ(tap[c.frame].left, c.value) << c.frame;
        EXPECT_EQ(tap[c.frame].right, c.value) << c.frame;
    }
}

TEST_F(LegacyAudio, TheFmvMuteQueuesAFadeOutBurst)
{
    advance(768 * 10);
    sdl_audio_pump(false);
    fake_trace::clear();
    SDL_ClearQueuedAudio(sdl_audio_device);
    // No guest time has passed since the last pump, so all 1764 frames (7056 bytes) are the burst.
    sdl_audio_frame_step(7, 1, 0);
    EXPECT_EQ(queued(), 7056u);
    const std::vector<StereoFrame>& tap = fake_trace::host_tap;
    ASSERT_EQ(tap.size(), 1764u);
    EXPECT_EQ(tap.front().left, 10000);
    EXPECT_EQ(tap.back().left, 0);
    for (size_t k = 1; k < tap.size(); ++k) {
        ASSERT_LE(tap[k].left, tap[k - 1].left) << k;
    }
    EXPECT_NEAR(tap[882].left, 5000, 3);
}

}  // namespace
