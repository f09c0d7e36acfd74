// System calls and fatal traps. Generated code turns SYSCALL, BREAK, an overflowing ADD/ADDI, a
// misaligned access and a dispatch to an address without code into calls of these routines.
// Fatal reports go as one line to "psx_crash.txt" in the working directory and end the process
// with exit code 1 through psx_fatal_halt.
#pragma once

#include <cstdint>

struct CPUState;

// Why the last trap left ctx->pc at 0.
enum PsxPc0Reason : int32_t {
    PSX_PC0_NONE = 0,
    PSX_PC0_CHANGE_TO_SELF = 1,
    PSX_PC0_CHANGE_RETURNED = 2,
    PSX_PC0_CRITICAL_SECTION = 3,
    PSX_PC0_NO_CODE = 4,
};

extern int32_t g_pc0_reason;
extern uint64_t g_sentinel_reach_traps;
extern uint32_t g_sentinel_reach_async;
extern uint64_t g_async_rfe_fire_count;
extern uint32_t g_bail_first_wild_pc;
extern uint32_t g_bail_first_site_ra;
extern uint32_t g_bail_first_site_sp;
extern uint32_t g_bail_first_guest_sp;
extern uint32_t g_bail_first_frame;
extern uint32_t g_bail_first_in_exc;
extern uint32_t g_ra_tw_latched;
extern uint32_t g_ra_tw_site;
extern uint32_t g_ra_tw_prev_ra;
extern uint32_t g_ra_tw_pc;
extern uint32_t g_ra_tw_frame;
extern uint32_t g_ra_tw_in_exc;
extern uint32_t g_ra_tw_sp;

// The address a trap reports is the trapping instruction's own, or, when it sits in a branch delay
// slot, the branch's; the caller has then set CAUSE.BD (cleared it otherwise), which delivery keeps.
//
// ctx->pc holds the SYSCALL's address to report. 0: continue after the SYSCALL; 1: control was
// transferred, leave the generated function and continue at ctx->pc.
int psx_syscall(CPUState* ctx, uint32_t ignored);
[[noreturn]] void psx_break(CPUState* ctx, uint32_t code, uint32_t pc);
// Sees every BREAK before it becomes fatal, for a code that a BIOS raises on purpose (the launch
// recognises our BIOS's failed boot this way). A hook that recognises the code ends the process
// itself; when it returns, the BREAK is fatal as always. Null uninstalls.
using PsxBreakHook = void (*)(CPUState* ctx, uint32_t code, uint32_t pc);
void psx_break_set_hook(PsxBreakHook hook);
// ctx->pc holds the faulting instruction's address to report.
void psx_arith_overflow(CPUState* ctx);
void psx_unaligned_access(CPUState* ctx, uint32_t addr, uint32_t pc);
// Sets ctx->pc for a dispatch to addr (physical phys) that has no code, or ends the process.
void psx_unknown_dispatch(CPUState* ctx, uint32_t addr, uint32_t phys);

// One line "%s\n" to psx_crash.txt (created or truncated), then the fatal halt.
[[noreturn]] void trap_crash(const char* message);

// Wild-PC ledger.
void psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp);
void psx_bail_ledger_top(uint32_t* out_site_ra, uint32_t* out_wild_pc, uint32_t* out_site_sp,
                         uint32_t* out_guest_sp, uint64_t* out_count, uint32_t* out_unique);
uint32_t psx_ra_tripwire(CPUState* ctx, uint32_t prev_ra, uint32_t pc, uint32_t site);

// A guest word through the context's read hook (the parity trace's reader).
uint32_t traps_parity_rw(void* ctx, uint32_t addr);

// Back to the power-on state with the switch unread (tests; nothing else calls it).
void psx_traps_reset();
