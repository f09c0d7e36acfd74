// The periodic capture's gates, the compile requests it makes and its shutdown hand-over.
#include "capture_fixture.h"

#include "debug/debug_server.h"
#include "overlay/code_provider.h"
#include "overlay/overlay_autocapture.h"

namespace capture_test {
namespace {

uint64_t s_autocap_clock = 0;
int s_autocap_cd_loading = 0;
int s_autocap_busy = 0;
// 1 means the compile request was taken; 0 makes the periodic capture keep it and ask again later.
int s_autocap_request_result = 1;
int s_autocap_requests = 0;

uint64_t autocap_clock() { return s_autocap_clock; }
int autocap_cd_loading() { return s_autocap_cd_loading; }
int autocap_busy() { return s_autocap_busy; }
int autocap_request()
{
    // Refused calls count too, which lets a test tell a retried request from one that was never
    // made.
    ++s_autocap_requests;
    return s_autocap_request_result;
}

// The entries are matched by position, with the request function before the busy check.
const CodeProviderOps s_autocap_provider = {"test", nullptr, autocap_request, autocap_busy, nullptr};

class AutocaptureTest : public CaptureTest {
protected:
    void SetUp() override
    {
        CaptureTest::SetUp();
        overlay_autocapture_reset_for_test();
        s_autocap_clock = 1000000;
        s_autocap_cd_loading = s_autocap_busy = 0;
        s_autocap_request_result = 1;
        s_autocap_requests = 0;
        s_frame_count = 1000;
        g_dirty_window_dispatches = g_dirty_ram_insns_run = 0;
        overlay_autocapture_set_clock_for_test(autocap_clock);
        overlay_autocapture_set_cd_loading_for_test(autocap_cd_loading);
        overlay_autocapture_set_provider_for_test(&s_autocap_provider);
        ASSERT_EQ(overlay_capture_set_path(capture_path.c_str()), 1);
        activate();
        overlay_autocapture_set_enabled(1);
    }
    // Undone in reverse: the periodic capture is reset before the capture module it works on. The
    // frame and work counters are globals outside the fixture and would otherwise leak into later
    // tests.
    void TearDown() override
    {
        overlay_autocapture_reset_for_test();
        s_frame_count = 0;
        g_dirty_window_dispatches = g_dirty_ram_insns_run = 0;
        CaptureTest::TearDown();
    }

    // Moves well past every spacing, with new interpreted work of the given size.
    void next_sample(uint64_t dispatches, uint64_t insns)
    {
        // The longest wait is 64 x 300 = 19200 frames or 320000 ms, so these steps clear it even
        // at full backoff.
        s_frame_count += 100000;
        s_autocap_clock += 10000000;
        g_dirty_window_dispatches += dispatches;
        g_dirty_ram_insns_run += insns;
        // The address is the same each time, so repeated samples capture identical content unless
        // a test marks another address.
        executed(0x1F0000, true);
    }
    bool job_pending()
    {
        int pending = 0;
        overlay_autocapture_get_gates(nullptr, nullptr, &pending, nullptr, nullptr, nullptr);
        return pending != 0;
    }
    // One capture written and its compile asked for.
    void capture_cycle()
    {
        // 128 dispatches is exactly the threshold for a snapshot.
        next_sample(128, 0);
        overlay_autocapture_tick();
        ASSERT_TRUE(job_pending());
        // The writer runs beside the ticks. Waiting for it guarantees that the next tick finds the
        // write finished, collects it and makes the request, whatever the thread timing.
        overlay_autocapture_wait_writer_for_test();
        s_frame_count += 1;
        overlay_autocapture_tick();
        ASSERT_FALSE(job_pending());
    }
};

// Either measure is enough alone: 128 dispatches or 100000 instructions. The first row stays one
// short on both, which also shows that the two are not added together.
TEST_F(AutocaptureTest, SnapshotsOnlyAfterEnoughNewInterpretedWork)
{
    struct Case {
        uint64_t dispatches, insns;
        bool snapshot;
    };
    for (const Case& c : {Case{127, 99999, false}, Case{128, 0, true}, Case{0, 100000, true}}) {
        SCOPED_TRACE(testing::Message() << c.dispatches << " dispatches, " << c.insns << " instructions");
        next_sample(c.dispatches, c.insns);
        overlay_autocapture_tick();
        EXPECT_EQ(job_pending(), c.snapshot);
        // A snapshot takes the bitmaps; without one they keep accumulating.
        EXPECT_EQ(bit(g_dirty_ram_exec_pc_bitmap, 0x1F0000), !c.snapshot);
        overlay_autocapture_wait_writer_for_test();
        s_frame_count += 1;
        overlay_autocapture_tick();
    }
    EXPECT_EQ(s_autocap_requests, 1);  // the second capture is the first one's bytes again
}

// Each sample brings 1000 dispatches, far over the threshold, so the disc or the busy provider is
// the sole reason for a refusal. The last sample proves that the same work is taken once both are
// clear.
TEST_F(AutocaptureTest, NoSnapshotWhileLoadingFromDiscOrCompiling)
{
    s_autocap_cd_loading = 1;
    next_sample(1000, 0);
    overlay_autocapture_tick();
    EXPECT_FALSE(job_pending());
    s_autocap_cd_loading = 0;
    s_autocap_busy = 1;
    next_sample(1000, 0);
    overlay_autocapture_tick();
    EXPECT_FALSE(job_pending());
    s_autocap_busy = 0;
    next_sample(1000, 0);
    overlay_autocapture_tick();
    EXPECT_TRUE(job_pending());
}

TEST_F(AutocaptureTest, SamplesAtMostEvery120FramesOr2Seconds)
{
    next_sample(1000, 0);
    overlay_autocapture_tick();
    overlay_autocapture_wait_writer_for_test();
    overlay_autocapture_tick();  // joins and requests
    // Both limits are missed by one. One more millisecond then opens the gate while the frame
    // count stays at 119, so reaching either limit is enough.
    s_frame_count += 119;
    s_autocap_clock += 1999;
    overlay_autocapture_tick();
    EXPECT_STREQ(overlay_autocapture_gate_name(), "interval");
    s_autocap_clock += 1;
    overlay_autocapture_tick();
    EXPECT_STREQ(overlay_autocapture_gate_name(), "none");
}

// After the first cycle the captured content repeats, so no compile is requested and each skip
// doubles the wait: 2, 4, 8 and so on up to 64, where the seventh skip leaves it.
TEST_F(AutocaptureTest, FutileRecompilesDoubleTheWaitUpTo64)
{
    capture_cycle();
    EXPECT_EQ(s_autocap_requests, 1);
    int32_t backoff = 0, futile = 0;
    for (int32_t expected : {2, 4, 8, 16, 32, 64, 64}) {
        capture_cycle();
        overlay_autocapture_get_futility(&backoff, &futile);
        EXPECT_EQ(backoff, expected);
    }
    EXPECT_EQ(futile, 7);
    EXPECT_EQ(s_autocap_requests, 1);

    // The next snapshot waits 64 x 300 frames, or 64 x 5 s when frames are slow.
    const uint64_t frame = s_frame_count, now = s_autocap_clock;
    g_dirty_window_dispatches += 1000;
    // One short on both limits, at 19199 frames and 319999 ms. The wait runs from the tick that
    // collected the last capture, not from its snapshot one frame earlier, which would already be
    // 19200 frames back.
    s_frame_count = frame + 64 * 300 - 1;
    s_autocap_clock = now + 64 * 5000 - 1;
    overlay_autocapture_tick();
    EXPECT_FALSE(job_pending());
    g_dirty_window_dispatches += 1000;
    s_frame_count = frame + 64 * 300;
    // The frame count has moved by one since the refused tick, so the clock must advance 2000 ms
    // to meet the ordinary sampling interval as well.
    s_autocap_clock += 2000;
    overlay_autocapture_tick();
    EXPECT_TRUE(job_pending());
}

TEST_F(AutocaptureTest, NewBytesAfterAFutileSkipAreCompiledAndResetTheWait)
{
    capture_cycle();
    capture_cycle();
    // Marked before the cycle, because its first tick takes the snapshot. The extra address makes
    // the content differ from the compiled one, which brings a second request and sets the wait
    // back to 1.
    executed(0x1F0100, true);
    capture_cycle();
    int32_t backoff = 0;
    overlay_autocapture_get_futility(&backoff, nullptr);
    EXPECT_EQ(backoff, 1);
    EXPECT_EQ(s_autocap_requests, 2);
}

TEST_F(AutocaptureTest, FailedRequestIsRetriedAfterTheDelay)
{
    // The capture is already written when the provider refuses, so the request alone is repeated,
    // six frames later: nothing happens at frame + 5. Triggers count accepted requests, hence one
    // trigger for two calls.
    s_autocap_request_result = 0;
    capture_cycle();
    EXPECT_EQ(s_autocap_requests, 1);
    const uint64_t frame = s_frame_count;
    s_frame_count = frame + 5;
    overlay_autocapture_tick();
    EXPECT_EQ(s_autocap_requests, 1);
    EXPECT_STREQ(overlay_autocapture_gate_name(), "provider-pending");
    s_autocap_request_result = 1;
    s_frame_count = frame + 6;
    overlay_autocapture_tick();
    EXPECT_EQ(s_autocap_requests, 2);
    uint32_t triggers = 0;
    overlay_autocapture_get_status(nullptr, &triggers, nullptr);
    EXPECT_EQ(triggers, 1u);
}

TEST_F(AutocaptureTest, FailedWriteRetriesTheSameSnapshotThenGoesToThePreserveWriter)
{
    // A capture path below a regular file cannot be written.
    test_support::write_file(dir / "blocker", "x");
    // Setting the path succeeds although nothing can be written there; the failure appears when
    // the writer runs.
    ASSERT_EQ(overlay_capture_set_path((dir / "blocker" / "c.json").c_str()), 1);
    next_sample(1000, 0);
    overlay_autocapture_tick();
    overlay_autocapture_wait_writer_for_test();
    const uint64_t frame = s_frame_count;
    overlay_autocapture_tick();
    uint32_t attempts = 0;
    int write_state = -1;
    overlay_autocapture_get_gates(nullptr, &write_state, nullptr, &attempts, nullptr, nullptr);
    EXPECT_EQ(attempts, 1u);
    EXPECT_EQ(write_state, 0);

    // A failed write has the same six-frame delay: no writer is started at frame + 5, and the
    // retry begins at frame + 6 without new interpreted work.
    s_frame_count = frame + 5;
    overlay_autocapture_tick();
    overlay_autocapture_get_gates(nullptr, &write_state, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(write_state, 0);
    s_frame_count = frame + 6;
    overlay_autocapture_tick();
    EXPECT_STREQ(overlay_autocapture_gate_name(), "write-retry");
    overlay_autocapture_wait_writer_for_test();
    overlay_autocapture_get_gates(nullptr, &write_state, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(write_state, 2);  // the second write failed too and was not collected by a tick
    EXPECT_EQ(s_autocap_requests, 0);

    // Writable again at shutdown: the preserve writer commits the snapshot the periodic writer could not.
    ASSERT_EQ(overlay_capture_set_path(capture_path.c_str()), 1);
    // The path is changed before this call because the handed-over snapshot is written to the path
    // in force now. The wait that follows is needed before reading the statistics or looking for
    // the file.
    overlay_autocapture_shutdown();
    overlay_capture_wait_pending();
    EXPECT_FALSE(job_pending());
    const CapturePreserveStats stats = overlay_capture_preserve_stats();
    EXPECT_EQ(stats.queued, 1u);
    EXPECT_EQ(stats.written, 1u);
    EXPECT_TRUE(fs::exists(capture_path));
}

TEST_F(AutocaptureTest, DisabledOrInactiveTakesNothing)
{
    overlay_autocapture_set_enabled(0);
    next_sample(1000, 0);
    overlay_autocapture_tick();
    EXPECT_FALSE(job_pending());
    EXPECT_STREQ(overlay_autocapture_gate_name(), "disabled");
    // Starts at 1 so that the check fails if the status call stores nothing.
    uint32_t enabled = 1;
    overlay_autocapture_get_status(&enabled, nullptr, nullptr);
    EXPECT_EQ(enabled, 0u);
}

}  // namespace
}  // namespace capture_test
