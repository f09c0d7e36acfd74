// System calls and traps, recorded. Entering and leaving critical sections are answered in place;
// any other system call is delivered as the runtime delivers it (EPC, CAUSE, the SR mode stack),
// to g_syscall_vector. BREAK and an overflow record what they report and land back in the test by
// a long jump (the frames they skip hold nothing to destroy).
#include "tests/interp/differential/fake_traps.h"

#include "interp/interp_neighbours.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"

std::vector<uint32_t> g_syscall_a0;
uint32_t g_syscall_vector = 0;
std::jmp_buf g_trap_landing;
TrapReport g_trap{};

namespace {

TrapReport report(const CPUState* ctx, TrapKind kind, uint32_t pc, uint32_t code)
{
    return {kind, pc, code, (ctx->cop0[PSX_COP0_CAUSE] & PSX_CAUSE_BD) != 0};
}

}  // namespace

int psx_syscall(CPUState* ctx, uint32_t)
{
    const uint32_t a0 = ctx->gpr[4];
    g_syscall_a0.push_back(a0);
    if (a0 == 1 || a0 == 2) {
        ctx->pc = 0;
        return 0;
    }
    g_trap = report(ctx, TrapKind::Syscall, ctx->pc, 0);
    ctx->cop0[PSX_COP0_EPC] = ctx->pc;
    ctx->cop0[PSX_COP0_CAUSE] = (ctx->cop0[PSX_COP0_CAUSE] & 0xFFFFFF83u) | 0x20u;
    ctx->cop0[PSX_COP0_SR] = psx_sr_push_mode(ctx->cop0[PSX_COP0_SR]);
    ctx->pc = g_syscall_vector;
    return 1;
}

void psx_arith_overflow(CPUState* ctx)
{
    g_trap = report(ctx, TrapKind::Overflow, ctx->pc, 0);
    std::longjmp(g_trap_landing, 1);
}

void psx_break(CPUState* ctx, uint32_t code, uint32_t pc)
{
    g_trap = report(ctx, TrapKind::Break, pc, code);
    std::longjmp(g_trap_landing, 1);
}
