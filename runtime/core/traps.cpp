// Exception delivery, system calls and the scheduler grow here; until they do, no handler is ever
// running, interrupt checks deliver nothing, and a dispatch without code or a trap stops the run.
#include "runtime/core/traps.h"

#include <cstdio>

#include "debug/crash_trace.h"
#include "runtime/core/cpu_state.h"
#include "runtime/recompiled/psx_bios_registry.h"
#include "runtime/recompiled/psx_runtime.h"
#include "runtime/recompiled/recompiled_neighbours.h"

int psx_get_in_exception() { return 0; }

void psx_check_interrupts(CPUState*) {}
void psx_check_interrupts_at(CPUState*, uint32_t) {}
void psx_check_interrupts_dispatch_entry(CPUState*, uint32_t) {}
void psx_rfe_escape_check(CPUState*) {}

void psx_unknown_dispatch(CPUState*, uint32_t addr, uint32_t phys)
{
    static char message[96];
    std::snprintf(message, sizeof(message), "no code for guest address 0x%08X (0x%08X)", addr, phys);
    psx_fatal_halt(message);
}

void psx_bail_record(uint32_t, uint32_t, uint32_t, uint32_t) {}

// Without exception delivery no handler runs: the escapes have nothing to leave, and a trap that
// would enter the guest's handler stops the run instead.
int psx_rfe_mark_escape() { return 0; }
bool psx_restore_state_escape() { return false; }

int psx_syscall(CPUState*, uint32_t)
{
    psx_fatal_halt("system call: exception delivery is not available");
}

void psx_break(CPUState*, uint32_t code, uint32_t pc)
{
    static char message[96];
    std::snprintf(message, sizeof(message), "BREAK 0x%X at 0x%08X", code, pc);
    psx_fatal_halt(message);
}

void psx_arith_overflow(CPUState* ctx)
{
    static char message[96];
    std::snprintf(message, sizeof(message), "arithmetic overflow at 0x%08X", ctx->pc);
    psx_fatal_halt(message);
}

void psx_unaligned_access(CPUState*, uint32_t addr, uint32_t pc)
{
    static char message[96];
    std::snprintf(message, sizeof(message), "misaligned access to 0x%08X at 0x%08X", addr, pc);
    psx_fatal_halt(message);
}

void psx_dispatch(CPUState* ctx, uint32_t pc)
{
    if (psx_bios_active != nullptr && psx_bios_active->dispatch != nullptr) {
        psx_bios_active->dispatch(ctx, pc);
    }
}

void psx_dispatch_call(CPUState* ctx, uint32_t pc, uint32_t return_pc)
{
    if (psx_bios_active != nullptr && psx_bios_active->dispatch_call != nullptr) {
        psx_bios_active->dispatch_call(ctx, pc, return_pc);
    }
}
