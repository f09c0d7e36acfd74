#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/recompiled/psx_runtime.h"
#include "tests/runtime/core/clock/fakes.h"

namespace {

constexpr uint32_t kPollSite = 0x80010000u;
constexpr uint32_t kPollHead = 0x80010008u;

// How the polling loop's pass changes the machine besides its cycles.
enum class PollBody { Steady, Counter, Store };

struct PollRun {
    uint64_t exit_cycle = 0;        // the clock at the first pass that saw the vblank line
    int passes = 0;
    std::vector<DeviceStep> log;    // every device step, with the clock it saw
    CPUState ctx{};
    PsxIrqFastPath irq{};
    uint64_t skips = 0;
};

// A polling loop as generated code runs it: each pass counts its cycles, flushes them at the back
// edge, makes the block-exit check (inline when it can) and, after an inline pass, lets the runtime
// fast-forward. The loop ends at the first pass after the vblank line came up, as a loop waiting
// for its handler's flag would; the timers' stand-in has an event of its own inside the wait.
PollRun run_poll_loop(bool skip, PollBody body, uint32_t cost, int max_passes = 200000)
{
    fake_machine_reset();
    psx_poll_skip_forget();
    g_poll_skip_enabled = skip ? 1 : 0;
    g_idle_skip_enabled = 0;
    vblank_cycles = 100000;
    g_fake_timers.event_at = 37001;
    PollRun r;
    r.ctx = fake_context();
    r.ctx.gpr[3] = 0x80001000u;
    const uint64_t skips = g_poll_skip_count;
    const PsxIrqFastPath counted = g_psx_irq_fast_path;  // the counts run on from earlier runs
    ++g_psx_cyc_bb_defer;
    PsxGenFast fast = psx_cyc_fast();
    while (r.passes < max_passes && (i_stat & 1u) == 0) {
        ++r.passes;
        uint32_t cyc = cost;
        if (body == PollBody::Counter) {
            ++r.ctx.gpr[8];
        } else if (body == PollBody::Store) {
            ++g_guest_store_count;
        }
        psx_cyc_commit_and_flush(cyc, fast);
        if (psx_gen_fast_pass(&r.ctx, fast)) {
            psx_poll_loop_pass(&r.ctx, fast, kPollSite, kPollHead);
        } else {
            psx_check_interrupts_at(&r.ctx, kPollHead);
            fast = psx_cyc_fast();
        }
    }
    --g_psx_cyc_bb_defer;
    r.exit_cycle = psx_get_cycle_count();
    r.log = g_device_log;
    r.irq = g_psx_irq_fast_path;
    r.irq.entry -= counted.entry;
    r.irq.fast_none -= counted.fast_none;
    r.irq.fast_sr -= counted.fast_sr;
    r.irq.remembered_none -= counted.remembered_none;
    r.irq.remembered_sr -= counted.remembered_sr;
    r.skips = g_poll_skip_count - skips;
    g_poll_skip_enabled = 1;
    return r;
}

void expect_same_run(const PollRun& skipped, const PollRun& plain)
{
    EXPECT_EQ(skipped.exit_cycle, plain.exit_cycle);
    EXPECT_EQ(std::memcmp(&skipped.ctx, &plain.ctx, sizeof(CPUState)), 0);
    ASSERT_EQ(skipped.log.size(), plain.log.size());
    for (size_t k = 0; k < plain.log.size(); ++k) {
        EXPECT_EQ(skipped.log[k].device, plain.log[k].device) << k;
        EXPECT_EQ(skipped.log[k].cycles, plain.log[k].cycles) << k;
        EXPECT_EQ(skipped.log[k].clock, plain.log[k].clock) << k;
    }
    // The check's counters stand where every pass would have left them.
    EXPECT_EQ(skipped.irq.maintenance, plain.irq.maintenance);
    EXPECT_EQ(skipped.irq.entry + skipped.irq.remembered_none + skipped.irq.remembered_sr,
              plain.irq.entry + plain.irq.remembered_none + plain.irq.remembered_sr);
    EXPECT_EQ(skipped.irq.fast_none + skipped.irq.remembered_none, plain.irq.fast_none + plain.irq.remembered_none);
}

TEST(PollSkip, FastForwardedLoopEndsExactlyAsThePlainOne)
{
    // 13 cycles a pass do not divide the distances to the timer event, the vblank or the service
    // horizons, so every event falls inside a pass.
    for (const uint32_t cost : {13u, 1u, 700u}) {
        SCOPED_TRACE(cost);
        const PollRun plain = run_poll_loop(false, PollBody::Steady, cost);
        const PollRun skipped = run_poll_loop(true, PollBody::Steady, cost);
        ASSERT_EQ(plain.exit_cycle / 100000, 1u) << "the loop waited for the vblank";
        expect_same_run(skipped, plain);
        EXPECT_EQ(plain.skips, 0u);
        EXPECT_GT(skipped.skips, 0u);
        EXPECT_LT(skipped.passes, plain.passes);
    }
}

TEST(PollSkip, LoopsThatChangeStateAreNeverFastForwarded)
{
    const struct {
        const char* name;
        PollBody body;
    } cases[] = {{"counter register", PollBody::Counter}, {"store", PollBody::Store}};
    for (const auto& c : cases) {
        const PollRun plain = run_poll_loop(false, c.body, 13);
        const PollRun skipped = run_poll_loop(true, c.body, 13);
        EXPECT_EQ(skipped.skips, 0u) << c.name;
        EXPECT_EQ(skipped.passes, plain.passes) << c.name;
        expect_same_run(skipped, plain);
    }
}

TEST(PollSkip, NeverSkipsPastTheNextServiceOrThePeriodicPolls)
{
    fake_machine_reset();
    psx_poll_skip_forget();
    g_idle_skip_enabled = 0;
    CPUState ctx = fake_context();
    const uint64_t skips = g_poll_skip_count;
    ++g_psx_cyc_bb_defer;
    PsxGenFast fast = psx_cyc_fast();
    for (int pass = 0; pass < 5000; ++pass) {
        uint32_t cyc = 10;
        psx_cyc_commit_and_flush(cyc, fast);
        if (!psx_gen_fast_pass(&ctx, fast)) {
            psx_check_interrupts_at(&ctx, kPollHead);
            fast = psx_cyc_fast();
            continue;
        }
        const uint64_t horizon = psx_next_service_cycle;
        const uint32_t checks = g_psx_irq_fast_path.maintenance;
        psx_poll_loop_pass(&ctx, fast, kPollSite, kPollHead);
        const uint32_t after = g_psx_irq_fast_path.maintenance;
        // The service, and the check that makes the periodic polls, stay where the plain loop
        // meets them.
        ASSERT_LT(psx_cycle_count, horizon);
        ASSERT_EQ(after / (PSX_IRQ_MAINTENANCE_MASK + 1), checks / (PSX_IRQ_MAINTENANCE_MASK + 1));
        ASSERT_NE(after & PSX_IRQ_MAINTENANCE_MASK, 0u);
    }
    --g_psx_cyc_bb_defer;
    EXPECT_GT(g_poll_skip_count, skips);
}

}  // namespace
