// System calls answered in place (the programs only enter and leave critical sections), and the
// overflow trap that the translated units reference.
#include <vector>

#include "interp/interp_neighbours.h"
#include "runtime/core/cpu_state.h"

std::vector<uint32_t> g_syscall_a0;

int psx_syscall(CPUState* ctx, uint32_t)
{
    g_syscall_a0.push_back(ctx->gpr[4]);
    ctx->pc = 0;
    return 0;
}

void psx_arith_overflow(CPUState*) {}
