// Cycles and the load delay: interpreted code charges what generated code charges (the same
// forms), and kernel code sees the architectural load-delay slot.
#include <gtest/gtest.h>

#include <vector>

#include "interp/dirty_ram_interp.h"
#include "runtime/core/psx_load_timing.h"
#include "tests/interp/interpreter/harness.h"
#include "tests/support/mips_words.h"

using namespace mw;
using harness::Ended;

namespace {

constexpr uint32_t kTimingData = 0x80001000u;
// The address decides whether the load-delay slot is modelled: it is at kKernelCode and is not
// here.
constexpr uint32_t kGameCode = 0x80030000u;
constexpr uint32_t kKernelCode = 0x80002000u;

// Cycles charged by each instruction of a straight sequence, executed one at a time.
std::vector<uint64_t> costs(const std::vector<uint32_t>& words)
{
    CPUState ctx = harness::new_context();
    ctx.gpr[a0] = kTimingData;
    std::vector<uint64_t> out;
    uint32_t pc = kGameCode;
    for (uint32_t w : words) {
        const uint64_t before = harness::cycles();
        uint32_t next = 0;
        EXPECT_EQ(exec_one_fetched(&ctx, pc, w, &next), 0);
        out.push_back(harness::cycles() - before);
        pc = next;
    }
    return out;
}

TEST(Timing, LoadsCostWhatGeneratedCodeCharges)
{
    harness::boot();
    harness::load(kTimingData, {1, 2, 3, 4});
    // Touches t1 alone, so it can use the free window opened by a load into t0.
    const uint32_t other = addiu(t1, zero, 1);
    // In the second row the ADDU that reads t0 still costs 0; the window closes behind it, so the
    // fourth instruction pays 1 where it is free in the first row.
    const struct {
        const char* name;
        std::vector<uint32_t> words;
        std::vector<uint64_t> cycles;
    } cases[] = {
        {"a load costs 1 + 7, the next instruction 1, then five run free",
         {lw(t0, 0, a0), other, other, other, other, other, other, other}, {8, 1, 0, 0, 0, 0, 0, 1}},
        {"touching the loaded register ends the free window",
         {lw(t0, 0, a0), other, addu(t2, t0, zero), other}, {8, 1, 0, 1}},
        {"a load right after a load costs 1 + 5", {lw(t0, 0, a0), lw(t1, 4, a0)}, {8, 6}},
        {"stores and ALU instructions cost their step", {sw(t0, 8, a0), addu(t2, t1, t1), sll(t3, t3, 2)},
         {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(costs(c.words), c.cycles);
    }
}

TEST(Timing, WithoutTheLoadDelayModelRamLoadsAreFree)
{
    harness::boot();
    g_psx_load_delay = 0;
    EXPECT_EQ(costs({lw(t0, 0, a0), lh(t1, 4, a0), addiu(t1, zero, 1)}), (std::vector<uint64_t>{0, 0, 1}));
}

TEST(Timing, KernelCodeSeesTheLoadDelaySlot)
{
    const struct {
        const char* name;
        uint32_t at;
        uint32_t t1;  // the copy made in the load's delay slot
        uint32_t t2;  // the copy made one instruction later
    } cases[] = {
        {"kernel RAM", kKernelCode, 0x1111, 0x44332211},
        {"game RAM", kGameCode, 0x44332211, 0x44332211},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::boot();
        harness::load(kTimingData, {0x44332211, 0x88776655});
        // The ADDU into t1 runs in the load's delay slot. In kernel RAM it still reads the old
        // 0x1111 from t0, and the next ADDU gets 0x44332211; in game RAM the load shows at once,
        // so both copies match.
        harness::load_code(c.at, {lw(t0, 0, a0), addu(t1, t0, zero), addu(t2, t0, zero), jr(ra), nop});
        CPUState ctx = harness::new_context();
        ctx.gpr[a0] = kTimingData;
        ctx.gpr[t0] = 0x1111;
        ASSERT_EQ(harness::run(&ctx, c.at), Ended::Sentinel);
        EXPECT_EQ(ctx.gpr[t1], c.t1);
        EXPECT_EQ(ctx.gpr[t2], c.t2);
    }
}

TEST(Timing, KernelLwlLwrPairMergesInsideTheSlot)
{
    harness::boot();
    harness::load(kTimingData, {0x44332211, 0x88776655});
    // An unaligned load from kTimingData + 1. LWR puts bytes 22 33 44 in the low part, giving
    // 0xAA443322, and LWL adds 55 on top. LWL runs while that result is still in its delay slot,
    // so it must merge with the pending value: taking the register's 0xAAAAAAAA would give
    // 0x55AAAAAA. The NOP lets LWL's own slot pass before the copy.
    harness::load_code(kKernelCode, {lwr(t0, 1, a0), lwl(t0, 4, a0), nop, addu(t1, t0, zero), jr(ra), nop});
    CPUState ctx = harness::new_context();
    ctx.gpr[a0] = kTimingData;
    ctx.gpr[t0] = 0xAAAAAAAA;
    ASSERT_EQ(harness::run(&ctx, kKernelCode), Ended::Sentinel);
    EXPECT_EQ(ctx.gpr[t1], 0x55443322u);
    EXPECT_EQ(ctx.gpr[t0], 0x55443322u);
}

TEST(Timing, ADelayedLoadIsCommittedWhenTheRunEndsAndDroppedByARestore)
{
    harness::boot();
    harness::load(kTimingData, {0x44332211});
    // The load sits in the delay slot of the return: nothing after it runs in this run.
    harness::load_code(kKernelCode, {jr(ra), lw(t0, 0, a0)});
    CPUState ctx = harness::new_context();
    ctx.gpr[a0] = kTimingData;
    ASSERT_EQ(harness::run(&ctx, kKernelCode), Ended::Sentinel);
    // The load was still pending at the return, so the value is here because ending the run
    // committed it.
    EXPECT_EQ(ctx.gpr[t0], 0x44332211u);

    ctx.gpr[t0] = 0x1111;
    uint32_t next = 0;
    exec_one_fetched(&ctx, kKernelCode + 4, lw(t0, 0, a0), &next);
    // Drops the load just left pending. The two NOPs after it give a surviving load time to land,
    // so t0 keeping 0x1111 shows that it is gone.
    dirty_ram_ld_delay_discard();
    exec_one_fetched(&ctx, next, nop, &next);
    exec_one_fetched(&ctx, next, nop, &next);
    EXPECT_EQ(ctx.gpr[t0], 0x1111u);
    uint32_t regs[32] = {};
    // A return of 0 means there was nothing left to commit.
    EXPECT_EQ(dirty_ram_ld_delay_flush(regs), 0u);
}

}  // namespace
