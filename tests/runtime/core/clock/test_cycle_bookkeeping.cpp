#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "runtime/core/psx_cycles.h"
#include "runtime/recompiled/psx_runtime.h"
#include "tests/runtime/core/clock/fakes.h"

namespace {

constexpr uint32_t bit(int r) { return 1u << r; }

struct Op {
    bool load;        // a timed RAM load into rt, else a plain step
    uint32_t rt;
    uint32_t mask;
    uint32_t cycles;  // charged by this instruction
};

Op load(uint32_t rt, uint32_t mask, uint32_t cycles) { return {true, rt, mask, cycles}; }
Op step(uint32_t mask, uint32_t cycles) { return {false, 0, mask, cycles}; }

// Runs the instructions inside a generated function, checking each one's charge.
void run(const char* name, const std::vector<Op>& program)
{
    fake_machine_reset();
    g_psx_cyc_bb_defer = 1;
    CPUState ctx = fake_context();
    for (size_t i = 0; i < program.size(); ++i) {
        const Op& op = program[i];
        const uint64_t before = psx_get_cycle_count();
        if (op.load) {
            psx_cyc_load_word(&ctx, 0x80001000u, op.rt, op.mask);
        } else {
            psx_cyc_step(&ctx, op.mask);
        }
        EXPECT_EQ(psx_get_cycle_count() - before, op.cycles) << name << ", instruction " << i;
    }
}

TEST(CycleBookkeeping, LoadWindowsAndTheirCosts)
{
    const uint32_t nop = bit(0);
    // lw r5,0(r4): the load costs its cycle and 7; the next instruction is charged and opens the
    // window; five instructions run free; the sixth is charged.
    run("window of five", {load(5, bit(4), 8), step(nop, 1), step(nop, 0), step(nop, 0), step(nop, 0),
                           step(nop, 0), step(nop, 0), step(nop, 1)});
    // An instruction that names r5 inside the window is free and is the last free one.
    run("reader ends the window", {load(5, bit(4), 8), step(nop, 1), step(nop, 0),
                                   step(bit(5) | bit(6) | bit(7), 0), step(nop, 1)});
    // Naming r5 in the load's delay slot does not shorten the window: it opens after the slot.
    run("delay slot", {load(5, bit(4), 8), step(bit(5), 1), step(nop, 0), step(nop, 0), step(nop, 0),
                       step(nop, 0), step(nop, 0), step(nop, 1)});
    // A load right after a load charges 5, not 7, and the first load gets no window: reading r5
    // does not end r6's window.
    run("load after load", {load(5, bit(4), 8), load(6, bit(4), 6), step(nop, 1), step(bit(5), 0),
                            step(nop, 0), step(nop, 0), step(nop, 0), step(nop, 0), step(nop, 1)});
    // A load inside an open window is itself free and closes the window.
    run("load inside a window", {load(5, bit(4), 8), step(nop, 1), step(nop, 0), load(6, bit(4), 7),
                                 step(nop, 1), step(nop, 0)});
}

TEST(CycleBookkeeping, FieldTransitions)
{
    fake_machine_reset();
    g_psx_cyc_bb_defer = 1;
    CPUState ctx = fake_context();

    // The second load of an unaligned pair into the same register replaces the pending one.
    psx_cyc_load_word(&ctx, 0x80001000u, 5, bit(4));
    EXPECT_EQ(ctx.pending_load, 5);
    EXPECT_EQ(ctx.last_load, PSX_NO_LOAD_REG);
    EXPECT_EQ(ctx.pending_latency, 5u);
    psx_cyc_load_word(&ctx, 0x80001000u, 5, bit(4));
    EXPECT_EQ(ctx.pending_load, 5);
    EXPECT_EQ(ctx.last_load, 0);

    // The following step opens r5's window.
    psx_cyc_step(&ctx, bit(0));
    EXPECT_EQ(ctx.absorb_idx, 5);
    EXPECT_EQ(ctx.lat[5], 5);
    EXPECT_EQ(ctx.last_load, 5);
    EXPECT_EQ(ctx.pending_load, PSX_NO_LOAD_REG);

    // A NOP clears no window; the window register's slot counts down.
    ctx.lat[0] = 3;
    psx_cyc_step(&ctx, bit(0));
    EXPECT_EQ(ctx.lat[0], 3);
    EXPECT_EQ(ctx.lat[5], 4);

    // A load based on r0 clears slot 0.
    psx_cyc_load_word(&ctx, 0x80001000u, 7, bit(0));
    EXPECT_EQ(ctx.lat[0], 0);
    EXPECT_EQ(ctx.absorb_idx, 0);

    // A window opened while another is open merges the register numbers bit by bit.
    CPUState merged = fake_context();
    merged.absorb_idx = 4;
    merged.pending_load = 1;
    merged.pending_latency = 2;
    psx_cyc_step(&merged, 0);
    EXPECT_EQ(merged.absorb_idx, 5);
    EXPECT_EQ(merged.lat[1], 2);
}

TEST(CycleBookkeeping, FastPathServesRamInEverySegment)
{
    // Only the slow path pays the poll-proof extra on RAM, which tells the two paths apart.
    setenv("PSX_POLL_PROOF", "3", 1);
    fake_machine_reset();
    std::memset(g_fake_ram, 0, sizeof(g_fake_ram));
    const uint32_t word = 0xCAFEF00Du;
    std::memcpy(g_fake_ram + 4, &word, 4);
    const struct {
        uint32_t addr;
        int32_t ls_mode;
        int32_t ds_recording;
        bool fast;
        uint32_t cycles;  // with nothing pending
    } cases[] = {
        {0x00000004u, 0, 0, true, 8}, {0x80000004u, 0, 0, true, 8}, {0xA0000004u, 0, 0, true, 8},
        {0x80600004u, 0, 0, true, 8},    // the last RAM mirror
        {0x1F800004u, 0, 0, false, 1},   // scratchpad: only the load's own cycle
        {0xBFC00004u, 0, 0, false, 5},   // BIOS ROM
        {0x80800004u, 0, 0, false, 5},   // past the mirrors
        {0x80000004u, 1, 0, false, 11}, {0x80000004u, 0, 1, false, 11},
    };
    for (const auto& c : cases) {
        CPUState ctx = fake_context();
        g_ls_mode = c.ls_mode;
        g_ds_recording = c.ds_recording;
        const uint64_t before = psx_get_cycle_count();
        const uint32_t value = psx_cyc_load_word(&ctx, c.addr, 2, 0);
        EXPECT_EQ(psx_get_cycle_count() - before, c.cycles) << std::hex << c.addr;
        if (c.fast) {
            EXPECT_EQ(value, word) << std::hex << c.addr;
        }
    }
    g_ls_mode = 0;
    g_ds_recording = 0;
    CPUState ctx = fake_context();
    EXPECT_EQ(psx_cyc_load_half(&ctx, 0x80000006u, 2, 0), 0xCAFEu);
}

TEST(CycleBookkeeping, LoadDelayModelOffChargesNothing)
{
    setenv("PSX_LOAD_DELAY", "0", 1);
    fake_machine_reset();
    g_psx_cyc_bb_defer = 1;
    CPUState ctx = fake_context();
    const CPUState before = ctx;
    psx_cyc_load_word(&ctx, 0x80001000u, 5, bit(4));
    psx_cyc_load_half(&ctx, 0x80001000u, 6, bit(4));
    EXPECT_EQ(psx_get_cycle_count(), 0u);
    EXPECT_EQ(std::memcmp(ctx.lat, before.lat, sizeof(ctx.lat)), 0);
    EXPECT_EQ(ctx.pending_load, before.pending_load);
    EXPECT_EQ(ctx.absorb_idx, before.absorb_idx);
}

TEST(CycleBookkeeping, LocalAccumulatorTakesThePlaceOfTheBatch)
{
    fake_machine_reset();
    uint32_t acc = 0;
    g_psx_cyc_local_acc = &acc;
    psx_cyc_charge(7);
    EXPECT_EQ(acc, 7u);
    EXPECT_EQ(psx_get_cycle_count(), 7u);
    // Passing 0x0FFFFFFF flushes what it held first.
    acc = PSX_CYC_LOCAL_ACC_MAX;
    psx_cyc_charge(2);
    EXPECT_EQ(psx_cycle_count, PSX_CYC_LOCAL_ACC_MAX);
    EXPECT_EQ(acc, 2u);
    psx_cyc_batch_flush();
    EXPECT_EQ(acc, 0u);
    EXPECT_EQ(psx_cycle_count, PSX_CYC_LOCAL_ACC_MAX + 2u);
    EXPECT_EQ(g_psx_cyc_local_acc, &acc);
    psx_cycles_reset_for_boot();
    EXPECT_EQ(g_psx_cyc_local_acc, nullptr);
}

}  // namespace
