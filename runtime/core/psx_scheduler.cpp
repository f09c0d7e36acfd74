/*
 * Runs the guest in a loop built around one setjmp point. Each pass turns the escape record and
 * the current TCB into a PC and dispatches there; when that dispatch returns, the loop picks
 * another thread or ends. Code deep in the guest cuts a pass short by filling g_sched_escape first
 * and then long jumping, since the landing loop knows nothing but that record and guest RAM. An
 * HLE thread switch is therefore a save into the old TCB, a new current-TCB word and a jump, with
 * the restore left to the next pass. Two rings keep the latest saves, restores and switches for
 * inspection.
 */
#include "runtime/core/psx_scheduler.h"

#include <cstdio>
#include <cstring>

#include "debug/debug_server.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_fiber.h"
#include "runtime/core/trap_neighbours.h"
#include "runtime/core/traps.h"
#include "runtime/recompiled/psx_bios_backend.h"
#include "runtime/recompiled/psx_dispatch.h"

// Says whether g_scheduler_jmpbuf has a live frame behind it. The loop lowers it on each way out,
// so that a later request does not jump into a frame that has returned.
int g_in_scheduler_run = 0;
jmp_buf g_scheduler_jmpbuf;
PsxSchedEscape g_sched_escape = {};
// One slot, not a stack: after A switches to B and B to C it holds B, and A is no longer
// remembered.
uint32_t g_sched_return_tcb = 0;
int g_sched_top_level_resume = 0;
int g_return_to_lobby_req = 0;
ThreadContextEntry g_thread_ctx_ring[PSX_SCHED_RING_SIZE];
uint64_t g_thread_ctx_ring_seq = 0;
SchedEscapeEntry g_sched_escape_ring[PSX_SCHED_RING_SIZE];
uint64_t g_sched_escape_seq = 0;

namespace {

// Drops the segment bits of a guest address: 0x8000E000 and 0xA000E000 both become 0x0000E000.
constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
constexpr uint32_t kRegK0 = 26;
constexpr uint32_t kRegSp = 29;
constexpr uint32_t kRegRa = 31;
constexpr uint32_t kRegA1 = 5;

int s_hle_sched_default = 1;
// -1 until the first psx_hle_scheduler_enabled call, then 0 or 1 until a reset.
int s_mode = -1;
// The context of the running scheduler loop: long jumps land without one.
CPUState* s_sched_ctx = nullptr;

uint32_t rd(CPUState* ctx, uint32_t addr) { return ctx->read_word(addr); }
void wr(CPUState* ctx, uint32_t addr, uint32_t value) { ctx->write_word(addr, value); }

uint32_t frame_stamp() { return static_cast<uint32_t>(s_frame_count); }

void ring_thread_ctx(CPUState* ctx, uint8_t kind, uint32_t tcb, uint32_t resume_pc)
{
    // The counter keeps growing while the slot wraps: entry 300 goes to slot 44 and overwrites
    // entry 44. The stored seq is its low 32 bits.
    const uint64_t seq = g_thread_ctx_ring_seq++;
    ThreadContextEntry& e = g_thread_ctx_ring[seq % PSX_SCHED_RING_SIZE];
    e.seq = static_cast<uint32_t>(seq);
    e.frame = frame_stamp();
    e.kind = kind;
    e.tcb = tcb;
    e.resume_pc = resume_pc;
    e.sp = ctx->gpr[kRegSp];
    e.ra = ctx->gpr[kRegRa];
    e.sr = ctx->cop0[PSX_COP0_SR];
    e.epc = ctx->cop0[PSX_COP0_EPC];
}

void ring_escape(uint32_t from, uint32_t target, uint32_t pc, uint32_t ra, uint32_t sp)
{
    const uint64_t seq = g_sched_escape_seq++;
    SchedEscapeEntry& e = g_sched_escape_ring[seq % PSX_SCHED_RING_SIZE];
    e = SchedEscapeEntry{static_cast<uint32_t>(seq), frame_stamp(), 1, from, target, 0, pc, ra, sp};
}

// What an abandoned native stack leaves behind when control lands in the scheduler by a long jump.
// Cycles still in the batch or the accumulator are dropped, not charged.
void reset_after_escape()
{
    overlay_loader_shadow_scheduler_escape_fixup();
    // A long jump skips the exit code of the frames it abandons, so depths and flags they raised
    // would otherwise stay raised for the next dispatch.
    g_psx_call_bail = 0;
    g_psx_dispatch_depth = 0;
    psx_in_device_service = 0;
    g_call_unit_depth = 0;
    psx_cyc_drop_open_charges();
    interp_reset_transient_state(nullptr);
}

// The PC the loop dispatches at next, from the escape record and the current TCB.
uint32_t take_next_pc(CPUState* ctx)
{
    const PsxSchedEscape esc = g_sched_escape;
    // The record is used up before the guest runs, so one escape steers one pass.
    g_sched_escape.code = PSX_SCHED_RUNNING;
    // A resume keeps the registers already in ctx and loads no TCB. With a zero PC it falls
    // through to the current TCB instead.
    if (esc.code == PSX_SCHED_RESUME && esc.resume_pc != 0) {
        ctx->pc = esc.resume_pc;
        psx_irq_arm_compiled_resume_pc(esc.resume_pc);
        return esc.resume_pc;
    }
    const uint32_t cur = psx_sched_current_tcb(ctx);
    if (!psx_sched_tcb_valid(ctx, cur)) {
        // Without a usable TCB, as while the guest's table words are still zero, the guest is
        // entered at ctx->pc with its registers untouched.
        return ctx->pc;
    }
    const uint32_t pc = psx_restore_context_from_tcb(ctx, cur);
    // In effect this catches a zero PC, because the restore has already crashed on the sentinel.
    if (!psx_is_dispatchable(pc)) {
        char msg[112];
        std::snprintf(msg, sizeof msg, "scheduler: TCB 0x%08X has non-dispatchable resume PC 0x%08X", cur, pc);
        trap_crash(msg);
    }
    ctx->pc = pc;
    return pc;
}

// After the guest's top-level dispatch returned: go back to the thread that switched away, or ask
// the netplay recovery for a PC. False when the guest is finished.
bool arrange_next_pass(CPUState* ctx)
{
    const uint32_t ret = g_sched_return_tcb;
    const uint32_t cur = psx_sched_current_tcb(ctx);
    if (psx_sched_tcb_valid(ctx, ret) && ret != cur) {
        // Emptied before going back, so a switch is undone once. If the resumed thread's dispatch
        // returns as well without a new switch, this branch is not taken again.
        g_sched_return_tcb = 0;
        // This write makes the switch: the next pass reads the current TCB from guest RAM, not
        // from the record. The finished thread's registers are not saved.
        psx_sched_set_current_tcb(ctx, ret);
        g_sched_escape = PsxSchedEscape{PSX_SCHED_SWITCH, ret, 0};
        ring_escape(cur, ret, ctx->pc, ctx->gpr[kRegRa], ctx->gpr[kRegSp]);
        return true;
    }
    uint32_t pc = 0;
    if (psx_netplay_rb_recover_null_pc(ctx, &pc) && pc != 0) {
        g_sched_escape = PsxSchedEscape{PSX_SCHED_RESUME, 0, pc};
        return true;
    }
    return false;
}

// The loop lives in one frame with the re-entry point; it keeps nothing in locals across a jump.
int scheduler_loop()
{
    // The direct call gives 0 and skips the cleanup; a long jump lands here with 1, cleans up and
    // enters the loop with the record its sender wrote.
    if (setjmp(g_scheduler_jmpbuf) != 0) {
        reset_after_escape();
    }
    for (;;) {
        const int32_t code = g_sched_escape.code;
        if (code == PSX_SCHED_END || code == PSX_SCHED_LOBBY) {
            g_in_scheduler_run = 0;
            return code;
        }
        if (code == PSX_SCHED_FATAL) {
            // Lowered before the crash, so a lobby request made from there sets its flag and
            // returns instead of jumping back.
            g_in_scheduler_run = 0;
            trap_crash("scheduler: structured FATAL escape");
        }
        CPUState* ctx = s_sched_ctx;
        // The argument is evaluated first, so the thread's registers are in ctx before guest code
        // starts.
        psx_dispatch(ctx, take_next_pc(ctx));
        if (!arrange_next_pass(ctx)) {
            // The record says END, yet the result is 0: 3 is returned when END arrived through the
            // record.
            g_sched_escape.code = PSX_SCHED_END;
            g_in_scheduler_run = 0;
            return 0;
        }
    }
}

}  // namespace

void psx_sched_sentinel_persisted(uint32_t tcb, const char* where)
{
    char msg[160];
    std::snprintf(msg, sizeof msg, "fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)",
                  PSX_EXCEPTION_SENTINEL, tcb, where);
    trap_crash(msg);
}

int psx_scheduler_run(CPUState* ctx)
{
    s_sched_ctx = ctx;
    g_in_scheduler_run = 1;
    // A zeroed record means RUNNING, so the first pass follows the current TCB if it is valid and
    // ctx->pc otherwise.
    g_sched_escape = PsxSchedEscape{};
    return scheduler_loop();
}

void psx_scheduler_resume_at(uint32_t pc)
{
    if (!psx_is_dispatchable(pc)) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "savestate restore: non-dispatchable resume PC 0x%08X", pc);
        trap_crash(msg);
    }
    if (!g_in_scheduler_run) {
        // Nothing to land in: the re-entry point belongs to a loop that is not running.
        trap_crash("savestate restore: the scheduler is not running");
    }
    // The record has to be complete before the jump, as nothing after the jump runs.
    g_sched_escape = PsxSchedEscape{PSX_SCHED_RESUME, 0, pc};
    g_sched_top_level_resume = 1;
    psx_irq_arm_compiled_resume_pc(pc);
    longjmp(g_scheduler_jmpbuf, 1);
}

bool psx_scheduler_top_level_resume_active() { return g_sched_top_level_resume != 0; }

void psx_scheduler_top_level_resume_clear() { g_sched_top_level_resume = 0; }

void psx_request_return_to_lobby()
{
    // Raised in both cases. Outside a run the call returns and the flag is the whole request;
    // inside one, control does not come back to the caller.
    g_return_to_lobby_req = 1;
    if (g_in_scheduler_run) {
        g_sched_escape = PsxSchedEscape{PSX_SCHED_LOBBY, 0, 0};
        longjmp(g_scheduler_jmpbuf, 1);
    }
}

void psx_clear_return_to_lobby() { g_return_to_lobby_req = 0; }

bool psx_return_to_lobby_requested() { return g_return_to_lobby_req != 0; }

// Has an effect only before the mode is decided, and a non-empty PSX_HLE_SCHEDULER overrides it.
void psx_hle_scheduler_set_default(int flag) { s_hle_sched_default = flag != 0 ? 1 : 0; }

int psx_hle_scheduler_enabled()
{
    if (s_mode < 0) {
        const char* v = psx_env_get("PSX_HLE_SCHEDULER");
        if (v == nullptr || v[0] == '\0') {
            s_mode = s_hle_sched_default;
        } else {
            // Only the first character counts: "0" and "01" select fibers, while "1" and "false"
            // select HLE.
            s_mode = v[0] == '0' ? 0 : 1;
        }
    }
    return s_mode;
}

// Rejects these two values alone; alignment and address range are not checked.
bool psx_is_dispatchable(uint32_t pc) { return pc != 0 && pc != PSX_EXCEPTION_SENTINEL; }

void psx_dispatch(CPUState* ctx, uint32_t pc)
{
    // With no backend the call returns at once, which the loop takes for the guest's own return.
    const PsxBiosBackend* backend = psx_bios_active;
    if (backend && backend->dispatch) {
        backend->dispatch(ctx, pc);
    }
}

void psx_dispatch_call(CPUState* ctx, uint32_t pc, uint32_t return_pc)
{
    const PsxBiosBackend* backend = psx_bios_active;
    if (backend && backend->dispatch_call) {
        backend->dispatch_call(ctx, pc, return_pc);
    }
}

bool psx_sched_tcb_valid(CPUState* ctx, uint32_t tcb)
{
    const uint32_t array = rd(ctx, PSX_GUEST_TCB_ARRAY);
    const uint32_t bytes = rd(ctx, PSX_GUEST_TCB_ARRAY_BYTES);
    if (array == 0 || bytes == 0) {
        return false;
    }
    // Unsigned, so one comparison covers both ends. With the array at 0x8000E000 and 0x300 bytes,
    // 0x8000E0C0 gives 192 and passes, 0x8000E0C4 gives 196 and fails the stride, and 0x8000DF40
    // wraps to 0xFFFFFF40 and fails the bound. Both addresses must use the same segment.
    const uint32_t offset = tcb - array;
    return offset < bytes && offset % PSX_TCB_BYTES == 0;
}

uint32_t psx_sched_current_tcb(CPUState* ctx)
{
    const uint32_t pcb = rd(ctx, PSX_GUEST_PCB_PTR);
    // 0 stands for no current thread, whether the PCB pointer or its first word is zero.
    return pcb != 0 ? rd(ctx, pcb & kPhysMask) : 0;
}

void psx_sched_set_current_tcb(CPUState* ctx, uint32_t tcb)
{
    const uint32_t pcb = rd(ctx, PSX_GUEST_PCB_PTR);
    // Before the guest has a PCB the change is dropped without notice.
    if (pcb != 0) {
        wr(ctx, pcb & kPhysMask, tcb);
    }
}

void psx_save_context_to_tcb(CPUState* ctx, uint32_t tcb, uint32_t resume_pc)
{
    // Checked before the first write, so a sentinel never reaches the TCB through here.
    if (resume_pc == PSX_EXCEPTION_SENTINEL) {
        psx_sched_sentinel_persisted(tcb, "save_context_to_tcb");
    }
    // k0 is the exception return's scratch register: it never belongs to a thread's state.
    for (uint32_t n = 1; n < 32; ++n) {
        if (n != kRegK0) {
            // Register 0 is hard-wired to zero and is left out. Register 31 lands at 0x84, just
            // below the PC word at 0x88.
            wr(ctx, tcb + PSX_TCB_GPR + 4 * n, ctx->gpr[n]);
        }
    }
    wr(ctx, tcb + PSX_TCB_PC, resume_pc);
    wr(ctx, tcb + PSX_TCB_HI, ctx->hi);
    wr(ctx, tcb + PSX_TCB_LO, ctx->lo);
    // The push pairs with the pop on restore; changing one without the other would resume the
    // thread with its mode bits shifted.
    wr(ctx, tcb + PSX_TCB_SR, psx_sr_push_mode(ctx->cop0[PSX_COP0_SR]));
    wr(ctx, tcb + PSX_TCB_CAUSE, ctx->cop0[PSX_COP0_CAUSE]);
    ring_thread_ctx(ctx, 0, tcb, resume_pc);
    psx_sched_thread_event(PSX_TEV_SAVE, ctx, tcb, tcb, resume_pc);
}

void psx_sched_save_context(CPUState* ctx, uint32_t tcb, uint32_t resume_pc)
{
    psx_save_context_to_tcb(ctx, tcb, resume_pc);
}

uint32_t psx_restore_context_from_tcb(CPUState* ctx, uint32_t tcb)
{
    for (uint32_t n = 1; n < 32; ++n) {
        if (n != kRegK0) {
            ctx->gpr[n] = rd(ctx, tcb + PSX_TCB_GPR + 4 * n);
        }
    }
    ctx->hi = rd(ctx, tcb + PSX_TCB_HI);
    ctx->lo = rd(ctx, tcb + PSX_TCB_LO);
    ctx->cop0[PSX_COP0_SR] = psx_sr_pop_mode(rd(ctx, tcb + PSX_TCB_SR));
    ctx->cop0[PSX_COP0_CAUSE] = rd(ctx, tcb + PSX_TCB_CAUSE);
    // Must follow the CAUSE load: the saved word carries the interrupt line as it was at the save,
    // not as it is now.
    psx_irq_refresh_cause_ip2();
    // The thread resumes the way the BIOS's own exception return does: through k0.
    const uint32_t resume_pc = rd(ctx, tcb + PSX_TCB_PC);
    ctx->gpr[kRegK0] = resume_pc;
    if (resume_pc == PSX_EXCEPTION_SENTINEL) {
        psx_sched_sentinel_persisted(tcb, "restore_context_from_tcb");
    }
    ring_thread_ctx(ctx, 1, tcb, resume_pc);
    psx_sched_thread_event(PSX_TEV_RESTORE, ctx, psx_sched_current_tcb(ctx), tcb, resume_pc);
    // ctx->pc is not set here; take_next_pc sets it once this value has passed its check.
    return resume_pc;
}

int psx_sched_current_thread_return(CPUState* ctx)
{
    const uint32_t cur = psx_sched_current_tcb(ctx);
    if (cur != 0) {
        for (uint32_t n = 1; n < 32; ++n) {
            // Unlike the save and restore pair, this copy includes k0, and CAUSE keeps its live
            // value.
            ctx->gpr[n] = rd(ctx, cur + PSX_TCB_GPR + 4 * n);
        }
        ctx->hi = rd(ctx, cur + PSX_TCB_HI);
        ctx->lo = rd(ctx, cur + PSX_TCB_LO);
        ctx->pc = rd(ctx, cur + PSX_TCB_PC);
        ctx->cop0[PSX_COP0_SR] = psx_sr_pop_mode(rd(ctx, cur + PSX_TCB_SR));
        if (psx_get_in_exception()) {
            // Inside an exception the way out is a long jump through the exception code, so the
            // reason has to be in place first.
            g_exc_escape_reason = PSX_EXC_ESCAPE_SWITCH;
            g_rfe_escape_pending = 0;
            psx_exception_longjmp();
        }
        return 1;
    }
    const uint32_t sr = ctx->cop0[PSX_COP0_SR];
    // With no TCB, does by hand what RFE does: bits 2 to 5 move down to 0 to 3, and bits 4 and 5
    // stay. SR 0x404 becomes 0x401.
    ctx->cop0[PSX_COP0_SR] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
    ctx->pc = ctx->cop0[PSX_COP0_EPC];
    return 1;
}

int psx_sched_change_thread(CPUState* ctx)
{
    const uint32_t r = psx_sched_current_tcb(ctx);
    const uint32_t t = ctx->gpr[kRegA1];
    const bool in_exc = psx_get_in_exception() != 0;
    psx_sched_thread_event(in_exc ? PSX_TEV_SYSCALL3_ENTER_IN_EXC : PSX_TEV_SYSCALL3_ENTER, ctx, r, t, ctx->pc);
    if (in_exc) {
        // No switch is made inside an exception: the target in a1 is only logged, and the current
        // TCB decides where execution goes on.
        return psx_sched_current_thread_return(ctx);
    }
    if (!psx_hle_scheduler_enabled()) {
        // Fiber mode leaves before the TCB checks below, so it receives both addresses unchecked.
        return psx_fiber_change_thread(ctx, r, t);
    }
    psx_sched_thread_event(PSX_TEV_CHANGE_ENTER, ctx, r, t, ctx->pc);
    if (!psx_sched_tcb_valid(ctx, r) || !psx_sched_tcb_valid(ctx, t)) {
        psx_sched_thread_event(PSX_TEV_INVALID, ctx, r, t, ctx->pc);
        return psx_sched_current_thread_return(ctx);
    }
    const uint32_t ra = ctx->gpr[kRegRa];
    if (t == r) {
        psx_sched_thread_event(PSX_TEV_SAME, ctx, t, t, ra);
        // Switching to oneself saves nothing and does not jump; the guest goes on after the system
        // call with its registers as they are.
        return 0;
    }
    // A TCB not in use may hold stale registers, which the next pass would load and run.
    if (rd(ctx, t + PSX_TCB_STATUS) != PSX_TCB_STATUS_IN_USE) {
        psx_sched_thread_event(PSX_TEV_TARGET_MISSING, ctx, r, t, ctx->pc);
        return psx_sched_current_thread_return(ctx);
    }
    // Asked before any TCB or the current-TCB word changes, so a bail leaves the switch wholly
    // undone.
    if (overlay_loader_shadow_native_thread_switch_bail()) {
        return 1;
    }
    // The caller later continues at the return address of its ChangeThread call.
    if (rd(ctx, r + PSX_TCB_STATUS) == PSX_TCB_STATUS_IN_USE) {
        // Saves ra, not ctx->pc, which is the SYSCALL itself and would switch again on resume. A
        // thread whose TCB is no longer in use is not saved.
        psx_save_context_to_tcb(ctx, r, ra);
    }
    psx_sched_set_current_tcb(ctx, t);
    g_sched_escape = PsxSchedEscape{PSX_SCHED_SWITCH, t, 0};
    // If the target's top-level dispatch returns, arrange_next_pass uses this to come back to the
    // caller.
    g_sched_return_tcb = r;
    ring_escape(r, t, ctx->pc, ra, ctx->gpr[kRegSp]);
    psx_sched_thread_event(PSX_TEV_SWITCH_TO, ctx, r, t, ctx->pc);
    if (parity_trace_is_armed()) {
        parity_trace_record(3, ctx->pc, ra, ctx->gpr[kRegSp], t, traps_parity_rw, ctx);
    }
    longjmp(g_scheduler_jmpbuf, 1);
}

void psx_sched_thread_event(int32_t kind, CPUState* ctx, uint32_t a, uint32_t b, uint32_t value)
{
    debug_server_log_thread_event(kind, ctx, a, b, value);
}

void psx_scheduler_reset()
{
    // Does not leave a running loop. It must be called outside one, because the flag and the
    // context that the loop relies on are cleared.
    g_in_scheduler_run = 0;
    g_sched_escape = PsxSchedEscape{};
    g_sched_return_tcb = 0;
    g_sched_top_level_resume = 0;
    g_return_to_lobby_req = 0;
    std::memset(g_thread_ctx_ring, 0, sizeof g_thread_ctx_ring);
    g_thread_ctx_ring_seq = 0;
    std::memset(g_sched_escape_ring, 0, sizeof g_sched_escape_ring);
    g_sched_escape_seq = 0;
    s_hle_sched_default = 1;
    s_mode = -1;
    s_sched_ctx = nullptr;
    psx_fiber_reset();
}
