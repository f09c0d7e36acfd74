// Frame pacing on a clock the test drives: nothing here sleeps for real.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "frontend/frame_pacing.h"
#include "tests/support/fake_host_clock.h"

using test_support::FakeHostClock;

namespace {

// The fake clock is installed at 1,000,000,000 ticks a second, so one tick is a nanosecond and
// this converts directly to clock ticks.
constexpr uint64_t NS_PER_MS = 1000000;

// Converts milliseconds to ticks of that clock, dropping the fraction. Expected deadlines need the
// same truncation as the pacer to match to the tick: a 60 Hz period of 16.6667 ms gives about
// 16,666,666 ticks.
uint64_t ticks(double ms) { return uint64_t(ms / 1000.0 * 1e9); }

// Each test starts with the pacing state, settings and logs as at start, whatever the test before
// it left.
class FreshPacing : public testing::Test {
protected:
    // Derived fixtures that override SetUp have to call this one themselves. The reset does not
    // replace installing the clock, which the tests that read it do on their own.
    void SetUp() override { frame_pacing_reset_for_test(); }
};
class LoadDetection : public FreshPacing {};
class FastForward : public FreshPacing {};
class LoadAcceleration : public FreshPacing {};

// --- Pacer. ---

TEST(FramePacer, FirstCallLateCallsAndRebase)
{
    // With a step of 0 the clock moves only when the test writes to it, so the deadlines below can
    // be compared exactly. A call that had to spin would find time standing still.
    FakeHostClock::install(1000000000, 1000000000, 0);  // none of these calls waits
    const double period_ms = GUEST_FRAME_PERIOD_NTSC_MS;
    const uint64_t p = ticks(period_ms);
    FramePacer pacer;

    frame_pacer_wait(&pacer, period_ms);
    EXPECT_TRUE(FakeHostClock::sleeps.empty()) << "the first wait returns at once";
    const uint64_t first = pacer.deadline;
    EXPECT_EQ(first, 1000000000u + p);

    // Five periods late, the new deadline of first + p is itself four periods in the past. The
    // following calls would then also return at once, which is how a short stall is caught up.
    FakeHostClock::now = first + 5 * p;
    frame_pacer_wait(&pacer, period_ms);
    EXPECT_TRUE(FakeHostClock::sleeps.empty()) << "five periods late: no wait";
    EXPECT_EQ(pacer.deadline, first + p) << "the cadence is kept: one period after the old deadline";

    // Thirteen periods are too many to catch up: the debt is dropped and the next deadline counts
    // from the current time. The limit lies somewhere from five to thirteen periods; this test
    // does not pin it.
    FakeHostClock::now = pacer.deadline + 13 * p;
    const uint64_t now = FakeHostClock::now;
    frame_pacer_wait(&pacer, period_ms);
    EXPECT_TRUE(FakeHostClock::sleeps.empty());
    EXPECT_EQ(pacer.deadline, now + p) << "thirteen periods late: rebased to now + one period";
}

TEST(FramePacer, EarlyCallSleepsWholeMillisecondsThenReachesTheDeadline)
{
    // Unlike the test above, this one really waits, so it needs the default clock with a nonzero
    // step: the final spin ends only because time goes on, and the tolerance below is a multiple
    // of that step.
    FakeHostClock::install();
    const double period_ms = GUEST_FRAME_PERIOD_NTSC_MS;
    const uint64_t p = ticks(period_ms);
    FramePacer pacer;
    frame_pacer_wait(&pacer, period_ms);
    const uint64_t deadline = pacer.deadline;

    // The first call only set the deadline, so this one starts about a whole period early and has
    // to sleep and then spin.
    frame_pacer_wait(&pacer, period_ms);
    EXPECT_GE(FakeHostClock::now, deadline);
    EXPECT_LT(FakeHostClock::now - deadline, 10 * FakeHostClock::step) << "spun right up to the deadline";
    ASSERT_FALSE(FakeHostClock::sleeps.empty());
    for (uint64_t s : FakeHostClock::sleeps) {
        EXPECT_EQ(s % NS_PER_MS, 0u) << "sleeps are whole milliseconds";
    }
    EXPECT_LE(FakeHostClock::slept(), p);
    // About 16.68 ms are left at the start. Sleeping stops once less than 2 ms remain, so the
    // total is at least roughly p - 2 ms; the third millisecond is slack for time that passes
    // between the sleeps.
    EXPECT_GE(FakeHostClock::slept(), p - 3 * NS_PER_MS) << "only the last couple of milliseconds are spun";
    // The next deadline follows from the old one and not from the moment the wait ended, so the
    // small overshoot of the spin does not add up from frame to frame.
    EXPECT_EQ(pacer.deadline, deadline + p);
}

TEST(FramePacer, SleepMilliseconds)
{
    struct Case {
        uint64_t now, deadline, freq, cap;
        uint32_t expect;
    };
    // At 1,000,000 ticks a second a tick is a microsecond. The result is the whole milliseconds
    // left minus one, which is kept for spinning: 5000 ticks give 5 - 1 = 4, and 1999 give 1 - 1 =
    // 0. The cap is in ticks and applies before that millisecond comes off, so 50000 capped at
    // 3000 gives 2. A frequency of zero must yield 0 and not a division by zero.
    const Case cases[] = {
        {0, 5000, 1000000, 100000, 4},    // 5 ms left: sleep 4
        {0, 2000, 1000000, 100000, 1},    // 2 ms: 1
        {0, 1999, 1000000, 100000, 0},    // under 2 ms: spin only
        {0, 50000, 1000000, 3000, 2},     // capped at 3 ms
        {5000, 5000, 1000000, 100000, 0}, // due
        {0, 5000, 0, 100000, 0},          // no frequency
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frame_pacing_sleep_ms(c.now, c.deadline, c.freq, c.cap), c.expect)
            << c.now << " " << c.deadline << " " << c.cap;
    }
}

// --- Display cadence. ---

int g_display = 0;
// The panel rate the probe reports, 0 for unknown. SetUp does not reset it, so each test sets it
// before its first refresh.
int g_refresh = 0;
int probe_display() { return g_display; }
int probe_refresh(int) { return g_refresh; }
// The installed pointer refers to this object for the whole test, so it has static storage.
constexpr HostDisplayProbe TEST_PROBE{probe_display, probe_refresh};

struct CadenceTest : FreshPacing {
    // The reset comes first, so that it cannot undo the clock and the probe installed after it.
    void SetUp() override
    {
        FreshPacing::SetUp();
        FakeHostClock::install();
        host_display_probe_install(&TEST_PROBE);
        g_display = 0;
    }
    // The probe is process-wide state; leaving it installed would let later tests read g_display
    // and g_refresh.
    void TearDown() override { host_display_probe_install(nullptr); }
};

TEST_F(CadenceTest, PanelWithinTwoPercentPacesTheGuest)
{
    struct Case {
        double guest_ms;
        int panel_hz;
        double expect_ms;
        bool vsync_owns;
        const char* line;
    };
    // The match compares frame periods. Against 16.6834 ms, 60 Hz differs by 0.1 % and 59 Hz
    // (16.9492 ms) by 1.6 %, so both are taken over; 75 Hz (13.3333 ms) is 20 % off. A PAL guest
    // at 20 ms is 17 % away from a 60 Hz panel.
    const Case cases[] = {
        {GUEST_FRAME_PERIOD_NTSC_MS, 60, 1000.0 / 60, true,
         "kestravin: sync-to-host-refresh: pacing to 60.0 Hz panel (16.6667 ms/frame)\n"},
        {GUEST_FRAME_PERIOD_NTSC_MS, 59, 1000.0 / 59, true,
         "kestravin: sync-to-host-refresh: pacing to 59.0 Hz panel (16.9492 ms/frame)\n"},
        {GUEST_FRAME_PERIOD_NTSC_MS, 75, GUEST_FRAME_PERIOD_NTSC_MS, false,
         "kestravin: host panel 75.0 Hz does not match guest cadence; keeping 59.94 Hz pacing\n"},
        {GUEST_FRAME_PERIOD_PAL_MS, 60, 20.0, false,
         "kestravin: host panel 60.0 Hz does not match guest cadence; keeping 50.00 Hz pacing\n"},
        {GUEST_FRAME_PERIOD_NTSC_MS, 0, GUEST_FRAME_PERIOD_NTSC_MS, false,
         "kestravin: host refresh unknown; keeping 59.94 Hz pacing\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.guest_ms << " ms guest, " << c.panel_hz << " Hz panel");
        g_guest_frame_period_ms = c.guest_ms;
        g_refresh = c.panel_hz;
        testing::internal::CaptureStdout();
        // Both flags are set because neither the second nor the display changes between the cases;
        // without them the once-a-second limit would keep the previous case's result.
        refresh_host_display_cadence(1, 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_NEAR(g_frame_period_ms, c.expect_ms, 1e-9);
        // The panel's rate is recorded even when it is rejected for pacing, so 75 Hz is still
        // reported as 75.
        EXPECT_EQ(g_host_refresh_hz, double(c.panel_hz));
        EXPECT_EQ(present_vsync_owns_cadence(), c.vsync_owns);
        EXPECT_EQ(present_effective_swap_interval(), c.vsync_owns ? 1 : 0);
    }
}

TEST_F(CadenceTest, ProbesAtMostOnceASecondUnlessTheDisplayChanges)
{
    g_refresh = 60;
    refresh_host_display_cadence(1, 1);
    ASSERT_NEAR(g_frame_period_ms, 1000.0 / 60, 1e-9);

    // Capturing starts after the first refresh, so its 60 Hz line is not part of the text expected
    // below.
    testing::internal::CaptureStdout();
    g_refresh = 75;
    refresh_host_display_cadence(0, 0);  // within the second: not probed
    EXPECT_NEAR(g_frame_period_ms, 1000.0 / 60, 1e-9);
    g_display = 1;
    g_refresh = 59;
    refresh_host_display_cadence(0, 0);  // another display: probed at once
    EXPECT_NEAR(g_frame_period_ms, 1000.0 / 59, 1e-9);
    // One millisecond more than a second, to get past the probe limit while the display stays the
    // same.
    FakeHostClock::now += 1001 * NS_PER_MS;
    refresh_host_display_cadence(0, 0);  // same display and rate: nothing to say
    FakeHostClock::now += 1001 * NS_PER_MS;
    // g_refresh still says 59 here, so the unknown rate has to come from the negative display
    // index alone.
    g_display = -1;
    refresh_host_display_cadence(0, 0);  // the window lost its display
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kestravin: sync-to-host-refresh: pacing to 59.0 Hz panel (16.9492 ms/frame)\n"
              "kestravin: host refresh unknown; keeping 59.94 Hz pacing\n");
    EXPECT_EQ(g_host_refresh_hz, 0.0);
    EXPECT_EQ(g_frame_period_ms, g_guest_frame_period_ms);
}

TEST_F(CadenceTest, ReportLines)
{
    // Only the sign of period_ms matters: a negative value turns the pacer off, 0 keeps the period
    // the refresh chose.
    struct Case {
        int refresh, vsync, interpolation;
        double period_ms;
        const char* line;
    };
    // Driver vsync is reported only when the panel matches, vsync is on and interpolation is off;
    // otherwise the pacer is. The 75 Hz and unknown rows show the guest's own 16.6834 ms because
    // that panel rate was not adopted, the others the panel's 16.6667 ms.
    const Case cases[] = {
        {60, 1, 0, 0, "kestravin: present cadence: driver vsync (60.0 Hz panel; wall-clock cap 16.6667 ms/frame)\n"},
        {75, 1, 0, 0,
         "kestravin: present cadence: wall-clock pacer (16.6834 ms/frame); driver vsync off on 75 Hz panel\n"},
        {0, 1, 0, 0,
         "kestravin: present cadence: wall-clock pacer (16.6834 ms/frame); driver vsync off (host refresh unknown)\n"},
        {60, 0, 0, 0, "kestravin: present cadence: wall-clock pacer (16.6667 ms/frame)\n"},
        {60, 1, 1, 0, "kestravin: present cadence: wall-clock pacer (16.6667 ms/frame)\n"},
        {60, 1, 0, -1, "kestravin: present cadence: uncapped (no pacer, no vsync)\n"},
    };
    for (const Case& c : cases) {
        g_refresh = c.refresh;
        g_video_vsync = c.vsync;
        g_frame_interpolation = c.interpolation;
        refresh_host_display_cadence(1, 1);
        if (c.period_ms < 0) {
            // This has to follow the refresh, which writes g_frame_period_ms itself.
            g_frame_period_ms = 0;
        }
        testing::internal::CaptureStdout();
        report_present_cadence();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    }
}

// --- Load detection. ---

TEST_F(LoadDetection, AcceleratesFromTheFourthLoadFrameUntilTheReleaseRunsOut)
{
    FakeHostClock::install();
    g_turbo_loads_enabled = 1;
    g_turbo_load_release_frames = 6;
    std::vector<int> accelerated;
    for (int i = 0; i < 5; ++i) {
        accelerated.push_back(frame_load_detect(1, 1));
    }
    for (int i = 0; i < 8; ++i) {
        accelerated.push_back(frame_load_detect(0, 0));
    }
    // Frames 1 to 3 are too few, frames 4 and 5 accelerate, and the release of 6 carries that over
    // the next six idle frames: 2 + 6 = 8 ones, then zeros.
    EXPECT_EQ(accelerated, (std::vector<int>{0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}));

    // Three load frames, a pause, three more: never four in a row.
    accelerated.clear();
    for (int load : {1, 1, 1, 0, 1, 1, 1, 0}) {
        accelerated.push_back(frame_load_detect(load, load));
    }
    EXPECT_EQ(accelerated, (std::vector<int>(8, 0)));

    g_turbo_loads_enabled = 0;
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(frame_load_detect(1, 1));
    }
}

TEST_F(LoadDetection, TransitionLog)
{
    FakeHostClock::install();
    g_turbo_loads_enabled = 1;
    // Without a release, acceleration ends on the first frame that is not a load, so the end of
    // the load makes one record and not two.
    g_turbo_load_release_frames = 0;
    s_frame_count = 100;
    frame_load_detect(0, 0);          // first frame: the triple is new
    for (int i = 0; i < 70000; ++i) {  // becomes accelerated on its fourth frame
        ++s_frame_count;
        frame_load_detect(1, 1);
    }
    ++s_frame_count;
    frame_load_detect(1, 0);  // the read stops while the load still counts
    ++s_frame_count;
    frame_load_detect(0, 0);
    // A record is added only when the read, load or accelerated state changes. The 70000 equal
    // load frames therefore add just two, at the first and at the fourth frame.
    ASSERT_EQ(load_transition_total(), 5u);
    struct Expect {
        uint32_t frame;
        uint16_t run;
        uint8_t read, load, accel;
    };
    // The loop covers frames 101 to 70100, so the fourth load frame is 104. By frame 70101 the run
    // is 70001 frames long, but the 16-bit count stops at 65535 and does not wrap.
    const Expect expect[] = {
        {100, 0, 0, 0, 0}, {101, 1, 1, 1, 0}, {104, 4, 1, 1, 1}, {70101, 65535, 0, 1, 1}, {70102, 0, 0, 0, 0}};
    for (uint64_t i = 0; i < 5; ++i) {
        LoadTransitionRecord r{};
        ASSERT_TRUE(load_transition_get(i, &r));
        EXPECT_EQ(r.frame, expect[i].frame) << i;
        EXPECT_EQ(r.load_frames, expect[i].run) << i;
        EXPECT_EQ(r.read_active, expect[i].read) << i;
        EXPECT_EQ(r.load, expect[i].load) << i;
        EXPECT_EQ(r.accelerated, expect[i].accel) << i;
        EXPECT_EQ(r.ticks_ms, 1000u);
    }
    // Valid indices end at total - 1. For index 5 the call must fail before it writes anything, so
    // a null output is fine here.
    EXPECT_FALSE(load_transition_get(5, nullptr));
    LoadTransitionRecord r{};
    EXPECT_FALSE(load_transition_get(5, &r));

    // The ring keeps the newest 512.
    for (int i = 1; i <= 600; ++i) {
        // The read flag flips on each call, starting from 0, so all 600 calls are recorded: 5 +
        // 600 = 605. The frame number stays at 70102 because s_frame_count is not advanced.
        frame_load_detect(0, i & 1);
    }
    EXPECT_EQ(load_transition_total(), 605u);
    // Indices count from the first record ever made and do not shift as the ring wraps: with 605
    // records, 92 has been overwritten and 93 is the oldest that can still be read.
    EXPECT_FALSE(load_transition_get(605 - 513, &r));
    ASSERT_TRUE(load_transition_get(605 - 512, &r));
    ASSERT_TRUE(load_transition_get(604, &r));
    EXPECT_EQ(r.read_active, 0u);
    EXPECT_EQ(r.frame, 70102u);
}

// --- Faster than real time. ---

TEST_F(FastForward, SpeedFromTheEnvironment)
{
    struct Case {
        const char* text;
        int speed;
    };
    // Whole numbers from 2 to 16 are taken as they are; 1, 20 and text with anything after the
    // digits fall back to 4. "0", "max" and "MAX" give -1 for no limit, but the mixed-case "Max"
    // is not recognised.
    const Case cases[] = {{nullptr, 4}, {"", 4},     {"8", 8},     {"3", 3},   {"2", 2},     {"16", 16},
                          {"1", 4},     {"20", 4},   {"abc", 4},   {"8x", 4},  {"max", -1},  {"MAX", -1},
                          {"0", -1},    {"Max", 4}};
    for (const Case& c : cases) {
        EXPECT_EQ(fast_forward_speed_parse(c.text), c.speed) << (c.text ? c.text : "(unset)");
    }
}

// One setting and what it should lead to. The divisor is the speed in effect and not the text: "1"
// is outside the accepted range, so its row expects the default of 4.
struct Speed {
    const char* env;
    int divisor;          // of the period waited for; 0: no wait
    int present_every;
};

class FastForwardSpeed : public FreshPacing, public testing::WithParamInterface<Speed> {};

TEST_P(FastForwardSpeed, WaitsAFractionAndThinsThePresents)
{
    const Speed s = GetParam();
    setenv("PSX_FAST_FORWARD_SPEED", s.env, 1);
    FakeHostClock::install(1000000000, 1000000000, 0);
    const double period_ms = GUEST_FRAME_PERIOD_NTSC_MS;
    g_frame_period_ms = period_ms;
    std::vector<int> presented;
    uint64_t start = 0;
    for (int frame = 0; frame < 12; ++frame) {
        // The first wait only sets the deadline, so with time standing still `start` is exactly
        // the instant the deadlines count from. Later waits spin, and need a clock that moves.
        FakeHostClock::step = frame == 0 ? 0 : 1000;  // the first wait sets the deadline
        const FrameDecimation d = frame_decimate(true, false, false);
        if (frame == 0) {
            start = FakeHostClock::now;
        }
        EXPECT_EQ(d.paced, s.divisor != 0);
        if (!d.skip_present) {
            presented.push_back(frame + 1);
        }
    }
    std::vector<int> expect;
    // The last frame of each group is shown and not the first: with present_every 4 that is frames
    // 4, 8 and 12.
    for (int f = s.present_every; f <= 12; f += s.present_every) {
        expect.push_back(f);
    }
    EXPECT_EQ(presented, expect);
    const uint64_t elapsed = FakeHostClock::now - start;
    if (s.divisor == 0) {
        EXPECT_LT(elapsed, ticks(1.0));
    } else {
        // Twelve frames contain eleven real waits. At speed 8 each is 16.6834 / 8, about 2.085 ms,
        // so roughly 22.9 ms in total; the upper bound allows 20 clock steps of 1000 ns per wait.
        const uint64_t eleven = 11 * ticks(period_ms / s.divisor);
        EXPECT_GE(elapsed, eleven);
        EXPECT_LT(elapsed, eleven + 11 * 20 * 1000) << "eleven waits of period / " << s.divisor;
    }
    // Letting go resets the thinning: the next held frame is the first of a new run.
    frame_decimate(false, false, false);
    EXPECT_TRUE(frame_decimate(true, false, false).skip_present || s.present_every == 1);
}

INSTANTIATE_TEST_SUITE_P(Speeds, FastForwardSpeed,
                         testing::Values(Speed{"8", 8, 4}, Speed{"3", 3, 2}, Speed{"1", 4, 2}, Speed{"max", 0, 4}),
                         [](const testing::TestParamInfo<Speed>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so a new row's env text has to keep to them.
                             return std::string("env_") + info.param.env;
                         });

TEST_F(LoadAcceleration, WaitsByTheMultiplierAndShowsOneFrameInThirty)
{
    FakeHostClock::install(1000000000, 1000000000, 0);
    g_frame_period_ms = GUEST_FRAME_PERIOD_NTSC_MS;
    g_turbo_load_wall_multiplier = 4;
    g_turbo_loads_frames = 0;
    std::vector<int> presented;
    uint64_t start = 0;
    for (int frame = 0; frame < 61; ++frame) {
        FakeHostClock::step = frame == 0 ? 0 : 1000;
        const FrameDecimation d = frame_decimate(false, true, false);
        EXPECT_TRUE(d.paced);
        if (frame == 0) {
            start = FakeHostClock::now;
        }
        if (!d.skip_present) {
            presented.push_back(frame + 1);
        }
    }
    EXPECT_EQ(presented, (std::vector<int>{30, 60}));
    // Dropped frames count too: the counter is 61 although only two frames were shown.
    EXPECT_EQ(g_turbo_loads_frames, 61u);
    // The first frame only sets the deadline, so 61 frames make 60 waits of a quarter period,
    // about 250 ms.
    EXPECT_GE(FakeHostClock::now - start, 60 * ticks(GUEST_FRAME_PERIOD_NTSC_MS / 4));

    // Without a multiplier the frame is not paced here (the normal wait does it); FMV frames
    // are thinned the same way.
    g_turbo_load_wall_multiplier = 1;
    EXPECT_FALSE(frame_decimate(false, true, false).paced);
    int fmv_presents = 0;
    for (int frame = 0; frame < 60; ++frame) {
        fmv_presents += frame_decimate(false, false, true).skip_present ? 0 : 1;
    }
    // Sixty frames in a row hold exactly two presents at one in thirty, wherever the count stood
    // when the loop began.
    EXPECT_EQ(fmv_presents, 2);
}

}  // namespace
