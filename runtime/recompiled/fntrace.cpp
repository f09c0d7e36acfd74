/*
 * Watches each guest PC as the dispatcher is about to run it, and decides from the same stream
 * when the game has started. fntrace_record feeds a short tail of recent dispatches, a ring of
 * stack-region changes and, for armed PCs, a large ring of argument registers. It also passes the
 * PC to the mod, text and parity hooks. The start rule runs inside it, before the dispatcher picks
 * a route, so the first game function is already routed as started. State is file-wide and
 * unlocked.
 */
#include "runtime/recompiled/fntrace.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "debug/parity_trace.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_log.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/boot_state.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "runtime/recompiled/psx_game_dispatch.h"
#include "runtime/recompiled/recompiled_neighbours.h"

PsxDispTailRecord g_disp_tail[PSX_DISP_TAIL_RECORDS];
uint64_t g_disp_tail_seq = 0;
PsxSpdomRecord g_spdom_ring[PSX_SPDOM_RECORDS];
uint64_t g_spdom_seq = 0;
PsxFntraceRecord* g_fntrace_ring = nullptr;
uint64_t g_fntrace_seq = 0;

namespace {

enum : uint32_t { REG_A0 = 4, REG_A1, REG_A2, REG_A3, REG_S3 = 19, REG_SP = 29, REG_RA = 31 };

// Zero turns the start rule off.
uint32_t s_game_entry_phys = 0;
uint32_t s_game_started = 0;
uint32_t s_spdom_prev_sp = 0;
uint64_t s_last_flat = 0;
uint32_t s_arm_targets[PSX_FNTRACE_ARM_MAX];
uint32_t s_arm_count = 0;
uint32_t s_arm_record_all = 0;
int s_record_all_switch = -1;
bool s_ring_alloc_failed = false;

uint32_t parity_rw_cb(void* context, uint32_t addr)
{
    return static_cast<CPUState*>(context)->read_word(addr);
}

// The mark is set before the actions, so code they call already sees the game as started and
// cannot start it twice. The capture is triggered last, after the baseline and low scratch are
// cleared.
void start_game(CPUState* ctx)
{
    s_game_started = 1;
    dirty_ram_clear_image_baseline();
    memory_clear_low_boot_scratch();
    cdrom_notify_game_started();
    boot_state_trigger_capture(ctx);
}

// Besides the exact entry address, a PC in the registered game text counts when its code still
// passes the native check, so a start that bypasses the entry is noticed too.
void apply_game_start_rule(CPUState* ctx, uint32_t pc)
{
    if (s_game_started != 0 || s_game_entry_phys == 0) {
        return;
    }
    if ((pc & PSX_PHYS_MASK) == s_game_entry_phys ||
        (dirty_ram_text_image_registered() && psx_game_address_in_text(pc) && psx_game_text_native_ok(pc))) {
        start_game(ctx);
    }
}

// Compares full addresses: arming 0x80010000 does not match the same code dispatched as
// 0x00010000.
bool is_armed(uint32_t pc)
{
    for (uint32_t i = 0; i < s_arm_count; ++i) {
        if (s_arm_targets[i] == pc) {
            return true;
        }
    }
    return false;
}

// The ring is large (about 150 MB), so it exists only once something is recorded.
PsxFntraceRecord* fntrace_ring()
{
    // A failed allocation is remembered, so it is logged once and not retried on every dispatch.
    if (g_fntrace_ring == nullptr && !s_ring_alloc_failed) {
        g_fntrace_ring = static_cast<PsxFntraceRecord*>(std::calloc(PSX_FNTRACE_RECORDS, sizeof(PsxFntraceRecord)));
        if (g_fntrace_ring == nullptr) {
            s_ring_alloc_failed = true;
            psx_rt_log_err("function-entry trace ring could not be allocated; armed dispatches go unrecorded");
        }
    }
    return g_fntrace_ring;
}

bool is_separator(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ';';
}

}  // namespace

void fntrace_record(CPUState* ctx, uint32_t pc)
{
    const uint32_t ra = ctx->gpr[REG_RA];
    const uint32_t sp = ctx->gpr[REG_SP];

    mod_runtime_on_dispatch(pc);

    // The mask wraps the index because the ring sizes are powers of two: sequence 130 & 127 gives
    // slot 2.
    PsxDispTailRecord& tail = g_disp_tail[g_disp_tail_seq & (PSX_DISP_TAIL_RECORDS - 1)];
    tail.pc = pc;
    tail.ra = ra;
    tail.sp = sp;
    const uint64_t now = psx_get_cycle_count();
    ++g_disp_tail_seq;
    tail.cycle = now;

    // True when the upper halves differ: 0x801FFFF0 to 0x801F8000 stays in one region, 0x801FFFF0
    // to 0x1F8003F0 does not. The saved value changes only here, so prev_sp is the stack pointer
    // first seen in the old region, and the first sighting only sets the baseline.
    if ((s_spdom_prev_sp ^ sp) > 0xFFFF) {
        if (s_spdom_prev_sp != 0) {
            PsxSpdomRecord& r = g_spdom_ring[g_spdom_seq & (PSX_SPDOM_RECORDS - 1)];
            r.seq = g_spdom_seq;
            r.cycle = now;
            r.prev_sp = s_spdom_prev_sp;
            r.new_sp = sp;
            r.pc = pc;
            r.ra = ra;
            r.tcb = psx_sched_current_tcb(ctx);
            r.frame = parity_host_frame();
            ++g_spdom_seq;
        }
        s_spdom_prev_sp = sp;
    }

    text_xlate_on_dispatch(ctx, pc);

    if (parity_trace_is_armed()) {
        parity_trace_record(0, pc, ctx->gpr[REG_RA], ctx->gpr[REG_SP], pc, parity_rw_cb, ctx);
    }

    // The dispatcher raises this counter just before looping to the new PC, so the bail is logged
    // with its destination.
    if (g_psx_bail_flattened != s_last_flat) {
        s_last_flat = g_psx_bail_flattened;
        psx_bail_record(g_debug_current_func_addr, ctx->gpr[REG_SP], pc, ctx->gpr[REG_RA]);
    }

    apply_game_start_rule(ctx, pc);

    // Sampled before the freeze below, so the jump into low memory can still be recorded while
    // later dispatches are not.
    const bool was_frozen = g_insn_log_frozen != 0;
    if ((pc & 0x1FFFFFC0) == 0) {
        g_insn_log_frozen = 1;  // a jump into the first 64 bytes: keep the log as it led there
    }

    const bool all = psx_env_switch(&s_record_all_switch, "PSX_FNTRACE_ALL") || s_arm_record_all != 0;
    if ((!all && !is_armed(pc)) || was_frozen) {
        return;
    }
    PsxFntraceRecord* ring = fntrace_ring();
    if (ring == nullptr) {
        return;
    }
    PsxFntraceRecord& r = ring[g_fntrace_seq & (PSX_FNTRACE_RECORDS - 1)];
    // Filled by position, so the order must follow the struct.
    r = PsxFntraceRecord{parity_host_frame(), pc,
                         ctx->gpr[REG_RA], ctx->gpr[REG_A0], ctx->gpr[REG_A1], ctx->gpr[REG_A2],
                         ctx->gpr[REG_A3], ctx->gpr[REG_S3], ctx->gpr[REG_SP]};
    ++g_fntrace_seq;
}

// Clearing the mark lets the start actions run again for the new entry.
void fntrace_set_game_range(uint32_t entry_pc)
{
    s_game_entry_phys = entry_pc & PSX_PHYS_MASK;
    s_game_started = 0;
}

uint32_t fntrace_is_game_started()
{
    return s_game_started;
}

void fntrace_maybe_mark_game_started(CPUState* ctx, uint32_t pc)
{
    apply_game_start_rule(ctx, pc);
}

void fntrace_mark_game_started(CPUState* ctx)
{
    if (s_game_started == 0) {
        start_game(ctx);
    }
}

void fntrace_arm(uint32_t pc)
{
    if (pc == 0) {
        fntrace_arm_clear();
    } else if (pc == 0xFFFFFFFFu) {
        s_arm_record_all = 1;
    } else if (!is_armed(pc) && s_arm_count < PSX_FNTRACE_ARM_MAX) {
        s_arm_targets[s_arm_count++] = pc;
    }
}

void fntrace_arm_clear()
{
    std::memset(s_arm_targets, 0, sizeof(s_arm_targets));
    s_arm_count = 0;
    s_arm_record_all = 0;
}

uint32_t fntrace_arm_count()
{
    return s_arm_count;
}

uint32_t fntrace_arm_get(uint32_t i)
{
    return i < s_arm_count ? s_arm_targets[i] : 0;
}

// Adds to what is already armed; a 0 in the list drops everything before it.
void fntrace_arm_from_env(const char* name)
{
    const char* p = psx_env_get(name);
    if (p == nullptr) {
        return;
    }
    while (*p != '\0') {
        if (is_separator(*p)) {
            ++p;
            continue;
        }
        // The word must end here, so "allow" is skipped as unknown.
        if ((p[0] == 'a' || p[0] == 'A') && (p[1] == 'l' || p[1] == 'L') && (p[2] == 'l' || p[2] == 'L') &&
            (p[3] == '\0' || is_separator(p[3]))) {
            s_arm_record_all = 1;
            p += 3;
            continue;
        }
        if (std::isdigit(static_cast<unsigned char>(*p)) ||
            (*p == '-' && std::isdigit(static_cast<unsigned char>(p[1])))) {
            // -1 reads as 0xFFFFFFFF: record every function.
            char* end = nullptr;
            // Base 0 takes 0x as hex and a leading 0 as octal. The digit test guarantees that the
            // pointer advances.
            const long long v = std::strtoll(p, &end, 0);
            fntrace_arm(static_cast<uint32_t>(v));
            p = end;
            continue;
        }
        while (*p != '\0' && !is_separator(*p)) {
            ++p;
        }
    }
}

void fntrace_clear()
{
    // Old records and the armed list stay; new records overwrite from slot 0.
    g_fntrace_seq = 0;
}

void fntrace_reset_for_test()
{
    std::memset(g_disp_tail, 0, sizeof g_disp_tail);
    g_disp_tail_seq = 0;
    std::memset(g_spdom_ring, 0, sizeof g_spdom_ring);
    g_spdom_seq = 0;
    std::free(g_fntrace_ring);
    g_fntrace_ring = nullptr;
    s_ring_alloc_failed = false;
    g_fntrace_seq = 0;
    s_game_entry_phys = 0;
    s_game_started = 0;
    s_spdom_prev_sp = 0;
    s_last_flat = 0;
    fntrace_arm_clear();
}

uint32_t parity_host_frame()
{
    return static_cast<uint32_t>(s_frame_count);
}

uint64_t parity_host_cycle()
{
    return psx_get_cycle_count();
}
