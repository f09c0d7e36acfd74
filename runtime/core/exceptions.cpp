/*
 * Decides at a check whether a guest interrupt can be taken and, if so, runs the guest's own
 * exception handler as a nested dispatch. psx_check_interrupts picks a short or full path,
 * evaluate applies the gates, and deliver saves the CPU, enters the handler and puts the host side
 * back. A handler ends by returning or by a long jump through exception_jmpbuf; register_rule then
 * decides whose registers survive. A handler that changed the current thread leads to a jump into
 * the scheduler, at once or at a later check. The resume PC latched for a check becomes the EPC,
 * so callers set it first.
 */
#include "runtime/core/exceptions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "debug/debug_server.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/clock_devices.h"
#include "runtime/core/clock_neighbours.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dma.h"
#include "runtime/core/event_ring.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_fiber.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/trap_neighbours.h"
#include "runtime/core/traps.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "runtime/recompiled/psx_runtime.h"

uint32_t g_exception_real_epc = 0;
uint32_t g_exc_escape_reason = 0;
uint32_t g_rfe_escape_pending = 0;
// Jump status left for the owner fiber when an escape starts on another fiber; 0 when there is
// none.
int32_t g_pending_exception_longjmp = 0;
// The fiber whose stack holds the resume point in exception_jmpbuf. A long jump from another fiber
// would land on a stack that is not its own, so the escapes compare against this first.
PlatformFiber* g_exception_owner_fiber = nullptr;
uint64_t g_exc_setjmp_epoch = 0;
// One buffer serves the innermost delivery. A nested delivery overwrites it, so deliver keeps the
// outer contents in its frame and copies them back.
jmp_buf exception_jmpbuf;
uint32_t g_async_rfe_resume_pc = 0;
IrqContextEntry g_irqctx_ring[PSX_IRQCTX_RING_SIZE];
uint64_t g_irqctx_seq = 0;
uint64_t g_irq_deliver_count = 0;
uint64_t g_vblank_deliver_count = 0;
uint64_t g_cdrom_deliver_count = 0;
// Refusals while a handler runs, split by the first rule in evaluate that matched; one refusal
// raises just one of the four.
uint64_t g_nestgate_depth = 0;
uint64_t g_nestgate_rfepend = 0;
uint64_t g_nestgate_escreason = 0;
uint64_t g_nestgate_iec = 0;
uint64_t g_exc_entry_bail_anomalies = 0;
PsxIrqFastPath g_psx_irq_fast_path{};
void (*g_psx_selfcheck_poll_hook)(CPUState* ctx, uint32_t pc) = nullptr;

namespace {

// Drops the segment bits, so addresses compare by physical location: 0x80010000 and 0xA0010000
// both become 0x00010000.
constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
// A cycle count the clock does not reach in practice, so no address counts as checked after a
// reset.
constexpr uint64_t kNoCheckCycle = ~0ull;
constexpr uint32_t kMaintenanceMask = PSX_IRQ_MAINTENANCE_MASK;  // polls once per 16,384 passes
constexpr uint32_t kUnstickPumpMask = 0xFF;
// Guest cycles that must pass after a delivery before evaluate lets the next one through.
constexpr uint64_t kCooldownNothingAcked = 8192;
constexpr uint64_t kCooldownAcked = 128;
constexpr uint32_t kLineSioBit = 1u << PSX_IRQ_SIO;
constexpr uint32_t kD44Address = 0x80000000u | PSX_D44_WATCH_ADDR;  // its KSEG0 address
constexpr int32_t kExecPhaseCompiled = 3;
constexpr uint32_t kRegV0 = 2;
constexpr uint32_t kRegV1 = 3;
constexpr uint32_t kRegSp = 29;
constexpr uint32_t kRegRa = 31;
constexpr uint32_t kRomWindowLo = 0x1FC00000u;
constexpr uint32_t kRomWindowHi = 0x1FC7FFFFu;
constexpr uint32_t kNotRamBits = 0x1FE00000u;   // physical bits 21..28

// Gate reasons; the event detail is the low byte.
constexpr uint16_t kGateNone = 0;
constexpr uint16_t kGateDelivered = 0x100;
constexpr uint16_t kGateNesting = 0x201;
constexpr uint16_t kGateCooldown = 0x202;
constexpr uint16_t kGateInterruptsOff = 0x203;
constexpr uint16_t kGateNotDeliverable = 0x204;

// Kinds of restore events reported to the debugger.
constexpr int32_t kRestoreLanded = 0;
constexpr int32_t kRestoreEscape = 1;
constexpr int32_t kRestoreExceptionJump = 2;

uint32_t s_compiled_interrupt_resume_pc = 0;
uint32_t s_last_interrupt_check_pc = 0;
uint64_t s_last_interrupt_check_cycle = kNoCheckCycle;

int32_t exception_nest_depth = 0;
uint64_t exception_entries_total = 0;
uint64_t exception_reentry_blocks = 0;
uint64_t post_exception_cooldown_until = 0;

// Bound to a field of g_psx_irq_fast_path, as are the references below, so a write here is also
// seen by whoever reads that structure directly.
uint32_t& s_defer_switch_pending = g_psx_irq_fast_path.defer_switch_pending;
uint32_t s_defer_switch_from = 0;
uint32_t s_defer_switch_target = 0;

uint64_t total_checks = 0;
uint32_t& s_fast_maintenance = g_psx_irq_fast_path.maintenance;
uint64_t& s_irq_path_entry = g_psx_irq_fast_path.entry;
uint64_t& s_irq_path_fast_sr = g_psx_irq_fast_path.fast_sr;
uint64_t& s_irq_path_fast_none = g_psx_irq_fast_path.fast_none;
uint64_t s_irq_path_eval = 0;
uint64_t s_need_irq = 0;
uint64_t s_need_defer = 0;
uint64_t s_skip_none = 0;
uint64_t s_skip_sr = 0;
uint64_t s_skip_cooldown = 0;
uint64_t s_skip_nested = 0;
// The last gate outcome. refuse compares against it so that a run of equal refusals makes one
// event; the starting value matches no gate, so the first refusal is logged.
uint16_t s_last = 0xFFFF;
uint32_t s_last_istat = 0;

int s_clear_resume_latch = -1;
int s_same_thread_mode = -2;   // -2 unread
int s_defer_switch = -1;

// The innermost delivery in progress: the escapes land in it.
CPUState* s_exc_ctx = nullptr;
IrqContextEntry* s_exc_rec = nullptr;
// What the current delivery's handler started with and its landings put back.
struct HandlerStart {
    InterpTransientState interp;
    int32_t bb_defer;   // generated-function nesting depth
};
// Points into the DeliveryFrame on deliver's stack, so it is valid only while that call runs.
const HandlerStart* s_exc_start = nullptr;

uint32_t& sr_of(CPUState* ctx) { return ctx->cop0[PSX_COP0_SR]; }
uint32_t& cause_of(CPUState* ctx) { return ctx->cop0[PSX_COP0_CAUSE]; }

bool line_pending() { return (i_stat & i_mask) != 0; }
// A software interrupt's request bit in Cause and its mask bit in SR have the same position, so
// one AND yields the requests that are unmasked. The global enable is not looked at here.
uint32_t soft_pending(CPUState* ctx) { return cause_of(ctx) & sr_of(ctx) & PSX_SR_SOFT_IRQ_BITS; }

bool clear_resume_latch_on()
{
    if (s_clear_resume_latch < 0) {
        int64_t n = 1;
        psx_parse_atoi(psx_env_get("PSX_EXC_CLEAR_RESUME_LATCH"), &n);
        s_clear_resume_latch = n != 0 ? 1 : 0;
    }
    return s_clear_resume_latch != 0;
}

// Yields a mode from 0 to 3 for register_rule. The variable is read once; -1, an unparsed text or
// a number outside -1..3 selects the automatic choice.
int same_thread_restore_mode()
{
    if (s_same_thread_mode == -2) {
        int64_t n = 0;
        const bool ok = psx_parse_atoi(psx_env_get("PSX_SAME_THREAD_RESTORE"), &n);
        s_same_thread_mode = ok && n >= -1 && n <= 3 ? static_cast<int>(n) : -1;
    }
    if (s_same_thread_mode >= 0) {
        return s_same_thread_mode;
    }
    // Worked out afresh on each call, because netplay or the self-check hook may come and go after
    // the variable was cached.
    return psx_netplay_active() || g_psx_selfcheck_poll_hook != nullptr ? 3 : 1;
}

bool defer_switch_on() { return psx_env_switch(&s_defer_switch, "PSX_DEFER_SWITCH", PsxSwitchRule::OnUnlessZero); }

void lower_suppression()
{
    // Stops at zero, since the early returns of psx_check_interrupts lower the count without
    // having raised it.
    if (g_ls_suppress_record > 0) {
        --g_ls_suppress_record;
    }
}

void latch_check()
{
    // The interpreter's resume address wins over the one armed by compiled code. This pair of PC
    // and cycle is what psx_interrupts_checked_at_current_cycle compares, and the PC is also where
    // run_deferred_switch resumes the old thread.
    s_last_interrupt_check_pc = g_dirty_safe_resume_pc != 0 ? g_dirty_safe_resume_pc : s_compiled_interrupt_resume_pc;
    s_last_interrupt_check_cycle = psx_get_cycle_count();
}

void run_polls(CPUState* ctx, uint32_t pc)
{
    savestate_poll(ctx, pc);
    psx_netplay_poll_snap(ctx, pc);
    if (g_psx_selfcheck_poll_hook != nullptr) {
        g_psx_selfcheck_poll_hook(ctx, pc);
    }
    psx_rewind_poll(ctx, pc);
}

void maintenance(CPUState* ctx)
{
    // The short paths have a counter of their own, apart from total_checks, so polls and the debug
    // server are still served when no check ever gets as far as evaluate.
    if ((++s_fast_maintenance & kMaintenanceMask) == 0) {
        run_polls(ctx, s_compiled_interrupt_resume_pc);
        debug_server_poll();
    }
}

void refuse(uint16_t reason)
{
    if (s_last != reason) {
        s_last = reason;
        event_ring_record(PSX_EV_IRQ_GATE, reason & 0xFF);
    }
    lower_suppression();
}

// In the ROM window the address must be one that can be dispatched; elsewhere it must lie in the
// low 2 MB. 0x80012344 has physical address 0x00012344 and passes, 0x80200000 has bit 21 set and
// fails. Zero passes as well, and register_rule has a case for an EPC of 0.
bool epc_candidate_valid(uint32_t pc)
{
    if (pc & 3) {
        return false;
    }
    const uint32_t phys = pc & kPhysMask;
    if (phys >= kRomWindowLo && phys <= kRomWindowHi) {
        return psx_is_dispatchable(pc);
    }
    return (phys & kNotRamBits) == 0;
}

// The guest handler: the ROM vector while BEV is set, else the address that the lui/addiu pair at
// the RAM vector builds, with the addiu's register set as those two instructions would set it.
uint32_t handler_address(CPUState* ctx)
{
    if (sr_of(ctx) & PSX_SR_BEV) {
        return PSX_EXC_VECTOR_ROM;
    }
    const uint32_t lui = ctx->read_word(PSX_EXC_VECTOR_RAM);
    const uint32_t addiu = ctx->read_word(PSX_EXC_VECTOR_RAM + 4);
    // The second immediate is signed, as addiu treats it: 0x8001 with 0xFFF0 gives 0x80010000 -
    // 0x10 = 0x8000FFF0.
    const uint32_t handler = ((lui & 0xFFFFu) << 16) + static_cast<uint32_t>(static_cast<int16_t>(addiu & 0xFFFFu));
    const uint32_t rt = (addiu >> 16) & 31;
    // Register 0 reads as zero on a MIPS CPU and must not be overwritten.
    if (rt != 0) {
        ctx->gpr[rt] = handler;
    }
    return handler;
}

void report_thread_event(int32_t kind, CPUState* ctx, uint32_t a, uint32_t b, uint32_t value)
{
    psx_sched_thread_event(kind, ctx, a, b, value);
}

// Does not return: the scheduler picks up g_sched_escape where its setjmp stands. The frames in
// between are skipped, including the one in check_at that would put the resume PC back, so the old
// thread's PC is cleared here. g_scheduler_jmpbuf must be live, which is why callers test
// g_in_scheduler_run first.
[[noreturn]] void switch_threads_now(CPUState* ctx, uint32_t target, int32_t event, uint32_t from, uint32_t pc)
{
    s_compiled_interrupt_resume_pc = 0;
    g_dirty_interp_active = 0;
    g_sched_escape = PsxSchedEscape{PSX_SCHED_SWITCH, target, 0};
    report_thread_event(event, ctx, from, target, pc);
    longjmp(g_scheduler_jmpbuf, 1);
}

// A thread switch that a handler made, deferred to a point where the interrupted thread can be
// saved with a dispatchable resume PC. False when the overlay loader asks the check to return.
bool run_deferred_switch(CPUState* ctx)
{
    if (!s_defer_switch_pending || !psx_hle_scheduler_enabled()) {
        return true;
    }
    const uint32_t from = s_defer_switch_from;
    const uint32_t target = s_defer_switch_target;
    // The guest has left the interrupted thread by itself, or an address is missing. Making the
    // switch now would save the wrong registers into the old thread's TCB, so the request is
    // dropped and reported.
    if (from == 0 || target == 0 || psx_sched_current_tcb(ctx) != from) {
        s_defer_switch_pending = 0;
        s_defer_switch_from = 0;
        s_defer_switch_target = 0;
        report_thread_event(PSX_TEV_DEFERRED_SWITCH_STALE, ctx, from, target, s_last_interrupt_check_pc);
        return true;
    }
    // This address is written to the TCB as the place where the old thread goes on, so it has to
    // be aligned and dispatchable. If it is not, the request stays pending and a later full check
    // tries again.
    const uint32_t pc = s_last_interrupt_check_pc;
    // Only with the scheduler loop to land in; otherwise the switch waits.
    if ((pc & 3) != 0 || !psx_is_dispatchable(pc) || g_cosim_dirty_pump_site != 0 || !g_in_scheduler_run) {
        return true;
    }
    if (overlay_loader_shadow_native_thread_switch_bail()) {
        return false;
    }
    // Cleared before the jump, as nothing after it runs; a request left standing would be looked
    // at again in the new thread.
    s_defer_switch_pending = 0;
    s_defer_switch_from = 0;
    s_defer_switch_target = 0;
    // The registers still belong to the old thread here, so they are saved before the
    // current-thread pointer moves.
    psx_save_context_to_tcb(ctx, from, pc);
    psx_sched_set_current_tcb(ctx, target);
    switch_threads_now(ctx, target, PSX_TEV_DEFERRED_SWITCH_ESCAPE, from, pc);
}

void log_landing(CPUState* ctx, int status)
{
    debug_server_log_restore_event(kRestoreLanded, ctx->pc, static_cast<uint32_t>(status));
}

// What the frames the long jump skipped would have put back on their way out.
void land_after_escape()
{
    g_psx_dispatch_depth = 0;
    // The handler's generated functions opened nesting levels that they never closed: what they
    // charged goes to the clock now, then the depth is the one the delivery started at.
    psx_cyc_batch_flush();
    g_psx_cyc_bb_defer = s_exc_start->bb_defer;
    interp_reset_transient_state(&s_exc_start->interp);
}

// The handler's nested dispatch under the delivery's resume point. Everything it needs after a
// long jump lives in module state, nothing in locals.
__attribute__((noinline)) void run_handler(uint32_t handler)
{
    // setjmp yields 0 on the direct pass, then the status given to longjmp: 1 ends the handler, 2
    // follows a restored state. The buffer stays usable while this function has not returned, so
    // the second dispatch below can land here again.
    switch (setjmp(exception_jmpbuf)) {
    case 0:
        psx_dispatch(s_exc_ctx, handler);
        return;
    case 2:
        // A state was restored inside the handler: dispatch afresh where it left the PC.
        ++s_exc_rec->redirects;
        land_after_escape();
        log_landing(s_exc_ctx, 2);
        psx_dispatch(s_exc_ctx, s_exc_ctx->pc);
        return;
    default:
        land_after_escape();
        log_landing(s_exc_ctx, 1);
        return;
    }
}

// Keep leaves the registers as the handler left them. The other three put the saved set back:
// Restore and RestoreSameThread differ only in the record they leave, while SameThreadResume also
// adjusts the PC.
enum class RegisterRule { Keep, Restore, RestoreSameThread, SameThreadResume };

// Chooses from the mode and how the handler ended. A delivery without a usable EPC starts with
// reason NO_EPC and keeps it on a plain return, which restores in each mode; after a real escape
// psx_rfe_escape_check has turned it into RFE, so sentinel and left hold together. back means that
// the PC returned to the EPC, same that the thread did not change.
RegisterRule register_rule(int mode, uint32_t reason, uint32_t epc, bool same, bool back)
{
    const bool sentinel = epc == PSX_EXCEPTION_SENTINEL;
    const bool left = reason == PSX_EXC_ESCAPE_RFE || reason == PSX_EXC_ESCAPE_SWITCH;
    const bool no_epc = reason == PSX_EXC_ESCAPE_NO_EPC;
    switch (mode) {
    // Restores only for deliveries that had no real EPC; with a real one the handler's own
    // register restore stands.
    case 0:
        if (sentinel && same && left) {
            return RegisterRule::SameThreadResume;
        }
        return no_epc ? RegisterRule::Restore : RegisterRule::Keep;
    case 2:
        if (no_epc) {
            return RegisterRule::Restore;
        }
        if (epc == 0) {
            return RegisterRule::Keep;
        }
        if (sentinel && same && left) {
            return RegisterRule::SameThreadResume;
        }
        // Stricter than mode 1: the PC must be back at the EPC and the thread must be the same.
        return back && same ? RegisterRule::RestoreSameThread : RegisterRule::Keep;
    // Goes by the thread alone: an escape within one thread restores even if the PC ended
    // elsewhere, and an escape into another thread keeps that thread's registers.
    case 3:
        if (left) {
            if (!same) {
                return RegisterRule::Keep;
            }
            return sentinel ? RegisterRule::SameThreadResume : RegisterRule::RestoreSameThread;
        }
        return no_epc ? RegisterRule::Restore : RegisterRule::Keep;
    default:   // 1
        if (no_epc) {
            return RegisterRule::Restore;
        }
        if (epc == 0) {
            return RegisterRule::Keep;
        }
        if (sentinel && same && left) {
            return RegisterRule::SameThreadResume;
        }
        // Goes by the PC alone. With EPC 0x80012340 and a final PC of 0x00012340 only segment bits
        // differ, so back holds and the saved registers return.
        return back ? RegisterRule::RestoreSameThread : RegisterRule::Keep;
    }
}

// What a delivery keeps across the handler. Written before the handler runs, read after.
struct DeliveryFrame {
    uint32_t gpr[32];
    uint32_t hi;
    uint32_t lo;
    uint32_t sr_before;
    uint32_t prev_in_exception;
    uint32_t istat_at_entry;
    uint32_t epc;
    uint32_t tcb_before;
    PlatformFiber* owner_prev;
    int32_t pending_prev;
    int32_t interp_active_prev;
    uint32_t safe_resume_prev;
    int32_t phase_prev;
    uint32_t depth_prev;
    jmp_buf jmp_prev;
    CPUState* ctx_prev;
    IrqContextEntry* rec_prev;
    HandlerStart start;
    const HandlerStart* start_prev;
};

// Opens the next slot of a ring whose size must be a power of two. It is filled before deliver
// changes SR, so the record shows the guest's own value; the exit fields are added by
// apply_register_rule.
IrqContextEntry* open_irqctx_record(CPUState* ctx)
{
    IrqContextEntry* rec = &g_irqctx_ring[g_irqctx_seq & (PSX_IRQCTX_RING_SIZE - 1)];
    *rec = IrqContextEntry{};
    rec->seq = g_irqctx_seq++;
    rec->cycle = psx_get_cycle_count();
    rec->frame = static_cast<uint32_t>(s_frame_count);
    rec->istat = i_stat;
    rec->imask = i_mask;
    rec->sr = sr_of(ctx);
    rec->d44 = ctx->read_word(kD44Address);
    rec->cdrom_active = dma_cdrom_transfer_active() ? 1 : 0;
    rec->vblank = i_stat & i_mask & 1;
    rec->dma_depth = g_dma_exec_depth;
    return rec;
}

void apply_register_rule(CPUState* ctx, const DeliveryFrame& f, IrqContextEntry* rec)
{
    const uint32_t reason = g_exc_escape_reason;
    // Compared after the handler ran. A zero TCB address on entry means that no thread was known,
    // and that never counts as the same thread.
    const bool same = f.tcb_before != 0 && f.tcb_before == psx_sched_current_tcb(ctx);
    const bool back = ((ctx->pc ^ f.epc) & kPhysMask) == 0;
    const RegisterRule rule = register_rule(same_thread_restore_mode(), reason, f.epc, same, back);
    // The exit values are taken before the copy below overwrites them, so the log shows both sets
    // whichever rule applies.
    rec->exit_pc = ctx->pc;
    rec->exit_reason = reason;
    rec->v0_exit = ctx->gpr[kRegV0];
    rec->v0_saved = f.gpr[kRegV0];
    rec->v1_exit = ctx->gpr[kRegV1];
    rec->v1_saved = f.gpr[kRegV1];
    rec->ra_exit = ctx->gpr[kRegRa];
    rec->ra_saved = f.gpr[kRegRa];
    if (rule == RegisterRule::Keep) {
        return;
    }
    std::memcpy(ctx->gpr, f.gpr, sizeof ctx->gpr);
    ctx->hi = f.hi;
    ctx->lo = f.lo;
    rec->restored = 1;
    rec->same_thread = rule == RegisterRule::Restore ? 0 : 1;
    if (rule == RegisterRule::SameThreadResume) {
        // With a top-level resume the PC has to name the place to go on: the address armed for
        // compiled code, else that of the last check, and if both are zero the PC stays. In other
        // cases it becomes 0.
        if (g_sched_top_level_resume) {
            const uint32_t pc = s_compiled_interrupt_resume_pc != 0 ? s_compiled_interrupt_resume_pc
                                                                    : s_last_interrupt_check_pc;
            if (pc != 0) {
                ctx->pc = pc;
            }
        } else {
            ctx->pc = 0;
        }
    }
}

// A handler that made another thread current: defer the switch to a safe point, or switch now.
// False when the overlay loader asks the check to return at once.
bool follow_handler_thread_switch(CPUState* ctx, const DeliveryFrame& f)
{
    // A nested delivery leaves the matter to the outermost one, which compares the current thread
    // with its own starting thread once its handler is done.
    if (f.prev_in_exception || !psx_hle_scheduler_enabled()) {
        return true;
    }
    const uint32_t after = psx_sched_current_tcb(ctx);
    if (f.tcb_before == 0 || after == 0 || after == f.tcb_before ||
        ctx->read_word(after + PSX_TCB_STATUS) != PSX_TCB_STATUS_IN_USE) {
        return true;
    }
    if (overlay_loader_shadow_native_thread_switch_bail()) {
        return false;
    }
    const uint32_t epc = f.epc;
    // Nonzero depths mean that host frames of the old thread are still open below this call. An
    // immediate jump would discard them, so deferring is considered only then. The EPC must also
    // lie above the first 64 KB: 0x80008000 does not qualify, 0x80012340 does.
    const bool nested = g_psx_dispatch_depth != 0 || g_call_unit_depth != 0;
    if (defer_switch_on() && (epc & 0x1FFF0000u) != 0 && nested && (epc & 3) == 0 && psx_is_dispatchable(epc)) {
        // Undoes the handler's switch: registers, SR, PC and current thread return to the
        // interrupted thread, which runs on as if nothing had changed. run_deferred_switch later
        // saves its state and makes the switch for real.
        std::memcpy(ctx->gpr, f.gpr, sizeof ctx->gpr);
        ctx->hi = f.hi;
        ctx->lo = f.lo;
        sr_of(ctx) = f.sr_before;
        ctx->pc = epc;
        psx_sched_set_current_tcb(ctx, f.tcb_before);
        s_defer_switch_from = f.tcb_before;
        s_defer_switch_target = after;
        s_defer_switch_pending = 1;
        s_compiled_interrupt_resume_pc = 0;
        report_thread_event(PSX_TEV_INEXC_SWITCH_DEFER, ctx, f.tcb_before, after, epc);
        return true;
    }
    if (!g_in_scheduler_run) {
        // Returning into the old thread while the guest's current-thread pointer names the new
        // one would run the wrong thread on: stop instead.
        char message[160];
        std::snprintf(message, sizeof message,
                      "exception handler switched threads (TCB 0x%08X -> 0x%08X, EPC 0x%08X) outside the "
                      "scheduler: the switch cannot be made",
                      f.tcb_before, after, epc);
        trap_crash(message);
    }
    switch_threads_now(ctx, after, PSX_TEV_INEXC_SWITCH_ESCAPE, f.tcb_before, epc);
    return true;
}

// Runs one delivery from start to end. It performs the CPU's exception entry, saves the guest
// registers and the host state in a local frame, runs the handler, then undoes the host part in
// full and the guest part as register_rule says. The frame belongs to this function and not to the
// one that calls setjmp, so its values hold after a long jump.
void deliver(CPUState* ctx)
{
    DeliveryFrame f;
    const uint32_t latched = g_dirty_safe_resume_pc != 0 ? g_dirty_safe_resume_pc : s_compiled_interrupt_resume_pc;
    event_ring_record_aux(PSX_EV_IRQ_DELIVER, 0, latched);
    s_last = kGateDelivered;
    const uint32_t pending = i_stat & i_mask;
    ++g_irq_deliver_count;
    if (pending & (1u << PSX_IRQ_VBLANK)) {
        ++g_vblank_deliver_count;
    }
    if (pending & (1u << PSX_IRQ_CDROM)) {
        ++g_cdrom_deliver_count;
    }
    IrqContextEntry* rec = open_irqctx_record(ctx);
    ls_note_exception_entry();

    // The old values are kept so that a nested delivery gives the outer one its state back;
    // in_exception thus drops to 0 only at the outermost end.
    f.prev_in_exception = in_exception;
    f.istat_at_entry = i_stat;
    f.sr_before = sr_of(ctx);
    in_exception = 1;
    ++exception_nest_depth;
    ++exception_entries_total;
    // Code 0, interrupt; taken between instructions, never in a delay slot.
    cause_of(ctx) &= ~(PSX_CAUSE_EXC_CODE_MASK | PSX_CAUSE_BD);
    psx_irq_refresh_cause_ip2();
    g_rfe_escape_pending = 0;
    // Entry pushes the mode bits as the R3000 does, which leaves IEC clear in the handler. Further
    // interrupts wait until the handler enables them or executes RFE.
    sr_of(ctx) = psx_sr_push_mode(sr_of(ctx));

    // Without a latched address, a top-level resume can still take the CPU's own PC; otherwise the
    // zero goes on to the test below.
    uint32_t candidate = latched;
    if (candidate == 0 && g_sched_top_level_resume) {
        candidate = ctx->pc;
    }
    if (epc_candidate_valid(candidate)) {
        f.epc = candidate;
        g_exc_escape_reason = PSX_EXC_ESCAPE_NONE;
    } else {
        // No usable return address: a zero word, which is a MIPS nop, is put at the sentinel and
        // EPC points to it. psx_rfe_escape_check does not jump for that PC, so the handler ends by
        // returning, and the reason set here has the registers restored.
        ctx->write_word(PSX_EXCEPTION_SENTINEL, 0);
        f.epc = PSX_EXCEPTION_SENTINEL;
        g_exc_escape_reason = PSX_EXC_ESCAPE_NO_EPC;
    }
    ctx->cop0[PSX_COP0_EPC] = f.epc;
    g_exception_real_epc = f.epc;
    rec->take_pc = candidate;
    rec->real_epc = f.epc;
    rec->entry_sp = ctx->gpr[kRegSp];
    rec->pump_site = static_cast<uint32_t>(g_cosim_dirty_pump_site);

    // Copied before handler_address, which writes the handler's address into a register; the saved
    // set must hold the interrupted program's values.
    std::memcpy(f.gpr, ctx->gpr, sizeof f.gpr);
    f.hi = ctx->hi;
    f.lo = ctx->lo;
    f.tcb_before = psx_sched_current_tcb(ctx);
    const uint32_t handler = handler_address(ctx);

    f.owner_prev = g_exception_owner_fiber;
    g_exception_owner_fiber = psx_fiber_current();
    f.pending_prev = g_pending_exception_longjmp;
    g_pending_exception_longjmp = 0;
    // A bail request left from before would make the handler's calls unwind at once, so it is
    // dropped and counted.
    if (g_psx_call_bail) {
        g_psx_call_bail = 0;
        ++g_exc_entry_bail_anomalies;
    }
    f.interp_active_prev = g_dirty_interp_active;
    g_dirty_interp_active = 0;
    f.safe_resume_prev = g_dirty_safe_resume_pc;
    if (clear_resume_latch_on()) {
        g_dirty_safe_resume_pc = 0;
    }
    // jmp_buf is an array type and cannot be assigned, hence the copy.
    std::memcpy(f.jmp_prev, exception_jmpbuf, sizeof(jmp_buf));
    f.phase_prev = g_exec_phase;
    g_exec_phase = kExecPhaseCompiled;
    f.depth_prev = g_psx_dispatch_depth;
    g_psx_dispatch_depth = 0;
    // Numbers each resume point; the escapes pass it to overlay_loader_shadow_escape_fixup before
    // they jump.
    ++g_exc_setjmp_epoch;
    f.ctx_prev = s_exc_ctx;
    f.rec_prev = s_exc_rec;
    f.start_prev = s_exc_start;
    f.start.interp = interp_transient_state();
    f.start.bb_defer = g_psx_cyc_bb_defer;
    s_exc_ctx = ctx;
    s_exc_rec = rec;
    s_exc_start = &f.start;

    run_handler(handler);

    // Reached for each way the handler can end, since the long jumps land inside run_handler,
    // which then returns here. What was saved above must be put back here, or an outer delivery
    // would go on with this one's state.
    s_exc_ctx = f.ctx_prev;
    s_exc_rec = f.rec_prev;
    s_exc_start = f.start_prev;
    g_exception_owner_fiber = f.owner_prev;
    g_pending_exception_longjmp = f.pending_prev;
    g_dirty_interp_active = f.interp_active_prev;
    if (clear_resume_latch_on()) {
        g_dirty_safe_resume_pc = f.safe_resume_prev;
    }
    std::memcpy(exception_jmpbuf, f.jmp_prev, sizeof(jmp_buf));
    g_exec_phase = f.phase_prev;
    g_psx_dispatch_depth = f.depth_prev;

    // Reads g_exc_escape_reason, so it must come before the reset below.
    apply_register_rule(ctx, f, rec);

    g_rfe_escape_pending = 0;
    g_exc_escape_reason = PSX_EXC_ESCAPE_NONE;
    // None of the register rules touches SR, so a clear IEC still shows that the mode bits pushed
    // on entry were not popped.
    if ((sr_of(ctx) & PSX_SR_IEC) == 0) {
        sr_of(ctx) = psx_sr_pop_mode(sr_of(ctx));   // the handler left without RFE
    }
    in_exception = f.prev_in_exception;
    if (exception_nest_depth > 0) {
        --exception_nest_depth;
    }

    // A handler that acknowledged nothing would be entered again at once. The serial port's line
    // never waits: pads and memory cards answer byte by byte.
    const uint64_t now = psx_get_cycle_count();
    const uint32_t pending_now = i_stat & i_mask;
    // With i_stat at 0x01 on entry and still 0x01 and unmasked now, the next delivery waits 8,192
    // cycles; if the handler cleared it, 128. This test comes before the serial one, so an
    // unchanged i_stat takes the long wait whichever line is up.
    if (pending_now != 0 && i_stat == f.istat_at_entry) {
        post_exception_cooldown_until = now + kCooldownNothingAcked;
    } else if (((f.istat_at_entry & ~i_stat) & kLineSioBit) != 0 || (pending_now & kLineSioBit) != 0) {
        post_exception_cooldown_until = 0;
    } else {
        post_exception_cooldown_until = now + kCooldownAcked;
    }
    // Done before the thread switch, which may jump away and not come back.
    lower_suppression();

    if (!follow_handler_thread_switch(ctx, f)) {
        lower_suppression();
    }
}

// Applies the gates in a fixed order: nothing pending, nesting, cooldown, interrupts off, line
// masked. Callers have raised the suppression count, and each way out lowers it: directly, through
// refuse or in deliver. full_path only decides whether a changed i_stat is logged.
void evaluate(CPUState* ctx, bool full_path)
{
    if (full_path && i_stat != s_last_istat) {
        s_last_istat = i_stat;
        event_ring_record(PSX_EV_ISTAT_CHANGE, 0);
    }
    ++s_irq_path_eval;
    const bool line = line_pending();
    const uint32_t soft = soft_pending(ctx);
    if (!line && soft == 0) {
        // Set without an event, so the next refusal is logged even if it repeats the one before.
        s_last = kGateNone;
        lower_suppression();
        return;
    }
    const uint32_t sr = sr_of(ctx);
    // A handler can be interrupted only if it enabled interrupts itself and no escape is under
    // way. The depth is 1 in the first handler and 2 in one nested in it, so a third level is
    // refused.
    if (in_exception) {
        uint64_t* gate = nullptr;
        if (exception_nest_depth > 1) {
            gate = &g_nestgate_depth;
        } else if (g_rfe_escape_pending) {
            gate = &g_nestgate_rfepend;
        } else if (g_exc_escape_reason != 0) {
            gate = &g_nestgate_escreason;
        } else if ((sr & PSX_SR_IEC) == 0) {
            gate = &g_nestgate_iec;
        }
        if (gate) {
            ++*gate;
            ++exception_reentry_blocks;
            refuse(kGateNesting);
            return;
        }
    }
    if (post_exception_cooldown_until != 0) {
        if (psx_get_cycle_count() < post_exception_cooldown_until) {
            refuse(kGateCooldown);
            return;
        }
        // Zero means no cooldown, so later checks skip the clock read.
        post_exception_cooldown_until = 0;
    }
    // Inside a handler the nesting gate has already tested IEC.
    if (!in_exception && (sr & PSX_SR_IEC) == 0) {
        refuse(kGateInterruptsOff);
        return;
    }
    if (!((line && (sr & PSX_SR_IM2)) || soft != 0)) {
        refuse(kGateNotDeliverable);
        return;
    }
    deliver(ctx);
}

// The complete check, needed when a switch is waiting, only a software interrupt is pending, or a
// handler has enabled interrupts. The vblank is serviced before the pending lines are tested, so
// one raised here is seen by this same check.
void full_path(CPUState* ctx)
{
    latch_check();
    ++g_ls_suppress_record;
    ++total_checks;
    if ((total_checks & kMaintenanceMask) == 0) {
        debug_server_poll();
    }
    if ((total_checks & kUnstickPumpMask) == 0) {
        clock_sio_card_unstick_pump();
    }
    interrupts_note_sio_progress();
    if (!in_exception) {
        interrupts_service_vblank();   // a vblank held back while a handler ran is raised here
    }
    if (!line_pending()) {
        psx_idle_note_check(ctx, s_last_interrupt_check_pc);
    }
    // Polls and thread switches are kept out of handlers, whose resume point and saved state live
    // on the host stack.
    if (!in_exception) {
        run_polls(ctx, s_last_interrupt_check_pc);
        if (!run_deferred_switch(ctx)) {
            lower_suppression();
            return;
        }
        interrupts_count_dispatch();
    }
    evaluate(ctx, true);
}

// The launch-time and after-restore reset reaches this module through the interrupt controller.
const bool s_reset_installed = (interrupts_set_exception_reset_hook(psx_exception_state_reset), true);

}  // namespace

void psx_check_interrupts(CPUState* ctx)
{
    // Brings the clock up to date first: the latched cycle and the cooldown test both read it.
    psx_cyc_batch_flush();
    ++g_poll_skip_epoch;  // the runtime's own check may deliver, poll or switch
    ++s_irq_path_entry;
    const uint32_t sr = sr_of(ctx);
    // Interrupts are off inside the handler, so nothing can be delivered, and this return skips
    // polls and counters too.
    if (in_exception) {
        if ((sr & PSX_SR_IEC) == 0) {
            lower_suppression();
            return;
        }
        full_path(ctx);
        return;
    }
    // A hardware line needs both bits, so with either one clear the gates need not be walked. A
    // waiting switch goes on to full_path, the one place that carries it out.
    if (!s_defer_switch_pending && line_pending() && (sr & (PSX_SR_IEC | PSX_SR_IM2)) != (PSX_SR_IEC | PSX_SR_IM2)) {
        ++s_irq_path_fast_sr;
        maintenance(ctx);
        lower_suppression();
        return;
    }
    if (!line_pending() && soft_pending(ctx) == 0 && !s_defer_switch_pending) {
        bool woke = false;
        if (psx_idle_skip_is_enabled()) {
            latch_check();
            psx_idle_note_check(ctx, s_last_interrupt_check_pc);
            // Tested again in case the idle check raised a line; if so, the pass goes on to
            // evaluate instead of ending here.
            woke = line_pending();
        }
        if (!woke) {
            ++s_irq_path_fast_none;
            maintenance(ctx);
            lower_suppression();
            return;
        }
    }
    // The usual route to a delivery: a line is up and SR permits it. It leaves out the serial,
    // vblank and deferred-switch work of full_path and polls only once per maintenance period.
    if (line_pending() && !s_defer_switch_pending) {
        latch_check();
        ++g_ls_suppress_record;
        ++total_checks;
        if ((total_checks & kMaintenanceMask) == 0) {
            run_polls(ctx, s_last_interrupt_check_pc);
            debug_server_poll();
        }
        evaluate(ctx, false);
        return;
    }
    full_path(ctx);
}

namespace {

// Arms the resume PC for one check and puts the previous one back, because checks made inside a
// handler come through here while the outer delivery still relies on its own address.
void check_at(CPUState* ctx, uint32_t resume_pc)
{
    const uint32_t prev = s_compiled_interrupt_resume_pc;
    s_compiled_interrupt_resume_pc = resume_pc;
    psx_check_interrupts(ctx);
    s_compiled_interrupt_resume_pc = prev;
}

}  // namespace

void psx_check_interrupts_at(CPUState* ctx, uint32_t resume_pc)
{
    // Stays set until psx_exception_state_reset clears it.
    g_psx_irq_fast_path.inline_ok = 1;
    check_at(ctx, resume_pc);
}

// A block entered at the address and cycle of the last check is not checked twice.
void psx_check_interrupts_dispatch_entry(CPUState* ctx, uint32_t pc)
{
    if (psx_interrupts_checked_at_current_cycle(pc)) {
        return;
    }
    check_at(ctx, pc);
}

bool psx_interrupts_checked_at_current_cycle(uint32_t pc)
{
    return psx_get_cycle_count() == s_last_interrupt_check_cycle &&
           ((pc ^ s_last_interrupt_check_pc) & kPhysMask) == 0;
}

// Predicts whether a check would lead anywhere, without delivering or clearing anything; only
// counters change. It repeats the SR, cooldown and nesting tests of evaluate for the hardware
// lines, so a change to those gates belongs here too.
bool psx_interrupt_delivery_needed(CPUState* ctx)
{
    if (s_defer_switch_pending) {
        ++s_need_defer;
        return true;
    }
    if (!line_pending()) {
        ++s_skip_none;
        return false;
    }
    if ((sr_of(ctx) & (PSX_SR_IEC | PSX_SR_IM2)) != (PSX_SR_IEC | PSX_SR_IM2)) {
        ++s_skip_sr;
        return false;
    }
    if (post_exception_cooldown_until != 0 && psx_get_cycle_count() < post_exception_cooldown_until) {
        ++s_skip_cooldown;
        return false;
    }
    if (in_exception && (exception_nest_depth > 1 || g_rfe_escape_pending || g_exc_escape_reason != 0)) {
        ++s_skip_nested;
        return false;
    }
    ++s_need_irq;
    return true;
}

void psx_irq_arm_compiled_resume_pc(uint32_t pc)
{
    // A zero or misaligned address is ignored and the earlier latch stays in force.
    if (pc != 0 && (pc & 3) == 0) {
        s_compiled_interrupt_resume_pc = pc;
        s_last_interrupt_check_pc = pc;
    }
}

void psx_irq_clear_resume_latches()
{
    s_compiled_interrupt_resume_pc = 0;
    s_last_interrupt_check_pc = 0;
    s_last_interrupt_check_cycle = kNoCheckCycle;
}

// Only notes that the handler executed RFE and returns 1 inside a delivery; psx_rfe_escape_check
// makes the jump once the PC is known. NO_EPC is kept because a handler that then simply returns
// still needs its registers restored.
int psx_rfe_mark_escape()
{
    if (!in_exception) {
        return 0;
    }
    g_rfe_escape_pending = 1;
    if (g_exc_escape_reason != PSX_EXC_ESCAPE_NO_EPC) {
        g_exc_escape_reason = PSX_EXC_ESCAPE_RFE;
    }
    return 1;
}

void psx_rfe_escape_check(CPUState* ctx)
{
    // A PC at the sentinel names no place to go on, so the handler is left to return by itself. On
    // another fiber the mark stays set for the owner.
    if (!g_rfe_escape_pending || !in_exception || ctx->pc == PSX_EXCEPTION_SENTINEL ||
        psx_fiber_current() != g_exception_owner_fiber) {
        return;
    }
    g_rfe_escape_pending = 0;
    // The handler left for a real address although its EPC was the sentinel. Counting it as RFE
    // lets register_rule see an escape rather than a plain return.
    if (g_exc_escape_reason == PSX_EXC_ESCAPE_NO_EPC) {
        g_exc_escape_reason = PSX_EXC_ESCAPE_RFE;
    }
    overlay_loader_shadow_escape_fixup(g_exc_setjmp_epoch);
    longjmp(exception_jmpbuf, 1);
}

// Jumps into the innermost delivery with status 1 or 2. From another fiber the status is stored
// and control passes to the owner, on whose stack the resume point lies.
void deferred_exception_longjmp(int32_t status, uint32_t pc)
{
    if (!in_exception) {
        // The resume point belongs to a delivery that is over.
        trap_crash("exception escape with no exception being delivered");
    }
    overlay_loader_shadow_escape_fixup(g_exc_setjmp_epoch);
    if (g_exception_owner_fiber && psx_fiber_current() != g_exception_owner_fiber) {
        g_pending_exception_longjmp = status;
        psx_fiber_switch(g_exception_owner_fiber);
        // The resume point lies on the owner's stack; this fiber cannot take it.
        trap_crash("exception escape resumed on a fiber that does not own it");
    }
    (void)pc;
    longjmp(exception_jmpbuf, status);
}

void psx_exception_longjmp()
{
    const uint32_t pc = s_exc_ctx ? s_exc_ctx->pc : 0;
    debug_server_log_restore_event(kRestoreExceptionJump, pc, 1);
    deferred_exception_longjmp(1, pc);
}

// False means that no handler is running and the caller has to continue by itself; otherwise the
// call does not return, and run_handler dispatches at the PC the restored state left.
bool psx_restore_state_escape()
{
    if (!in_exception) {
        return false;
    }
    const uint32_t pc = s_exc_ctx ? s_exc_ctx->pc : 0;
    debug_server_log_restore_event(kRestoreEscape, pc, 2);
    deferred_exception_longjmp(2, pc);
}

uint32_t psx_last_irq_check_pc() { return s_last_interrupt_check_pc; }

uint32_t psx_compiled_irq_resume_pc() { return s_compiled_interrupt_resume_pc; }

uint64_t psx_last_irq_check_cycle() { return s_last_interrupt_check_cycle; }

uint64_t psx_interrupt_total_checks() { return total_checks; }

uint32_t psx_interrupt_fast_maintenance() { return s_fast_maintenance; }

uint64_t psx_exception_setjmp_epoch() { return g_exc_setjmp_epoch; }

uint32_t psx_irq_resume_context_snapshot_site() { return static_cast<uint32_t>(g_cosim_dirty_pump_site); }

uint32_t psx_irq_resume_context_snapshot_pc() { return g_dirty_safe_resume_pc; }

// With a pump site active, the address must match the interpreter's resume PC by physical
// location, no handler or call unit may be open, and dispatch may be at most one level deep. Of
// the nonzero sites only 1 to 4 and 6 qualify.
bool psx_irq_resume_context_snapshot_safe_at(uint32_t pc)
{
    const int32_t site = g_cosim_dirty_pump_site;
    if (site == 0) {
        return true;
    }
    const uint32_t safe_pc = g_dirty_safe_resume_pc;
    if (g_psx_dispatch_depth > 1 || pc == 0 || in_exception || g_call_unit_depth != 0 || (pc & 3) != 0 ||
        safe_pc == 0 || ((safe_pc ^ pc) & kPhysMask) != 0) {
        return false;
    }
    return (site >= 1 && site <= 4) || site == 6;
}

bool psx_irq_resume_context_snapshot_safe() { return psx_irq_resume_context_snapshot_safe_at(g_dirty_safe_resume_pc); }

void psx_get_freeze_diag(uint64_t* out_checks, uint32_t* out_dispatch_count, uint32_t* out_in_exception,
                         uint64_t* out_cooldown_left, uint64_t* out_entries, uint64_t* out_reentry_blocks)
{
    if (out_checks) {
        *out_checks = total_checks;
    }
    if (out_dispatch_count) {
        *out_dispatch_count = interrupts_dispatch_count();
    }
    if (out_in_exception) {
        *out_in_exception = in_exception;
    }
    if (out_cooldown_left) {
        // Clamped at zero, as an expired cooldown stays stored until evaluate next looks at it.
        const uint64_t now = psx_get_cycle_count();
        *out_cooldown_left = post_exception_cooldown_until > now ? post_exception_cooldown_until - now : 0;
    }
    if (out_entries) {
        *out_entries = exception_entries_total;
    }
    if (out_reentry_blocks) {
        *out_reentry_blocks = exception_reentry_blocks;
    }
}

void psx_interrupt_delivery_diag(uint64_t* out_need_defer, uint64_t* out_need_irq, uint64_t* out_skip_none,
                                 uint64_t* out_skip_sr, uint64_t* out_skip_cooldown, uint64_t* out_skip_nested)
{
    const struct {
        uint64_t* out;
        uint64_t value;
    } fields[] = {{out_need_defer, s_need_defer}, {out_need_irq, s_need_irq},       {out_skip_none, s_skip_none},
                  {out_skip_sr, s_skip_sr},       {out_skip_cooldown, s_skip_cooldown}, {out_skip_nested, s_skip_nested}};
    for (const auto& field : fields) {
        if (field.out) {
            *field.out = field.value;
        }
    }
}

void psx_interrupt_check_path_diag(uint64_t* out_entry, uint64_t* out_fast_sr, uint64_t* out_fast_none,
                                   uint64_t* out_total_checks, uint64_t* out_eval, uint64_t* out_delivered)
{
    // Passes counted in the shared structure without a call into psx_check_interrupts; adding them
    // makes the entry and fast-path totals cover both kinds.
    const uint64_t remembered_sr = g_psx_irq_fast_path.remembered_sr;
    const uint64_t remembered_none = g_psx_irq_fast_path.remembered_none;
    const struct {
        uint64_t* out;
        uint64_t value;
    } fields[] = {{out_entry, s_irq_path_entry + remembered_sr + remembered_none},
                  {out_fast_sr, s_irq_path_fast_sr + remembered_sr},
                  {out_fast_none, s_irq_path_fast_none + remembered_none},
                  {out_total_checks, total_checks},
                  {out_eval, s_irq_path_eval},           {out_delivered, g_irq_deliver_count}};
    for (const auto& field : fields) {
        if (field.out) {
            *field.out = field.value;
        }
    }
}

void interrupts_log_last_vblank_irqctx(const char* label)
{
    const char* l = label ? label : "?";
    const uint64_t n = g_irqctx_seq < PSX_IRQCTX_RING_SIZE ? g_irqctx_seq : PSX_IRQCTX_RING_SIZE;
    for (uint64_t i = 0; i < n; ++i) {
        // Walks back from the newest record and prints only the first one with a vblank; without
        // one it prints nothing.
        const IrqContextEntry& e = g_irqctx_ring[(g_irqctx_seq - 1 - i) & (PSX_IRQCTX_RING_SIZE - 1)];
        if (!e.vblank) {
            continue;
        }
        std::fprintf(stderr,
                     "kestravin: rb irqctx %s vb seq=%llu cyc=%llu restored=%u same_thr=%u reason=%u exit_pc=%08x "
                     "epc=%08x v0_exit=%08x v0_saved=%08x v1_exit=%08x v1_saved=%08x\n",
                     l, static_cast<unsigned long long>(e.seq), static_cast<unsigned long long>(e.cycle), e.restored,
                     e.same_thread, e.exit_reason, e.exit_pc, e.real_epc, e.v0_exit, e.v0_saved, e.v1_exit,
                     e.v1_saved);
        std::fflush(stderr);
        return;
    }
}

// Puts delivery state back to its start but keeps the statistics and the cached environment
// settings. With in_exception at 0, psx_restore_state_escape returns false and
// deferred_exception_longjmp crashes instead of jumping to a resume point that no longer counts.
void psx_exception_state_reset()
{
    in_exception = 0;
    exception_nest_depth = 0;
    post_exception_cooldown_until = 0;
    total_checks = 0;
    exception_entries_total = 0;
    exception_reentry_blocks = 0;
    s_defer_switch_pending = 0;
    s_defer_switch_from = 0;
    s_defer_switch_target = 0;
    psx_irq_clear_resume_latches();
    g_exception_real_epc = 0;
    g_exc_escape_reason = 0;
    g_rfe_escape_pending = 0;
    g_pending_exception_longjmp = 0;
    s_fast_maintenance = 0;
    g_psx_irq_fast_path.inline_ok = 0;
    s_exc_ctx = nullptr;
    s_exc_rec = nullptr;
    s_exc_start = nullptr;
}

void psx_exceptions_reset_for_test()
{
    psx_exception_state_reset();
    (void)s_reset_installed;
    // Marks the cached settings as unread, so the next test gets the environment it has set up.
    s_clear_resume_latch = -1;
    s_same_thread_mode = -2;
    s_defer_switch = -1;
    s_last = 0xFFFF;
    s_last_istat = 0;
    g_exception_owner_fiber = nullptr;
    g_async_rfe_resume_pc = 0;
    std::memset(g_irqctx_ring, 0, sizeof g_irqctx_ring);
    g_irqctx_seq = 0;
    for (uint64_t* counter : {&g_irq_deliver_count, &g_vblank_deliver_count, &g_cdrom_deliver_count, &g_nestgate_depth,
                              &g_nestgate_rfepend, &g_nestgate_escreason, &g_nestgate_iec, &g_exc_entry_bail_anomalies,
                              &s_irq_path_entry, &s_irq_path_fast_sr, &s_irq_path_fast_none, &s_irq_path_eval,
                              &g_psx_irq_fast_path.remembered_sr, &g_psx_irq_fast_path.remembered_none,
                              &s_need_irq, &s_need_defer, &s_skip_none, &s_skip_sr, &s_skip_cooldown, &s_skip_nested}) {
        *counter = 0;
    }
}
