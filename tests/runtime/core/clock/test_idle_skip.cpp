#include <gtest/gtest.h>

#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/recompiled/psx_runtime.h"
#include "tests/runtime/core/clock/fakes.h"

namespace {

// The switch unread, whatever the test before set it to.
class IdleSkip : public testing::Test {
protected:
    void SetUp() override { g_idle_skip_enabled = -1; }
};

TEST_F(IdleSkip, FastForwardsOnlyProvenIdleLoops)
{
    g_idle_skip_enabled = 1;
    const struct {
        const char* name;
        uint32_t quantum;         // cycles per loop pass
        uint32_t vblank;          // the period, which bounds the distance to the next event
        int32_t r5_step;          // how the loop changes r5 each pass
        bool stores;
        int passes;
        uint64_t skips;
        uint64_t skipped;         // cycles
        uint32_t r5_after;        // r5 starts at 100
    } cases[] = {
        {"streak of three", 10, PSX_CYCLES_PER_NTSC_FRAME, 0, false, 5, 0, 0, 100},
        // Sixth pass, streak four: skip by the vblank's distance as the devices see it (they
        // lag the clock by the 60 cycles since the last service).
        {"steady", 10, PSX_CYCLES_PER_NTSC_FRAME, 0, false, 6, 1, 564480, 100},
        // r5 at 94 may be lowered by 93 passes only: it never reaches 0.
        {"countdown", 10, PSX_CYCLES_PER_NTSC_FRAME, -1, false, 6, 1, 930, 1},
        {"count up", 10, PSX_CYCLES_PER_NTSC_FRAME, +1, false, 12, 0, 0, 112},
        {"stores", 10, PSX_CYCLES_PER_NTSC_FRAME, 0, true, 12, 0, 0, 100},
        // The vblank comes sooner than one pass.
        {"pass longer than the horizon", 300, 200, 0, false, 12, 0, 0, 100},
        // 1,200,000 cycles exactly may be skipped; one pass more may not.
        {"at the cap", 10, 1200000, 0, false, 6, 1, 1200000, 100},
        {"over the cap", 10, 1200001, 0, false, 6, 0, 0, 100},
    };
    uint32_t pc = 0x80010000u;
    for (const auto& c : cases) {
        fake_machine_reset();
        vblank_cycles = c.vblank;
        pc += 0x10;   // a new loop each time
        CPUState ctx = fake_context();
        ctx.gpr[5] = 100;
        const uint64_t skips = g_idle_skip_count;
        const uint64_t skipped = g_idle_skip_cycles;
        for (int pass = 0; pass < c.passes; ++pass) {
            psx_advance_cycles(c.quantum);
            ctx.gpr[5] += static_cast<uint32_t>(c.r5_step);
            if (c.stores) {
                ++g_guest_store_count;
            }
            psx_idle_note_check(&ctx, pc);
        }
        EXPECT_EQ(g_idle_skip_count - skips, c.skips) << c.name;
        EXPECT_EQ(g_idle_skip_cycles - skipped, c.skipped) << c.name;
        EXPECT_EQ(ctx.gpr[5], c.r5_after) << c.name;
        EXPECT_LE(g_idle_skip_cycles - skipped, PSX_IDLE_SKIP_MAX_CYCLES) << c.name;
    }
}

TEST_F(IdleSkip, TheSkipDeliversTheEventItSkipsTo)
{
    g_idle_skip_enabled = 1;
    fake_machine_reset();
    CPUState ctx = fake_context();
    for (int pass = 0; pass < 6; ++pass) {
        psx_advance_cycles(10);
        psx_idle_note_check(&ctx, 0x80020000u);
    }
    EXPECT_EQ(psx_cycle_count, 60u + PSX_CYCLES_PER_NTSC_FRAME);
    EXPECT_EQ(g_gpu_ticks, 1);
    EXPECT_EQ(i_stat & 1u, 1u);
}

TEST_F(IdleSkip, OffUnlessTheSwitchStartsWithOne)
{
    setenv("PSX_IDLE_SKIP", "yes", 1);
    fake_machine_reset();
    CPUState ctx = fake_context();
    for (int pass = 0; pass < 12; ++pass) {
        psx_advance_cycles(10);
        psx_idle_note_check(&ctx, 0x80020000u);
    }
    EXPECT_FALSE(psx_idle_skip_is_enabled());
    EXPECT_EQ(g_idle_skip_count, 0u);
}

}  // namespace
