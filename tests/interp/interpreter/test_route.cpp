// The game-text route and the interpretation run: which path a PC takes, how a run ends, its
// limits, the interrupt pumps and entry poll, the statistics, and the settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "interp/dirty_ram_interp.h"
#include "interp/interp_neighbours.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "tests/interp/interpreter/harness.h"
#include "tests/support/mips_words.h"

using namespace mw;
using harness::Ended;
using harness::g_fakes;

namespace {

// Sends small MIPS programs through dirty_ram_dispatch and checks who takes the PC: a compiled
// function from the game table, an overlay function, the interpreter, or nobody. A result of 1
// means handled, with the next address in ctx.pc; 0 means nothing was done. harness::load leaves
// the RAM clean and load_code makes it dirty, and that decides much of the routing. g_fakes logs
// the interrupt checks and overlay runs and lets a test change the PC from inside a check.
// Counters and settings are global, so each test boots first.
constexpr uint32_t kRouteCode = 0x80030000u;      // dirty game RAM
constexpr uint32_t kRouteCompiled = 0x80020000u;  // a compiled function, intact
constexpr uint32_t kCompiled2 = 0x80020040u;
constexpr uint32_t kInterior = 0x80020100u;  // game text without a row
constexpr uint32_t kCompiledNext = 0x80024000u;

uint32_t s_compiled_calls = 0;
// Stays at -1 until compiled_fn has run, since 0 is the phase outside compiled code.
int32_t s_phase_seen = -1;

// Serves both rows. It leaves 42 in v0 where the MIPS words at kRouteCompiled leave 7, so a test
// can tell which of the two ran.
void compiled_fn(CPUState* ctx)
{
    ++s_compiled_calls;
    s_phase_seen = g_exec_phase;
    ctx->gpr[v0] = 42;
    ctx->pc = kCompiledNext;
}

// The closing zero row is not part of the count of 2 given in kRouteTables; the same goes for the
// ranges.
const GameDispatchEntry kRouteRows[] = {
    {kRouteCompiled, 0, 0, 1, compiled_fn},
    {kCompiled2, 0, 1, 1, compiled_fn},
    {0, 0, 0, 0, nullptr},
};
const GameCodeRange kRouteRanges[] = {{kRouteCompiled, 0x40}, {kCompiled2, 0x40}, {0, 0}};
const PsxGameTables kRouteTables = {kRouteRows, 2, kRouteRanges, 2, 0x20000, 0x20000};

void boot_with_game()
{
    harness::boot();
    s_compiled_calls = 0;
    s_phase_seen = -1;
    // In RAM before the game is installed; ChangedCompiledCodeIsInterpreted alters a word
    // afterwards with a guest store.
    harness::load(kRouteCompiled, {addiu(v0, zero, 7), jr(ra), nop});
    harness::load(kInterior, {addiu(t0, t0, 1), addiu(t0, t0, 1)});
    harness::install_game(&kRouteTables);
}

struct Counters {
    uint64_t insns, blocks, windows, handoffs;
    bool operator==(const Counters&) const = default;
};
Counters counters()
{
    // The order has to match the fields of Counters, because the values are assigned by position.
    return {g_dirty_ram_insns_run, g_dirty_ram_blocks_run, g_dirty_window_dispatches, g_dirty_ram_native_handoffs};
}

TEST(Route, IntactCompiledCodeRunsNativelyWithoutTheInterpreter)
{
    boot_with_game();
    CPUState ctx = harness::new_context();
    EXPECT_EQ(dirty_ram_dispatch(&ctx, kRouteCompiled, 0), 1);
    EXPECT_EQ(s_compiled_calls, 1u);
    // The phase is seen from inside the function, and the next line checks that it is back to 0
    // after the return.
    EXPECT_EQ(s_phase_seen, static_cast<int32_t>(ExecPhase::Compiled));
    EXPECT_EQ(g_exec_phase, 0);
    EXPECT_EQ(g_dirty_interp_active, 0);
    EXPECT_EQ(ctx.pc, kCompiledNext);
    EXPECT_EQ(ctx.gpr[v0], 42u);
    // A compiled function entered straight from the route does not count as a handoff; only one
    // reached from a run does.
    EXPECT_EQ(counters(), (Counters{0, 0, 0, 0}));
    // The entry table is keyed by physical address, hence the mask.
    EXPECT_EQ(dirty_ram_pc_table_find(kRouteCompiled & 0x1FFFFFFF), nullptr);
}

TEST(Route, ChangedCompiledCodeIsInterpreted)
{
    boot_with_game();
    CPUState ctx = harness::new_context();
    // The changed word is the third one, so a test of the entry word alone would miss it and run
    // the compiled function.
    ctx.write_word(kRouteCompiled + 8, addiu(v1, zero, 9));  // the return's delay slot
    EXPECT_EQ(harness::run(&ctx, kRouteCompiled), Ended::Sentinel);
    EXPECT_EQ(s_compiled_calls, 0u);
    EXPECT_EQ(ctx.gpr[v0], 7u);
    EXPECT_EQ(ctx.gpr[v1], 9u);
}

// 0x80020100 lies in the game's text but in neither 0x40-byte range. Two instructions are loaded
// and just one runs, after which the PC goes back to the dispatcher.
TEST(Route, CleanInteriorPcInterpretsOneStep)
{
    boot_with_game();
    CPUState ctx = harness::new_context();
    EXPECT_EQ(dirty_ram_dispatch(&ctx, kInterior, 0), 1);
    EXPECT_EQ(ctx.gpr[t0], 1u);
    EXPECT_EQ(ctx.pc, kInterior + 4);
    EXPECT_EQ(g_dirty_ram_insns_run, 1u);
    ASSERT_EQ(g_fakes.checks.size(), 1u);
    EXPECT_EQ(g_fakes.checks[0].site, DIRTY_PUMP_CLEAN);
    // An interrupt taken here has to resume at the instruction after the one that ran.
    EXPECT_EQ(g_fakes.checks[0].safe_pc, kInterior + 4);
    EXPECT_EQ(g_dirty_interp_chain_target, kInterior + 4);
}

TEST(Route, FallingThroughIntoIntactCompiledCodeHandsOver)
{
    harness::boot();
    s_compiled_calls = 0;
    harness::load(kCompiled2 - 8, {addiu(t0, zero, 3), addiu(t1, zero, 4)});
    harness::install_game(&kRouteTables);
    // A dirty page whose compiled function is still intact: the run enters it at its row.
    dirty_ram_mark_executable_range((kCompiled2 - 8) & 0x1FFFFF, 8);
    CPUState ctx = harness::new_context();
    EXPECT_EQ(dirty_ram_dispatch(&ctx, kCompiled2 - 8, 0), 1);
    // Both instructions ahead of the function ran before it was entered.
    EXPECT_EQ(ctx.gpr[t1], 4u);
    EXPECT_EQ(s_compiled_calls, 1u);
    EXPECT_EQ(ctx.pc, kCompiledNext);
    EXPECT_EQ(g_dirty_ram_native_handoffs, 1u);
}

// Each round counts the addiu and the jump, so 1,000,000 instructions make 500,000 rounds. With
// the delay slots added, g_dirty_ram_insns_run reaches 1,500,000. Stopping with a valid PC lets
// the dispatcher simply enter the loop again.
TEST(Route, DirtyLoopYieldsAtTheInstructionGuardAndResumes)
{
    harness::boot();
    harness::load_code(kRouteCode, {addiu(t0, t0, 1), j(kRouteCode), addiu(t2, t2, 1)});
    CPUState ctx = harness::new_context();
    EXPECT_EQ(dirty_ram_dispatch(&ctx, kRouteCode, 0), 1);
    EXPECT_EQ(ctx.pc, kRouteCode) << "the next instruction of the loop";
    EXPECT_EQ(ctx.gpr[t0], 500000u) << "1,000,000 instructions, delay slots not counted";
    EXPECT_EQ(ctx.gpr[t2], 500000u);
    EXPECT_EQ(g_dirty_ram_insns_run, 1500000u);
    EXPECT_EQ(g_dirty_ram_guard_yields, 1u);
    EXPECT_EQ(g_dirty_ram_blocks_run, 1u);
    // The guard reports through the same record as unsupported instructions, so the reason text is
    // what tells them apart.
    EXPECT_STREQ(g_dirty_ram_last_unsupported_reason, "instruction guard");
    EXPECT_EQ(g_dirty_ram_last_unsupported_pc, kRouteCode);
    EXPECT_EQ(g_dirty_ram_last_unsupported_insn, addiu(t0, t0, 1));
    const DirtyRamPcSlot* slot = dirty_ram_pc_table_find(kRouteCode & 0x1FFFFFFF);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->insns, 1000000u);

    EXPECT_EQ(dirty_ram_dispatch(&ctx, ctx.pc, 0), 1);
    EXPECT_EQ(ctx.gpr[t0], 1000000u);
    // The slot found before the second dispatch is still the same entry and now counts both.
    EXPECT_EQ(slot->entries, 2u);
    EXPECT_EQ(slot->unchained, 1u) << "the second entry continued where the first run stopped";
}

TEST(Route, UnsupportedFirstWordIsNotHandledALaterOneStopsWithNoPc)
{
    harness::boot();
    // Primary opcode 0x11, the floating point coprocessor, which this CPU does not have.
    harness::load_code(kRouteCode, {0x44000000});
    CPUState ctx = harness::new_context();
    const CPUState before = ctx;
    // Nothing has run yet, so the result can be 0 and the registers must be as they were.
    EXPECT_EQ(dirty_ram_dispatch(&ctx, kRouteCode, 0), 0);
    EXPECT_EQ(std::memcmp(ctx.gpr, before.gpr, sizeof(ctx.gpr)), 0);
    EXPECT_EQ(g_dirty_ram_blocks_run, 0u);
    EXPECT_EQ(g_dirty_interp_active, 0);
    EXPECT_EQ(g_exec_phase, 0);

    // 4,101 instructions, then the same word: the run ends with no next PC and keeps a copy.
    std::vector<uint32_t> words(4100, nop);
    words.push_back(addiu(t0, t0, 1));
    words.push_back(0x44000000);
    harness::load_code(kRouteCode, words);
    // Handled this time: 4,101 instructions have already changed state and cannot be taken back,
    // so the run ends with PC 0.
    EXPECT_EQ(dirty_ram_dispatch(&ctx, kRouteCode, 0), 1);
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(ctx.gpr[t0], 1u);
    EXPECT_EQ(g_dirty_ram_last_unsupported_pc, kRouteCode + 4101 * 4);
    EXPECT_EQ(g_dirty_ram_last_unsupported_insn, 0x44000000u);
    EXPECT_STREQ(g_dirty_ram_last_unsupported_reason, "primary opcode");
    EXPECT_EQ(g_dirty_ram_last_unsupported_insns, 4101u);
    EXPECT_EQ(g_dirty_ram_last_unsupported_entry, kRouteCode);
    EXPECT_EQ(g_dirty_ram_last_unsupported_entry_sp, harness::kStackTop);
    EXPECT_EQ(g_dirty_ram_last_unsupported_entry_ra, harness::kSentinel);
    EXPECT_EQ(g_dirty_ram_unsupported_midblock, 1u);
    // A run cut short this way does not count as a block.
    EXPECT_EQ(g_dirty_ram_blocks_run, 0u);
    EXPECT_EQ(g_pczero_count, 1u);
    EXPECT_EQ(g_pczero_addr, kRouteCode);
    // More than 4,095 instructions without a pump: one at the end of the run.
    EXPECT_EQ(g_dirty_pump_count, 1u);
    EXPECT_EQ(g_dirty_pump_max_gap_insns, 4101u);
    ASSERT_FALSE(g_fakes.checks.empty());
    EXPECT_EQ(g_fakes.checks.back().site, DIRTY_PUMP_RUN_END);
}

// A linking transfer writes its return address before the delay slot runs. If the slot turns out
// to be impossible, returning 0 is only right when that write has not happened, so the slot has to
// be examined first.
TEST(Route, FirstTransferWhoseDelaySlotCannotRunIsNotHandledWithNothingDone)
{
    constexpr uint32_t kTarget = 0x80031000u;
    // The condition is false for register zero, but this instruction links even when it is not
    // taken.
    const uint32_t bltzal = branch(0x01, zero, 16, 4);
    const struct {
        const char* name;
        uint32_t first;
        uint32_t slot;
        const char* reason;
    } cases[] = {
        {"jal, branch in the slot", jal(kTarget), beq(zero, zero, 2), "control-transfer in delay slot"},
        {"jal, invalid slot", jal(kTarget), 0x44000000, "primary opcode"},
        {"jalr, jump in the slot", jalr(ra, t0), j(kTarget), "control-transfer in delay slot"},
        {"jalr to another register, invalid slot", jalr(a0, t0), 0x0000003F, "SPECIAL funct"},
        {"bgezal, jr in the slot", bgezal(zero, 4), jr(ra), "control-transfer in delay slot"},
        {"bltzal, invalid slot", bltzal, 0x41000000, "COP0 op"},
        {"j, branch in the slot", j(kTarget), bne(t0, zero, 2), "control-transfer in delay slot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::boot();
        harness::load_code(kRouteCode, {c.first, c.slot, nop});
        CPUState ctx = harness::new_context();
        ctx.gpr[t0] = kTarget;
        const CPUState before = ctx;
        // Taken after loading and just before the dispatch, so the difference is the dispatch's
        // own charge.
        const uint64_t cycles = harness::cycles();
        EXPECT_EQ(dirty_ram_dispatch(&ctx, kRouteCode, 0), 0);
        EXPECT_EQ(std::memcmp(ctx.gpr, before.gpr, sizeof(ctx.gpr)), 0) << "no link register written";
        EXPECT_EQ(harness::cycles(), cycles) << "nothing charged";
        EXPECT_EQ(g_dirty_ram_insns_run, 0u);
        // The reported address is that of the slot, 4 past the dispatched PC.
        EXPECT_EQ(g_unsupported_pc, kRouteCode + 4);
        EXPECT_EQ(g_unsupported_insn, c.slot);
        EXPECT_STREQ(g_unsupported_reason, c.reason);
    }
}

TEST(Route, KernelRamEndsAtTheFirstTransferGameRamFollowsDirtyTargets)
{
    const uint32_t target = kRouteCode + 0x100;  // dirty game RAM
    // The same program runs from both addresses. In kernel RAM the run ends after the jump and its
    // slot, with t0 at 1 and the target as next PC; in game RAM it carries on to the target and
    // ends at the sentinel with t0 at 2.
    const struct {
        uint32_t at;
        uint32_t t0;
        uint32_t next_pc;
    } cases[] = {{0x80002000, 1, target}, {kRouteCode, 2, harness::kSentinel}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.at));
        harness::boot();
        harness::load_code(c.at, {addiu(t0, t0, 1), j(target), addiu(t9, zero, 1)});
        harness::load_code(target, {addiu(t0, t0, 1), jr(ra), nop});
        CPUState ctx = harness::new_context();
        EXPECT_EQ(dirty_ram_dispatch(&ctx, c.at, 0), 1);
        EXPECT_EQ(ctx.gpr[t0], c.t0);
        EXPECT_EQ(ctx.gpr[t9], 1u) << "the delay slot ran";
        EXPECT_EQ(ctx.pc, c.next_pc);
        ASSERT_FALSE(g_fakes.checks.empty());
        EXPECT_EQ(g_fakes.checks[0].site, DIRTY_PUMP_TRANSFER);
        // The pump at the transfer comes after the delay slot and before the target's first
        // instruction, so the target is the address to resume at.
        EXPECT_EQ(g_fakes.checks[0].safe_pc, target);
    }
}

TEST(Route, ReturnPcEndsTheRunWithItsOwnPump)
{
    harness::boot();
    harness::load_code(kRouteCode, {addiu(t0, t0, 1), addiu(t0, t0, 1), addiu(t0, t0, 1)});
    CPUState ctx = harness::new_context();
    // The run stops before the instruction at the return PC, so the third addiu stays undone and
    // t0 is 2.
    EXPECT_EQ(dirty_ram_dispatch(&ctx, kRouteCode, kRouteCode + 8), 1);
    EXPECT_EQ(ctx.pc, kRouteCode + 8);
    EXPECT_EQ(ctx.gpr[t0], 2u);
    ASSERT_EQ(g_fakes.checks.size(), 1u);
    EXPECT_EQ(g_fakes.checks[0].site, DIRTY_PUMP_RETURN_PC);
}

TEST(Route, AnInterruptAtATransferEndsTheRunThere)
{
    harness::boot();
    // The branch goes to +8, the first addiu, which makes t0 the sign of whether the target was
    // reached.
    harness::load_code(kRouteCode, {beq(zero, zero, 1), nop, addiu(t0, t0, 1), addiu(t0, t0, 1), jr(ra), nop});
    g_fakes.on_check = [](CPUState* c) {
        // Redirects at transfers only; checks at other sites leave the PC as it is.
        if (g_cosim_dirty_pump_site == DIRTY_PUMP_TRANSFER) {
            c->pc = 0x80000080;
        }
    };
    CPUState ctx = harness::new_context();
    EXPECT_EQ(dirty_ram_dispatch(&ctx, kRouteCode, 0), 1);
    EXPECT_EQ(ctx.pc, 0x80000080u);
    EXPECT_EQ(ctx.gpr[t0], 0u);
    EXPECT_EQ(g_dirty_interp_chain_target, 0x80000080u);
    // Resume address and pump site hold only during a check, and must be cleared even when the
    // check changed the PC.
    EXPECT_EQ(g_dirty_safe_resume_pc, 0u);
    EXPECT_EQ(g_cosim_dirty_pump_site, 0);

    // A check that consumes the PC (an asynchronous return) leaves execution where it was.
    g_fakes.on_check = [](CPUState* c) { c->pc = 0; };
    // Compared as a difference, so the starting value of the counter does not matter.
    const uint64_t async0 = g_async_rfe_fire_count;
    // The first run left its PC at the exception vector, so the second begins with a new context.
    ctx = harness::new_context();
    EXPECT_EQ(harness::run(&ctx, kRouteCode), Ended::Sentinel);
    EXPECT_EQ(ctx.gpr[t0], 2u);
    // The two transfers are the beq and the final jr.
    EXPECT_EQ(g_async_rfe_fire_count, async0 + 2) << "one at each transfer";
}

TEST(Route, OverlayFunctionTakesOverAtADirtyTarget)
{
    harness::boot();
    harness::load_code(kRouteCode, {j(kRouteCode + 0x100), nop});
    harness::load_code(kRouteCode + 0x100, {addiu(t0, t0, 1), jr(ra), nop});
    g_fakes.overlay_pc = kRouteCode + 0x100;
    // Where the fake overlay function leaves the PC.
    g_fakes.overlay_next = 0x80012340;
    CPUState ctx = harness::new_context();
    EXPECT_EQ(dirty_ram_dispatch(&ctx, kRouteCode, 0), 1);
    EXPECT_EQ(ctx.pc, 0x80012340u);
    // The interpretable words at the target were passed over in favour of the overlay.
    EXPECT_EQ(ctx.gpr[t0], 0u);
    EXPECT_EQ(g_fakes.overlay_runs, std::vector<uint32_t>{kRouteCode + 0x100});
    EXPECT_EQ(g_dirty_ram_native_handoffs, 1u);

    // Offered first by the route itself.
    EXPECT_EQ(dirty_ram_dispatch(&ctx, kRouteCode + 0x100, 0), 1);
    EXPECT_EQ(g_fakes.overlay_runs.size(), 2u);
    // Two dispatches have been handled by now, and just one of them counts as a window.
    EXPECT_EQ(g_dirty_window_dispatches, 1u);
}

TEST(Route, AddressesWithoutInterpretableCodeAreNotHandled)
{
    harness::boot();
    harness::load(0x80050000, {addiu(t0, t0, 1)});  // clean RAM outside any image
    CPUState ctx = harness::new_context();
    EXPECT_EQ(dirty_ram_dispatch(&ctx, 0xBFC00000, 0), 0);
    EXPECT_EQ(dirty_ram_dispatch(&ctx, 0x80050000, 0), 0);
    // Two megabytes above the previous address, so it names the same RAM word.
    EXPECT_EQ(dirty_ram_dispatch(&ctx, 0x80250000, 0), 0) << "a RAM mirror";
    EXPECT_EQ(ctx.gpr[t0], 0u);
    EXPECT_EQ(g_dirty_window_dispatches, 0u);
}

TEST(Route, ExceptionSentinelOutsideAHandler)
{
    harness::boot();
    CPUState ctx = harness::new_context();
    // A value other than 0, so the check below proves that the dispatch wrote the PC.
    ctx.pc = 0x1234;
    EXPECT_EQ(dirty_ram_dispatch(&ctx, 0x80000048, 0), 1);
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(g_sentinel_reach_dirty, 1u);
    EXPECT_EQ(g_sentinel_reach_dirty_outside_exc, 1u);
    EXPECT_EQ(g_pczero_count, 1u);

    // With a resume address waiting, the same sentinel continues there instead of leaving PC 0.
    g_async_rfe_resume_pc = 0x80031230;
    const uint64_t fired = g_async_rfe_fire_count;
    EXPECT_EQ(dirty_ram_dispatch(&ctx, 0x80000048, 0), 1);
    EXPECT_EQ(ctx.pc, 0x80031230u);
    EXPECT_EQ(g_async_rfe_fire_count, fired + 1);
    // Cleared by hand so that the address cannot reach a later test.
    g_async_rfe_resume_pc = 0;
}

TEST(Route, ExecutedCodeAndEntriesAreRecorded)
{
    harness::boot();
    // The branch goes to +12, so the word at +8 is the only one that does not run.
    harness::load_code(kRouteCode, {beq(zero, zero, 2), nop, addiu(t0, t0, 1), addiu(t0, t0, 1), jr(ra), nop});
    CPUState ctx = harness::new_context();
    ASSERT_EQ(harness::run(&ctx, kRouteCode), Ended::Sentinel);
    const uint32_t phys = kRouteCode & 0x1FFFFF;
    // One byte covers eight words, or 32 bytes. Physical 0x30000 is byte 0x1800, bit 0, and the
    // word at +12 is bit 3 of the same byte.
    auto executed = [](uint32_t p) { return (g_dirty_ram_exec_pc_bitmap[p >> 5] >> ((p >> 2) & 7)) & 1; };
    const int expected[] = {1, 1, 0, 1, 1, 1};
    for (uint32_t k = 0; k < 6; ++k) {
        EXPECT_EQ(executed(phys + 4 * k), expected[k]) << k;
    }
    // One 32-bit word covers 32 pages of 4 KB: 0x30000 is page 48, which is word 1, bit 16.
    EXPECT_EQ((g_dirty_ram_exec_page_bitmap[phys >> 17] >> ((phys >> 12) & 31)) & 1, 1u);
    EXPECT_EQ((g_dirty_ram_dispatch_pc_bitmap[phys >> 5] >> ((phys >> 2) & 7)) & 1, 1);
    // The branch target was reached within the run and not dispatched, so it is executed but no
    // entry.
    EXPECT_EQ((g_dirty_ram_dispatch_pc_bitmap[(phys + 12) >> 5] >> (((phys + 12) >> 2) & 7)) & 1, 0);
    const DirtyRamPcSlot* slot = dirty_ram_pc_table_find(phys);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->entries, 1u);
    EXPECT_EQ(slot->unchained, 1u);
    // These are the beq, one addiu and the jr; the two nops in their slots bring the total below
    // to 5.
    EXPECT_EQ(slot->insns, 3u) << "delay slots run inside their branch";
    EXPECT_EQ(g_dirty_ram_insns_run, 5u) << "delay slots included";

    // A guest store into the page forgets what was executed there.
    ctx.write_word(kRouteCode + 0x800, 1);
    EXPECT_EQ(executed(phys), 0);
    EXPECT_EQ(g_dirty_ram_exec_page_bitmap[phys >> 17], 0u);
}

TEST(Route, EntryTableGivesUpAfter128ProbesButTheBitmapStillCounts)
{
    harness::boot();
    // Fill the probe window of one PC with other PCs that share its home slot.
    const uint32_t target = kRouteCode & 0x1FFFFF;
    // Has to repeat the table's own hash: a multiplication that wraps at 32 bits, masked to the
    // table size. With another home slot the filled window would miss the PC's probes.
    const uint32_t home = (target * 0x9E3779B1u) & (DIRTY_RAM_PC_TABLE_SLOTS - 1);
    for (uint32_t k = 0; k < DIRTY_RAM_PC_TABLE_PROBES; ++k) {
        // These PCs lie far above RAM, so none can equal the target, and the mask lets the window
        // wrap past the table's end.
        g_dirty_ram_pc_table[(home + k) & (DIRTY_RAM_PC_TABLE_SLOTS - 1)].pc = 0x1FFFF000 + 4 * k;
    }
    harness::load_code(kRouteCode, {jr(ra), nop});
    CPUState ctx = harness::new_context();
    EXPECT_EQ(harness::run(&ctx, kRouteCode), Ended::Sentinel);
    // The code still ran to its end; a full probe window costs the statistics only.
    EXPECT_EQ(dirty_ram_pc_table_find(target), nullptr);
    EXPECT_EQ(g_dirty_ram_dispatch_pc_bitmap[target >> 5] & (1u << ((target >> 2) & 7)), 1u << ((target >> 2) & 7));
}

// A frame's count goes into the history only when a dispatch arrives in a later frame. Hence the
// run in frame 6, which files frame 5 with 3 and starts its own count at 1.
TEST(Route, HotSitesCountDispatchesPerHostFrame)
{
    harness::boot();
    harness::load_code(DIRTY_HOT_SITE_A, {jr(ra), nop});
    CPUState ctx = harness::new_context();
    s_frame_count = 5;
    for (int i = 0; i < 3; ++i) {
        harness::run(&ctx, DIRTY_HOT_SITE_A);
    }
    s_frame_count = 6;
    harness::run(&ctx, DIRTY_HOT_SITE_A);
    EXPECT_EQ(g_site_dd954.written, 1u);
    EXPECT_EQ(g_site_dd954.history[0].frame, 5u);
    EXPECT_EQ(g_site_dd954.history[0].count, 3u);
    EXPECT_EQ(g_site_dd954.max_count, 3u);
    EXPECT_EQ(g_site_dd954.frame, 6u);
    EXPECT_EQ(g_site_dd954.count, 1u);
    // The other site was never dispatched and still holds the mark for no frame.
    EXPECT_EQ(g_site_dd264.frame, 0xFFFFFFFFu);
}

// ---- entry poll -----------------------------------------------------------------------------------

TEST(Route, EntryPollSettingAndWhenItPolls)
{
    const struct {
        const char* value;  // nullptr: unset
        bool on;
    } cases[] = {{nullptr, true}, {"", true}, {"1", true}, {"yes", true}, {"0", false}, {"00", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        harness::boot();
        // Set after the boot and before the first dispatch, so each case must see its own value
        // and not one kept from the case before.
        if (c.value) {
            setenv("PSX_DIRTY_ENTRY_POLL", c.value, 1);
        } else {
            unsetenv("PSX_DIRTY_ENTRY_POLL");
        }
        harness::load_code(kRouteCode, {jr(ra), nop});
        CPUState ctx = harness::new_context();
        // Interrupts enabled, together with the mask bit for the hardware line; with i_stat and
        // i_mask agreeing below, one is pending at entry.
        ctx.cop0[PSX_COP0_SR] = 0x401;
        i_stat = 1;
        i_mask = 1;
        harness::run(&ctx, kRouteCode);
        // The return also pumps, so only a first check marked as an entry check, at the entry PC,
        // counts as the poll.
        const bool polled = !g_fakes.checks.empty() && g_fakes.checks[0].at && g_fakes.checks[0].pc == kRouteCode;
        EXPECT_EQ(polled, c.on);
    }
    unsetenv("PSX_DIRTY_ENTRY_POLL");
}

// With nothing pending, 63 entries pass without a poll and the 64th makes one. The restore comes
// after another 63, so the next entry would poll if the count had been kept.
TEST(Route, EntryPollRunsOnEvery64thQuietEntryAndRestartsAfterARestore)
{
    harness::boot();
    harness::load_code(kRouteCode, {jr(ra), nop});
    CPUState ctx = harness::new_context();
    auto entry_polls = [] {
        size_t n = 0;
        for (const auto& c : g_fakes.checks) {
            n += c.at ? 1 : 0;
        }
        return n;
    };
    for (int i = 0; i < 63; ++i) {
        harness::run(&ctx, kRouteCode);
    }
    EXPECT_EQ(entry_polls(), 0u);
    harness::run(&ctx, kRouteCode);
    EXPECT_EQ(entry_polls(), 1u);

    for (int i = 0; i < 63; ++i) {
        harness::run(&ctx, kRouteCode);
    }
    dirty_ram_irq_ambient_resync_after_restore();
    harness::run(&ctx, kRouteCode);
    EXPECT_EQ(entry_polls(), 1u) << "the count started again";
}

TEST(Route, EntryPollThatTakesAnInterruptRunsNothing)
{
    harness::boot();
    harness::load_code(kRouteCode, {addiu(t0, t0, 1), jr(ra), nop});
    // Each check moves the PC, so the entry poll takes the interrupt before the first instruction.
    g_fakes.on_check = [](CPUState* c) { c->pc = 0x80000080; };
    CPUState ctx = harness::new_context();
    ctx.cop0[PSX_COP0_SR] = 0x401;
    i_stat = 4;
    i_mask = 4;
    EXPECT_EQ(dirty_ram_dispatch(&ctx, kRouteCode, 0), 1);
    EXPECT_EQ(ctx.pc, 0x80000080u);
    EXPECT_EQ(ctx.gpr[t0], 0u);
    // The entry counts as a block although none of its instructions ran.
    EXPECT_EQ(g_dirty_ram_blocks_run, 1u);
    EXPECT_EQ(g_dirty_interp_chain_target, 0x80000080u);
}

// ---- recursion limit ------------------------------------------------------------------------------

TEST(RouteDeathTest, RecursionLimitSettingAndTheGuard)
{
    const struct {
        const char* value;  // nullptr: unset
        uint32_t limit;
    } cases[] = {{nullptr, 256}, {"", 256}, {"8", 32}, {"10", 32}, {"31", 32}, {"300", 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        harness::boot();
        if (c.value) {
            setenv("PSX_RECURSION_LIMIT", c.value, 1);
        } else {
            unsetenv("PSX_RECURSION_LIMIT");
        }
        harness::load_code(kRouteCode, {jr(ra), nop});
        CPUState ctx = harness::new_context();
        // The depth may equal the limit; the guard trips at one more, such as 301 for a limit of
        // 300.
        g_psx_dispatch_depth = c.limit;
        EXPECT_EQ(dirty_ram_dispatch(&ctx, kRouteCode, 0), 1) << "at the limit";
        g_psx_dispatch_depth = c.limit + 1;
        // The dispatch ends the process, so it runs in a child, which must exit with code 1 and
        // print the message. The test itself goes on to the next case.
        EXPECT_EXIT(dirty_ram_dispatch(&ctx, kRouteCode, 0), testing::ExitedWithCode(1),
                    "dispatch recursion guard tripped .* runaway self-call");
        // Reset here because a depth above the limit would end the process at the next dispatch.
        g_psx_dispatch_depth = 0;
    }
    unsetenv("PSX_RECURSION_LIMIT");
}

}  // namespace
