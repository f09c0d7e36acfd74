// Exception delivery: the interrupt check that generated code, the dispatcher and the interpreter
// run at their boundaries, and the delivery of interrupts to the guest's own handler.
//
// A delivery runs the handler as a nested native call inside the check. The handler's RFE, a
// state restore inside it and a thread switch it makes leave that call by long jumps back to the
// delivery, which then decides which registers the interrupted code continues with; a thread
// switch may also leave the check for good by a long jump to the scheduler.
#pragma once

#include <csetjmp>
#include <cstdint>

struct CPUState;
struct PlatformFiber;

inline constexpr uint32_t PSX_SR_IEC = 1u << 0;
inline constexpr uint32_t PSX_SR_IM2 = 1u << 10;
inline constexpr uint32_t PSX_SR_BEV = 1u << 22;
inline constexpr uint32_t PSX_SR_CU2 = 1u << 30;  // the GTE is usable
inline constexpr uint32_t PSX_SR_SOFT_IRQ_BITS = 0x300u;
inline constexpr uint32_t PSX_CAUSE_EXC_CODE_MASK = 0x7Cu;
// The exception was raised by the instruction in a branch's delay slot; EPC names the branch.
inline constexpr uint32_t PSX_CAUSE_BD = 1u << 31;
inline constexpr uint32_t PSX_EXC_VECTOR_RAM = 0x80000080u;
inline constexpr uint32_t PSX_EXC_VECTOR_ROM = 0xBFC00180u;

// The SR mode stack: entering an exception pushes (KUc/IEc move up by two bits, both cleared);
// RFE pops (bits 0..3 take bits 2..5, bits 4 and 5 become 0).
inline uint32_t psx_sr_push_mode(uint32_t sr) { return (sr & ~0x3Fu) | ((sr << 2) & 0x3Cu); }
inline uint32_t psx_sr_pop_mode(uint32_t sr) { return (sr & ~0x3Fu) | ((sr >> 2) & 0xFu); }

// How the handler left the delivery.
enum PsxExcEscapeReason : uint32_t {
    PSX_EXC_ESCAPE_NONE = 0,
    PSX_EXC_ESCAPE_RFE = 1,
    PSX_EXC_ESCAPE_SWITCH = 2,
    PSX_EXC_ESCAPE_NO_EPC = 3,   // no valid resume PC: the sentinel EPC was used
};

struct IrqContextEntry {
    uint64_t seq;
    uint64_t cycle;
    uint32_t frame;
    uint32_t istat;
    uint32_t imask;
    uint32_t sr;
    uint32_t d44;
    uint32_t cdrom_active;
    uint32_t vblank;
    int32_t dma_depth;
    uint32_t take_pc;
    uint32_t real_epc;
    uint32_t exit_pc;
    uint32_t exit_reason;
    uint32_t same_thread;
    uint32_t restored;
    uint32_t v0_exit;
    uint32_t v0_saved;
    uint32_t v1_exit;
    uint32_t v1_saved;
    uint32_t ra_exit;
    uint32_t ra_saved;
    uint32_t redirects;
    uint32_t entry_sp;
    uint32_t pump_site;
};

inline constexpr uint32_t PSX_IRQCTX_RING_SIZE = 4096;

// A guest exception handler is running.
extern uint32_t in_exception;
extern uint32_t g_exception_real_epc;
extern uint32_t g_exc_escape_reason;
extern uint32_t g_rfe_escape_pending;
extern int32_t g_pending_exception_longjmp;
extern PlatformFiber* g_exception_owner_fiber;
extern uint64_t g_exc_setjmp_epoch;
extern jmp_buf exception_jmpbuf;
// Resume PC of an asynchronous return from exception; the sentinel trap continues there.
extern uint32_t g_async_rfe_resume_pc;
extern IrqContextEntry g_irqctx_ring[PSX_IRQCTX_RING_SIZE];
extern uint64_t g_irqctx_seq;
extern uint64_t g_irq_deliver_count;
extern uint64_t g_vblank_deliver_count;
extern uint64_t g_cdrom_deliver_count;
extern uint64_t g_nestgate_depth;
extern uint64_t g_nestgate_rfepend;
extern uint64_t g_nestgate_escreason;
extern uint64_t g_nestgate_iec;
// Call bails found pending when a handler was entered (cleared there).
extern uint64_t g_exc_entry_bail_anomalies;

// The state that the block-exit check's common passes read and count, kept together so that
// generated code can make those passes inline (psx_check_interrupts_fast_pass in
// runtime/recompiled/psx_runtime.h). The check's module knows the fields under their own names.
// The inline passes start once psx_check_interrupts_at itself has run (after every reset): a
// program that links its own stand-in for the check then sees every pass.
struct PsxIrqFastPath {
    uint64_t entry;                 // checks that chose a path outside a handler
    uint64_t fast_sr;               // a line pending while SR keeps it out
    uint64_t fast_none;             // nothing to do
    uint32_t maintenance;           // fast passes; every 16,384th runs the periodic polls
    uint32_t defer_switch_pending;  // a handler's thread switch waits for a safe point
    uint32_t inline_ok;             // psx_check_interrupts_at has run since the last reset
    // Passes that generated code made from a remembered pass of the same kind: each is also an
    // entry and a pass of its kind, added to those when they are read.
    uint64_t remembered_sr;
    uint64_t remembered_none;
};
extern PsxIrqFastPath g_psx_irq_fast_path;
inline constexpr uint32_t PSX_IRQ_MAINTENANCE_MASK = 0x3FFF;

// The determinism self-check's block-edge poll (interp/psx_selfcheck.h), filled while the check is
// on; none otherwise, which is how the core knows that the check is off.
extern void (*g_psx_selfcheck_poll_hook)(CPUState* ctx, uint32_t pc);

// The check. May not return: a thread switch leaves by a long jump to the scheduler.
void psx_check_interrupts(CPUState* ctx);
// Block-exit form: resume_pc is where the interrupted code continues.
void psx_check_interrupts_at(CPUState* ctx, uint32_t resume_pc);
// Dispatcher-entry form: skipped when this PC was already checked at the current guest time.
void psx_check_interrupts_dispatch_entry(CPUState* ctx, uint32_t pc);
bool psx_interrupts_checked_at_current_cycle(uint32_t pc);
bool psx_interrupt_delivery_needed(CPUState* ctx);
void psx_irq_arm_compiled_resume_pc(uint32_t pc);
void psx_irq_clear_resume_latches();

// Escapes.
int psx_rfe_mark_escape();
void psx_rfe_escape_check(CPUState* ctx);
[[noreturn]] void psx_exception_longjmp();
bool psx_restore_state_escape();
[[noreturn]] void deferred_exception_longjmp(int32_t status, uint32_t pc);

// Queries.
int psx_get_in_exception();
uint32_t psx_last_irq_check_pc();
uint32_t psx_compiled_irq_resume_pc();
uint64_t psx_last_irq_check_cycle();
uint64_t psx_interrupt_total_checks();
uint32_t psx_interrupt_fast_maintenance();
uint64_t psx_exception_setjmp_epoch();
uint32_t psx_irq_resume_context_snapshot_site();
uint32_t psx_irq_resume_context_snapshot_pc();
bool psx_irq_resume_context_snapshot_safe();
bool psx_irq_resume_context_snapshot_safe_at(uint32_t pc);

// Diagnostics; every output pointer may be null.
void psx_get_freeze_diag(uint64_t* out_checks, uint32_t* out_dispatch_count, uint32_t* out_in_exception,
                         uint64_t* out_cooldown_left, uint64_t* out_entries, uint64_t* out_reentry_blocks);
void psx_interrupt_delivery_diag(uint64_t* out_need_defer, uint64_t* out_need_irq, uint64_t* out_skip_none,
                                 uint64_t* out_skip_sr, uint64_t* out_skip_cooldown, uint64_t* out_skip_nested);
void psx_interrupt_check_path_diag(uint64_t* out_entry, uint64_t* out_fast_sr, uint64_t* out_fast_none,
                                   uint64_t* out_total_checks, uint64_t* out_eval, uint64_t* out_delivered);
void interrupts_log_last_vblank_irqctx(const char* label);

// Back to the state after interrupts_init (the interrupt controller calls it at init and after a
// restore).
void psx_exception_state_reset();
// The same, and the switches read again (tests; nothing else calls it).
void psx_exceptions_reset_for_test();
