#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// What a run of charges left behind: the clock, the batch, the accumulator and every device step.
struct ClockState {
    uint64_t clock, horizon;
    uint32_t batch, limit, acc;
    std::vector<std::string> steps;
    bool operator==(const ClockState&) const = default;
};

ClockState clock_state(const uint32_t* acc)
{
    ClockState c{psx_cycle_count, psx_next_service_cycle, g_psx_cyc_batch, g_psx_cyc_batch_limit, acc ? *acc : 0, {}};
    for (const DeviceStep& s : g_device_log) {
        c.steps.push_back(s.device + " " + std::to_string(s.cycles) + " @" + std::to_string(s.clock));
    }
    return c;
}

TEST(CycleBookkeeping, CountedChargesAreChargesOfOneCycleInARow)
{
    // Generated code counts its one-cycle charges and hands them over later; whatever the clock's
    // state, that must leave exactly what charging each cycle at once leaves.
    const struct {
        const char* name;
        int32_t depth;
        int conservative;
        bool accumulator;
        uint32_t batch;  // an open batch about to overflow passes every event: none is scheduled
    } cases[] = {
        {"inside a generated function", 1, 0, false, 0},
        {"outside: the batch limit and device service", 0, 0, false, 0},
        {"conservative stepping", 1, 1, false, 0},
        {"local accumulator", 1, 0, true, 0},
        {"batch about to overflow", 1, 0, false, 0xFFFFFFF0u},
    };
    for (const auto& c : cases) {
        ClockState results[2];
        for (int counted = 0; counted < 2; ++counted) {
            fake_machine_reset();
            if (c.batch == 0) {
                g_fake_timers.event_at = 23;
                g_fake_cdrom.event_at = 61;
                psx_devices_mmio_sync();
            }
            uint32_t acc = 0;
            g_psx_cyc_local_acc = c.accumulator ? &acc : nullptr;
            g_psx_cyc_bb_defer = c.depth;
            g_event_step_conservative = c.conservative;
            g_psx_cyc_batch = c.batch;
            if (counted) {
                bool fast = psx_cyc_fast();
                uint32_t cyc = 13;
                psx_cyc_commit(cyc, fast);
                EXPECT_EQ(cyc, 0u);
                EXPECT_EQ(fast, psx_cyc_fast());
                cyc = 3;
                psx_cyc_commit_and_charge(cyc, fast, 7);
                cyc = 30;
                psx_cyc_commit_and_flush(cyc, fast);
                EXPECT_EQ(cyc, 0u);
                EXPECT_EQ(fast, psx_cyc_fast());
            } else {
                for (int i = 0; i < 13 + 3; ++i) {
                    psx_cyc_charge(1);
                }
                psx_cyc_charge(7);
                for (int i = 0; i < 30; ++i) {
                    psx_cyc_charge(1);
                }
                psx_cyc_batch_flush();
            }
            results[counted] = clock_state(c.accumulator ? &acc : nullptr);
            g_event_step_conservative = 0;
            g_psx_cyc_local_acc = nullptr;
        }
        EXPECT_EQ(results[0], results[1]) << c.name;
        EXPECT_GT(results[1].steps.size(), 4u) << c.name << ": device service ran";
    }
}

TEST(CycleBookkeeping, GeneratedLoadFormsMatchTheTimedLoads)
{
    // The same instructions through the runtime's forms and through generated code's counted forms.
    const auto program = [](CPUState* ctx, bool generated) {
        uint32_t cyc = 0;
        bool fast = psx_cyc_fast();
        for (int round = 0; round < 2; ++round) {
            if (generated) {
                ctx->gpr[5] = psx_gen_lw<bit(4)>(ctx, cyc, fast, 0x80001000u, 5);
                psx_gen_tick(ctx, cyc);
                ctx->lat[5] = 0;
                psx_cyc_retire(ctx);
                ctx->gpr[6] = psx_gen_lh<0>(ctx, cyc, fast, 0x80001002u, 6);
                ctx->gpr[6] = psx_gen_lwl<bit(4)>(ctx, cyc, fast, 0x80001001u, ctx->gpr[6], 6);
                ctx->gpr[6] = psx_gen_lwr<bit(4)>(ctx, cyc, fast, 0x80001004u, ctx->gpr[6], 6);
                psx_gen_tick(ctx, cyc);
                psx_cyc_retire(ctx);
                psx_gen_tick(ctx, cyc);
                psx_cyc_retire_none(ctx);
                psx_cyc_commit(cyc, fast);
            } else {
                psx_op_lw(ctx, 0x80001000u, 5, bit(4));
                psx_cyc_step(ctx, bit(5));
                psx_op_lh(ctx, 0x80001002u, 6, 0);
                psx_op_lwl(ctx, 0x80001001u, 6, bit(4));
                psx_op_lwr(ctx, 0x80001004u, 6, bit(4));
                psx_cyc_step(ctx, bit(0));
                psx_cyc_step(ctx, bit(0));
            }
        }
    };
    CPUState after[2];
    uint64_t cycles[2];
    for (int generated = 0; generated < 2; ++generated) {
        fake_machine_reset();
        for (uint32_t i = 0; i < 16; ++i) {
            g_fake_ram[0x1000 + i] = static_cast<uint8_t>(0x81 + 7 * i);
        }
        g_psx_cyc_bb_defer = 1;
        after[generated] = fake_context();
        program(&after[generated], generated != 0);
        cycles[generated] = psx_get_cycle_count();
    }
    EXPECT_EQ(cycles[0], cycles[1]);
    EXPECT_GT(cycles[1], 20u);
    EXPECT_EQ(std::memcmp(&after[0], &after[1], sizeof(CPUState)), 0);
}

}  // namespace
