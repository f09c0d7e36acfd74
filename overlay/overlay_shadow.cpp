// The shadow diff: a selected native overlay function is checked against the interpreter while the
// game runs. The interpreter runs the call for real (its result is what the game keeps) while its
// loads and stores are recorded; then the native function runs on a scratch copy of the starting
// context, its loads served from the recording, its stores compared with it and the clock replayed
// from the same start. A function whose results differ stays with the interpreter.
#include <cstdlib>
#include <cstring>

#include "interp/dirty_ram_interp.h"
#include "overlay/overlay_candidates.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_host.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "overlay/overlay_neighbours.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/json_text.h"
#include "runtime/core/memory.h"
#include "runtime/core/overlay_hooks.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "runtime/recompiled/psx_runtime.h"

namespace {

// After 32 matching diffs in a row a function is no longer diffed, unless an address was selected.
// A divergence starts the count again.
constexpr uint32_t PASSES_ENOUGH = 32;
constexpr int RECORD_CAP = 512;
// Keeps one function that differs repeatedly from filling the table: 512 records leave room for at
// least 32 entries.
constexpr int RECORDS_PER_ENTRY = 16;
// Bounds how many native functions a replay enters one after another before the dispatcher takes
// over.
constexpr int CHAIN_LIMIT = 8192;
constexpr size_t SUMMARY_ROOM = 200;
constexpr uint32_t REG_RA = 31;

// The numbers go out in the JSON dump, so existing values must keep their meaning for its readers.
enum Kind : int32_t {
    KIND_PC = 1,
    KIND_GPR = 2,
    KIND_HI = 3,
    KIND_LO = 4,
    KIND_COP0 = 5,
    KIND_GTE_DATA = 6,
    KIND_GTE_CTRL = 7,
    KIND_MULDIV_READY = 8,
    KIND_GTE_READY = 9,
    KIND_LATENCY = 10,
    KIND_ABSORB_IDX = 11,
    KIND_LAST_LOAD = 12,
    KIND_PENDING_LOAD = 13,
    KIND_PENDING_LATENCY = 14,
    KIND_CYCLES = 15,
    KIND_REPLAY = 16,
    KIND_THREAD_SWITCH = 18,
};

// One recorded mismatch. `kind` says what differed first, the trace fields how the load and store
// replay ended, and the cycle fields count from the start of the call, not from power-on.
struct ShadowDivergence {
    uint64_t seq;
    uint32_t addr;
    int32_t kind;
    int32_t index;
    uint64_t cycle_native;
    uint64_t cycle_interp;
    uint32_t trace_ops;
    uint32_t replay_ops;
    int32_t trace_kind;
    uint32_t trace_pc, trace_addr, trace_expected, trace_actual;
    int32_t reg;
    uint32_t reg_native, reg_interp;
    int32_t hi, lo;
    int64_t ram_off;
    uint32_t ram_native, ram_interp;
};

// What the diff saves on entry and puts back when it ends or escapes.
struct Saved {
    int native_exec;
    int32_t suppress;
    int32_t mmio_watch;
    int32_t exec_phase;
    uint32_t call_bail;
    uint32_t current_func;
    uint32_t irq_callcount;
    uint64_t irq_suppressed;
};

int s_diff_mode = 0;
// 0 means no restriction: every candidate may be diffed.
uint32_t s_diff_addr = 0;
bool s_in_shadow = false;
// Not negative just while native code is being replayed, so it separates that phase from the
// interpreter's reference run, where s_in_shadow is set but this is -1.
int s_shadow_cand = -1;
// The exception epoch at the start of the diff, by which an escape tells whether it jumped out of
// the diff.
uint64_t s_shadow_epoch = 0;
bool s_shadow_scheduler_bail = false;
Saved s_saved{};

// Counts reference runs that returned, including those left uncompared; the latter are counted in
// s_shadow_skipped_dev as well.
uint64_t s_shadow_calls = 0;
uint64_t s_shadow_divs = 0;
uint64_t s_shadow_skipped_dev = 0;
uint32_t s_shadow_escapes = 0;
uint32_t s_shadow_escapes_native = 0;

// The register detail belongs to the first divergence after a reset; later ones do not overwrite
// it.
bool s_detail_captured = false;
uint32_t s_detail_addr = 0;
uint32_t s_detail_nat_gpr[32];
uint32_t s_detail_int_gpr[32];
uint32_t s_detail_nat_hi = 0, s_detail_nat_lo = 0, s_detail_int_hi = 0, s_detail_int_lo = 0;

ShadowDivergence s_sdiv[RECORD_CAP];
int s_sdiv_n = 0;

// The three contexts of a diff; static, since no diff nests and the frames may be skipped.
CPUState s_start;
// The state after the reference run. s_scratch begins as a copy of s_start and receives the native
// results, so the game's context is not touched by them.
CPUState s_interp;
CPUState s_scratch;

constexpr const char* k_reg_names[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                         "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                         "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

void save_state()
{
    const OverlayIrqSaved irq = overlay_irq_saved();
    // Filled by position: the values must stay in the order of the fields of Saved.
    s_saved = {overlay_native_exec(),  irq.suppress,     g_shadow_mmio_watch, g_exec_phase, g_psx_call_bail,
               g_debug_current_func_addr, irq.callcount, irq.suppressed};
}

// The native switch and the suppression flag, and the diff marked finished.
void leave()
{
    // The bail flag, the current function and the interrupt counts are not put back here;
    // run_shadow_diff restores those right after the native replay.
    overlay_set_native_exec_raw(s_saved.native_exec);
    overlay_irq_set_suppress_flag(s_saved.suppress);
    g_shadow_mmio_watch = s_saved.mmio_watch;
    g_exec_phase = s_saved.exec_phase;
    s_in_shadow = false;
}

bool ranges_overlap(const OverlayCandidate& a, const OverlayCandidate& b)
{
    for (int i = 0; i < a.range_count; ++i) {
        for (int j = 0; j < b.range_count; ++j) {
            // Ranges are half-open, and the ends are computed in 64 bits so that they cannot wrap.
            // 0x100 with length 0x20 and 0x120 with length 0x10 touch but do not overlap.
            if (uint64_t(a.range_start[i]) < uint64_t(b.range_start[j]) + b.range_length[j] &&
                uint64_t(b.range_start[j]) < uint64_t(a.range_start[i]) + a.range_length[i]) {
                return true;
            }
        }
    }
    return false;
}

// Kind 0 means equal. `index` is the position within an array, or -1 for a single value.
struct Comparison {
    int32_t kind;
    int32_t index;
    uint32_t native;
    uint32_t interp;
};

template <typename T>
bool first_difference(const T* a, const T* b, int n, int32_t kind, Comparison* out)
{
    for (int i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            *out = {kind, i, uint32_t(a[i]), uint32_t(b[i])};
            return true;
        }
    }
    return false;
}

// The first difference in the order of the kinds; kind 0 when there is none.
Comparison compare(const CPUState& n, const CPUState& i, uint64_t native_cycles, uint64_t interp_cycles)
{
    // Only the first difference is reported, so a wrong pc hides differing registers and a cycle
    // difference shows up just when everything before it agrees.
    Comparison c{0, -1, 0, 0};
    if (n.pc != i.pc) {
        return {KIND_PC, -1, n.pc, i.pc};
    }
    if (first_difference(n.gpr, i.gpr, 32, KIND_GPR, &c)) return c;
    if (n.hi != i.hi) return {KIND_HI, -1, n.hi, i.hi};
    if (n.lo != i.lo) return {KIND_LO, -1, n.lo, i.lo};
    if (first_difference(n.cop0, i.cop0, 32, KIND_COP0, &c)) return c;
    if (first_difference(n.gte_data, i.gte_data, 32, KIND_GTE_DATA, &c)) return c;
    if (first_difference(n.gte_ctrl, i.gte_ctrl, 32, KIND_GTE_CTRL, &c)) return c;
    if (n.muldiv_ready != i.muldiv_ready) return {KIND_MULDIV_READY, -1, uint32_t(n.muldiv_ready), uint32_t(i.muldiv_ready)};
    if (n.gte_ready != i.gte_ready) return {KIND_GTE_READY, -1, uint32_t(n.gte_ready), uint32_t(i.gte_ready)};
    if (first_difference(n.lat, i.lat, 33, KIND_LATENCY, &c)) return c;
    if (n.absorb_idx != i.absorb_idx) return {KIND_ABSORB_IDX, -1, n.absorb_idx, i.absorb_idx};
    if (n.last_load != i.last_load) return {KIND_LAST_LOAD, -1, n.last_load, i.last_load};
    if (n.pending_load != i.pending_load) return {KIND_PENDING_LOAD, -1, n.pending_load, i.pending_load};
    if (n.pending_latency != i.pending_latency) return {KIND_PENDING_LATENCY, -1, n.pending_latency, i.pending_latency};
    // Compared in full, but the two values returned here are cut to 32 bits; the record keeps the
    // 64-bit counts separately.
    if (native_cycles != interp_cycles) return {KIND_CYCLES, -1, uint32_t(native_cycles), uint32_t(interp_cycles)};
    return c;
}

// How the replay of the recorded loads and stores ended. It stays all zero when the replay could
// not be started.
struct ReplayEnd {
    int ok;
    uint32_t consumed;
    int32_t kind;
    uint32_t pc, addr, expected, actual;
};

void record_divergence(const OverlayCandidate& cand, const Comparison& d, uint64_t native_cycles,
                       uint64_t interp_cycles, uint32_t trace_ops, const ReplayEnd& r)
{
    int for_entry = 0;
    for (int k = 0; k < s_sdiv_n; ++k) {
        for_entry += s_sdiv[k].addr == cand.entry ? 1 : 0;
    }
    // A dropped record still counts in s_shadow_divs, so that total can exceed the number of
    // records.
    if (s_sdiv_n >= RECORD_CAP || for_entry >= RECORDS_PER_ENTRY) {
        return;
    }
    ShadowDivergence& s = s_sdiv[s_sdiv_n++];
    s = ShadowDivergence{};
    s.seq = s_shadow_calls;
    s.addr = cand.entry;
    s.kind = d.kind;
    const bool indexed = d.kind == KIND_GPR || d.kind == KIND_COP0 || d.kind == KIND_GTE_DATA ||
                         d.kind == KIND_GTE_CTRL || d.kind == KIND_LATENCY;
    s.index = indexed ? d.index : -1;
    s.cycle_native = native_cycles;
    s.cycle_interp = interp_cycles;
    s.trace_ops = trace_ops;
    s.replay_ops = r.consumed;
    s.trace_kind = r.kind;
    s.trace_pc = r.pc;
    s.trace_addr = r.addr;
    s.trace_expected = r.expected;
    s.trace_actual = r.actual;
    s.reg = d.kind == KIND_GPR ? d.index : -1;
    // These two kinds compare no values. For a failed replay the trace fields hold the details
    // instead.
    const bool valueless = d.kind == KIND_REPLAY || d.kind == KIND_THREAD_SWITCH;
    s.reg_native = valueless ? 0 : d.native;
    s.reg_interp = valueless ? 0 : d.interp;
    s.hi = d.kind == KIND_HI ? 1 : 0;
    s.lo = d.kind == KIND_LO ? 1 : 0;
    s.ram_off = -1;
}

// The native replay's ending steps, in order; what was started is ended.
struct Started {
    // Set in this order, and a step is tried only if the one before it succeeded. A failed start
    // therefore leaves a known run of steps to undo.
    bool ls = false;
    bool icache = false;
    bool cycles = false;
    bool gte = false;
};

}  // namespace

// ---- gates ------------------------------------------------------------------------------------

bool overlay_shadow_running()
{
    return s_in_shadow;
}

int overlay_shadow_candidate()
{
    return s_shadow_cand;
}

// With an address selected, a candidate qualifies if it starts there, contains the address, or
// shares code with a candidate that starts there.
int cand_selected_for_diff(int ci)
{
    const OverlayCandidate* c = overlay_candidate(ci);
    if (c == nullptr) {
        return 0;
    }
    if (s_diff_addr == 0) {
        return 1;
    }
    const uint32_t a = s_diff_addr & OVERLAY_PHYS_MASK;
    if (c->entry == a) {
        return 1;
    }
    for (int i = 0; i < c->range_count; ++i) {
        // One unsigned test covers both ends. For start 0x1000 and length 0x40, 0x103F gives 0x3F
        // and passes, while 0xFFF wraps to 0xFFFFFFFF and fails.
        if (a - c->range_start[i] < c->range_length[i]) {
            return 1;
        }
    }
    for (int k = overlay_exact_chain_head(a); k >= 0; k = overlay_candidate(k)->next_same_entry) {
        if (ranges_overlap(*c, *overlay_candidate(k))) {
            return 1;
        }
    }
    return 0;
}

bool overlay_shadow_wants(int ci, uint32_t pc)
{
    // A diff must not begin inside another, because the contexts and saved state exist once.
    if (s_diff_mode == 0 || s_in_shadow || pc <= 0xFFFF) {
        return false;
    }
    const OverlayCandidate* c = overlay_candidate(ci);
    // A selected address lifts the limit of 32 passes, so that function is diffed on each call.
    return (s_diff_addr != 0 || c->diff_passes < PASSES_ENOUGH) && cand_selected_for_diff(ci) != 0;
}

// ---- the diff ---------------------------------------------------------------------------------

void run_shadow_diff(CPUState* ctx, int ci, uint32_t pc)
{
    // The interpreter works on `ctx` and the native code on s_scratch, so on every return path the
    // game goes on with the interpreter's result.
    OverlayCandidate& cand = *overlay_candidate_edit(ci);
    s_in_shadow = true;
    s_shadow_epoch = psx_exception_setjmp_epoch();
    // Must come before the switches below are changed, or leave() would put back the diff's own
    // settings.
    save_state();
    overlay_irq_set_suppress_flag(1);
    // With native execution off, calls made by the function are interpreted too, which keeps the
    // reference free of native results.
    overlay_set_native_exec_raw(0);
    g_shadow_mmio_watch = 1;
    s_shadow_scheduler_bail = false;

    // Both runs start from the clock itself, nothing held in a batch.
    psx_cyc_batch_flush();
    // Context and clock are taken together, after the flush; the replay starts from this same
    // pair.
    s_start = *ctx;
    const uint32_t ra = ctx->gpr[REG_RA];
    const uint64_t t0 = psx_get_cycle_count();

    // The reference: the interpreter runs the call for real.
    const int icache_recording = psx_icache_shadow_record_begin();
    // Both recordings are needed for a replay. If one is missing the game still needs the call's
    // effect, so it is interpreted without recording and counted as skipped.
    const int ls_recording = icache_recording != 0 ? ls_shadow_record_begin() : 0;
    if (ls_recording == 0) {
        dirty_ram_dispatch(ctx, pc, ra);
        ++s_shadow_calls;
        ++s_shadow_skipped_dev;
        psx_icache_shadow_abort();
        leave();
        return;
    }
    dirty_ram_dispatch(ctx, pc, ra);
    uint32_t trace_ops = 0;
    int32_t saw_exception = 0;
    const int recorded = ls_shadow_record_end(&trace_ops, &saw_exception);
    ++s_shadow_calls;
    // Copied before anything else runs, as the result the native code has to reproduce.
    s_interp = *ctx;
    const uint64_t t1 = psx_get_cycle_count();
    if (recorded == 0 || saw_exception != 0) {
        // An overflowing trace or an interrupt taken inside: nothing to compare against.
        ++s_shadow_skipped_dev;
        psx_icache_shadow_abort();
        leave();
        return;
    }

    // The native replay on a scratch copy of the start.
    s_scratch = s_start;
    Started started;
    started.ls = ls_shadow_replay_begin() != 0;
    started.icache = started.ls && psx_icache_shadow_replay_begin() != 0;
    // Sets the clock back to t0 for the replay, so time-dependent behaviour sees the same cycles
    // as the reference.
    started.cycles = started.icache && psx_cycle_replay_begin(t0) != 0;
    started.gte = started.cycles && gte_replay_side_effects_begin() != 0;
    Comparison d{0, -1, 0, 0};
    ReplayEnd r{};
    uint64_t t2 = t0;
    if (!started.gte) {
        // Undoes what had started, last step first. A replay that cannot begin is then treated as
        // a divergence, not as a skipped call.
        if (started.cycles) t2 = psx_cycle_replay_end();
        if (started.icache) psx_icache_shadow_replay_end();
        if (started.ls) ls_shadow_replay_end(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        psx_icache_shadow_abort();
        d = {KIND_REPLAY, -1, 0, 0};
    } else {
        // From here the call and thread-switch hooks in this code know that native code is being
        // replayed.
        s_shadow_cand = ci;
        overlay_native_invoke(cand, &s_scratch);
        g_native_bad_entry = 0;
        if (s_scratch.pc != 0 && !psx_same_phys(s_scratch.pc, ra) && g_psx_call_bail == 0) {
            // It left a next PC (a call it made, a jump): the replay goes on until the return.
            const uint32_t next = s_scratch.pc;
            s_scratch.pc = 0;
            // The phase is set to compiled for the continued run and put back afterwards.
            const int32_t phase = g_exec_phase;
            g_exec_phase = static_cast<int32_t>(ExecPhase::Compiled);
            overlay_shadow_replay_call(&s_scratch, next, ra);
            g_exec_phase = phase;
            if (s_scratch.pc == 0 && g_psx_call_bail == 0) {
                s_scratch.pc = ra;  // back in the caller, as a function that returns directly leaves it
            }
        }
        s_shadow_cand = -1;
        g_exec_phase = s_saved.exec_phase;
        gte_replay_side_effects_end();
        // Cycles still held in the batch belong to the replay, so they are flushed before its
        // clock is read into t2.
        psx_cyc_batch_flush();
        t2 = psx_cycle_replay_end();
        psx_icache_shadow_replay_end();
        r.ok = ls_shadow_replay_end(&r.consumed, &r.kind, &r.pc, &r.addr, &r.expected, &r.actual);
        psx_icache_shadow_abort();
        g_debug_current_func_addr = s_saved.current_func;
        g_psx_call_bail = s_saved.call_bail;
        overlay_irq_restore_counts(s_saved.irq_callcount, s_saved.irq_suppressed);
        // A load or store that left the recording outranks the register comparison, since
        // registers computed after it say little.
        if (r.ok == 0) {
            d = {KIND_REPLAY, -1, 0, 0};
        }
    }
    if (d.kind == 0) {
        // Elapsed cycles are compared: with t0 = 1000, t1 = 1040 and t2 = 1042 the two runs took
        // 42 and 40, which gives KIND_CYCLES.
        d = compare(s_scratch, s_interp, t2 - t0, t1 - t0);
    }
    if (d.kind == 0) {
        // Equal results do not count as a pass when a thread switch cut the native run short; that
        // becomes a divergence of its own kind.
        if (!s_shadow_scheduler_bail) {
            if (cand.diff_passes < PASSES_ENOUGH) {
                ++cand.diff_passes;
            }
            leave();
            return;
        }
        d = {KIND_THREAD_SWITCH, -1, 0, 0};
    }

    ++s_shadow_divs;
    cand.diff_passes = 0;
    cand.device_touch = 1;
    // Asked separately from the kind: after a thread switch the function is blacklisted even if
    // another difference was found first.
    if (s_shadow_scheduler_bail && cand.state != OVERLAY_CAND_BLACKLISTED) {
        overlay_candidate_blacklist(ci);
        overlay_loader_msg("blacklist shadow scheduler divergence 0x%08X", unsigned(cand.entry));
    }
    if (!s_detail_captured) {
        s_detail_captured = true;
        s_detail_addr = cand.entry;
        std::memcpy(s_detail_nat_gpr, s_scratch.gpr, sizeof s_detail_nat_gpr);
        std::memcpy(s_detail_int_gpr, s_interp.gpr, sizeof s_detail_int_gpr);
        s_detail_nat_hi = s_scratch.hi;
        s_detail_nat_lo = s_scratch.lo;
        s_detail_int_hi = s_interp.hi;
        s_detail_int_lo = s_interp.lo;
    }
    record_divergence(cand, d, t2 - t0, t1 - t0, trace_ops, r);
    leave();
}

// ---- calls out of the native replay -----------------------------------------------------------

bool overlay_shadow_replay_call(CPUState* ctx, uint32_t target_pc, uint32_t return_pc)
{
    // False tells the caller that no native replay is running and the call has to be made in the
    // usual way. True means the call was handled here.
    if (s_shadow_cand < 0) {
        return false;
    }
    // Code of native overlay functions runs as native code, entered at an entry or, where a
    // function left a resume point (after a call it made), inside its ranges. The dispatcher would
    // hand it to the interpreter (the diff switched native execution off for the reference), and a
    // call form started inside a function does not know the caller's frame to stop at. Anything
    // else goes through the dispatcher as in a run.
    uint32_t pc = target_pc;
    for (int n = 0; n < CHAIN_LIMIT; ++n) {
        const uint32_t p = pc & OVERLAY_PHYS_MASK;
        // An exact entry has priority; a range match means the address lies inside a function.
        int ci = overlay_find_exact(p);
        const bool interior = ci < 0;
        if (interior) {
            ci = overlay_find_by_range(p);
        }
        if (ci < 0) {
            break;
        }
        // pc tells the native function where to begin: 0 for its entry, otherwise the address at
        // which to resume.
        ctx->pc = interior ? pc : 0;
        overlay_native_invoke(*overlay_candidate(ci), ctx);
        // The run is being abandoned, so pc is left as it stands and no further function is
        // entered.
        if (g_psx_call_bail != 0) {
            return true;
        }
        // Both ways of returning are reduced to pc 0, which run_shadow_diff then turns into the
        // return address.
        if (ctx->pc == 0 || psx_same_phys(ctx->pc, return_pc)) {
            ctx->pc = 0;
            return true;
        }
        pc = ctx->pc;
    }
    // Reached for an address outside the native candidates, or after CHAIN_LIMIT functions in a
    // row.
    psx_dispatch_call(ctx, pc, return_pc);
    return true;
}

// ---- escapes ----------------------------------------------------------------------------------

namespace {

// Does the closing work of run_shadow_diff when a jump has skipped the rest of it. It serves both
// phases, and s_shadow_cand must be read first because it tells them apart.
void shadow_escape_cleanup()
{
    const bool native = s_shadow_cand >= 0;
    if (native) {
        OverlayCandidate* c = overlay_candidate_edit(s_shadow_cand);
        if (c != nullptr) {
            // An escape from the native code counts against the function like a divergence: its
            // passes start again and it is marked the same way.
            c->diff_passes = 0;
            c->device_touch = 1;
        }
    }
    gte_replay_side_effects_end();
    psx_cycle_replay_end();
    psx_icache_shadow_abort();
    ls_shadow_abort();
    ++s_shadow_escapes;
    if (native) {
        ++s_shadow_escapes_native;
        gte_precision_speculative_end();
    }
    s_in_shadow = false;
    s_shadow_cand = -1;
    g_shadow_mmio_watch = s_saved.mmio_watch;
    overlay_set_native_exec_raw(s_saved.native_exec);
    overlay_irq_set_suppress_flag(s_saved.suppress);
    g_exec_phase = s_saved.exec_phase;
    // Put back here too, since the code that restores them after a native replay was jumped over.
    g_psx_call_bail = s_saved.call_bail;
    g_debug_current_func_addr = s_saved.current_func;
    overlay_irq_restore_counts(s_saved.irq_callcount, s_saved.irq_suppressed);
}

}  // namespace

void overlay_loader_shadow_escape_fixup(uint64_t epoch)
{
    overlay_dispatch_escape(epoch, false);
    // A diff begun at epoch 5 is cleaned up when the escape goes to epoch 4 or 5. An escape to 6
    // lands inside the diff, which simply continues.
    if (s_in_shadow && s_shadow_epoch >= epoch) {
        shadow_escape_cleanup();
    }
}

void overlay_loader_shadow_scheduler_escape_fixup()
{
    overlay_dispatch_escape(0, true);
    // No epoch is compared here: a scheduler escape ends whatever diff is running.
    if (s_in_shadow) {
        shadow_escape_cleanup();
    }
}

// A replay must not switch guest threads, as it works on a scratch context. Raising the bail flag
// unwinds the native code, and run_shadow_diff then reports the switch and blacklists the
// function. False means the caller is not in a replay.
bool overlay_loader_shadow_native_thread_switch_bail()
{
    if (s_shadow_cand < 0) {
        return false;
    }
    s_shadow_scheduler_bail = true;
    g_psx_call_bail = 1;
    return true;
}

// ---- switches and reports ---------------------------------------------------------------------

int overlay_loader_set_diff_mode(int flag)
{
    // Any non-zero flag is stored as 1, and the stored value is returned.
    s_diff_mode = flag != 0 ? 1 : 0;
    return s_diff_mode;
}

void overlay_shadow_read_env()
{
    if (psx_switch_decide(psx_env_get("PSX_OVERLAY_DIFF"), PsxSwitchRule::OnWhenSet)) {
        s_diff_mode = 1;
        overlay_loader_msg("PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot");
    }
    if (const char* addr = psx_env_get("PSX_OVERLAY_DIFF_ADDR"); addr != nullptr && addr[0] != '\0') {
        // Base 0 accepts decimal, 0x-prefixed hexadecimal and octal with a leading 0. Text that is
        // not a number gives 0, which means no restriction.
        s_diff_addr = uint32_t(std::strtoul(addr, nullptr, 0));
        overlay_loader_msg("PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x%08X", unsigned(s_diff_addr));
    }
}

void overlay_shadow_reset()
{
    s_diff_mode = 0;
    s_diff_addr = 0;
    s_in_shadow = false;
    s_shadow_cand = -1;
    s_shadow_epoch = 0;
    s_shadow_scheduler_bail = false;
    s_saved = Saved{};
    s_shadow_calls = s_shadow_divs = s_shadow_skipped_dev = 0;
    s_shadow_escapes = s_shadow_escapes_native = 0;
    s_detail_captured = false;
    s_detail_addr = 0;
    // Setting the count to 0 is enough to drop the records, because a slot is cleared when it is
    // taken again.
    s_sdiv_n = 0;
}

// Each output may be null. The entry is that of the oldest stored record, or 0 when there is none.
void overlay_loader_get_shadow_summary(uint64_t* calls, uint64_t* divergences, uint32_t* first_entry)
{
    if (calls) *calls = s_shadow_calls;
    if (divergences) *divergences = s_shadow_divs;
    if (first_entry) *first_entry = s_sdiv_n > 0 ? s_sdiv[0].addr : 0;
}

int overlay_loader_dump_shadow(char* buf, int size)
{
    // A negative size is treated as 0 rather than converted to a huge unsigned value.
    JsonText j(buf, size > 0 ? size_t(size) : 0);
    j.printf("{\"diff_mode\":%d,\"shadow_calls\":%llu,\"divergences\":%llu,\"skipped_device\":%llu,"
             "\"interior_gated\":%llu,\"in_shadow\":%d,\"native_exec\":%d,\"escapes\":%u,\"escapes_native\":%u,"
             "\"records\":[",
             s_diff_mode, static_cast<unsigned long long>(s_shadow_calls),
             static_cast<unsigned long long>(s_shadow_divs), static_cast<unsigned long long>(s_shadow_skipped_dev),
             static_cast<unsigned long long>(overlay_diffgate_interp_count()), s_in_shadow ? 1 : 0,
             overlay_native_exec(), s_shadow_escapes, s_shadow_escapes_native);
    for (int k = 0; k < s_sdiv_n && j.room() > SUMMARY_ROOM; ++k) {
        const ShadowDivergence& s = s_sdiv[k];
        j.printf("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"kind\":%d,\"index\":%d,\"reg\":%d,\"reg_native\":\"0x%08X\","
                 "\"reg_interp\":\"0x%08X\",\"hi\":%d,\"lo\":%d,\"ram_off\":%lld,\"ram_native\":\"0x%08X\","
                 "\"ram_interp\":\"0x%08X\",\"cycle_native\":%llu,\"cycle_interp\":%llu,\"trace_ops\":%u,"
                 "\"replay_ops\":%u,\"trace_kind\":%d,\"trace_pc\":\"0x%08X\",\"trace_addr\":\"0x%08X\","
                 "\"trace_expected\":\"0x%08X\",\"trace_actual\":\"0x%08X\"}",
                 k == 0 ? "" : ",", static_cast<unsigned long long>(s.seq), s.addr, s.kind, s.index, s.reg,
                 s.reg_native, s.reg_interp, s.hi, s.lo, static_cast<long long>(s.ram_off), s.ram_native,
                 s.ram_interp, static_cast<unsigned long long>(s.cycle_native),
                 static_cast<unsigned long long>(s.cycle_interp), s.trace_ops, s.replay_ops, s.trace_kind, s.trace_pc,
                 s.trace_addr, s.trace_expected, s.trace_actual);
    }
    j.append("]}");
    return j.length();
}

int overlay_loader_dump_shadow_detail(char* buf, int size)
{
    JsonText j(buf, size > 0 ? size_t(size) : 0);
    j.printf("{\"captured\":%d,\"addr\":\"0x%08X\",\"regs\":[", s_detail_captured ? 1 : 0, s_detail_addr);
    bool first = true;
    for (int r = 0; r < 32; ++r) {
        // Registers that agree are left out of the list, while hi and lo are printed regardless.
        if (s_detail_nat_gpr[r] == s_detail_int_gpr[r]) {
            continue;
        }
        j.printf("%s{\"r\":%d,\"name\":\"%s\",\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}", first ? "" : ",", r,
                 k_reg_names[r], s_detail_nat_gpr[r], s_detail_int_gpr[r]);
        first = false;
    }
    j.printf("],\"hi\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"},\"lo\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}}",
             s_detail_nat_hi, s_detail_int_hi, s_detail_nat_lo, s_detail_int_lo);
    return j.length();
}
