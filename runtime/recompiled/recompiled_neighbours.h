// What the dispatcher, the function-entry trace and BIOS high-level emulation call in other
// subsystems whose own headers do not exist yet. Each line names its owner; once an owner's own
// header exists it declares the same name.
#pragma once

#include <cstdint>

struct CPUState;

// Exception delivery: interrupt checks and the RFE escape. A check may leave by a long jump.
void psx_check_interrupts(CPUState* ctx);
void psx_check_interrupts_at(CPUState* ctx, uint32_t resume_pc);
void psx_check_interrupts_dispatch_entry(CPUState* ctx, uint32_t pc);
void psx_rfe_escape_check(CPUState* ctx);

// System calls and fatal traps: a dispatch to an address without code (sets the context's next PC
// or ends the process), and the wild-PC ledger.
void psx_unknown_dispatch(CPUState* ctx, uint32_t addr, uint32_t phys);
void psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp);

// Scheduler: the active BIOS backend's dispatcher entries; nothing runs while none is active.
void psx_dispatch(CPUState* ctx, uint32_t pc);
void psx_dispatch_call(CPUState* ctx, uint32_t pc, uint32_t return_pc);

// Instruction-cache timing.
void psx_icache_fetch(CPUState* ctx, uint32_t pc);

// CD-ROM: the game's disc speed applies once the game has started; the load accelerator's
// VSync-query hook (non-zero = it performed the call, the compiled function must not run).
void cdrom_notify_game_started();
int psx_vsync_query_hle_try(CPUState* ctx, uint32_t pc);

// Mod runtime: the entry hook, first in the function-entry trace's chain.
void mod_runtime_on_dispatch(uint32_t pc);

// Text translation: looks at the argument registers of every dispatched function.
void text_xlate_on_dispatch(CPUState* ctx, uint32_t pc);
