// Runtime performance diagnostics on a clock the test drives: the switches and their messages,
// the benchmark window's line, the summary line's timing and text, the pacer's share, the stack
// profile's JSON and the audio output's statistics without a device. Each test starts with the
// switches unread and nothing measured.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "frontend/frame_pacing.h"
#include "frontend/host_frame.h"
#include "frontend/psx_sdl_audio.h"
#include "frontend/runtime_perf.h"
#include "interp/dirty_ram_interp.h"
#include "tests/support/fake_host_clock.h"

using test_support::FakeHostClock;

namespace {

// A null value removes the variable, so a setting from the surrounding shell or from an earlier
// test cannot leak in. The switches are read on the first frame after a reset, so this has to run
// before a test's first frame.
void set_env(const char* diag, const char* ms, const char* window)
{
    const auto put = [](const char* name, const char* value) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    };
    put("PSX_RUNTIME_PERF_DIAG", diag);
    put("PSX_RUNTIME_PERF_DIAG_MS", ms);
    put("PSX_BENCH_WINDOW", window);
}

// One host frame at host time t (milliseconds on a 1 kHz clock): its start, then its end at t + busy.
void frame_at(uint64_t frame, uint64_t t, uint64_t busy = 0)
{
    // The counter and the clock are set outright, not advanced, so a test can jump from frame 2 to
    // frame 300 in one call. Both must be in place before the begin call, which works from them.
    // The time from one frame's end to the next one's begin is what counts as guest work.
    s_frame_count = frame;
    FakeHostClock::now = t;
    runtime_perf_diag_frame_begin();
    FakeHostClock::now = t + busy;
    runtime_perf_diag_frame_end();
}

// The lines of captured output that begin with the prefix, without their newlines. Tests filter
// this way because the same capture can also hold the "diagnostics enabled" message.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Searching backwards from position 0 can match only at position 0, so this is a
        // starts-with test.
        if (line.rfind(prefix, 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

// Each test starts as before the first frame: switches unread, nothing measured, no stack sample,
// no pacer deadline, no audio output.
class FreshPerf : public testing::Test {
protected:
    void SetUp() override
    {
        runtime_perf_reset_for_test();
        frame_pacing_reset_for_test();
        dirty_ram_interp_reset_for_test();
        audio_output_reset_for_test();
        // With the sequence number at 0 the profile counts no samples, so whatever an earlier test
        // left in the ring itself is not reported.
        g_stack_frame_now = g_stack_used_now_kb = g_stack_used_max_kb = g_stack_prof_seq = 0;
    }
};
// The empty subclasses share one SetUp but give each group a suite name of its own, since gtest
// names a suite after its fixture class.
class RuntimePerfSwitches : public FreshPerf {};
class RuntimePerfBench : public FreshPerf {};
class RuntimePerfSummary : public FreshPerf {};
class StackProfileJson : public FreshPerf {};
class AudioOutStats : public FreshPerf {};

// ---- the two values ----

TEST_F(RuntimePerfSwitches, IntervalIsADecimalIntegerClampedToItsRange)
{
    // Numbers out of range are accepted and clamped, even "-5" (to 250) and one too long for any
    // integer type (to 600000). Text that is not wholly a number is refused: leading space,
    // trailing letters, a hex prefix, a sign alone.
    const struct {
        const char* text;
        bool ok;
        uint32_t ms;
    } cases[] = {
        {"100", true, 250},       {"250", true, 250},          {"5000", true, 5000},
        {"600000", true, 600000}, {"600001", true, 600000},    {"99999999999999999999999", true, 600000},
        {"-5", true, 250},        {"10x", false, 0},           {"", false, 0},
        {" 100", false, 0},       {"0x100", false, 0},         {"+", false, 0},
    };
    for (const auto& c : cases) {
        // A marker value: a refused text must leave the caller's variable as it was, which is how
        // the default survives a bad setting.
        uint32_t ms = 12345;
        EXPECT_EQ(runtime_perf_parse_interval(c.text, &ms), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(ms, c.ok ? c.ms : 12345u) << "'" << c.text << "'";
    }
}

TEST_F(RuntimePerfSwitches, BenchWindowIsStartColonEndWithStartAtLeastOneBeforeEnd)
{
    const struct {
        const char* text;
        bool ok;
        uint64_t start, end;
    } cases[] = {
        {"100:200", true, 100, 200}, {"1:2", true, 1, 2}, {"0:10", false, 0, 0},  {"10:10", false, 0, 0},
        {"10", false, 0, 0},         {"10:", false, 0, 0}, {":10", false, 0, 0}, {"5:3", false, 0, 0},
        {"1:2x", false, 0, 0},       {" 1:2", false, 0, 0}, {"1:-2", false, 0, 0}, {"a:b", false, 0, 0},
    };
    for (const auto& c : cases) {
        // Both start as 7 to show that a refusal writes neither, even for "10:", whose first half
        // is a valid number.
        uint64_t start = 7, end = 7;
        EXPECT_EQ(runtime_perf_parse_bench_window(c.text, &start, &end), c.ok) << c.text;
        EXPECT_EQ(start, c.ok ? c.start : 7u) << c.text;
        EXPECT_EQ(end, c.ok ? c.end : 7u) << c.text;
    }
}

TEST_F(RuntimePerfSwitches, ShortIntervalIsRaisedToTheMinimum)
{
    FakeHostClock::install(1000, 1000, 0);
    set_env("1", "100", nullptr);
    testing::internal::CaptureStdout();
    frame_at(1, 1000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kestravin: runtime perf diagnostics enabled: interval=250 ms\n");
    EXPECT_EQ(g_runtime_perf.interval_ms, 250u);
    EXPECT_EQ(g_runtime_perf.enabled, 1);
}

TEST_F(RuntimePerfSwitches, InvalidIntervalIsReportedAndTheDefaultKept)
{
    FakeHostClock::install(1000, 1000, 0);
    // The window is valid here, to show that a bad interval costs neither the diagnostics nor the
    // other setting.
    set_env("1", "10x", "10:20");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    frame_at(1, 1000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kestravin: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='10x'\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kestravin: runtime perf diagnostics enabled: interval=5000 ms, bench=10:20\n");
    EXPECT_EQ(g_runtime_perf.interval_ms, 5000u);
}

TEST_F(RuntimePerfSwitches, InvalidBenchWindowIsReportedAndNoneSet)
{
    FakeHostClock::install(1000, 1000, 0);
    // "yes" turns the diagnostics on just as "1" does. The refused window leaves them running, and
    // the enabled message then has no bench part.
    set_env("yes", nullptr, "10:10");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    frame_at(1, 1000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kestravin: ignoring invalid PSX_BENCH_WINDOW='10:10' (expected start:end, start >= 1, end > start)\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kestravin: runtime perf diagnostics enabled: interval=5000 ms\n");
    EXPECT_EQ(g_runtime_perf.bench_set, 0);
}

TEST_F(RuntimePerfSwitches, OffMeansSilentAndNothingMeasured)
{
    FakeHostClock::install(1000, 1000, 0);
    // Both other values are invalid on purpose: while the main switch is off, neither is
    // complained about.
    set_env("0", "10x", "0:1");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The last frame begins at 1000 + 17 * 19999 = 340983 ms, many default intervals of 5000 ms
    // after the first, so a summary line would have been due long before the loop ends.
    for (uint64_t f = 1; f < 20000; ++f) {
        frame_at(f, 1000 + 17 * f, 5);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(g_runtime_perf.enabled, 0);
    EXPECT_EQ(g_runtime_perf.guest_work, 0u);
    EXPECT_EQ(g_runtime_perf.frame_end_stamp, 0u);
}

// ---- benchmark window ----

TEST_F(RuntimePerfBench, OneLineAtTheEndFrameCoveringTheWindow)
{
    FakeHostClock::install(1000, 1000, 0);
    // The longest interval allowed keeps the summary line out of the run, which ends before 8000
    // ms.
    set_env("1", "600000", "100:200");
    testing::internal::CaptureStdout();
    // Each frame starts every 20 ms and the host is busy for 5 of them: 15 ms of guest work between.
    for (uint64_t f = 1; f < 200; ++f) {
        frame_at(f, 20 * f, 5);
        // Added after the frame's end, so the steps that follow frames 100 to 199 fall in the
        // window: 100 * 3 = 300.
        g_dirty_ram_insns_run += 3;
    }
    EXPECT_TRUE(lines_starting(testing::internal::GetCapturedStdout(), "[BENCH]").empty()) << "not before frame 200";
    testing::internal::CaptureStdout();
    for (uint64_t f = 200; f < 400; ++f) {
        frame_at(f, 20 * f, 5);
        g_dirty_ram_insns_run += 3;
    }
    const std::vector<std::string> bench = lines_starting(testing::internal::GetCapturedStdout(), "[BENCH]");
    ASSERT_EQ(bench.size(), 1u) << "the window is measured once";
    // The figures are differences across the window, not running totals. Frames 100 and 200 lie
    // 2000 ms apart with 100 gaps of 15 ms between them, giving 1500 ms of guest work; counted
    // from frame 1 it would be 199 gaps, 2985 ms, and 597 instructions.
    EXPECT_EQ(bench[0],
              "[BENCH] window=100:200 frames=100 wall_ms=2000.000 guest_work_ms=1500.000 pacer_ms=0.000 "
              "autocapture_main_ms=0.000 provider_poll_ms=0.000 dirty_insns=+300 dirty_dispatches=+0 "
              "overlay_native=+0 overlay_interp=+0 overlay_loads=+0 overlay_invalidations=+0 "
              "overlay_unregistered=+0 overlay_stale=+0 overlay_revalidations=+0 capture_triggers=+0 "
              "capture_overlays=+0 capture_last_dispatch_delta=0");
}

// ---- summary line ----

TEST_F(RuntimePerfSummary, FirstLineComesOneIntervalAfterTheFirstFrame)
{
    FakeHostClock::install(1000, 1000, 0);
    set_env("1", nullptr, nullptr);
    testing::internal::CaptureStdout();
    frame_at(1, 1000);  // records the base, prints nothing; from its end on the guest works
    FakeHostClock::now = 4000;
    runtime_perf_note_pacer(3000);  // a pacer wait of 1000 ms
    g_dirty_ram_insns_run += 5000;
    // 4999 ms after the base, one short of the default interval, so nothing may be printed yet.
    frame_at(2, 5999);
    const std::string before = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(lines_starting(before, "kestravin: runtime cadence").empty()) << before;

    testing::internal::CaptureStdout();
    // Exactly 5000 ms after the base, which is enough for a line. The next call comes 4999 ms
    // after this one and must not add a second.
    frame_at(300, 6000);
    frame_at(301, 10999);
    const std::vector<std::string> lines =
        lines_starting(testing::internal::GetCapturedStdout(), "kestravin: runtime cadence");
    ASSERT_EQ(lines.size(), 1u);
    // Rates are per second over the 5 s interval: (300 - 1) / 5 = 59.80 Hz, 5000 / 5 = 1000
    // instructions and 1000 / 5 = 200 ms of pacer wait. Guest work is the gaps 4999 + 1 = 5000 ms,
    // so 1000 ms/s: the pacer's wait is not taken out of it.
    EXPECT_EQ(lines[0],
              "kestravin: runtime cadence: guest=59.80 Hz, spu=0.0 Hz, audio_fill=0.0 ms, underruns=+0, "
              "overflows=+0, corr=+0.00000; GL upload=0.0 calls/s 0.0 rect/s 0.00 Mpix/s, cpu=0.0 tex=0.0 "
              "draw=0.0 ms/s; work guest=1000.0 pacer=200.0 autocapture=0.0 provider_poll=0.0 ms/s, dirty=1000 "
              "insn/s 0 dispatch/s; overlay native=+0 interp=+0 hot_native=0x00000000/+0 shadow=+0 div=+0 "
              "first_div=0x00000000 loads=+0 revalidations=+0 load_wall=0.0 ms max=0.0 last=0.0 ms; capture "
              "triggers=+0 overlays=+0 last_dispatch_delta=0");
}

TEST_F(RuntimePerfSummary, PacerWaitsCountOnlyWhileEnabled)
{
    FakeHostClock::install(1000000000, 1000000000, 1000);
    set_env("1", nullptr, nullptr);
    testing::internal::CaptureStdout();
    // One frame begin is enough to read the switches and turn measuring on; without it the pacer's
    // wait would not be counted. The capture only swallows the enabled message.
    runtime_perf_diag_frame_begin();
    testing::internal::GetCapturedStdout();
    FramePacer pacer;
    frame_pacer_wait(&pacer, 10.0);  // the first call sets the deadline and returns
    EXPECT_EQ(g_runtime_perf.pacer, 0u);
    const uint64_t before = FakeHostClock::now;
    frame_pacer_wait(&pacer, 10.0);
    const uint64_t waited = FakeHostClock::now - before;
    // On this 1 GHz clock 9000000 ticks are 9 ms of the 10 asked for. The upper bound holds
    // because the wait is timed inside the call, while `waited` spans all of it.
    EXPECT_GE(g_runtime_perf.pacer, 9000000u);
    EXPECT_LE(g_runtime_perf.pacer, waited);
}

// ---- stack profile ----

TEST_F(StackProfileJson, EmptyBeforeTheFirstSample)
{
    char buf[256];
    const int n = stack_profile_json(buf, sizeof buf);
    const std::string expected = "{\"now\":{\"f\":0,\"kb\":0},\"max_kb\":0,\"stride\":128,\"count\":0,\"samples\":[]}";
    EXPECT_EQ(std::string(buf), expected);
    EXPECT_EQ(n, int(expected.size()));
}

TEST_F(StackProfileJson, OldestSampleFirstAfterTheRingWraps)
{
    g_stack_frame_now = 65800;
    g_stack_used_now_kb = 12;
    g_stack_used_max_kb = 40;
    // Two more samples than the ring holds, so the last two overwrite slots 0 and 1. The oldest
    // one left is i = 2, with frame 128 * 3 = 384 and 2 kb, and the newest is i = 513, with frame
    // 65792 and 513 % 7 = 2 kb.
    for (uint32_t i = 0; i < STACK_PROFILE_RING + 2; ++i) {
        g_stack_prof[i % STACK_PROFILE_RING] = StackProfileSample{128 * (i + 1), i % 7};
    }
    // The sequence number counts every sample ever written and is not a slot index; the reported
    // count stops at the ring's 512.
    g_stack_prof_seq = STACK_PROFILE_RING + 2;
    std::vector<char> big(64 * 1024);
    const int n = stack_profile_json(big.data(), big.size());
    const std::string text = big.data();
    EXPECT_EQ(n, int(text.size()));
    EXPECT_EQ(text.rfind("{\"now\":{\"f\":65800,\"kb\":12},\"max_kb\":40,\"stride\":128,\"count\":512,"
                         "\"samples\":[{\"f\":384,\"kb\":2},{\"f\":512,\"kb\":3},",
                         0),
              0u)
        << text.substr(0, 160);
    const std::string tail = ",{\"f\":65792,\"kb\":2}]}";  // written last, into slot 1
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

    // A small buffer: fewer samples, still closed, and the length the whole text needs.
    char small[200];
    // As with snprintf, the result is the full length and not what was stored, so a caller can
    // tell a cut text by a result no smaller than its buffer.
    EXPECT_EQ(stack_profile_json(small, sizeof small), n);
    const std::string cut = small;
    EXPECT_LT(cut.size(), sizeof small);
    EXPECT_EQ(cut.substr(cut.size() - 2), "]}");
    EXPECT_EQ(cut.compare(0, cut.size() - 2, text, 0, cut.size() - 2), 0) << "a prefix of the whole text";
    const size_t samples_end = cut.size() - 2;
    // With 200 bytes the samples must reach at least 152 characters. The last one starts before
    // that point and is shorter than 22 characters, so they end before 174, leaving room for the
    // closing brackets and the terminator.
    EXPECT_GE(samples_end + 48, sizeof small) << "samples are written while 48 bytes of room are left";
    EXPECT_LT(samples_end + 48, sizeof small + 22) << "and no longer";
}

// ---- audio output ----

TEST_F(AudioOutStats, NoDeviceMeansInactiveAndZeros)
{
    // The legacy flag is expected to be 0 below, so a value set in the surrounding shell must not
    // reach the call.
    unsetenv("KESTRAVIN_AUDIO_LEGACY");
    // None of these starting values is an expected result, so each check proves that the call
    // wrote its output even without a device.
    double fill = -1, target = -1, corr = -1;
    uint64_t under = 9, over = 9;
    int legacy = -1, rate = -1;
    EXPECT_EQ(psx_audio_out_stats(&fill, &target, &under, &over, &corr, &legacy, &rate), 0);
    EXPECT_EQ(fill, 0.0);
    EXPECT_EQ(target, 0.0);
    EXPECT_EQ(under, 0u);
    EXPECT_EQ(over, 0u);
    EXPECT_EQ(corr, 0.0);
    EXPECT_EQ(legacy, 0);
    EXPECT_EQ(rate, 44100);
    // Every output is optional: a caller may pass null for those it does not want, here all of
    // them.
    EXPECT_EQ(psx_audio_out_stats(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

}  // namespace
