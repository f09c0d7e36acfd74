#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/core/overlay_hooks.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/recompiled/psx_runtime.h"
#include "tests/runtime/core/loads/fake_machine.h"

namespace {

// Runs fetches in order, checking what each costs.
void fetch_sequence(const std::vector<std::pair<uint32_t, uint64_t>>& fetches)
{
    fake_machine_reset();
    psx_icache_reset();
    CPUState ctx = fake_context();
    charged();
    for (const auto& [pc, cycles] : fetches) {
        psx_icache_fetch(&ctx, pc);
        EXPECT_EQ(charged(), cycles) << std::hex << pc;
    }
}

TEST(InstructionCache, FetchCosts)
{
    fetch_sequence({
        {0xBFC00180u, 4}, {0xBFC00180u, 4},   // uncached: never hits
        {0xA0000000u, 4},
        {0x80001008u, 5},                     // miss on word 2 fills words 2 and 3
        {0x8000100Cu, 0}, {0x80001008u, 0},
        {0x80001000u, 7},                     // word 0 was left invalid
        {0x80001004u, 0},
        {0x80002000u, 7},                     // 4 KB apart: same entries
        {0x80001000u, 7},
        {0x00001000u, 7},                     // same physical word, other address
        {0x80001FFCu, 4},                     // last word of a line
    });
}

TEST(InstructionCache, MissEndsTheOpenLoadWindowHitDoesNot)
{
    fake_machine_reset();
    psx_icache_reset();
    CPUState ctx = fake_context();
    psx_icache_fetch(&ctx, 0x80001000u);
    ctx.absorb_idx = 5;
    ctx.lat[5] = 3;
    psx_icache_fetch(&ctx, 0x80001004u);
    EXPECT_EQ(ctx.absorb_idx, 5);
    EXPECT_EQ(ctx.lat[5], 3);
    psx_icache_fetch(&ctx, 0x80001010u);
    EXPECT_EQ(ctx.absorb_idx, 0);
    EXPECT_EQ(ctx.lat[5], 0);
}

// A running overlay library's held cycles: what its flush saw of the clock, and how often it ran.
std::vector<uint64_t> s_library_flushes;
void library_flush_holding_three()
{
    s_library_flushes.push_back(psx_get_cycle_count());
    psx_advance_cycles(3);
}

TEST(InstructionCache, LibraryFetchChargesWhatTheLibraryHoldsBeforeAFillAndNotOnAHit)
{
    fake_machine_reset();
    psx_icache_reset();
    CPUState ctx = fake_context();
    s_library_flushes.clear();
    g_overlay_flush_pending_cycles = library_flush_holding_three;
    charged();
    const uint64_t before = psx_get_cycle_count();
    psx_icache_fetch_fn(&ctx, 0x80001000u);  // a fill: the held cycles reach the clock before it
    EXPECT_EQ(s_library_flushes, std::vector<uint64_t>{before});
    EXPECT_EQ(charged(), 3u + 7u);
    psx_icache_fetch_fn(&ctx, 0x80001004u);  // a hit: they stay held
    EXPECT_EQ(s_library_flushes.size(), 1u);
    EXPECT_EQ(charged(), 0u);
    g_overlay_flush_pending_cycles = nullptr;
    psx_icache_fetch_fn(&ctx, 0x80002000u);  // no library running: the plain fetch
    EXPECT_EQ(charged(), 7u);
}

TEST(InstructionCache, SwitchedOffChargesNothing)
{
    setenv("PSX_ICACHE", "0", 1);
    fetch_sequence({{0xBFC00180u, 0}, {0x80001000u, 0}});
    EXPECT_FALSE(psx_icache_enabled());
}

TEST(InstructionCache, FirstFetchResolvesTheSwitchAndStartsEmpty)
{
    fake_machine_reset();
    CPUState ctx = fake_context();
    psx_icache_fetch(&ctx, 0x00000000u);
    EXPECT_EQ(charged(), 7u);
    EXPECT_EQ(g_psx_icache_active, 1);
}

TEST(InstructionCache, ShadowReplayRunsOnTheRecordedCacheAndLeavesTheLiveOne)
{
    fake_machine_reset();
    psx_icache_reset();
    CPUState ctx = fake_context();
    const auto cached = [](uint32_t pc) { return g_psx_icache_tv[(pc >> 2) & 0x3FF] == pc; };

    EXPECT_EQ(psx_icache_shadow_replay_begin(), 0);   // nothing recorded
    psx_icache_fetch(&ctx, 0x80001000u);
    ASSERT_EQ(psx_icache_shadow_record_begin(), 1);
    EXPECT_EQ(psx_icache_shadow_record_begin(), 0);
    psx_icache_fetch(&ctx, 0x80003000u);               // the native run evicts the line

    // While the load/store shadow replays, fetches leave the live cache alone...
    g_ls_replay_active = 1;
    psx_icache_fetch(&ctx, 0x80005000u);
    EXPECT_TRUE(cached(0x80003000u));
    // ...unless the cache shadow replays too, on the cache as recorded.
    ASSERT_EQ(psx_icache_shadow_replay_begin(), 1);
    EXPECT_TRUE(cached(0x80001000u));
    psx_icache_fetch(&ctx, 0x80007000u);
    EXPECT_TRUE(cached(0x80007000u));
    psx_icache_shadow_replay_end();
    g_ls_replay_active = 0;
    EXPECT_TRUE(cached(0x80003000u));

    // An abort in the middle of a replay also restores the live cache.
    ASSERT_EQ(psx_icache_shadow_record_begin(), 1);
    ASSERT_EQ(psx_icache_shadow_replay_begin(), 1);
    psx_icache_fetch(&ctx, 0x80009000u);
    psx_icache_shadow_abort();
    EXPECT_TRUE(cached(0x80003000u));
    EXPECT_EQ(psx_icache_shadow_record_begin(), 1);
}

TEST(Latencies, MultiplyLatencyFollowsTheOperandsHighestBit)
{
    const struct {
        bool is_signed;
        uint32_t x;
        uint32_t cycles;
    } cases[] = {
        {true, 0xFFFFFFFFu, 7}, {false, 0, 7},       {true, 0x00100000u, 14}, {true, 0x00000800u, 10},
        {true, 0x000007FFu, 7}, {true, 0x000FFFFFu, 10}, {true, 0x80000000u, 14}, {false, 0x80000000u, 14},
        {true, 0xFFFFF800u, 7}, {false, 0xFFFFF800u, 14}, {true, 0xFFF00000u, 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.is_signed ? psx_mult_latency_s(c.x) : psx_mult_latency_u(c.x), c.cycles)
            << (c.is_signed ? "signed " : "unsigned ") << std::hex << c.x;
    }
}

TEST(Latencies, MultiplyDivideStall)
{
    const struct {
        int64_t ready_in;   // result ready this many cycles from now
        uint8_t window;     // open load window before
        uint64_t cycles;
        uint8_t window_after;
        int64_t ready_after;
    } cases[] = {
        {0, 3, 0, 3, 0},  {-5, 3, 0, 3, -5},
        {1, 3, 0, 3, 0},    // a one-cycle wait is free
        {2, 3, 2, 1, 2},  {4, 4, 4, 0, 4}, {10, 4, 10, 0, 10}, {37, 0, 37, 0, 37},
    };
    for (const auto& c : cases) {
        fake_machine_reset();
        psx_advance_cycles(100);
        CPUState ctx = fake_context();
        ctx.absorb_idx = 4;
        ctx.lat[4] = c.window;
        const uint64_t now = psx_cycle_count;
        ctx.muldiv_ready = now + c.ready_in;
        charged();
        psx_muldiv_stall(&ctx);
        EXPECT_EQ(charged(), c.cycles) << c.ready_in;
        EXPECT_EQ(ctx.lat[4], c.window_after) << c.ready_in;
        EXPECT_EQ(ctx.muldiv_ready, now + c.ready_after) << c.ready_in;
    }
}

// Charges still open (the batch a generated function keeps, a local accumulator) are time the
// guest has spent: a wait measured after them costs only what is left, though the clock itself
// has not moved.
TEST(Latencies, WaitsCountTheChargesStillOpen)
{
    fake_machine_reset();
    CPUState ctx = fake_context();
    ++g_psx_cyc_bb_defer;  // inside a generated function: the batch stays open
    const uint64_t clock = psx_cycle_count;

    psx_muldiv_set(&ctx, 37);
    psx_cyc_charge(10);
    EXPECT_EQ(psx_cycle_count, clock) << "still batched";
    charged();
    psx_muldiv_stall(&ctx);
    EXPECT_EQ(charged(), 27u);

    psx_gte_set(&ctx, 22);
    psx_cyc_charge(12);
    charged();
    psx_gte_read(&ctx, 5);
    EXPECT_EQ(charged(), 10u);
    EXPECT_EQ(ctx.pending_latency, 10u);

    // A command issued while the previous one runs waits only for its rest.
    psx_gte_set(&ctx, 14);
    psx_cyc_charge(4);
    charged();
    psx_gte_set(&ctx, 7);
    EXPECT_EQ(charged(), 10u);
    psx_cyc_charge(6);
    charged();
    psx_gte_stall(&ctx);
    EXPECT_EQ(charged(), 1u);

    uint32_t acc = 0;
    g_psx_cyc_local_acc = &acc;
    psx_muldiv_set(&ctx, 14);
    psx_cyc_charge(5);
    EXPECT_EQ(acc, 5u);
    charged();
    psx_muldiv_stall(&ctx);
    EXPECT_EQ(charged(), 9u);
    g_psx_cyc_local_acc = nullptr;
    --g_psx_cyc_bb_defer;
}

TEST(Latencies, GteWaitsForItsPreviousCommand)
{
    fake_machine_reset();
    CPUState ctx = fake_context();
    EXPECT_EQ(psx_gte_cmd_latency(0x0280030u), 22u);   // RTPT with sf set
    EXPECT_EQ(psx_gte_cmd_latency(0x000003Fu), 38u);
    EXPECT_EQ(psx_gte_cmd_latency(0x0000002u), 0u);

    // A command issued while the previous one runs waits for it, then starts its own latency.
    psx_gte_set(&ctx, 10);
    psx_advance_cycles(4);
    charged();
    const uint64_t free_at = psx_gte_set(&ctx, 7);
    EXPECT_EQ(charged(), 6u);
    EXPECT_EQ(free_at, psx_cycle_count + 7);

    // A writer waits for the rest; once idle nothing more is charged.
    psx_advance_cycles(2);
    charged();
    psx_gte_stall(&ctx);
    EXPECT_EQ(charged(), 5u);
    psx_gte_stall(&ctx);
    EXPECT_EQ(charged(), 0u);

    // A reader waits as well and leaves its register pending with the wait as its window.
    psx_gte_set(&ctx, 3);
    ctx.pending_latency = 9;
    psx_gte_read(&ctx, 6);
    EXPECT_EQ(charged(), 3u);
    EXPECT_EQ(ctx.pending_load, 6);
    EXPECT_EQ(ctx.pending_latency, 3u);
    psx_gte_read(&ctx, 7);
    EXPECT_EQ(charged(), 0u);
    EXPECT_EQ(ctx.pending_load, 7);
    EXPECT_EQ(ctx.pending_latency, 0u);
}

}  // namespace
