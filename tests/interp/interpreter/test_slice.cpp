// Precise slicing: when a compiled block is interpreted instead, where the slice ends and why,
// and its settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "interp/dirty_ram_interp.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/recompiled/psx_runtime.h"
#include "tests/interp/interpreter/harness.h"
#include "tests/support/mips_words.h"

using namespace mw;
using harness::g_fakes;

namespace {

// The one live row in kSliceRows is for this address, so a slice whose PC arrives here ends as
// dispatchable; one that stops at kBlock does not.
constexpr uint32_t kEntry = 0x80020000u;  // a compiled function's entry
constexpr uint32_t kBlock = 0x80021000u;  // clean game text inside a function

// Counts runs of compiled_entry. A slice that reaches kEntry has to leave this at 0, because it
// hands the address back instead of calling the function.
uint32_t s_entry_calls = 0;
void compiled_entry(CPUState* ctx)
{
    ++s_entry_calls;
    ctx->pc = 0;
}

const GameDispatchEntry kSliceRows[] = {{kEntry, 0, 0, 1, compiled_entry}, {0, 0, 0, 0, nullptr}};
const GameCodeRange kSliceRanges[] = {{kEntry, 0x40}, {0, 0}};
const PsxGameTables kSliceTables = {kSliceRows, 1, kSliceRanges, 1, 0x20000, 0x20000};

void boot_block(const std::vector<uint32_t>& words)
{
    // The words go in through harness::load, used here for clean text, while the dirty run below
    // uses load_code. The switch is left on, so a test that wants it off must write it after this
    // call.
    harness::boot();
    s_entry_calls = 0;
    harness::load(kBlock, words);
    harness::install_game(&kSliceTables);
    g_psx_precise_slice = 1;
}

TEST(Slice, LoopInCleanTextEndsAtTheInstructionLimit)
{
    // The BNE sits at kBlock + 4 and its offset counts from the delay slot at kBlock + 8, so -2
    // words leads back to kBlock. t0 is already nonzero at the first compare, so the loop does not
    // end by itself.
    boot_block({addiu(t0, t0, 1), bne(t0, zero, -2), nop});
    CPUState ctx = harness::new_context();
    EXPECT_EQ(psx_slice_block_impl(&ctx, kBlock, 3, 1), 1);
    EXPECT_EQ(g_slice_exit_reason, static_cast<uint32_t>(SLICE_EXIT_LIMIT));
    EXPECT_EQ(g_slice_exit_iter, SLICE_MAX_INSNS);
    // One pass adds 1 to t0 and uses two units of the limit: the ADDIU, and the BNE together with
    // its delay slot. The limit falls between passes, which is why the PC is back at kBlock.
    EXPECT_EQ(ctx.gpr[t0], SLICE_MAX_INSNS / 2);
    EXPECT_EQ(ctx.pc, kBlock);
    EXPECT_EQ(g_slice_exit_dispatchable, 0u) << "clean text inside a function";
    EXPECT_EQ(g_slice_exit_want, 0u);
    EXPECT_EQ(g_precise_mode, 0);
    EXPECT_EQ(g_dirty_interp_active, 0);
    EXPECT_EQ(g_exec_phase, 0);
    EXPECT_EQ(g_slice_fired, 1u);
}

TEST(Slice, InterpretationEnteredFromGeneratedCodeChargesTheClockAsItGoes)
{
    // A slice of a clean loop and a route run of straight dirty code, each entered with no
    // generated function open and from inside nested ones: the same cycles, reaching device
    // service while the code runs, and the nesting depth as it was.
    constexpr uint32_t kDirty = 0x80050000u;
    // With no branch in 60,000 instructions, device service cannot wait for a jump to come along,
    // and a run at a cycle each clears the 40,000 floor checked below.
    std::vector<uint32_t> straight(60000, addiu(t0, t0, 1));
    straight.push_back(jr(ra));
    straight.push_back(nop);
    for (const bool slice : {true, false}) {
        uint64_t totals[2] = {0, 0};
        const int32_t depths[2] = {0, 2};
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE(std::string(slice ? "slice" : "route") + " at depth " + std::to_string(depths[k]));
            boot_block({addiu(t0, t0, 1), bne(t0, zero, -2), nop});
            harness::load_code(kDirty, straight);
            psx_cycles_reset_for_boot();
            CPUState ctx = harness::new_context();
            g_psx_cyc_bb_defer = depths[k];
            psx_cyc_charge(5);   // the generated function's own charges so far
            g_plp_cycle_diag = 1;
            g_plp_svc_calls = 0;
            if (slice) {
                EXPECT_EQ(psx_slice_block_impl(&ctx, kBlock, 3, 1), 1);
            } else {
                EXPECT_EQ(dirty_ram_dispatch(&ctx, kDirty, 0), 1);
            }
            EXPECT_EQ(g_psx_cyc_bb_defer, depths[k]);
            EXPECT_GE(g_plp_svc_calls, 3u) << "service ran while the code ran";
            // Taken before the depth is cleared, so the nested total is the one seen from inside
            // the generated functions.
            totals[k] = harness::cycles();
            g_plp_cycle_diag = 0;
            g_psx_cyc_bb_defer = 0;
        }
        EXPECT_GT(totals[0], 40000u);
        EXPECT_EQ(totals[1], totals[0]) << (slice ? "slice" : "route");
    }
}

TEST(Slice, WhenABlockIsSliced)
{
    // A null always or margin means the variable is unset. The last row uses 2^32 - 1: added to
    // the due time it must not wrap round to a small number, so the block is sliced without force.
    const struct {
        const char* name;
        int32_t switch_on;
        const char* always;
        const char* margin;
        int force;
        int sliced;
    } cases[] = {
        {"switch off", 0, nullptr, nullptr, 1, 0},
        {"nothing due", 1, nullptr, nullptr, 0, 0},
        {"forced", 1, nullptr, nullptr, 1, 1},
        {"always", 1, "1", nullptr, 0, 1},
        {"always needs a 1", 1, "yes", nullptr, 0, 0},
        {"a negative margin is 0", 1, nullptr, "-5", 0, 0},
        {"a margin that overflows the due time", 1, nullptr, "4294967295", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boot_block({jr(ra), nop});
        g_psx_precise_slice = c.switch_on;
        c.always ? setenv("PSX_PRECISE_ALWAYS", c.always, 1) : unsetenv("PSX_PRECISE_ALWAYS");
        c.margin ? setenv("PSX_PRECISE_MARGIN", c.margin, 1) : unsetenv("PSX_PRECISE_MARGIN");
        CPUState ctx = harness::new_context();
        EXPECT_EQ(psx_slice_block_impl(&ctx, kBlock, 10, c.force), c.sliced);
    }
    unsetenv("PSX_PRECISE_ALWAYS");
    unsetenv("PSX_PRECISE_MARGIN");
}

TEST(Slice, DeliverableInterruptIsTakenAtTheBoundary)
{
    boot_block({addiu(t0, t0, 1), addiu(t0, t0, 1), jr(ra), nop});
    // Stands in for exception entry: it moves the PC to the handler and clears i_stat, so nothing
    // is left pending to be taken twice.
    g_fakes.on_check = [](CPUState* c) {
        c->pc = 0x80000080;
        i_stat = 0;
    };
    CPUState ctx = harness::new_context();
    // 0x401 sets bits 0 and 10 of SR, the global enable and the hardware line's mask bit. With the
    // same bit set in i_stat and i_mask the interrupt is deliverable before the block starts, so
    // force can stay 0.
    ctx.cop0[PSX_COP0_SR] = 0x401;
    i_stat = 1;
    i_mask = 1;
    EXPECT_EQ(psx_slice_block_impl(&ctx, kBlock, 3, 0), 1) << "a deliverable interrupt slices the block";
    EXPECT_EQ(ctx.pc, 0x80000080u);
    EXPECT_EQ(ctx.gpr[t0], 0u);
    EXPECT_EQ(g_slice_exit_reason, static_cast<uint32_t>(SLICE_EXIT_DISPATCH));
    EXPECT_EQ(g_slice_irq_taken, 1u);
    EXPECT_EQ(g_slice_exit_want, 1u);
    ASSERT_EQ(g_fakes.checks.size(), 1u);
    EXPECT_EQ(g_fakes.checks[0].site, DIRTY_PUMP_SLICE);
    EXPECT_EQ(g_fakes.checks[0].safe_pc, kBlock);
}

TEST(Slice, InterruptEnabledMidBlockIsTakenBeforeTheNextInstruction)
{
    boot_block({addiu(t0, t0, 1), mtc0(t1, PSX_COP0_SR), addiu(t0, t0, 1), addiu(t0, t0, 1), jr(ra), nop});
    g_fakes.on_check = [](CPUState* c) {
        c->pc = 0x80000080;
        i_stat = 0;
    };
    CPUState ctx = harness::new_context();
    // With SR at 0 the pending interrupt cannot be delivered yet, so the slice has to be forced.
    // The MTC0 at kBlock + 4 enables it and the check comes at kBlock + 8: one ADDIU has run, the
    // next has not.
    ctx.cop0[PSX_COP0_SR] = 0;
    ctx.gpr[t1] = 0x401;
    i_stat = 1;
    i_mask = 1;
    EXPECT_EQ(psx_slice_block_impl(&ctx, kBlock, 6, 1), 1);
    EXPECT_EQ(ctx.gpr[t0], 1u);
    EXPECT_EQ(ctx.pc, 0x80000080u);
    ASSERT_EQ(g_fakes.checks.size(), 1u);
    EXPECT_EQ(g_fakes.checks[0].safe_pc, kBlock + 8);
    EXPECT_EQ(g_slice_last_committed, kBlock + 8);
}

TEST(Slice, CallsAreJumpsAndEndAtTheCalleesEntry)
{
    boot_block({jal(kEntry), nop});
    CPUState ctx = harness::new_context();
    EXPECT_EQ(psx_slice_block_impl(&ctx, kBlock, 2, 1), 1);
    EXPECT_EQ(ctx.pc, kEntry);
    EXPECT_EQ(ctx.gpr[ra], kBlock + 8);
    EXPECT_EQ(s_entry_calls, 0u);
    EXPECT_EQ(g_slice_exit_reason, static_cast<uint32_t>(SLICE_EXIT_DISPATCH));
    EXPECT_EQ(g_slice_exit_dispatchable, 1u);
}

TEST(Slice, UnsupportedInstructionEndsTheSliceAtIt)
{
    boot_block({addiu(t0, t0, 1), 0x44000000});
    CPUState ctx = harness::new_context();
    EXPECT_EQ(psx_slice_block_impl(&ctx, kBlock, 2, 1), 1);
    EXPECT_EQ(g_slice_exit_reason, static_cast<uint32_t>(SLICE_EXIT_UNSUPPORTED));
    // The PC rests on the unsupported word itself, not after it, and the ADDIU before it has taken
    // effect.
    EXPECT_EQ(ctx.pc, kBlock + 4);
    EXPECT_EQ(ctx.gpr[t0], 1u);
}

TEST(Slice, SwitchFromTheEnvironment)
{
    // Here yes counts as off, unlike in the self-check's switch. Values that mean on come before
    // ones that mean off, so the function has to write 0 as well as 1.
    const struct {
        const char* value;
        int on;
    } cases[] = {{nullptr, 0}, {"", 0}, {"1", 1}, {"10", 1}, {"yes", 0}, {"0", 0}};
    for (const auto& c : cases) {
        c.value ? setenv("PSX_PRECISE_SLICE", c.value, 1) : unsetenv("PSX_PRECISE_SLICE");
        EXPECT_EQ(psx_precise_slice_init_from_env(), c.on) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(g_psx_precise_slice, c.on);
    }
    unsetenv("PSX_PRECISE_SLICE");
}

}  // namespace
