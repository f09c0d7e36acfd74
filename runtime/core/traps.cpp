// Exception delivery, system calls and the scheduler grow here; until they do, no handler is ever
// running, interrupt checks deliver nothing, and a dispatch without code stops the run.
#include "runtime/core/traps.h"

#include <cstdio>

#include "debug/crash_trace.h"
#include "interp/interp_neighbours.h"
#include "runtime/core/cpu_state.h"
#include "runtime/recompiled/psx_bios_registry.h"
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

// What the interpreter reads of exception delivery and the traps before they exist: no check ever
// ran, no handler is running, a SYSCALL has no handler and BREAK is fatal.

uint32_t g_rfe_escape_pending = 0;
uint32_t g_async_rfe_resume_pc = 0;
uint64_t g_async_rfe_fire_count = 0;

bool psx_interrupts_checked_at_current_cycle(uint32_t) { return false; }
int psx_rfe_mark_escape() { return 0; }

void psx_exception_longjmp()
{
    psx_fatal_halt("exception escape with no exception being delivered");
}

int psx_syscall(CPUState* ctx, uint32_t)
{
    static char message[96];
    std::snprintf(message, sizeof(message), "SYSCALL with no handler @ PC=0x%08X", ctx->pc);
    psx_fatal_halt(message);
}

void psx_break(CPUState*, uint32_t code, uint32_t pc)
{
    static char message[96];
    std::snprintf(message, sizeof(message), "BREAK 0x%X @ PC=0x%08X", code, pc);
    psx_fatal_halt(message);
}
