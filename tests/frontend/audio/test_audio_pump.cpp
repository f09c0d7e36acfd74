// The audio pump without a device: frames per guest time, the stall cap, re-basing, the sink and
// the host frame's audio step (FMV mute, hangover, fade-in, fast-forward sink).
#include <gtest/gtest.h>

#include "frontend/psx_sdl_audio.h"
#include "tests/frontend/audio/audio_test_util.h"
#include "tests/frontend/audio/fake_audio_trace.h"

using audio_test::advance;
using audio_test::rendered;

namespace {

// Turns guest cycles into rendered frames with no device open, and checks the counts through the
// shared `rendered` counter, the sink counter and the trace events. The first pump after a reset
// only records the clock, so the fixture makes that call before a test measures anything. Later
// pumps render one frame per 768 cycles since the recorded point, while the frame step decides
// whether those frames are heard, discarded or held back.
class AudioPump : public audio_test::FreshAudio {
protected:
    void SetUp() override
    {
        FreshAudio::SetUp();
        sdl_audio_set_render(audio_test::constant_source);
        psx_cycle_count = 5000;
        sdl_audio_pump(false);  // sets the clock base
        ASSERT_EQ(rendered, 0u);
    }

    // Returns the frames rendered by this one call, so tests need not track the running total.
    uint64_t pump(bool discard = false)
    {
        const uint64_t before = rendered;
        sdl_audio_pump(discard);
        return rendered - before;
    }
};

// 564480 cycles are exactly 735 frames. The 500 and 300 then make 800, one frame with 32 left
// over.
TEST_F(AudioPump, OneFramePer768CyclesWithTheCarryKept)
{
    advance(564480);
    EXPECT_EQ(pump(), 735u);
    ASSERT_EQ(fake_trace::of_kind(2).size(), 1u);
    EXPECT_EQ(fake_trace::of_kind(2)[0].value, 735u);

    advance(500);
    EXPECT_EQ(pump(), 0u);
    advance(300);
    EXPECT_EQ(pump(), 1u);  // 32 cycles carried
    uint64_t total = 0;
    for (int i = 0; i < 1000; ++i) {
        advance(1001);
        total += pump();
    }
    // Without the carry each 1001-cycle step would give one frame, 1000 in all; with it the total
    // is 1303.
    EXPECT_EQ(total, (32u + 1001000u) / 768u);
}

TEST_F(AudioPump, AStallRendersAtMost2048FramesAndDropsTheCarry)
{
    advance(2049 * 768 + 500);
    EXPECT_EQ(pump(), 2048u);
    EXPECT_EQ(fake_trace::of_kind(2).back().value, 2048u);
    advance(300);  // with the 500 kept this would make a frame
    EXPECT_EQ(pump(), 0u);
    // 300 + 468 is exactly 768, so the time after the stall still counts from the capped pump.
    advance(468);
    EXPECT_EQ(pump(), 1u);
}

TEST_F(AudioPump, TheFirstPumpAfterALoadOnlyRebases)
{
    advance(768 * 100);
    g_audio_cycle_resync = 1;
    EXPECT_EQ(pump(), 0u);
    EXPECT_EQ(g_audio_cycle_resync, 0);
    EXPECT_EQ(g_audio_unmute_resync, 1);
    // Counted from the re-basing pump, this gives 10 frames; the 100 skipped ones never come back.
    advance(768 * 10 + 5);
    EXPECT_EQ(pump(), 10u);
}

// The base is still 5000 when the clock reads 1000. An unsigned difference would wrap to a huge
// value and render a full 2048-frame batch; instead the pump takes 1000 as its new base.
TEST_F(AudioPump, AClockResetForBootDoesNotWrap)
{
    advance(768 * 10);
    psx_cycle_count = 1000;  // the clock restarted
    EXPECT_EQ(pump(), 0u);
    advance(768 * 3);
    EXPECT_EQ(pump(), 3u);
}

// Discarding still runs the source, so the sound processor keeps pace with the guest; only the
// output is thrown away.
TEST_F(AudioPump, DiscardedFramesAreCountedIntoTheSink)
{
    advance(768 * 300);
    EXPECT_EQ(pump(true), 300u);
    EXPECT_EQ(g_turbo_audio_sink_frames, 300u);
    ASSERT_EQ(fake_trace::of_kind(10).size(), 1u);
    EXPECT_EQ(fake_trace::of_kind(10)[0].value, 300u);
}

TEST_F(AudioPump, MutedFmvFadesOutHoldsEightFramesThenFadesIn)
{
    // Cleared so that the 1764 found at the end can only come from the unmute.
    sdl_audio_fadein_left = 0;
    sdl_audio_frame_step(1, 1, 0);
    EXPECT_EQ(sdl_audio_gate(), SDL_AUDIO_GATE_MUTED);
    EXPECT_EQ(rendered, 1764u);  // the fade-out burst
    ASSERT_EQ(fake_trace::of_kind(5).size(), 1u);
    EXPECT_EQ(fake_trace::of_kind(5)[0].value, 1764u);

    // Muted: neither the frame nor the mid-frame hook renders; a second FMV frame adds no burst.
    advance(768 * 50);
    sdl_audio_pump_midframe();
    sdl_audio_frame_step(2, 1, 0);
    EXPECT_EQ(rendered, 1764u);
    // Eight frames without the FMV flag stay muted; the ninth, below, opens the gate.
    for (int f = 0; f < 8; ++f) {
        advance(564480);
        sdl_audio_frame_step(3 + f, 0, 0);
        EXPECT_EQ(rendered, 1764u) << f;
    }
    EXPECT_TRUE(fake_trace::of_kind(6).empty());

    advance(564480);
    sdl_audio_frame_step(11, 0, 0);
    EXPECT_EQ(sdl_audio_gate(), SDL_AUDIO_GATE_NORMAL);
    ASSERT_EQ(fake_trace::of_kind(6).size(), 1u);
    EXPECT_EQ(fake_trace::of_kind(6)[0].value, 1764u);
    EXPECT_EQ(fake_trace::of_kind(6)[0].detail, 0u);
    EXPECT_EQ(sdl_audio_fadein_left, 1764);  // applied only to frames that are heard
    EXPECT_EQ(g_audio_unmute_resync, 1);
    // 50 + 9 * 735 = 6665 frames of guest time went by while muted, well past the 2048 cap.
    EXPECT_EQ(rendered, 1764u + 2048u);  // the long silence is capped
}

TEST_F(AudioPump, FastForwardRendersIntoTheSinkAndFadesInAfterwards)
{
    g_turbo_audio_sink_enabled = 1;
    for (int f = 0; f < 3; ++f) {
        advance(768 * 100);
        sdl_audio_frame_step(uint64_t(f), 0, 1);
    }
    EXPECT_EQ(sdl_audio_gate(), SDL_AUDIO_GATE_SINK);
    EXPECT_EQ(g_turbo_audio_sink_active, 1);
    EXPECT_EQ(g_turbo_audio_sink_frames, 300u);
    // One event for three fast-forward frames: it marks entry to the sink, not each step. Its
    // detail is 2 here, and the matching fade-in event carries the same 2, where the FMV case has
    // 0.
    ASSERT_EQ(fake_trace::of_kind(5).size(), 1u);
    EXPECT_EQ(fake_trace::of_kind(5)[0].detail, 2u);

    // The mid-frame hook discards too while the sink is on.
    advance(768);
    sdl_audio_pump_midframe();
    EXPECT_EQ(g_turbo_audio_sink_frames, 301u);

    advance(768 * 100);
    // Leaving fast-forward opens the gate on the very next step, with no eight-frame hold, and
    // these 100 frames no longer add to the sink count.
    sdl_audio_frame_step(4, 0, 0);
    EXPECT_EQ(sdl_audio_gate(), SDL_AUDIO_GATE_NORMAL);
    EXPECT_EQ(g_turbo_audio_sink_active, 0);
    EXPECT_EQ(g_turbo_audio_sink_frames, 301u);
    ASSERT_EQ(fake_trace::of_kind(6).size(), 1u);
    EXPECT_EQ(fake_trace::of_kind(6)[0].detail, 2u);
    EXPECT_EQ(sdl_audio_fadein_left, 1764);
}

// Relies on the fixture's reset leaving the sink setting off.
TEST_F(AudioPump, WithoutTheSinkSettingFastForwardIsHeard)
{
    advance(768 * 100);
    sdl_audio_frame_step(1, 0, 1);
    EXPECT_EQ(sdl_audio_gate(), SDL_AUDIO_GATE_NORMAL);
    EXPECT_EQ(g_turbo_audio_sink_frames, 0u);
    EXPECT_EQ(rendered, 100u);
}

// Kept apart from AudioPump because that fixture installs a source in SetUp.
class AudioPumpSource : public audio_test::FreshAudio {};

TEST_F(AudioPumpSource, WithoutASourceThePumpRendersSilence)
{
    psx_cycle_count = 768;
    sdl_audio_pump(false);
    advance(768 * 40);
    // A stale value in the buffer shows that the pump writes zeros itself rather than leaving old
    // samples behind.
    sdl_audio_buf[0] = {123, 456};
    sdl_audio_pump(true);
    EXPECT_EQ(g_turbo_audio_sink_frames, 40u);
    EXPECT_EQ(sdl_audio_buf[0].left, 0);
    EXPECT_EQ(sdl_audio_buf[39].right, 0);
}

}  // namespace
