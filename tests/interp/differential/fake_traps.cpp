// System calls answered in place (the programs only enter and leave critical sections), the
// overflow trap that the translated units reference, and BREAK, which records its code and address
// and lands back in the test (the frames it skips hold nothing to destroy).
#include <csetjmp>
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

std::jmp_buf g_break_landing;
uint32_t g_break_code = 0;
uint32_t g_break_pc = 0;

void psx_break(CPUState*, uint32_t code, uint32_t pc)
{
    g_break_code = code;
    g_break_pc = pc;
    std::longjmp(g_break_landing, 1);
}
