// Calls made by interpreted code, and precise slicing of compiled blocks.
//
// A JAL or JALR runs its callee natively nested on the host stack when the callee is compiled or
// overlay code, inline in the same run when it is dirty code, and through the dispatcher
// otherwise. A native callee that comes back with another stack pointer or return address (a long
// jump, a thread switch) starts a call bail that unwinds every nested frame to the dispatcher.
#include <cstring>

#include "debug/debug_server.h"
#include "interp/dirty_ram_interp.h"
#include "interp/interp_neighbours.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/text_guard.h"
#include "runtime/core/traps.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "runtime/recompiled/psx_game_dispatch.h"
#include "runtime/recompiled/psx_runtime.h"
#include "runtime/recompiled/recompiled_neighbours.h"

int32_t g_nl_exit_code = 0;

uint32_t g_callret_lo = 0;
uint32_t g_callret_hi = 0;
uint64_t g_callret_seq = 0;
CallRetRecord g_callret_ring[CALLRET_RING_SIZE];

int32_t g_psx_precise_slice = 0;
int32_t g_precise_mode = 0;
uint64_t g_slice_fired = 0;
uint64_t g_slice_irq_taken = 0;
uint32_t g_slice_entry_deliverable = 0;
uint32_t g_slice_last_block = 0;
uint32_t g_slice_last_first_pc = 0;
uint32_t g_slice_last_first_insn = 0;
uint32_t g_slice_last_committed = 0;
uint32_t g_slice_last_sr = 0;
uint32_t g_slice_last_imask = 0;
uint32_t g_slice_last_istat = 0;
uint32_t g_slice_exit_pc = 0;
uint32_t g_slice_exit_reason = 0;
uint32_t g_slice_exit_iter = 0;
uint32_t g_slice_exit_want = 0;
uint32_t g_slice_exit_dirty = 0;
uint32_t g_slice_exit_in_text = 0;
uint32_t g_slice_exit_dispatchable = 0;

namespace {

constexpr uint32_t GAME_RAM_FROM = 0x10000;
constexpr uint32_t REG_V0 = 2;
constexpr uint32_t REG_S0 = 16;
constexpr uint32_t REG_S3 = 19;
constexpr uint32_t REG_SP = 29;
constexpr uint32_t REG_RA = 31;

// End codes of the call/return ring. A native callee's endings come in the order bail pending,
// context PC left non-zero, contract broken, returned; overlay callees use the same four from 7.
enum : uint32_t {
    CALL_PLAIN_JUMP = 1,
    CALL_COMPILED = 2,
    CALL_OVERLAY = 7,
    CALL_ENDED_BAIL = 0,
    CALL_ENDED_LEFT_PC = 1,
    CALL_ENDED_BROKE = 2,
    CALL_ENDED_RETURNED = 3,
    CALL_DIRTY_INLINE = 14,
    CALL_PUMP_REDIRECTED = 0x100,
};

enum : int32_t { NL_BAIL = 11, NL_LEFT_PC = 12, NL_RETURNED = 13 };

int s_precise_always = -1;
PsxEnvNumber s_precise_margin_env;
int64_t s_precise_margin = -1;

void start_bail(CPUState* ctx, uint32_t return_pc, uint32_t sp_at_call)
{
    ++g_psx_bail_first;
    g_psx_call_bail = 1;
    psx_bail_record(return_pc, sp_at_call, ctx->gpr[REG_RA], ctx->gpr[REG_SP]);
    ctx->pc = ctx->gpr[REG_RA];
}

// After a native callee (compiled or overlay) came back: 0 with *next_pc = ret to continue after
// the call, 1 to stop with the next PC in the context. *code gets the ring's end code.
int after_native_call(CPUState* ctx, uint32_t ret, uint32_t sp0, bool jalr, bool tested, uint32_t base,
                      uint32_t* next_pc, uint32_t* code)
{
    if (g_psx_call_bail != 0) {
        // A JALR's contract test may find that the bail belongs to this very call.
        if (!(jalr && tested && psx_call_contract(ctx, ret, sp0) == 0)) {
            *code = base + CALL_ENDED_BAIL;
            return 1;
        }
    } else if (ctx->pc != 0) {
        *code = base + CALL_ENDED_LEFT_PC;
        return 1;
    } else if (tested && psx_call_contract(ctx, ret, sp0) != 0) {
        *code = base + CALL_ENDED_BROKE;
        return 1;
    }
    *code = base + CALL_ENDED_RETURNED;
    if (dirty_ram_pump_boundary(ctx, ret, DIRTY_PUMP_CALL) != 0) {
        *code += CALL_PUMP_REDIRECTED;
        return 1;
    }
    ctx->pc = 0;
    *next_pc = ret;
    return 0;
}

CallRetRecord* callret_open(CPUState* ctx, uint32_t site, uint32_t target)
{
    CallRetRecord* rec = &g_callret_ring[g_callret_seq++ & (CALLRET_RING_SIZE - 1)];
    std::memset(rec, 0, sizeof(*rec));
    rec->cycle = psx_cycle_count;
    rec->frame = static_cast<uint32_t>(s_frame_count);
    rec->site = site;
    rec->target = target;
    rec->sp = ctx->gpr[REG_SP];
    rec->ra = ctx->gpr[REG_RA];
    rec->s0 = ctx->gpr[REG_S0];
    rec->s3 = ctx->gpr[REG_S3];
    rec->d_static = static_cast<uint32_t>(g_dispatch_static_hits);
    rec->d_blocks = static_cast<uint32_t>(g_dirty_ram_blocks_run);
    return rec;
}

void callret_close(CallRetRecord* rec, const CPUState* ctx, uint32_t code)
{
    rec->code = code;
    rec->end_pc = ctx->pc;
    rec->end_ra = ctx->gpr[REG_RA];
    rec->end_sp = ctx->gpr[REG_SP];
    rec->end_s0 = ctx->gpr[REG_S0];
    rec->end_s3 = ctx->gpr[REG_S3];
    rec->end_v0 = ctx->gpr[REG_V0];
    rec->bail = g_psx_call_bail;
    rec->escape = g_rfe_escape_pending;
    rec->in_exc = psx_get_in_exception() != 0 ? 1 : 0;
    rec->d_static = static_cast<uint32_t>(g_dispatch_static_hits) - rec->d_static;
    rec->d_blocks = static_cast<uint32_t>(g_dirty_ram_blocks_run) - rec->d_blocks;
    rec->func = g_debug_current_func_addr;
}

// ---- precise slicing ----

bool precise_always()
{
    return psx_env_switch(&s_precise_always, "PSX_PRECISE_ALWAYS", PsxSwitchRule::OnlyWhenOne);
}

uint32_t precise_margin()
{
    if (s_precise_margin < 0) {
        const int64_t v = psx_env_number(&s_precise_margin_env, "PSX_PRECISE_MARGIN", 0);
        s_precise_margin = v < 0 ? 0 : (v > UINT32_MAX ? UINT32_MAX : v);
    }
    return static_cast<uint32_t>(s_precise_margin);
}

bool interrupt_pending(const CPUState* ctx)
{
    const uint32_t soft = ctx->cop0[PSX_COP0_SR] & ctx->cop0[PSX_COP0_CAUSE] & PSX_SR_SOFT_IRQ_BITS;
    return psx_get_in_exception() == 0 && ((i_stat & i_mask) != 0 || soft != 0);
}

bool interrupt_deliverable(const CPUState* ctx)
{
    const uint32_t sr = ctx->cop0[PSX_COP0_SR];
    const uint32_t soft = sr & ctx->cop0[PSX_COP0_CAUSE] & PSX_SR_SOFT_IRQ_BITS;
    return interrupt_pending(ctx) && (sr & PSX_SR_IEC) != 0 && ((sr & PSX_SR_IM2) != 0 || soft != 0);
}

// A PC that the slice hands back to the dispatcher: outside game text, dirty, or a function row.
bool slice_must_end(uint32_t pc)
{
    return psx_game_address_in_text(pc) == 0 || dirty_ram_is_dirty(pc & PSX_PHYS_MASK) ||
           psx_game_is_function_entry(pc) != 0;
}

// Delivers a deliverable interrupt at the boundary before pc; returns where execution goes on.
uint32_t slice_deliver(CPUState* ctx, uint32_t pc)
{
    g_slice_last_sr = ctx->cop0[PSX_COP0_SR];
    g_slice_last_imask = i_mask;
    g_slice_last_istat = i_stat;
    g_slice_last_committed = pc;
    const uint32_t saved_safe = g_dirty_safe_resume_pc;
    const int32_t saved_site = g_cosim_dirty_pump_site;
    ctx->pc = pc;
    g_dirty_safe_resume_pc = pc;
    g_cosim_dirty_pump_site = DIRTY_PUMP_SLICE;
    dirty_ram_irq_ambient_resync_after_restore();
    psx_cyc_batch_flush();
    psx_check_interrupts(ctx);
    g_cosim_dirty_pump_site = saved_site;
    g_dirty_safe_resume_pc = saved_safe;
    ++g_slice_irq_taken;
    if (ctx->pc == 0) {
        ctx->pc = pc;
        ++g_async_rfe_fire_count;
    }
    return ctx->pc;
}

}  // namespace

// ---- calls ----------------------------------------------------------------------------------------

bool callret_armed()
{
    return g_callret_lo < g_callret_hi;
}

int psx_call_contract(CPUState* ctx, uint32_t return_pc, uint32_t sp_at_call)
{
    if (g_psx_call_bail != 0) {
        if (psx_same_phys(ctx->pc, return_pc) && ctx->gpr[REG_SP] == sp_at_call) {
            // The bail ends in this frame.
            ctx->pc = 0;
            g_psx_call_bail = 0;
            ++g_psx_bail_resolved;
            return 0;
        }
        return 1;
    }
    if (ctx->gpr[REG_SP] == sp_at_call && psx_same_phys(ctx->gpr[REG_RA], return_pc)) {
        return 0;
    }
    start_bail(ctx, return_pc, sp_at_call);
    return 1;
}

int dispatch_nonlocal_call(CPUState* ctx, uint32_t target, uint32_t return_pc, uint32_t* next_pc)
{
    const int32_t saved_phase = g_exec_phase;
    g_exec_phase = static_cast<int32_t>(ExecPhase::Compiled);
    ctx->pc = 0;
    psx_dispatch_call(ctx, target, return_pc);
    g_exec_phase = saved_phase;
    if (g_psx_call_bail != 0) {
        g_nl_exit_code = NL_BAIL;
        return 1;
    }
    if (ctx->pc != 0) {
        g_nl_exit_code = NL_LEFT_PC;
        return 1;
    }
    g_nl_exit_code = NL_RETURNED;
    if (dirty_ram_pump_boundary(ctx, return_pc, DIRTY_PUMP_CALL) != 0) {
        return 1;
    }
    ctx->pc = 0;
    *next_pc = return_pc;
    return 0;
}

int dirty_ram_call(CPUState* ctx, uint32_t site_pc, uint32_t target, uint32_t ret, uint32_t sp0, bool jalr,
                   uint32_t link_rd, uint32_t* next_pc)
{
    CallRetRecord* rec = nullptr;
    if (jalr && callret_armed() && site_pc >= g_callret_lo && site_pc < g_callret_hi) {
        rec = callret_open(ctx, site_pc, target);
    }
    // A JALR that links into another register than ra makes no promise about how it returns. One
    // with rd 0 links nowhere; the test then finds whether the callee came back to the call.
    const bool tested = !jalr || link_rd == 0 || link_rd == REG_RA;
    uint32_t code;
    int result;
    if (g_precise_mode != 0 || g_ls_replay_active != 0) {
        ctx->pc = target;
        code = CALL_PLAIN_JUMP;
        result = 1;
    } else {
        ctx->pc = 0;
        if (interp_enter_compiled(ctx, target) != 0) {
            result = after_native_call(ctx, ret, sp0, jalr, tested, CALL_COMPILED, next_pc, &code);
        } else if (overlay_loader_call_native(ctx, target) != 0) {
            result = after_native_call(ctx, ret, sp0, jalr, tested, CALL_OVERLAY, next_pc, &code);
        } else if ((target & PSX_PHYS_MASK) >= GAME_RAM_FROM && dirty_ram_is_dirty(target & PSX_PHYS_MASK) &&
                   (jalr || dirty_ram_word_looks_decodable(dirty_ram_word(target)))) {
            // Interpreted in the same run; it comes back through its own jump to ra.
            ctx->pc = target;
            code = CALL_DIRTY_INLINE;
            result = 1;
        } else {
            result = dispatch_nonlocal_call(ctx, target, ret, next_pc);
            code = static_cast<uint32_t>(g_nl_exit_code);
            if (result != 0 && g_nl_exit_code == NL_RETURNED) {
                code += CALL_PUMP_REDIRECTED;
            }
        }
    }
    if (rec != nullptr) {
        callret_close(rec, ctx, code);
    }
    return result;
}

// ---- precise slicing --------------------------------------------------------------------------------

int psx_precise_slice_init_from_env()
{
    g_psx_precise_slice = psx_switch_decide(psx_env_get("PSX_PRECISE_SLICE"), PsxSwitchRule::OnlyWhenOne) ? 1 : 0;
    return g_psx_precise_slice;
}

int psx_slice_block_impl(CPUState* ctx, uint32_t block_pc, uint32_t block_cycles, int force)
{
    if (g_psx_precise_slice == 0 || g_precise_mode != 0 || psx_get_in_exception() != 0) {
        return 0;
    }
    const uint64_t due = uint64_t{block_cycles} + precise_margin();
    const bool overflowed = due > UINT32_MAX;
    const bool deliverable = interrupt_deliverable(ctx);
    if (!deliverable && !precise_always() && due < cycles_to_next_event() && force == 0 && !overflowed) {
        return 0;
    }
    g_slice_entry_deliverable = deliverable ? 1 : 0;

    ++g_slice_fired;
    const int32_t outer_unsupported = g_unsupported_seen;
    const int32_t saved_precise = g_precise_mode;
    const int32_t saved_active = g_dirty_interp_active;
    const int32_t saved_phase = g_exec_phase;
    // The block's generated function defers its charges to its exit; the slice is there to land an
    // interrupt on its instruction, so its charges go to the clock and device service at once.
    const int32_t saved_defer = g_psx_cyc_bb_defer;
    psx_cyc_batch_flush();
    g_psx_cyc_bb_defer = 0;
    g_precise_mode = 1;
    g_dirty_interp_active = 1;
    g_exec_phase = static_cast<int32_t>(ExecPhase::Interpreter);
    ctx->pc = block_pc;
    g_slice_last_block = block_pc;
    g_slice_last_first_pc = block_pc;
    g_slice_last_first_insn = dirty_ram_word(block_pc);
    g_slice_exit_pc = 0;
    g_slice_exit_reason = 0;
    g_slice_exit_iter = 0;
    g_slice_exit_want = 0;
    g_slice_exit_dirty = dirty_ram_is_dirty(block_pc & PSX_PHYS_MASK) ? 1 : 0;
    g_slice_exit_in_text = psx_game_address_in_text(block_pc) != 0 ? 1 : 0;
    g_slice_exit_dispatchable = 0;

    uint32_t cur = block_pc;
    uint32_t i = 0;
    uint32_t reason = 0;
    bool delivered = false;
    bool polled_here = false;
    for (;;) {
        if (!polled_here && interrupt_deliverable(ctx)) {
            cur = slice_deliver(ctx, cur);
            delivered = true;
            if (slice_must_end(cur)) {
                reason = SLICE_EXIT_DISPATCH;
                break;
            }
        }
        polled_here = false;
        g_unsupported_seen = 0;
        uint32_t next = cur + 4;
        const int transferred = exec_one_fetched(ctx, cur, dirty_ram_word(cur), &next);
        ++g_dirty_ram_insns_run;
        ++i;
        if (g_unsupported_seen != 0) {
            cur = ctx->pc;
            reason = SLICE_EXIT_UNSUPPORTED;
            break;
        }
        bool check = transferred != 0;
        cur = transferred != 0 ? ctx->pc : next;
        if (transferred == 0 && interrupt_deliverable(ctx)) {
            cur = slice_deliver(ctx, cur);
            delivered = true;
            polled_here = true;
            check = true;
        }
        if (check) {
            if (g_psx_call_bail != 0) {
                cur = ctx->pc;
                reason = SLICE_EXIT_BAIL;
                break;
            }
            if (slice_must_end(cur)) {
                reason = SLICE_EXIT_DISPATCH;
                break;
            }
        }
        if (i >= SLICE_MAX_INSNS) {
            reason = SLICE_EXIT_LIMIT;
            break;
        }
    }
    dirty_ram_ld_delay_commit(ctx);

    const bool dirty = dirty_ram_is_dirty(cur & PSX_PHYS_MASK);
    const bool in_text = psx_game_address_in_text(cur) != 0;
    const bool dispatchable = !(in_text && !dirty && psx_game_is_function_entry(cur) == 0);
    ctx->pc = cur;
    g_slice_exit_pc = cur;
    g_slice_exit_reason = reason;
    g_slice_exit_iter = i;
    g_slice_exit_dispatchable = dispatchable ? 1 : 0;
    g_slice_exit_want = delivered || dispatchable ? 1 : 0;
    g_slice_exit_dirty = dirty ? 1 : 0;
    g_slice_exit_in_text = in_text ? 1 : 0;
    g_precise_mode = saved_precise;
    g_dirty_interp_active = saved_active;
    g_exec_phase = saved_phase;
    g_psx_cyc_bb_defer = saved_defer;
    // Where the slice stopped is in its exit record; the flag is the code's around it.
    g_unsupported_seen = outer_unsupported;
    return 1;
}

void dirty_ram_calls_reset_for_test()
{
    g_nl_exit_code = 0;
    g_callret_lo = 0;
    g_callret_hi = 0;
    g_callret_seq = 0;
    g_psx_precise_slice = 0;
    g_precise_mode = 0;
    g_slice_fired = 0;
    g_slice_irq_taken = 0;
    s_precise_always = -1;
    s_precise_margin_env = PsxEnvNumber{};
    s_precise_margin = -1;
}
