// The vblank tick's order and per-frame state, and the deferred present with its guard.
#include <gtest/gtest.h>

#include <csetjmp>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "runtime/core/clock_devices.h"
#include "runtime/core/interrupts.h"
#include "tests/gpu/vblank/fake_vblank_neighbours.h"

using gpu_impl::g_gpu;

namespace {

using Events = std::vector<std::string>;

int s_host_frames = 0;
// Starts at -1, a value the tests do not expect from a flush, so a nested flush that did not run
// cannot pass for one that returned 0.
int s_reentry_result = -1;

void host_frame()
{
    ++s_host_frames;
    fake::events.push_back("host");
}

void host_frame_that_flushes()
{
    host_frame();
    s_reentry_result = gpu_vblank_flush_present();
}

class VblankTick : public ::testing::Test {
protected:
    void SetUp() override
    {
        gr_set_backend(GR_SOFTWARE);
        gpu_reset_state(1);
        gpu_set_vblank_callback(nullptr);
        gpu_vblank_clear_deferred_present();
        // Static, because registration takes its address and the ticks come after SetUp has
        // returned. The fifth hook is the one the tick calls, between the mod hook and the
        // interrupt.
        static const PsxSioClockHooks sio = {nullptr, nullptr, nullptr, nullptr,
                                             [] { fake::events.push_back("card"); }, nullptr};
        psx_register_sio_clock(&sio);
        fake::events.clear();
        fake::netplay_active = fake::card_hold = fake::in_exception = 0;
        fake::compiled_resume_pc = fake::last_check_pc = 0;
        s_host_frames = 0;
        i_stat = 0;
    }
    void TearDown() override { psx_register_sio_clock(nullptr); }
};

TEST_F(VblankTick, HooksInterruptThenTheHostFrame)
{
    gpu_set_vblank_callback(host_frame);
    gpu_vblank_tick();
    EXPECT_EQ(fake::events, (Events{"mod", "card", "irq0/0", "host"}));
    EXPECT_EQ(i_stat, 1u);
    // Bit 0 of i_stat is still set from the first tick; the second tick records its four events
    // regardless, 4 + 4 = 8.
    gpu_vblank_tick();
    EXPECT_EQ(fake::events.size(), 8u);  // one interrupt per tick
}

TEST_F(VblankTick, WithoutACallbackTheRestStillRuns)
{
    gpu_vblank_tick();
    EXPECT_EQ(fake::events, (Events{"mod", "card", "irq0/0"}));
    EXPECT_EQ(g_gpu.lcf, 1);
    EXPECT_EQ(gpu_vblank_present_pending(), 0);
}

TEST_F(VblankTick, FieldAndFlipFlagAlternate)
{
    gpu_write_gp1(0x08000020);  // interlaced display
    std::vector<int> fields, flips;
    for (int i = 0; i < 4; ++i) {
        gpu_vblank_tick();
        // GPUSTAT bit 13 is the interlace field and bit 31 the odd/even flag. They run in opposite
        // phase: the first tick gives 0 and 1.
        fields.push_back(int(gpu_read_gpustat() >> 13 & 1));
        flips.push_back(int(gpu_read_gpustat() >> 31));
    }
    EXPECT_EQ(fields, (std::vector<int>{0, 1, 0, 1}));
    EXPECT_EQ(flips, (std::vector<int>{1, 0, 1, 0}));

    gpu_write_gp1(0x08000000);  // progressive: the field stays 0
    gpu_vblank_tick();
    gpu_vblank_tick();
    EXPECT_EQ(g_gpu.interlace_field, 0);
}

TEST_F(VblankTick, TickRestartsThePollCount)
{
    for (int i = 0; i < 600; ++i) {
        gpu_read_gpustat();
    }
    EXPECT_EQ(g_gpu.gpustat_poll_count, 600u);
    gpu_vblank_tick();
    EXPECT_EQ(g_gpu.gpustat_poll_count, 0u);
}

TEST_F(VblankTick, DrawOffsetStatisticsKeepTheLastFrameThatHadAny)
{
    g_doff_min_this = -8;
    g_doff_max_this = 16;
    g_doff_cnt_this = 3;
    gpu_vblank_tick();
    EXPECT_EQ(g_doff_min_last, -8);
    EXPECT_EQ(g_doff_max_last, 16);
    EXPECT_EQ(g_doff_cnt_last, 3u);
    // Inverted limits mean "no offset yet": the first offset of the next frame is below one and
    // above the other, so it replaces both.
    EXPECT_EQ(g_doff_min_this, 0x7FFFFFFF);
    EXPECT_EQ(g_doff_max_this, -2147483647);
    EXPECT_EQ(g_doff_cnt_this, 0u);
    // A count of 0 must not publish those inverted limits as a range.
    gpu_vblank_tick();  // a frame without E5h
    EXPECT_EQ(g_doff_min_last, -8);
    EXPECT_EQ(g_doff_max_last, 16);
    EXPECT_EQ(g_doff_cnt_last, 3u);
}

TEST_F(VblankTick, SplitScreenAges)
{
    using namespace gpu_impl;
    // Plays one frame and returns both ages. A side drawn in this frame has age 0, a tick without
    // it adds 1, and 255 means not seen: the left side goes 0, 1, 2 over the first three frames.
    const auto frame = [](uint8_t left, uint8_t right, uint16_t w, uint16_t h) {
        split_trace_this = SplitTrace{left, right, w, h};
        gpu_vblank_tick();
        return std::vector<int>{split_recent_left_age, split_recent_right_age};
    };
    EXPECT_EQ(frame(1, 0, 320, 240), (std::vector<int>{0, 255}));
    EXPECT_EQ(frame(0, 1, 320, 240), (std::vector<int>{1, 0}));
    // A trace with width 0 is no change of layout, so both ages go on rising; the step from 320 to
    // 512 below is one, and the left age becomes 255 instead of 3.
    EXPECT_EQ(frame(0, 0, 0, 0), (std::vector<int>{2, 1}));
    EXPECT_EQ(split_trace_last.display_w, 0);
    EXPECT_EQ(frame(0, 1, 512, 240), (std::vector<int>{255, 0}));  // a new layout forgets the old
    EXPECT_EQ(split_recent_display_w, 512);
    EXPECT_EQ(split_trace_this.display_w, 0);

    gpu_write_gp1(0);  // a reset clears the trace
    EXPECT_EQ(split_recent_left_age, 255);
    EXPECT_EQ(split_recent_right_age, 255);
    EXPECT_EQ(split_recent_display_w, 0);
}

TEST_F(VblankTick, ArmingTwiceOwesOnePresent)
{
    EXPECT_EQ(gpu_vblank_arm_deferred_present(), 0);
    EXPECT_EQ(gpu_vblank_arm_deferred_present(), 1);
    EXPECT_EQ(gpu_vblank_present_pending(), 1);
    gpu_set_vblank_callback(host_frame);
    // The flush returns 1 while it holds a present back, and 0 when it has presented, had nothing
    // to do or dropped the debt.
    EXPECT_EQ(gpu_vblank_flush_present(), 0);
    EXPECT_EQ(s_host_frames, 1);
    EXPECT_EQ(gpu_vblank_flush_present(), 0);  // nothing owed
    EXPECT_EQ(s_host_frames, 1);
}

TEST_F(VblankTick, FlushFromInsideTheCallbackDoesNothing)
{
    gpu_set_vblank_callback(host_frame_that_flushes);
    gpu_vblank_arm_deferred_present();
    gpu_vblank_flush_present();
    EXPECT_EQ(s_host_frames, 1);
    EXPECT_EQ(s_reentry_result, 0);
}

TEST_F(VblankTick, FlushWaitsForTheExceptionHandler)
{
    gpu_set_vblank_callback(host_frame);
    gpu_vblank_arm_deferred_present();
    // A held flush keeps the debt, so the second call presents without arming again.
    fake::in_exception = 1;
    EXPECT_EQ(gpu_vblank_flush_present(), 1);
    EXPECT_EQ(s_host_frames, 0);
    fake::in_exception = 0;
    gpu_vblank_flush_present();
    EXPECT_EQ(s_host_frames, 1);
}

TEST_F(VblankTick, FlushWithoutACallbackDropsWhatIsOwed)
{
    gpu_vblank_arm_deferred_present();
    EXPECT_EQ(gpu_vblank_flush_present(), 0);
    EXPECT_EQ(gpu_vblank_present_pending(), 0);
}

TEST_F(VblankTick, NetplayDefersThePresentToASafePoint)
{
    fake::netplay_active = 1;
    gpu_set_vblank_callback(host_frame);
    // In netplay the tick owes the present instead of running it, and two ticks owe one.
    gpu_vblank_tick();
    gpu_vblank_tick();
    EXPECT_EQ(s_host_frames, 0);
    EXPECT_EQ(gpu_vblank_present_pending(), 1);

    struct Hold {
        int card;
        uint32_t compiled_pc, check_pc;
    };
    // Each entry raises one hold by itself: a card access, the compiled code's resume PC, or the
    // last check PC, which counts while the resume PC is 0.
    const Hold holds[] = {{1, 0, 0}, {0, 0x8006CD54, 0}, {0, 0, 0x800768C8}};
    for (const Hold& h : holds) {
        fake::card_hold = h.card;
        fake::compiled_resume_pc = h.compiled_pc;
        fake::last_check_pc = h.check_pc;
        EXPECT_EQ(gpu_vblank_flush_present(), 1);
        EXPECT_EQ(s_host_frames, 0);
    }
    // The compiled code's resume PC is asked first.
    fake::card_hold = 0;
    fake::compiled_resume_pc = 0x80010000;
    // This address held the present as a resume PC above; as the check PC it is hidden by the
    // nonzero 0x80010000.
    fake::last_check_pc = 0x8006CD54;
    EXPECT_EQ(gpu_vblank_flush_present(), 0);
    EXPECT_EQ(s_host_frames, 1);
}

TEST_F(VblankTick, ClearingDropsTheDebtAndTheGuard)
{
    gpu_vblank_arm_deferred_present();
    gpu_vblank_clear_deferred_present();
    EXPECT_EQ(gpu_vblank_present_pending(), 0);

    // A callback that never returned (a replay abandoned the frame) leaves the guard set.
    static std::jmp_buf* escape = nullptr;
    std::jmp_buf env;
    escape = &env;
    // The callback is a plain function pointer, so the lambda cannot capture env and reaches it
    // through the static.
    gpu_set_vblank_callback([] { std::longjmp(*escape, 1); });
    gpu_vblank_arm_deferred_present();
    // setjmp returns 0 at first and 1 after the longjmp, which skips the flush the second time.
    if (setjmp(env) == 0) {
        gpu_vblank_flush_present();
    }
    gpu_set_vblank_callback(host_frame);
    gpu_vblank_arm_deferred_present();
    gpu_vblank_flush_present();
    EXPECT_EQ(s_host_frames, 0);  // guarded
    // Releasing lifts the guard alone: the present armed above is still owed, and the next flush
    // runs it.
    gpu_vblank_release_present_flush_guard();
    gpu_vblank_flush_present();
    EXPECT_EQ(s_host_frames, 1);
}

TEST_F(VblankTick, TheInterruptSchedulerRunsTheTick)
{
    gpu_init();
    gpu_set_vblank_callback(host_frame);
    interrupts_init();
    interrupts_advance_cycles(vblank_cycles - 1);
    EXPECT_EQ(s_host_frames, 0);
    interrupts_advance_cycles(1);
    EXPECT_EQ(s_host_frames, 1);
    EXPECT_EQ(g_gpu.lcf, 1);
    // A restore's resynchronisation drops any deferred present.
    gpu_vblank_arm_deferred_present();
    interrupts_resync_after_restore();
    EXPECT_EQ(gpu_vblank_present_pending(), 0);
}

}  // namespace
