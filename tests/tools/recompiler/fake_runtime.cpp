/*
 * Definitions of runtime entry points that append their arguments to g_fake and return preset
 * answers, so a test can read back what generated code asked for. A break, or the chosen interrupt
 * check, leaves by a long jump through g_fake.escape instead of returning. The landing side must
 * then call fake_land, because the jump skips the code that would have unwound the dispatch and
 * cycle-batch globals.
 */
#include "tests/tools/recompiler/fake_runtime.h"

#include <algorithm>
#include <cstdlib>

#include "interp/dirty_ram_interp.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "runtime/recompiled/psx_runtime.h"
#include "runtime/recompiled/psx_trap_forms.h"
#include "runtime/recompiled/recompiled_neighbours.h"

FakeRuntime g_fake;

void fake_reset() { g_fake = FakeRuntime{}; }

void fake_land()
{
    g_psx_dispatch_depth = 0;
    g_psx_call_bail = 0;
    g_psx_cyc_bb_defer = 0;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
}

namespace {

[[noreturn]] void escape()
{
    // Cleared before the jump, so an armed buffer serves once and cannot be reused after its frame
    // is gone.
    std::jmp_buf* to = g_fake.escape;
    g_fake.escape = nullptr;
    std::longjmp(*to, 1);
}

}  // namespace

void psx_check_interrupts_at(CPUState*, uint32_t resume_pc)
{
    volatile char here = 0;
    const auto sp = reinterpret_cast<uintptr_t>(&here);
    g_fake.stack_low = std::min(g_fake.stack_low, sp);
    g_fake.stack_high = std::max(g_fake.stack_high, sp);
    g_fake.checks.push_back(resume_pc);
    // The list already holds this check, so stop_at_check works as a zero-based index: with 2, the
    // third check makes the size 3 and leaves.
    if (g_fake.escape != nullptr && g_fake.checks.size() > g_fake.stop_at_check) {
        escape();
    }
}

void psx_icache_fetch(CPUState*, uint32_t pc) { g_fake.fetches.push_back(pc); }

int32_t g_psx_precise_slice = 0;
int psx_slice_block_impl(CPUState* ctx, uint32_t pc, uint32_t, int)
{
    g_fake.slice_pcs.push_back(pc);
    if (g_fake.slice_answer) {
        ctx->pc = g_fake.slice_next_pc;
    }
    return g_fake.slice_answer;
}

int psx_syscall(CPUState* ctx, uint32_t)
{
    g_fake.syscall_a0.push_back(ctx->gpr[4]);
    return g_fake.syscall_answer;
}

void psx_break(CPUState*, uint32_t code, uint32_t pc)
{
    g_fake.breaks.push_back({code, pc});
    // With no landing buffer, returning would run on past the BREAK, so the process aborts.
    if (g_fake.escape == nullptr) {
        std::abort();
    }
    escape();
}

void psx_arith_overflow(CPUState* ctx) { g_fake.overflows.push_back(ctx->pc); }

void psx_unaligned_access(CPUState*, uint32_t addr, uint32_t pc) { g_fake.unaligned.push_back({addr, pc}); }

void psx_unknown_dispatch(CPUState* ctx, uint32_t addr, uint32_t phys)
{
    g_fake.unknown.push_back({addr, phys});
    ctx->pc = 0;
}

int dirty_ram_dispatch(CPUState*, uint32_t pc, uint32_t)
{
    g_fake.text_route.push_back(pc);
    return 0;
}

int psx_rfe_mark_escape()
{
    ++g_fake.rfe_marks;
    return 0;
}

bool psx_restore_state_escape()
{
    // The call receives no context, so the pc comes from the watched one, or is 0 when none is
    // set.
    g_fake.restore_escapes.push_back({g_fake.watched != nullptr ? g_fake.watched->pc : 0, g_fake.checks.size()});
    return false;
}
