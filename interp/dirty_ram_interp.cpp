// The game-text route and the interpretation run: which path a RAM address takes (compiled code
// while it still matches RAM, an overlay function, the interpreter), and the run loop that
// interprets until execution can go back to native code, with its limits, counters and interrupt
// pumps. Frames here may be skipped by a long jump out of an interrupt check: they hold no objects
// with destructors.
#include "interp/dirty_ram_interp.h"
#include "interp/dirty_ram_watch.h"
#include "interp/dirty_ram_ws.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "interp/interp_neighbours.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_loader.h"
#include "platform/fiber.h"
#include "runtime/core/clock_neighbours.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/text_guard.h"
#include "runtime/core/traps.h"
#include "runtime/recompiled/fntrace.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "runtime/recompiled/psx_game_dispatch.h"
#include "runtime/recompiled/psx_runtime.h"
#include "runtime/recompiled/recompiled_neighbours.h"

// ---- module state -------------------------------------------------------------------------------
int32_t g_exec_phase = 0;
// Set to 1 by route while it works and put back on each way out of it, including before the
// exception long jump, so nested routes restore the value of the route that called them.
int32_t g_dirty_interp_active = 0;
uint64_t g_dirty_ram_insns_run = 0;
uint64_t g_dirty_ram_blocks_run = 0;
uint64_t g_dirty_ram_native_handoffs = 0;
uint64_t g_dirty_ram_guard_yields = 0;
uint64_t g_dirty_ram_aborts = 0;
uint64_t g_dirty_window_dispatches = 0;
uint64_t g_dirty_pump_count = 0;
uint64_t g_dirty_pump_max_gap_insns = 0;
// Holds the PC to resume at only while the interrupt check inside pump is running; pump puts the
// earlier value back afterwards.
uint32_t g_dirty_safe_resume_pc = 0;
int32_t g_cosim_dirty_pump_site = 0;
// PC at which the last run ended, or 0 while a run is in progress or after a bail. A dispatch to
// any other PC is counted as unchained in its table slot.
uint32_t g_dirty_interp_chain_target = 0;
// Nesting depth of run_compiled. It goes down only on a normal return, so after a long jump
// interp_reset_transient_state has to put it right.
int32_t g_mixed_depth = 0;
uint64_t g_sentinel_reach_dirty = 0;
uint64_t g_sentinel_reach_dirty_outside_exc = 0;
int32_t g_insn_log_frozen = 0;
uint64_t g_dirty_ram_insn_log_seq = 0;

// Checked by interpret after each instruction. Route clears it before a run, and
// dirty_ram_dispatch restores the outer value after a nested one.
int32_t g_unsupported_seen = 0;
uint32_t g_unsupported_pc = 0;
uint32_t g_unsupported_insn = 0;
const char* g_unsupported_reason = nullptr;
const char* g_dirty_ram_last_unsupported_reason = nullptr;
uint32_t g_dirty_ram_last_unsupported_insn = 0;
uint32_t g_dirty_ram_last_unsupported_pc = 0;
uint64_t g_dirty_ram_last_unsupported_insns = 0;
uint32_t g_dirty_ram_last_unsupported_entry_sp = 0;
uint32_t g_dirty_ram_last_unsupported_entry_ra = 0;
uint32_t g_dirty_ram_last_unsupported_entry = 0;
uint64_t g_dirty_ram_unsupported_midblock = 0;

// The count grows at each route that ends with a zero PC; the fields below describe only the first
// one after the latch was clear.
uint64_t g_pczero_count = 0;
int32_t g_pczero_latched = 0;
uint32_t g_pczero_addr = 0;
uint32_t g_pczero_ra = 0;
uint32_t g_pczero_in_exc = 0;
uint32_t g_pczero_async_rfe = 0;
uint32_t g_pczero_dirty_safe = 0;

DirtyRamPcSlot g_dirty_ram_pc_table[DIRTY_RAM_PC_TABLE_SLOTS];
uint32_t g_dirty_ram_exec_page_bitmap[16] = {};
// One bit per instruction word: 65536 bytes of 8 bits, each standing for 4 bytes, cover 2 MiB of
// RAM.
uint8_t g_dirty_ram_dispatch_pc_bitmap[65536] = {};
uint8_t g_dirty_ram_exec_pc_bitmap[65536] = {};

namespace {

constexpr uint32_t GAME_RAM_FROM = 0x10000;  // below: kernel RAM, interpreted one block at a time
constexpr uint32_t EXCEPTION_SENTINEL = 0x80000048u;
constexpr uint32_t BIOS_ROM_LO = 0x1FC00000u;
constexpr uint32_t BIOS_ROM_HI = 0x1FC80000u;
constexpr uint32_t REG_SP = 29;
constexpr uint32_t REG_RA = 31;
// Both bits must be set before the CPU takes a hardware interrupt, so they are tested together as
// one mask.
constexpr uint32_t SR_IEC_IM2 = PSX_SR_IEC | PSX_SR_IM2;
constexpr uint32_t ENTRY_POLL_PERIOD_MASK = 0x3F;
constexpr uint32_t DEBUG_POLL_MASK = 4095;

// Value of g_dirty_ram_insns_run at the last pump or entry poll. The difference between the two is
// the number of instructions interpreted without an interrupt check.
uint64_t s_last_dirty_irq_pump_insns = 0;
uint32_t s_interp_entry_poll = 0;
bool s_recursion_guard_tripped = false;

// Delayed load of kernel and BIOS code: the value the load fetched, not yet visible.
int32_t s_ld_pend_armed = 0;
int32_t s_ld_pend_age = 0;  // 0: the load was the previous instruction
// Register 0 here means there is nothing to write back.
uint32_t s_ld_pend_rt = 0;
uint32_t s_ld_pend_val = 0;

// Settings, read once.
int64_t s_recursion_limit = -1;
// In these settings -1 means not read yet.
int s_entry_poll = -1;
int s_mixed_owner = -1;
int64_t s_mixed_stack_bytes = -1;

// The main thread's stack: [s_stack_lo, s_stack_base); base 0 when it could not be found.
bool s_stack_known = false;
uintptr_t s_stack_lo = 0;
uintptr_t s_stack_base = 0;

const uint8_t* const s_ram = memory_get_ram_ptr();

// A decimal setting with a floor; unset or empty gives the default. Text that is not a number
// counts as 0 and so gives the floor.
int64_t decimal_setting(const char* name, int64_t fallback, int64_t floor)
{
    int64_t v = 0;
    if (!psx_parse_atoi(psx_env_get(name), &v)) {
        return fallback;
    }
    return v < floor ? floor : v;
}

int64_t recursion_limit()
{
    // The floor keeps a setting that has been read positive, so a negative value can only mean
    // unread and the environment is consulted once.
    if (s_recursion_limit < 0) {
        s_recursion_limit = decimal_setting("PSX_RECURSION_LIMIT", 256, 32);
    }
    return s_recursion_limit;
}

bool entry_poll_enabled()
{
    return psx_env_switch(&s_entry_poll, "PSX_DIRTY_ENTRY_POLL", PsxSwitchRule::OnUnlessZero);
}

bool mixed_owner_enabled()
{
    return psx_env_switch(&s_mixed_owner, "PSX_MIXED_OWNER", PsxSwitchRule::OnUnlessZero);
}

int64_t mixed_stack_bytes()
{
    if (s_mixed_stack_bytes < 0) {
        // Bounded before it is scaled, so that no setting can overflow into a small limit; no host
        // stack comes near the bound anyway.
        constexpr int64_t kMaxKib = int64_t{4} * 1024 * 1024;
        // The default of 700 KiB becomes 716800 bytes, and the upper bound comes to 4 GiB.
        s_mixed_stack_bytes = std::min(decimal_setting("PSX_MIXED_STACK_KB", 700, 64), kMaxKib) * 1024;
    }
    return s_mixed_stack_bytes;
}

void find_host_stack()
{
    // Set before the lookup, so a failure is not retried on every call; the base then stays 0 and
    // frames outside a fiber count as being on no known stack. The range found belongs to the
    // thread that makes this first call.
    s_stack_known = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return;
    }
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
        s_stack_lo = reinterpret_cast<uintptr_t>(addr);
        // The attribute gives the lowest address. The stack grows down, so usage is measured from
        // this upper end.
        s_stack_base = s_stack_lo + size;
    }
    pthread_attr_destroy(&attr);
}

// Whether entering compiled code from here would take the host stack past what may be used: the
// setting, and never more than three quarters of the stack the frame is on, which for a guest
// thread's fiber may be smaller than the setting. A frame on no known stack is never too deep.
bool host_stack_too_deep()
{
    uintptr_t used = 0;
    uintptr_t size = 0;
    if (!dirty_ram_host_stack_usage(__builtin_frame_address(0), &used, &size)) {
        return false;
    }
    // With the default setting, an 8 MiB stack is limited to 716800 bytes by the setting, while a
    // 256 KiB fiber is limited to 196608 bytes, three quarters of its size.
    const uintptr_t limit = std::min(static_cast<uintptr_t>(mixed_stack_bytes()), size - size / 4);
    return used > limit;
}

DirtyRamPcSlot* pc_table_slot(uint32_t phys, bool claim)
{
    // Multiplicative hash into a table probed linearly. Masking with the size minus one works only
    // while DIRTY_RAM_PC_TABLE_SLOTS is a power of two.
    const uint32_t home = (phys * 0x9E3779B1u) & (DIRTY_RAM_PC_TABLE_SLOTS - 1);
    for (uint32_t k = 0; k < DIRTY_RAM_PC_TABLE_PROBES; ++k) {
        DirtyRamPcSlot& slot = g_dirty_ram_pc_table[(home + k) & (DIRTY_RAM_PC_TABLE_SLOTS - 1)];
        if (slot.pc == phys) {
            return &slot;
        }
        // A free slot ends the search, because entries are not removed one by one: a PC stored
        // further along would have taken this slot first.
        if (slot.pc == 0) {
            if (!claim) {
                return nullptr;
            }
            slot.pc = phys;
            return &slot;
        }
    }
    // Every probed slot belongs to another PC. The caller must cope with null; route then runs
    // without per-PC counts.
    return nullptr;
}

void note_dispatch_pc(uint32_t phys)
{
    if (phys < PSX_RAM_BYTES) {
        // For 0x10024 the byte index is 0x801 and the bit is 1. The range test above keeps
        // addresses outside RAM from indexing past the bitmap.
        g_dirty_ram_dispatch_pc_bitmap[phys >> 5] |= static_cast<uint8_t>(1u << ((phys >> 2) & 7));
    }
}

// Decides where the load delay is modelled: kernel RAM below 0x10000 and the BIOS ROM. Code
// elsewhere sees a loaded value at once.
bool in_delay_slot_range(uint32_t pc)
{
    const uint32_t phys = pc & PSX_PHYS_MASK;
    return phys < GAME_RAM_FROM || (phys >= BIOS_ROM_LO && phys < BIOS_ROM_HI);
}

void commit_pending(uint32_t* regs)
{
    if (s_ld_pend_rt != 0) {
        regs[s_ld_pend_rt] = s_ld_pend_val;
    }
    // Register 0 must read as zero whatever was written to it.
    regs[0] = 0;
    s_ld_pend_armed = 0;
    s_ld_pend_age = 0;
    s_ld_pend_rt = 0;
    s_ld_pend_val = 0;
}

// The pump procedure shared by every interrupt check of a run. True when the caller must stop: a
// bail is pending or an interrupt sent execution elsewhere (the context's PC says where).
bool pump(CPUState* ctx, uint32_t resume, int32_t reason)
{
    // Restarts the gap count even when the check below is skipped as already done at this cycle.
    s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
    ctx->pc = resume;
    // These three reasons force a check. The others skip it when interrupts were already checked
    // at this PC and cycle, which avoids a second check without any time having passed.
    const bool always = reason == DIRTY_PUMP_GUARD || reason == DIRTY_PUMP_RUN_END || reason == DIRTY_PUMP_SLICE;
    if (always || !psx_interrupts_checked_at_current_cycle(resume)) {
        // Kept in locals because a handler run by the check may interpret code and pump again,
        // which would overwrite both globals.
        const uint32_t saved_safe = g_dirty_safe_resume_pc;
        const int32_t saved_site = g_cosim_dirty_pump_site;
        g_dirty_safe_resume_pc = resume;
        g_cosim_dirty_pump_site = reason;
        psx_cyc_batch_flush();
        psx_check_interrupts(ctx);
        g_dirty_safe_resume_pc = saved_safe;
        g_cosim_dirty_pump_site = saved_site;
    }
    // Tested before the PC, since a bail must unwind the caller whatever address the context
    // holds.
    if (g_psx_call_bail != 0) {
        return true;
    }
    // A zero PC after the check means no new destination was given, so execution goes on at the
    // resume address.
    if (ctx->pc == 0) {
        if (resume != 0) {
            ctx->pc = resume;
            ++g_async_rfe_fire_count;
        }
        return false;
    }
    // Compares physical addresses, so coming back to the same code through another memory segment
    // does not count as a redirect.
    return !psx_same_phys(ctx->pc, resume);
}

// Compiled game code entered from the route or from interpreted code.
int run_compiled(CPUState* ctx, uint32_t pc)
{
    ++g_mixed_depth;
    ls_func_enter(pc, ctx);
    const int32_t saved_phase = g_exec_phase;
    // Code called from here may dispatch back into the interpreter, so the phase is saved per call
    // and not simply set back to Interpreter.
    g_exec_phase = static_cast<int32_t>(ExecPhase::Compiled);
    const int result = psx_dispatch_game_compiled(ctx, pc);
    g_exec_phase = saved_phase;
    ls_func_exit(pc, ctx, result);
    --g_mixed_depth;
    return result;
}

// Every return of 1 from the route: the zero-PC latch and the end-of-run pump.
int end_route(CPUState* ctx, uint32_t entry_pc, int32_t saved_active, int32_t saved_phase)
{
    // Looked at before the pump below, which may replace the PC with that of a handler.
    if (ctx->pc == 0) {
        ++g_pczero_count;
        if (g_pczero_latched == 0) {
            g_pczero_latched = 1;
            g_pczero_addr = entry_pc;
            g_pczero_ra = ctx->gpr[REG_RA];
            g_pczero_in_exc = psx_get_in_exception() != 0 ? 1 : 0;
            g_pczero_async_rfe = g_async_rfe_resume_pc;
            g_pczero_dirty_safe = g_dirty_safe_resume_pc;
        }
    }
    // The gap runs across routes, so many short runs that each end early still add up to a check
    // once DIRTY_PUMP_SPACING is reached.
    const uint64_t gap = g_dirty_ram_insns_run - s_last_dirty_irq_pump_insns;
    if (gap > g_dirty_pump_max_gap_insns) {
        g_dirty_pump_max_gap_insns = gap;
    }
    // While a bail unwinds no interrupt is taken: the dispatcher that resolves it checks.
    if (gap >= DIRTY_PUMP_SPACING && g_psx_call_bail == 0) {
        ++g_dirty_pump_count;
        // The result can be ignored because the route is ending anyway: whatever PC the pump
        // leaves is where the caller continues.
        pump(ctx, ctx->pc, DIRTY_PUMP_RUN_END);
    }
    g_dirty_interp_active = saved_active;
    g_exec_phase = saved_phase;
    return 1;
}

// Tells route what bookkeeping is due. FirstUnsupported hands the address back as not handled,
// Unsupported skips the run counters, Compiled and Overlay count as handoffs, and Bail leaves no
// chain target.
enum class RunEnd {
    EntryPoll,         // the entry poll took an interrupt
    FirstUnsupported,  // not handled
    // A later word failed after at least one instruction had run, so the address can no longer be
    // reported as not handled.
    Unsupported,
    Compiled,
    ReturnPc,
    // Execution fell through into a page that is not marked dirty.
    CleanPage,
    Guard,
    Bail,
    NoTarget,
    // The pump after a transfer met a bail or was sent to another PC.
    Redirect,
    Transfer,
    Overlay,
};

// The interpretation run from pc. Returns how it ended; the context's PC holds the next PC.
RunEnd interpret(CPUState* ctx, uint32_t pc, uint32_t return_pc, bool in_text, uint64_t* out_insns)
{
    const uint32_t entry_phys = pc & PSX_PHYS_MASK;
    // Judged by the entry address alone: such a run ends at its first transfer, even one that
    // stays in dirty RAM.
    const bool kernel_form = entry_phys < GAME_RAM_FROM;
    // Remembers the page last found dirty, so straight-line code asks once per 4 KiB page.
    // UINT32_MAX equals no page number: a run entered on a clean page therefore asks after its
    // first instruction and normally ends there with CleanPage.
    uint32_t known_dirty_page = dirty_ram_is_dirty(entry_phys) ? (entry_phys >> 12) : UINT32_MAX;
    uint64_t n = 0;
    uint32_t cur = pc;
    // Asked before anything executes, so a refusal leaves route free to return 0.
    if (exec_refuses_outright(ctx, pc, dirty_ram_word(pc))) {
        *out_insns = 0;
        return RunEnd::FirstUnsupported;
    }
    for (;;) {
        uint32_t next = 0;
        const uint32_t word = dirty_ram_word(cur);
        // A result of 0 means execution falls through to next; otherwise the destination is in the
        // context's PC.
        const int transferred = exec_one_fetched(ctx, cur, word, &next);
        if (g_unsupported_seen != 0) {
            *out_insns = n;
            if (n == 0) {
                return RunEnd::FirstUnsupported;
            }
            // Some instructions have already taken effect, so the failure is recorded with its
            // entry point, and the zero PC makes end_route count it in g_pczero_count too.
            g_dirty_ram_last_unsupported_reason = g_unsupported_reason;
            g_dirty_ram_last_unsupported_insn = g_unsupported_insn;
            g_dirty_ram_last_unsupported_pc = g_unsupported_pc;
            g_dirty_ram_last_unsupported_insns = n;
            g_dirty_ram_last_unsupported_entry = pc;
            g_dirty_ram_last_unsupported_entry_ra = ctx->gpr[REG_RA];
            g_dirty_ram_last_unsupported_entry_sp = ctx->gpr[REG_SP];
            ++g_dirty_ram_unsupported_midblock;
            ctx->pc = 0;
            return RunEnd::Unsupported;
        }
        ++g_dirty_ram_insns_run;
        ++n;
        *out_insns = n;

        if (transferred == 0) {
            // Text whose RAM again matches the compiled image is left as soon as execution falls
            // into it, without waiting for a branch.
            if (in_text && psx_game_text_native_ok_full(next) != 0 && interp_enter_compiled(ctx, next) != 0) {
                return RunEnd::Compiled;
            }
            // A return_pc of 0 means the caller gave none. The comparison includes the segment
            // bits.
            if (return_pc != 0 && next == return_pc) {
                // The run ends here whether or not the pump redirects, so its result is not
                // needed; the context's PC is right in both cases.
                pump(ctx, next, DIRTY_PUMP_RETURN_PC);
                return RunEnd::ReturnPc;
            }
            const uint32_t next_page = (next & PSX_PHYS_MASK) >> 12;
            if (next_page != known_dirty_page) {
                if (!dirty_ram_is_dirty(next & PSX_PHYS_MASK)) {
                    pump(ctx, next, DIRTY_PUMP_CLEAN);
                    return RunEnd::CleanPage;
                }
                known_dirty_page = next_page;
            }
        } else {
            // Comes first so that no interrupt is taken and no new code entered while nested
            // frames unwind.
            if (g_psx_call_bail != 0) {
                return RunEnd::Bail;
            }
            if (g_rfe_escape_pending != 0) {
                psx_rfe_escape_check(ctx);
            }
            next = ctx->pc;
            if (next == 0) {
                return RunEnd::NoTarget;
            }
            if (pump(ctx, next, DIRTY_PUMP_TRANSFER)) {
                return RunEnd::Redirect;
            }
            const uint32_t phys = next & PSX_PHYS_MASK;
            // A run goes on only into dirty game RAM. Next is not zero here, so a return_pc of 0
            // cannot match by accident.
            if (kernel_form || next == return_pc || phys < GAME_RAM_FROM || !dirty_ram_is_dirty(phys)) {
                return RunEnd::Transfer;
            }
            // Overlay functions are tried before compiled text. If neither takes the address,
            // interpretation continues there.
            if (overlay_loader_is_candidate(next) != 0 && overlay_loader_dispatch(ctx, next) != 0) {
                return RunEnd::Overlay;
            }
            if (in_text && interp_enter_compiled(ctx, next) != 0) {
                return RunEnd::Compiled;
            }
            // The pump left next in the PC. It is cleared so that the following block starts with
            // a zero PC, just as route starts the run.
            ctx->pc = 0;
            // The test above has just found this page dirty, so it can be remembered without
            // asking again.
            known_dirty_page = phys >> 12;
            // Reached on transfers only, when the run's count is a multiple of 4096.
            if ((n & DEBUG_POLL_MASK) == 0) {
                debug_server_poll();
                debug_server_wait_if_paused();
            }
        }
        // Bounds a guest loop that would otherwise keep the run from returning. The PC is set
        // because after a transfer it is zero, and execution must be able to resume at next.
        if (n >= DIRTY_RUN_GUARD_INSNS) {
            ctx->pc = next;
            return RunEnd::Guard;
        }
        cur = next;
    }
}

}  // namespace

// Wraps any address into RAM and rounds it down to a word, so 0x80010006 reads the word at
// 0x10004. It cannot signal an address outside RAM; callers that care must test that first.
uint32_t dirty_ram_word(uint32_t addr)
{
    uint32_t w;
    std::memcpy(&w, s_ram + (addr & (PSX_RAM_OFFSET_MASK & ~3u)), sizeof(w));
    return w;
}

// ---- host stack ---------------------------------------------------------------------------------

bool dirty_ram_host_stack_usage(const void* frame, uintptr_t* used, uintptr_t* size)
{
    // The fiber is tried first, because a guest thread's frame lies on its fiber's own stack and
    // not in the thread's range.
    const PlatformFiber* fiber = fiber_current();
    if (fiber != nullptr && fiber_stack_contains(fiber, frame)) {
        *used = fiber_stack_used(fiber, frame);
        *size = fiber_stack_size(fiber);
        return true;
    }
    if (!s_stack_known) {
        find_host_stack();
    }
    const auto at = reinterpret_cast<uintptr_t>(frame);
    // The outputs are written only on success, so the caller must not read them after false.
    if (s_stack_base == 0 || at < s_stack_lo || at >= s_stack_base) {
        return false;
    }
    *used = s_stack_base - at;
    *size = s_stack_base - s_stack_lo;
    return true;
}

// ---- load delay ---------------------------------------------------------------------------------

int exec_one_fetched(CPUState* ctx, uint32_t pc, uint32_t word, uint32_t* next_pc)
{
    // Take a load of register 2 followed by two instructions. The load leaves the old value in
    // place and arms with age 0; the next instruction raises the age to 1 and still reads the old
    // value; the second one finds age 1 and commits the new value before it executes.
    if (s_ld_pend_armed != 0) {
        // The pair test in the second branch masks out the one opcode bit that separates LWL
        // (0x22) from LWR (0x26), so a single comparison catches both.
        if (s_ld_pend_age != 0) {
            commit_pending(ctx->gpr);
        } else if ((word & 0xEC000000u) == 0x88000000u && ((word >> 16) & 31) == s_ld_pend_rt) {
            // The second half of an LWL/LWR pair merges into the first half's result.
            commit_pending(ctx->gpr);
        } else {
            s_ld_pend_age = 1;
        }
    }
    const uint32_t op = word >> 26;
    const uint32_t rt = (word >> 16) & 31;
    // Opcodes 0x20 to 0x26 are the CPU loads. Anything else, a load to register 0, or code outside
    // the modelled range executes without arming a delay.
    if (op < 0x20 || op > 0x26 || rt == 0 || !in_delay_slot_range(pc)) {
        return exec_one_fetched_inner(ctx, pc, word, next_pc);
    }
    const uint32_t old = ctx->gpr[rt];
    const int result = exec_one_fetched_inner(ctx, pc, word, next_pc);
    const uint32_t loaded = ctx->gpr[rt];
    // The load is noticed by its effect: if the register did not change, old and new values cannot
    // be told apart and no delay is needed.
    if (loaded != old) {
        // With two loads in a row, the first has now been hidden for its one instruction and must
        // land before the single pending slot is reused. If both target the same register, the
        // second value replaces the first.
        if (s_ld_pend_armed != 0 && s_ld_pend_rt != rt) {
            commit_pending(ctx->gpr);
        }
        ctx->gpr[rt] = old;
        s_ld_pend_armed = 1;
        s_ld_pend_age = 0;
        s_ld_pend_rt = rt;
        s_ld_pend_val = loaded;
    }
    ctx->gpr[0] = 0;
    return result;
}

// Returns the register written, or 0 when nothing was pending; the two cannot be confused because
// a load to register 0 is not armed.
uint32_t dirty_ram_ld_delay_flush(uint32_t* regs)
{
    if (s_ld_pend_armed == 0) {
        return 0;
    }
    const uint32_t rt = s_ld_pend_rt;
    commit_pending(regs);
    return rt;
}

// Route calls this at the end of each run, since code outside the interpreter reads the registers
// directly and would miss a value still held back.
void dirty_ram_ld_delay_commit(CPUState* ctx)
{
    if (s_ld_pend_armed != 0) {
        commit_pending(ctx->gpr);
    }
}

void dirty_ram_ld_delay_discard()
{
    s_ld_pend_armed = 0;
    s_ld_pend_age = 0;
    s_ld_pend_rt = 0;
    s_ld_pend_val = 0;
}

// Empties the slot as it copies it, so code interpreted before the matching put does not receive
// this load in its own registers.
DirtyLoadDelay dirty_ram_ld_delay_take()
{
    const DirtyLoadDelay pending = {s_ld_pend_armed, s_ld_pend_age, s_ld_pend_rt, s_ld_pend_val};
    dirty_ram_ld_delay_discard();
    return pending;
}

// Overwrites whatever is pending, so a load that still matters must be committed first.
void dirty_ram_ld_delay_put(const DirtyLoadDelay& pending)
{
    s_ld_pend_armed = pending.armed;
    s_ld_pend_age = pending.age;
    s_ld_pend_rt = pending.rt;
    s_ld_pend_val = pending.val;
}

void dirty_ram_irq_ambient_resync_after_restore()
{
    // Starts a fresh poll period, and the line below makes the gap zero, so neither depends on
    // activity from before the restore.
    s_interp_entry_poll = 0;
    s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
}

// ---- queries ------------------------------------------------------------------------------------

bool dirty_ram_interp_is_active()
{
    return g_dirty_interp_active != 0;
}

int32_t psx_exec_phase()
{
    return g_exec_phase;
}

InterpTransientState interp_transient_state()
{
    return {g_precise_mode,         g_dirty_interp_active, g_exec_phase, g_cosim_dirty_pump_site,
            g_dirty_safe_resume_pc, g_mixed_depth,         g_unsupported_seen};
}

void interp_reset_transient_state(const InterpTransientState* to)
{
    // Null selects a default-constructed state. This covers the case where a long jump skipped the
    // frames that would have restored these globals themselves.
    const InterpTransientState s = to != nullptr ? *to : InterpTransientState{};
    g_precise_mode = s.precise_mode;
    g_dirty_interp_active = s.interp_active;
    g_exec_phase = s.exec_phase;
    g_cosim_dirty_pump_site = s.pump_site;
    g_dirty_safe_resume_pc = s.safe_resume_pc;
    g_mixed_depth = s.mixed_depth;
    g_unsupported_seen = s.unsupported_seen;
}

const DirtyRamPcSlot* dirty_ram_pc_table_find(uint32_t phys_pc)
{
    // Zero marks a free slot in the table, so it is answered here and not looked up.
    return phys_pc == 0 ? nullptr : pc_table_slot(phys_pc & PSX_PHYS_MASK, false);
}

int dirty_ram_pump_boundary(CPUState* ctx, uint32_t pc, int reason)
{
    return pump(ctx, pc, reason) ? 1 : 0;
}

// ---- compiled code from interpreted code ----------------------------------------------------------

int interp_enter_compiled(CPUState* ctx, uint32_t pc)
{
    // A result of 0 leaves the context alone and tells interpret to carry on; any other result
    // ends the run as Compiled.
    if (psx_game_text_native_ok(pc) == 0) {
        return 0;
    }
    if (mixed_owner_enabled()) {
        // Compiled and interpreted code can call each other without limit, so the host stack is
        // measured before each new level.
        if (host_stack_too_deep()) {
            // Unwind every nested frame to the dispatcher, which goes on at pc with a fresh stack.
            ctx->pc = pc;
            // The run then ends as Compiled, and end_route skips its pump because the bail is set.
            g_psx_call_bail = 1;
            return 1;
        }
    }
    if ((pc & PSX_PHYS_MASK) == g_dirty_hot_site_phys[0]) {
        dirty_ram_hot_site_note(&g_site_interp);
    }
    return run_compiled(ctx, pc);
}

// ---- the route ----------------------------------------------------------------------------------

namespace {

int route(CPUState* ctx, uint32_t pc, uint32_t return_pc)
{
    if (!s_recursion_guard_tripped && static_cast<int64_t>(g_psx_dispatch_depth) > recursion_limit()) {
        // Latched before halting, so a dispatch made while the halt is in progress does not trip
        // the guard again.
        s_recursion_guard_tripped = true;
        psx_fatal_halt("dispatch recursion guard tripped \xE2\x80\x94 runaway self-call (see dispatch_depth + "
                       "dirty_block cycle for the recursing PC)");
    }
    fntrace_maybe_mark_game_started(ctx, pc);

    const int32_t saved_active = g_dirty_interp_active;
    const int32_t saved_phase = g_exec_phase;
    const uint32_t phys = pc & PSX_PHYS_MASK;
    if (phys == g_dirty_hot_site_phys[0]) {
        dirty_ram_hot_site_note(&g_site_dd954);
    } else if (phys == g_dirty_hot_site_phys[1]) {
        dirty_ram_hot_site_note(&g_site_dd264);
    }
    // From here on each way out must restore both globals, either through end_route or by hand.
    g_dirty_interp_active = 1;
    g_exec_phase = static_cast<int32_t>(ExecPhase::Interpreter);

    if (pc == EXCEPTION_SENTINEL) {
        // Exception delivery stores this EPC when it had no valid resume PC.
        ++g_sentinel_reach_dirty;
        const bool in_exc = psx_get_in_exception() != 0;
        if (!in_exc) {
            ++g_sentinel_reach_dirty_outside_exc;
        }
        ctx->pc = 0;
        const uint32_t async_pc = g_async_rfe_resume_pc;
        // Restored by hand because the long jump skips this frame and end_route with it.
        if (in_exc) {
            g_dirty_interp_active = saved_active;
            g_exec_phase = saved_phase;
            psx_exception_longjmp();
        }
        // Outside an exception, the stored asynchronous resume PC is used if there is one;
        // otherwise the PC stays zero and end_route records it.
        if (async_pc != 0) {
            ++g_async_rfe_fire_count;
            ctx->pc = async_pc;
        }
        return end_route(ctx, pc, saved_active, saved_phase);
    }

    // With the fingerprint log on, a known overlay entry logs its registers before and after,
    // and clean compiled text is offered to the overlay loader before the compiled code.
    bool overlay_offered = false;
    bool fingerprint = false;
    OverlayRegsSnap fp_before;
    if (overlay_fp_enabled() != 0) {
        fingerprint = overlay_loader_is_candidate(pc) != 0;
        if (fingerprint) {
            dirty_ram_insn_freeze_note(pc);
            overlay_regs_snap(&fp_before, ctx);
        }
        // Dirty text is left out, as are kernel RAM and the overlay region. The flag prevents a
        // second offer to the loader further down.
        if (phys >= GAME_RAM_FROM && phys < g_overlay_region_floor && !dirty_ram_is_dirty(phys)) {
            overlay_offered = true;
            if (overlay_loader_dispatch(ctx, pc) != 0) {
                if (fingerprint) {
                    overlay_fp_log(pc, &fp_before, ctx, 1);
                }
                return end_route(ctx, pc, saved_active, saved_phase);
            }
        }
    }
    // Only a result of 1 means the compiled code took the address; with any other the overlay
    // loader and then the interpreter are tried.
    if (psx_game_text_native_ok(pc) != 0 && run_compiled(ctx, pc) == 1) {
        return end_route(ctx, pc, saved_active, saved_phase);
    }
    if (!overlay_offered && overlay_loader_dispatch(ctx, pc) != 0) {
        if (fingerprint) {
            overlay_fp_log(pc, &fp_before, ctx, 1);
        }
        return end_route(ctx, pc, saved_active, saved_phase);
    }

    const bool in_text = psx_game_address_in_text(pc) != 0;
    if (!dirty_ram_is_dirty(phys) && !in_text) {
        // True for physical addresses below 2 MiB: 0x80150000 masks to 0, while a BIOS address
        // such as 0x1FC00000 does not.
        const bool low_ram = (pc & 0x1FE00000u) == 0;
        const bool outside_image =
            phys >= g_overlay_region_floor || (phys >= GAME_RAM_FROM && phys < g_text_image_lo);
        // A clean page outside the text may simply hold data, so it is accepted only in RAM,
        // outside the game image, and when its first word looks like an instruction.
        if (!low_ram || !outside_image || !dirty_ram_word_looks_decodable(dirty_ram_word(phys))) {
            g_dirty_interp_active = saved_active;
            g_exec_phase = saved_phase;
            return 0;
        }
        dirty_ram_mark_executable_range(phys, 4);
    }

    // Interpretation set-up.
    ++g_dirty_window_dispatches;
    g_unsupported_seen = 0;
    psx_mod_function_entry(ctx->gpr, pc);
    DirtyRamPcSlot* slot = pc_table_slot(phys, true);
    if (slot != nullptr) {
        ++slot->entries;
        // Equal when the previous run stopped exactly here, which means this entry merely
        // continues it.
        if (pc != g_dirty_interp_chain_target) {
            ++slot->unchained;
        }
    }
    note_dispatch_pc(phys);
    g_dirty_interp_chain_target = 0;

    RunEnd end = RunEnd::EntryPoll;
    uint64_t n = 0;
    bool polled_away = false;
    // Entered from a generated function, whose charges wait for its exit: interpreted
    // instructions charge the clock, and so reach device service, as they go.
    const int32_t saved_defer = g_psx_cyc_bb_defer;
    // Charges already batched are flushed before the defer flag changes, so they are settled under
    // the mode in which they arose.
    psx_cyc_batch_flush();
    g_psx_cyc_bb_defer = 0;
    if (entry_poll_enabled()) {
        bool poll;
        // An interrupt that is pending and enabled is polled at once. Otherwise every 64th such
        // entry polls: the counter starts at 0 and its low six bits are all set on the 64th.
        if ((i_stat & i_mask) != 0 && psx_get_in_exception() == 0 &&
            (ctx->cop0[PSX_COP0_SR] & SR_IEC_IM2) == SR_IEC_IM2) {
            poll = true;
        } else {
            poll = (s_interp_entry_poll++ & ENTRY_POLL_PERIOD_MASK) == ENTRY_POLL_PERIOD_MASK;
        }
        if (poll) {
            // The check needs a real resume address, since an interrupt taken here must return to
            // pc.
            ctx->pc = pc;
            s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
            psx_check_interrupts_at(ctx, pc);
            if (ctx->pc == 0) {
                ctx->pc = pc;
            } else if (!psx_same_phys(ctx->pc, pc)) {
                // The run is skipped with n still 0 and end still EntryPoll, and the PC given by
                // the interrupt is kept.
                polled_away = true;
            }
        }
    }
    if (!polled_away) {
        ctx->pc = 0;
        end = interpret(ctx, pc, return_pc, in_text, &n);
    }
    dirty_ram_ld_delay_commit(ctx);
    g_psx_cyc_bb_defer = saved_defer;
    // Nothing was executed after a refusal of the first word, so there is no change in the
    // registers to log.
    if (fingerprint && end != RunEnd::FirstUnsupported) {
        overlay_fp_log(pc, &fp_before, ctx, 0);
    }

    switch (end) {
    case RunEnd::FirstUnsupported:
        // Does not go through end_route: an address that was not handled must neither pump
        // interrupts nor count as a zero PC.
        g_dirty_interp_active = saved_active;
        g_exec_phase = saved_phase;
        return 0;
    case RunEnd::Unsupported:
        return end_route(ctx, pc, saved_active, saved_phase);
    case RunEnd::Guard:
        ++g_dirty_ram_guard_yields;
        g_dirty_ram_last_unsupported_pc = ctx->pc;
        // Tested because dirty_ram_word would wrap an address outside RAM and return an unrelated
        // word.
        g_dirty_ram_last_unsupported_insn = (ctx->pc & PSX_PHYS_MASK) < PSX_RAM_BYTES ? dirty_ram_word(ctx->pc) : 0;
        g_dirty_ram_last_unsupported_reason = "instruction guard";
        if (g_dirty_ram_insns_run - s_last_dirty_irq_pump_insns >= DIRTY_PUMP_SPACING) {
            // This also resets the gap, so end_route does not pump a second time for the same run.
            pump(ctx, ctx->pc, DIRTY_PUMP_GUARD);
        }
        break;
    case RunEnd::Compiled:
    case RunEnd::Overlay:
        ++g_dirty_ram_native_handoffs;
        break;
    default:
        break;
    }
    ++g_dirty_ram_blocks_run;
    if (slot != nullptr) {
        slot->insns += n;
    }
    // During a bail the PC is not where this run chose to go on, so the target stays cleared.
    if (end != RunEnd::Bail) {
        g_dirty_interp_chain_target = ctx->pc;
    }
    return end_route(ctx, pc, saved_active, saved_phase);
}

}  // namespace

int dirty_ram_dispatch(CPUState* ctx, uint32_t pc, uint32_t return_pc)
{
    // A run nested under an interpreted instruction (a call into compiled code that dispatches
    // here again, a handler) must not leave its own unsupported word behind as that instruction's.
    const int32_t outer_unsupported = g_unsupported_seen;
    const int result = route(ctx, pc, return_pc);
    g_unsupported_seen = outer_unsupported;
    return result;
}

// ---- test support -------------------------------------------------------------------------------

void dirty_ram_interp_reset_for_test()
{
    dirty_ram_ws_reset_for_tests();
    g_exec_phase = 0;
    g_dirty_interp_active = 0;
    g_dirty_ram_insns_run = 0;
    g_dirty_ram_blocks_run = 0;
    g_dirty_ram_native_handoffs = 0;
    g_dirty_ram_guard_yields = 0;
    g_dirty_ram_aborts = 0;
    g_dirty_window_dispatches = 0;
    g_dirty_pump_count = 0;
    g_dirty_pump_max_gap_insns = 0;
    g_dirty_safe_resume_pc = 0;
    g_cosim_dirty_pump_site = 0;
    g_dirty_interp_chain_target = 0;
    g_mixed_depth = 0;
    g_unsupported_seen = 0;
    g_dirty_ram_unsupported_midblock = 0;
    g_dirty_ram_last_unsupported_reason = nullptr;
    g_pczero_count = 0;
    // The other g_pczero details need no reset, as they are rewritten when the next zero PC sets
    // the latch.
    g_pczero_latched = 0;
    s_last_dirty_irq_pump_insns = 0;
    s_interp_entry_poll = 0;
    s_recursion_guard_tripped = false;
    // Back to unread, so a test can change the environment and have it take effect.
    s_recursion_limit = -1;
    s_entry_poll = -1;
    s_mixed_owner = -1;
    s_mixed_stack_bytes = -1;
    dirty_ram_ld_delay_discard();
    // All zero bytes mean free slots with zero counts.
    std::memset(g_dirty_ram_pc_table, 0, sizeof(g_dirty_ram_pc_table));
    std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof(g_dirty_ram_exec_page_bitmap));
    std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof(g_dirty_ram_dispatch_pc_bitmap));
    std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof(g_dirty_ram_exec_pc_bitmap));
    dirty_ram_calls_reset_for_test();
    dirty_ram_diag_reset_for_test();
    dirty_ram_watch_reset_for_test();
    ls_shadow_reset_for_test();
}
