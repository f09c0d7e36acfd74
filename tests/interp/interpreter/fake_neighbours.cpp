// Scripted exception delivery, system calls, dispatcher call form, bail ledger and overlay loader.
#include "interp/dirty_ram_interp.h"
#include "interp/interp_neighbours.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/exceptions.h"
#include "runtime/recompiled/recompiled_neighbours.h"
#include "tests/interp/interpreter/harness.h"

using harness::g_fakes;

// The record is taken before the hook runs, so it holds the PC the check was given even when
// on_check redirects ctx->pc.
void psx_check_interrupts(CPUState* ctx)
{
    g_fakes.checks.push_back({false, ctx->pc, g_dirty_safe_resume_pc, g_cosim_dirty_pump_site});
    if (g_fakes.on_check) {
        g_fakes.on_check(ctx);
    }
}

void psx_check_interrupts_at(CPUState* ctx, uint32_t resume_pc)
{
    // The PC recorded here is the latched resume_pc argument; ctx->pc may differ and is left out
    // of the record.
    g_fakes.checks.push_back({true, resume_pc, g_dirty_safe_resume_pc, g_cosim_dirty_pump_site});
    if (g_fakes.on_check) {
        g_fakes.on_check(ctx);
    }
}

namespace {

harness::Fakes::Trap trap_site(const CPUState* ctx)
{
    return {ctx->pc, (ctx->cop0[PSX_COP0_CAUSE] & PSX_CAUSE_BD) != 0};
}

}  // namespace

int psx_syscall(CPUState* ctx, uint32_t)
{
    // a0 and the trap site are recorded before on_syscall, which is free to change registers, PC
    // and CAUSE.
    g_fakes.syscalls.push_back(ctx->gpr[4]);
    g_fakes.syscall_sites.push_back(trap_site(ctx));
    if (g_fakes.on_syscall) {
        return g_fakes.on_syscall(ctx);
    }
    ctx->pc = 0;
    return 0;
}

// Returns, as the trap form is prepared for.
void psx_arith_overflow(CPUState* ctx) { g_fakes.overflows.push_back(trap_site(ctx)); }

void psx_dispatch_call(CPUState* ctx, uint32_t target, uint32_t return_pc)
{
    g_fakes.dispatch_calls.push_back({target, return_pc});
    if (g_fakes.on_dispatch_call) {
        g_fakes.on_dispatch_call(ctx, target, return_pc);
    }
}

void psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp)
{
    g_fakes.bails.push_back({site_ra, site_sp, wild_pc, guest_sp});
}

int overlay_loader_is_candidate(uint32_t pc)
{
    // An overlay_pc of 0 means no overlay, so a fresh Fakes claims no PC, not even a pc of 0.
    return g_fakes.overlay_pc != 0 && pc == g_fakes.overlay_pc ? 1 : 0;
}

int overlay_loader_dispatch(CPUState* ctx, uint32_t pc)
{
    // Nothing is recorded and ctx->pc is untouched when the PC is not the scripted one, so
    // overlay_runs lists just the runs that were served.
    if (overlay_loader_is_candidate(pc) == 0) {
        return 0;
    }
    g_fakes.overlay_runs.push_back(pc);
    ctx->pc = g_fakes.overlay_next;
    return 1;
}

int overlay_loader_call_native(CPUState*, uint32_t) { return 0; }
