// Native dispatch of overlay functions: finding a candidate for a guest PC (its exact entry, or in
// range-entry mode any function whose code holds the PC), loading a region's library on a miss,
// the gates that keep code in the interpreter, the call with the cycle-flush protocol, and the
// services a running native function calls back. Every refusal falls back to the interpreter.
// Frames here may be skipped by a long jump out of an interrupt check: they hold no objects with
// destructors, and the escape fix-ups put back what the skipped calls had changed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/crc32.h"
#include "debug/debug_server.h"
#include "interp/dirty_ram_interp.h"
#include "overlay/overlay_cache_index.h"
#include "overlay/overlay_candidates.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_host.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/json_text.h"
#include "runtime/core/memory.h"
#include "runtime/core/overlay_hooks.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/text_guard.h"
#include "runtime/core/trap_neighbours.h"
#include "runtime/recompiled/psx_cps.h"
#include "runtime/recompiled/fntrace.h"
#include "runtime/recompiled/psx_bios_registry.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "savestate/psx_netplay.h"

// -1 means that the environment has not been consulted yet; overlay_fp_read_switch replaces it
// with 0 or 1, and the reset puts -1 back.
int g_overlay_fp_switch = -1;

namespace {

// The slot counts of the miss cache, the two rings and the hot table must be powers of two,
// because indexes are formed by masking with the count minus one.
constexpr uint32_t MISS_SLOTS = 16384;
constexpr uint32_t RING_SLOTS = 16384;
constexpr uint32_t HOT_SLOTS = 256;
constexpr int BLOCK_CAP = 64;
// Limits both the recorded call frames and the pushes onto the active stack. Deeper calls still
// run and are still counted in s_frame_depth, but have no record to restore from.
constexpr int FRAME_CAP = 64;
constexpr uint32_t FP_SLOTS = 65536;
constexpr uint32_t KERNEL_END = 0x10000;
constexpr uint32_t CDROM_LINE = 1u << 2;
// Bit 0 of the status register enables interrupts and bit 10 unmasks the hardware interrupt line.
// Both must be set, hence the comparison with the whole mask and not with zero.
constexpr uint32_t SR_IEC_IM2 = 0x401;
constexpr uint32_t REG_RA = 31;
constexpr uint32_t NESTED_CALL_DEPTH_LIMIT = 32;

// A remembered miss is good only while all three generations stay as they were: a change in any of
// them may mean new code at the PC or a newly available library.
struct MissSlot {
    uint32_t pc;
    uint32_t code_gen;
    uint32_t watched_gen;
    uint32_t loader_gen;
};
// Numbering starts at 1, so a seq of 0 marks a slot that was not written yet. A returned of 0
// marks a call still running or one left by a long jump.
struct RingRecord {
    uint32_t pc;
    uint32_t crc;
    uint32_t frame;
    uint64_t seq;
    uint32_t returned;
};
struct HotSlot {
    uint32_t entry;
    uint64_t count;
};
// One native call in progress: what a long jump that abandons it must put back.
struct CallFrame {
    uint64_t epoch;
    uint32_t saved_inprogress;
    int32_t saved_inprogress_ci;
    int32_t active_depth;  // the active stack's depth before the call
    OverlayFlushCyclesFn own_flush;
};
// In both register arrays 0 to 31 are the general registers, 32 is HI and 33 is LO, the layout
// that overlay_regs_snap produces.
struct FpRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t entry;
    uint32_t in_crc;
    uint32_t out_crc;
    int32_t native;
    uint32_t in_regs[34];
    uint32_t out_regs[34];
};

MissSlot s_lazy_miss_cache[MISS_SLOTS];
RingRecord s_nring[RING_SLOTS];
uint32_t s_nring_pos = 0;
uint64_t s_nring_seq = 0;
uint32_t s_native_inprogress = 0;
int s_native_inprogress_ci = -1;  // its candidate
HotSlot s_native_hot[HOT_SLOTS];
int s_native_hot_enabled = 0;
uint32_t s_native_block[BLOCK_CAP];
int s_native_block_n = 0;
uint64_t s_native_block_hits = 0;
int s_native_exec = 1;
CallFrame s_frames[FRAME_CAP];
// Frames are unwound by this depth, so it must go up and down around each call even when nothing
// was recorded for it.
int s_frame_depth = 0;  // every call in progress, also those past the recorded ones

int32_t s_suppress_irq = 0;
// With suppression on, 0 refuses every check and N lets each Nth one go on to the remaining gates.
uint32_t s_irq_ratelimit = 0;
uint32_t s_irq_callcount = 0;
uint64_t s_irq_suppressed = 0;
uint32_t s_irq_budget_cycles = 0;
// UINT64_MAX stands for no check so far, which lets the first one through whatever the budget.
uint64_t s_irq_last_check_cycle = UINT64_MAX;
int32_t s_irq_suppress_cdrom_only = 0;
int32_t s_irq_defer_cdrom = 0;
int32_t s_irq_post_dispatch_pump = 0;
// Each pass through check_wanted raises exactly one of these six, so together they give the number
// of checks asked for since the reset.
uint64_t s_ci_enter = 0;
uint64_t s_ci_skip_deliv = 0;
uint64_t s_ci_skip_sr = 0;
uint64_t s_ci_skip_none = 0;
uint64_t s_ci_skip_supp = 0;
uint64_t s_ci_skip_unit = 0;

OverlayCpsProbe s_probe{};
bool s_probe_armed = false;

uint64_t s_disp_native = 0;
uint64_t s_disp_interp = 0;
// Counts the dispatches that only the native switch or the block list sent to the interpreter;
// other refusals are not included.
uint64_t s_would_run_native = 0;
uint64_t s_native_calls_total = 0;
uint64_t s_diffgate_interp = 0;

int s_unit_defer = -1;
// Allocated by the first logged call and kept over a reset. Resetting the sequence number alone is
// enough to forget the old records, because the writer derives how many to read from it.
FpRecord* s_fp = nullptr;
uint64_t s_fp_seq = 0;

// ---- helpers ----------------------------------------------------------------------------------

bool clean_compiled_text(uint32_t p)
{
    // Unmodified code between the kernel area and the overlay regions. The dispatcher neither
    // loads a library for such an address nor remembers a miss for it.
    return p >= KERNEL_END && p < g_overlay_region_floor && dirty_ram_is_dirty(p) == 0;
}

MissSlot& miss_slot(uint32_t p)
{
    // Instructions are four bytes apart, so the low two bits are dropped. Addresses 64 KB apart
    // share a slot, for example 0x10000 and 0x20000, which is why the slot keeps the full PC and a
    // newer miss simply replaces the older one.
    return s_lazy_miss_cache[(p >> 2) & (MISS_SLOTS - 1)];
}

bool miss_cached(uint32_t p)
{
    const MissSlot& m = miss_slot(p);
    return m.pc == p && m.code_gen == g_dirty_ram_code_gen && m.watched_gen == overlay_loader_watched_code_generation() &&
           m.loader_gen == overlay_loader_generation();
}

void record_miss(uint32_t p)
{
    miss_slot(p) = {p, g_dirty_ram_code_gen, overlay_loader_watched_code_generation(), overlay_loader_generation()};
}

bool blocked(uint32_t p)
{
    for (int i = 0; i < s_native_block_n; ++i) {
        if (s_native_block[i] == p) {
            return true;
        }
    }
    return false;
}

void count_hot(uint32_t entry)
{
    // Each entry has just one slot. When two entries fall into the same one, the newcomer takes it
    // over and starts at 1, so the counts are approximate and the table needs no search.
    HotSlot& h = s_native_hot[((entry >> 2) * 0x9E3779B1u) & (HOT_SLOTS - 1)];
    if (h.entry == entry) {
        ++h.count;
    } else {
        h = {entry, 1};
    }
}

// Returns the 0 that tells the dispatcher's caller to interpret, and counts it, so that gates can
// refuse in a single statement.
int give_interp()
{
    ++s_disp_interp;
    return 0;
}

// The flush protocol around one native function whose library's flush is `own`.
void invoke_with_flush(const OverlayCandidate& c, CPUState* ctx, OverlayFlushCyclesFn own)
{
    // The cycles the caller has gathered so far must be booked before the callee starts, or the
    // callee would run against a clock that lags. Only then may the pending pointer change to the
    // callee's library.
    const OverlayFlushCyclesFn outer = g_overlay_flush_pending_cycles;
    if (outer != nullptr) {
        outer();
    }
    g_overlay_flush_pending_cycles = own;
    const int32_t saved_phase = g_exec_phase;
    g_exec_phase = static_cast<int32_t>(ExecPhase::Overlay);
    c.function(ctx);
    // The callee's own flush, whatever an escape fix-up did to the pending pointer meanwhile.
    if (own != nullptr) {
        own();
    }
    g_exec_phase = saved_phase;
    g_overlay_flush_pending_cycles = outer;
}

// The call of one candidate, exact (the context's PC left as it is) or at an interior PC (the PC,
// as given, in the context for the function's resume switch). 1 when it ran.
int call_native(CPUState* ctx, int ci, uint32_t pc, bool range_entry)
{
    const OverlayCandidate& c = *overlay_candidate(ci);
    // The slot is remembered because nested calls move the position on; the returned mark must go
    // into this call's record and not into the latest one.
    const uint32_t ring_at = s_nring_pos++ & (RING_SLOTS - 1);
    s_nring[ring_at] = {range_entry ? pc : c.entry, c.checksum, uint32_t(s_frame_count), ++s_nring_seq, 0};
    ++s_native_calls_total;
    const OverlayFlushCyclesFn own_flush = overlay_library_flush(c.owner);
    // The frame holds the state from before this call, so it has to be filled before the
    // in-progress values and the active stack are changed below. unwind_calls relies on that when
    // a long jump skips the normal restoration.
    if (s_frame_depth < FRAME_CAP) {
        s_frames[s_frame_depth] = {psx_exception_setjmp_epoch(), s_native_inprogress, s_native_inprogress_ci,
                                   overlay_active_depth(), own_flush};
    }
    ++s_frame_depth;
    const uint32_t saved_inprogress = s_native_inprogress;
    const int saved_inprogress_ci = s_native_inprogress_ci;
    s_native_inprogress = c.entry;
    s_native_inprogress_ci = ci;
    if (s_native_hot_enabled != 0) {
        count_hot(c.entry);
    }
    // Remembered in a local, so that the pop matches the push exactly: a call too deep to be
    // pushed must not remove its caller's candidate.
    const bool pushed = overlay_active_depth() < FRAME_CAP;
    if (pushed) {
        overlay_active_push(ci);
    }
    ++s_disp_native;
    const uint32_t pc_before = ctx->pc;
    if (range_entry) {
        ctx->pc = pc;
    }
    // Cleared right before the call, so that a set flag afterwards speaks of this function, which
    // had no resume point for the PC it was given.
    g_native_bad_entry = 0;
    invoke_with_flush(c, ctx, own_flush);
    // Runs while the frame is still recorded: if the check leaves by a long jump, the escape can
    // still find this call and undo it.
    overlay_post_dispatch_irq_pump(ctx);
    if (pushed) {
        overlay_active_pop();
    }
    s_native_inprogress = saved_inprogress;
    s_native_inprogress_ci = saved_inprogress_ci;
    if (s_frame_depth > 0) {
        --s_frame_depth;
    }
    s_nring[ring_at].returned = 1;
    if (g_native_bad_entry != 0) {
        // The function touched nothing: the interpreter runs the code from the same PC.
        g_native_bad_entry = 0;
        ctx->pc = pc_before;
        // Takes back the native count, as give_interp counts the dispatch instead. The ring record
        // and the total of native calls keep the attempt.
        --s_disp_native;
        return give_interp();
    }
    return 1;
}

void probe_visit(uint32_t p, int r)
{
    if (!s_probe_armed || s_probe.pc != p) {
        return;
    }
    ++s_probe.count;
    s_probe.ci = r;
    if (r < 0) {
        s_probe.found = 0;
        s_probe.nrange = -1;
        s_probe.outcome = 0;
        return;
    }
    int in_range = 0;
    for (int ci = 0; ci < overlay_candidate_count(); ++ci) {
        const OverlayCandidate* c = overlay_candidate(ci);
        if (c->state == OVERLAY_CAND_BLACKLISTED) {
            continue;
        }
        for (int i = 0; i < c->range_count; ++i) {
            // The unsigned difference tests both ends at once: for start 0x1000 and length 0x100,
            // PC 0x10FF gives 0xFF and is inside, while 0xFFF wraps to 0xFFFFFFFF and is outside.
            // The break below counts a candidate once even if its ranges overlap.
            if (p - c->range_start[i] < c->range_length[i]) {
                ++in_range;
                break;
            }
        }
    }
    const OverlayCandidate* c = overlay_candidate(r);
    s_probe.ncand_inrange = in_range;
    s_probe.found = c->entry;
    s_probe.nrange = c->range_count;
}

bool probed(uint32_t p)
{
    return s_probe_armed && s_probe.pc == p;
}

// The outcomes set by range_path are 1 for code that no longer matches, 2 for a native run, 3 for
// a function that touches devices, 4 for native execution switched off or blocked, and 5 for a
// function the shadow comparison wants.
void probe_outcome(uint32_t p, int outcome)
{
    if (probed(p)) {
        s_probe.outcome = outcome;
    }
}

// The range path: true when it decided the dispatch (*result set); false when the candidate
// failed its validation and the dispatch goes on.
bool range_path(CPUState* ctx, int r, uint32_t pc, uint32_t p, int* result)
{
    probe_visit(p, r);
    // This comes before every other gate, because the rest of the decision is only about code that
    // is still in RAM as compiled. A failure returns false, and the dispatcher may then look for a
    // library to load.
    if (overlay_candidate_matches(r) == 0) {
        if (probed(p)) {
            s_probe.matched = 0;
        }
        probe_outcome(p, 1);
        return false;
    }
    if (probed(p)) {
        s_probe.matched = 1;
    }
    const OverlayCandidate& c = *overlay_candidate(r);
    if (c.device_touch != 0) {
        probe_outcome(p, 3);
        *result = give_interp();
        return true;
    }
    // The candidate under shadow comparison re-enters itself here at its interior PCs. Asking
    // overlay_shadow_wants first could send those re-entries to the interpreter, so this test has
    // to stay ahead of it.
    if (overlay_shadow_running() && overlay_shadow_candidate() == r) {
        probe_outcome(p, 2);
        *result = call_native(ctx, r, pc, true);
        return true;
    }
    // A comparison is not started from an interior PC; the interpreter takes the dispatch, and
    // exact_path starts one when the function is reached at its entry.
    if (overlay_shadow_wants(r, pc)) {
        ++s_diffgate_interp;
        probe_outcome(p, 5);
        *result = give_interp();
        return true;
    }
    // Blocking a function's entry keeps all its interior PCs in the interpreter too, whereas
    // blocking an interior address affects only dispatches to that address. A block hit is counted
    // here even with native execution off, unlike in exact_path.
    const bool block = blocked(c.entry) || blocked(p);
    if (s_native_exec == 0 || block) {
        s_native_block_hits += block ? 1 : 0;
        ++s_would_run_native;
        probe_outcome(p, 4);
        *result = give_interp();
        return true;
    }
    probe_outcome(p, 2);
    *result = call_native(ctx, r, pc, true);
    return true;
}

// Whether a native function that made a guest call may go on natively at the call's return
// point: what the range path would decide there for it, without its bookkeeping.
bool resume_allowed(int ci, uint32_t pc)
{
    // The called code may have overwritten the caller, so the match is asked again rather than
    // taken from the time of the call. The gates must be kept in step with those of range_path.
    if (overlay_candidate_matches(ci) == 0) {
        return false;
    }
    const OverlayCandidate& c = *overlay_candidate(ci);
    const uint32_t p = pc & OVERLAY_PHYS_MASK;
    return c.device_touch == 0 && !overlay_shadow_wants(ci, pc) && s_native_exec != 0 && !blocked(c.entry) &&
           !blocked(p);
}

int exact_path(CPUState* ctx, int ci, uint32_t pc, uint32_t p)
{
    const OverlayCandidate& c = *overlay_candidate(ci);
    if (c.device_touch != 0) {
        return give_interp();
    }
    // Inside a guest exception no comparison is started, and the interpreter runs the function.
    // Otherwise run_shadow_diff carries out the call itself, so 1 is returned although call_native
    // was not used.
    if (overlay_shadow_wants(ci, pc)) {
        if (psx_get_in_exception() != 0) {
            ++s_diffgate_interp;
            return give_interp();
        }
        run_shadow_diff(ctx, ci, pc);
        return 1;
    }
    if (s_native_exec == 0) {
        ++s_would_run_native;
        return give_interp();
    }
    if (blocked(p)) {
        ++s_native_block_hits;
        ++s_would_run_native;
        return give_interp();
    }
    return call_native(ctx, ci, pc, false);
}

// The cycle budget between checks (PSX_OVERLAY_IRQ_BUDGET): false while too few cycles passed since
// the last check; a check allowed now becomes the last one.
bool budget_allows()
{
    if (s_irq_budget_cycles == 0) {
        return true;
    }
    const uint64_t now = psx_get_cycle_count();
    // With a budget of 1000 and the last check at cycle 5000, a request at 5900 is refused, and
    // one at 6000 passes and becomes the new reference.
    if (s_irq_last_check_cycle != UINT64_MAX && now - s_irq_last_check_cycle < s_irq_budget_cycles) {
        return false;
    }
    s_irq_last_check_cycle = now;
    return true;
}

// The check gates of both wrappers; true when the check is to be made.
bool check_wanted(const CPUState* ctx)
{
    // While overlay_loader_call_native has a call unit open, no check is made from inside it.
    if (g_call_unit_depth > 0) {
        ++s_ci_skip_unit;
        return false;
    }
    // The order of the terms matters, since the call counter advances only when no shadow run is
    // on, suppression is set and a rate limit exists. With a limit of 4, requests one to three are
    // suppressed and the fourth goes on. The last term refuses a check only if the CD-ROM line is
    // the sole one pending.
    const bool suppressed = overlay_shadow_running() ||
                            (s_suppress_irq != 0 && (s_irq_ratelimit == 0 || ++s_irq_callcount % s_irq_ratelimit != 0)) ||
                            (s_irq_suppress_cdrom_only != 0 && (i_stat & i_mask) == CDROM_LINE);
    if (suppressed) {
        ++s_ci_skip_supp;
        ++s_irq_suppressed;
        return false;
    }
    // The budget is charged at this point, ahead of the tests for a pending line and an enabled
    // status register, so a request refused by those still starts a new interval.
    if (!budget_allows()) {
        ++s_ci_skip_supp;
        ++s_irq_suppressed;
        return false;
    }
    if ((i_stat & i_mask) == 0) {
        ++s_ci_skip_none;
        return false;
    }
    if ((ctx->cop0[PSX_COP0_SR] & SR_IEC_IM2) != SR_IEC_IM2) {
        ++s_ci_skip_sr;
        return false;
    }
    if (!psx_interrupt_delivery_needed(const_cast<CPUState*>(ctx))) {
        ++s_ci_skip_deliv;
        return false;
    }
    ++s_ci_enter;
    return true;
}

// The CD-ROM line hidden from a check while deferral is on; true when it was hidden.
bool hide_cdrom()
{
    // The return value tells the wrapper whether to set the line again after the check. Only this
    // one bit is cleared and later set, so whatever the check does to the other lines of i_stat
    // stays.
    if (s_irq_defer_cdrom != 0 && (i_stat & CDROM_LINE) != 0) {
        i_stat &= ~CDROM_LINE;
        return true;
    }
    return false;
}

bool in_ranges_of(int ci, uint32_t p)
{
    const OverlayCandidate* c = overlay_candidate(ci);
    // A candidate that does not exist counts as not holding the address, so overlay_ci_at_wrapper
    // can pass on the top of the active stack without testing it.
    if (c == nullptr) {
        return false;
    }
    for (int i = 0; i < c->range_count; ++i) {
        if (p - c->range_start[i] < c->range_length[i]) {
            return true;
        }
    }
    return false;
}

bool env_set(const char* name)
{
    return psx_switch_decide(psx_env_get(name), PsxSwitchRule::OnWhenSet);
}

// Starts at r + 1 because register 0 is hard-wired to zero and says nothing. The 33 words are 31
// general registers, HI and LO, taken as they lie in host memory.
uint32_t regs_crc(const uint32_t* r)
{
    // r1..r31, HI, LO
    return crc32_compute(reinterpret_cast<const uint8_t*>(r + 1), 33 * sizeof(uint32_t));
}

}  // namespace

// ---- dispatch ---------------------------------------------------------------------------------

int overlay_loader_dispatch(CPUState* ctx, uint32_t pc)
{
    // Returns without counting, so the dispatch counters cover only the time in which the loader
    // is active.
    if (!overlay_loader_active()) {
        return 0;
    }
    const uint32_t p = pc & OVERLAY_PHYS_MASK;
    const bool clean = clean_compiled_text(p);
    // The early way out for addresses that are asked for again and again: it skips the searches
    // and the load attempt while the recorded miss is still valid.
    if (!clean && miss_cached(p)) {
        return give_interp();
    }
    const bool cps = g_psx_cps_mode == 1;
    // Allows one load attempt per dispatch. The loop therefore runs at most twice: once with what
    // is loaded, and once more if the load brought something in.
    bool load_tried = false;
    for (;;) {
        const int ci = overlay_find_exact(p);
        if (ci >= 0) {
            return exact_path(ctx, ci, pc, p);
        }
        int result = 0;
        if (clean) {
            if (cps) {
                const int r = overlay_find_by_range(p);
                if (r >= 0 && range_path(ctx, r, pc, p, &result)) {
                    return result;
                }
            }
            return give_interp();
        }
        int r = -1;
        bool took_range = false;
        if (cps) {
            r = overlay_find_by_range(p);
            const OverlayCandidate* rc = overlay_candidate(r);
            // A function that touches devices would only be refused by range_path. When a manifest
            // lists this very PC as an entry, the candidate is passed over for now, so that the
            // library can be loaded and an exact entry found.
            if (rc != nullptr && (rc->device_touch == 0 || !overlay_lazy_has_entry(p))) {
                took_range = true;
                if (range_path(ctx, r, pc, p, &result)) {
                    return result;
                }
            }
        }
        // No library is loaded while loading is frozen or while netplay replays frames.
        if (!load_tried && overlay_loader_load_frozen() == 0 && psx_netplay_is_resimulating() == 0) {
            load_tried = true;
            if (try_load_region(p) != 0) {
                continue;
            }
        }
        // Reached when no range candidate was tried above, or when one was passed over in favour
        // of a load that brought nothing. A candidate that already failed in this pass is not
        // tried again.
        if (cps && !took_range) {
            if (r < 0) {
                r = overlay_find_by_range(p);
            }
            if (r >= 0 && range_path(ctx, r, pc, p, &result)) {
                return result;
            }
        }
        record_miss(p);
        return give_interp();
    }
}

int overlay_loader_call_native(CPUState* ctx, uint32_t pc)
{
    if (!overlay_loader_active() || s_native_exec == 0) {
        return 0;
    }
    const uint32_t p = pc & OVERLAY_PHYS_MASK;
    // A cheap test before any snapshot is taken: without an exact candidate or a manifest for this
    // entry the caller gets 0 at once, and nothing is counted as a dispatch.
    if (overlay_exact_chain_head(p) < 0 && !overlay_lazy_has_entry(p)) {
        return 0;
    }
    const bool fp = overlay_fp_enabled() != 0;
    OverlayRegsSnap before;
    if (fp) {
        overlay_regs_snap(&before, ctx);
    }
    // Put back by assignment and not by a decrement, so the depth is right afterwards even if the
    // code run in between left it changed.
    const int32_t saved_unit = g_call_unit_depth;
    if (overlay_unit_defer_enabled() != 0) {
        ++g_call_unit_depth;
    }
    const int result = overlay_loader_dispatch(ctx, pc);
    g_call_unit_depth = saved_unit;
    if (result != 0 && fp) {
        overlay_fp_log(pc, &before, ctx, 1);
    }
    return result;
}

// Just the call and its flush protocol, without ring record, counters, call frame or any gate. The
// caller has to have made those decisions.
void overlay_native_invoke(const OverlayCandidate& c, CPUState* ctx)
{
    invoke_with_flush(c, ctx, overlay_library_flush(c.owner));
}

// ---- host services ----------------------------------------------------------------------------

void overlay_dispatch_call_probed(CPUState* ctx, uint32_t target_pc, uint32_t return_pc)
{
    // Nested calls hold host stack (and count toward the dispatcher's recursion guard): past a
    // depth the call is declined, and the caller leaves with the target in pc, for the dispatcher
    // to run as any other transfer. So is a call no dispatcher could run (no BIOS active).
    if (g_psx_dispatch_depth >= NESTED_CALL_DEPTH_LIMIT || psx_bios_active == nullptr ||
        psx_bios_active->dispatch_call == nullptr) {
        ctx->pc = target_pc;
        return;
    }
    dirty_ram_xprobe_call_note(ctx, target_pc, return_pc, 0);
    // Taken before the call because nested native functions change it while they run; the return
    // point below has to be judged for the function that made this call.
    const int caller = s_native_inprogress_ci;
    const int32_t saved_phase = g_exec_phase;
    g_exec_phase = static_cast<int32_t>(ExecPhase::Compiled);
    // One level for the call itself: the dispatch loop it starts is never the outermost, so it
    // neither checks interrupts on the way back nor resolves a bail (the caller's dispatcher does,
    // as when the caller leaves), and a nested shadow replay counts toward the limit too.
    ++g_psx_dispatch_depth;
    // While a shadow comparison is being replayed, the call may be answered by it; then neither
    // the dispatcher nor the test of the return point is run.
    if (!overlay_shadow_replay_call(ctx, target_pc, return_pc)) {
        psx_dispatch_call(ctx, target_pc, return_pc);
        // A library's own call came back: its caller goes on natively at the return point where
        // the dispatcher would have entered it again, after the same per-dispatch hooks (mods,
        // translation, the dispatch trail). It must still match RAM (the callee may have
        // rewritten it) and no gate may have closed; otherwise it leaves for the dispatcher there.
        if (ctx->pc == 0 && g_psx_call_bail == 0 && caller >= 0) {
            // Done before the gate is asked and whichever way it decides, since the hooks belong
            // to arriving at the return point.
            fntrace_record(ctx, return_pc);
            if (!resume_allowed(caller, return_pc)) {
                // A PC other than 0 makes the caller leave, and its dispatcher then takes up the
                // guest code at this address.
                ctx->pc = return_pc;
            }
        }
    }
    --g_psx_dispatch_depth;
    g_exec_phase = saved_phase;
    dirty_ram_xprobe_call_note(ctx, target_pc, return_pc, 1);
}

void overlay_ci_wrapper(CPUState* ctx)
{
    if (!check_wanted(ctx)) {
        return;
    }
    const bool hidden = hide_cdrom();
    psx_check_interrupts(ctx);
    if (hidden) {
        i_stat |= CDROM_LINE;
    }
}

void overlay_ci_at_wrapper(CPUState* ctx, uint32_t resume_pc)
{
    if (!check_wanted(ctx)) {
        return;
    }
    const uint32_t p = resume_pc & OVERLAY_PHYS_MASK;
    // A return into the caller or a loop of the function itself is no idle loop of the guest's.
    const bool quiet = psx_same_phys(resume_pc, ctx->gpr[REG_RA]) || in_ranges_of(overlay_active_top(), p);
    const bool hidden = hide_cdrom();
    // A counter rather than a flag, so nested checks can each raise and lower it without
    // cancelling the outer one.
    if (quiet) {
        ++g_idle_note_suppress;
    }
    psx_check_interrupts_at(ctx, resume_pc);
    if (quiet) {
        --g_idle_note_suppress;
    }
    if (hidden) {
        i_stat |= CDROM_LINE;
    }
}

void overlay_post_dispatch_irq_pump(CPUState* ctx)
{
    // Off unless switched on through the environment. It draws on the same cycle budget as the
    // wrappers, so a check made here postpones theirs and the other way round.
    if (s_irq_post_dispatch_pump == 0 || overlay_shadow_running()) {
        return;
    }
    if (!budget_allows()) {
        ++s_irq_suppressed;
        return;
    }
    // A PC other than 0 is where the guest goes on next, so the interrupt has to be taken with
    // that address as its resume point.
    if (ctx->pc != 0) {
        psx_check_interrupts_at(ctx, ctx->pc);
    } else {
        psx_check_interrupts(ctx);
    }
}

// ---- escapes ----------------------------------------------------------------------------------

namespace {

// Abandons the native calls a long jump skipped: those begun at or after `epoch` (every call for
// a jump into the scheduler).
void unwind_calls(uint64_t epoch, bool all)
{
    // Keep is the number of outer calls that survive. With recorded epochs 3, 3 and 5 and a jump
    // to epoch 5, it becomes 2: the third call is dropped and its saved values, the state from
    // before it began, are put back. If no recorded epoch is that late, nothing is dropped.
    const int recorded = s_frame_depth < FRAME_CAP ? s_frame_depth : FRAME_CAP;
    int keep = all ? 0 : s_frame_depth;
    for (int k = 0; !all && k < recorded; ++k) {
        if (s_frames[k].epoch >= epoch) {
            keep = k;
            break;
        }
    }
    if (keep < s_frame_depth) {
        const CallFrame& outermost = s_frames[keep];
        s_native_inprogress = outermost.saved_inprogress;
        s_native_inprogress_ci = outermost.saved_inprogress_ci;
        overlay_active_truncate(outermost.active_depth);
        s_frame_depth = keep;
    }
    // Stores of a native function still in progress keep flushing its cycles first.
    if (s_frame_depth > 0 && s_frame_depth <= FRAME_CAP) {
        g_overlay_flush_pending_cycles = s_frames[s_frame_depth - 1].own_flush;
    }
}

}  // namespace

void overlay_dispatch_escape(uint64_t epoch, bool all)
{
    if (g_overlay_flush_pending_cycles != nullptr) {
        // The pointer is cleared before the call, so that a flush triggered from within this one
        // finds nothing pending. The cycles are booked before the unwinding, which may set the
        // pointer again for a call that survives.
        const OverlayFlushCyclesFn pending = g_overlay_flush_pending_cycles;
        g_overlay_flush_pending_cycles = nullptr;
        pending();
    }
    unwind_calls(epoch, all);
}

// ---- switches ---------------------------------------------------------------------------------

uint32_t overlay_loader_native_block_add(uint32_t address)
{
    // Returns the length of the list, unchanged when the address is already in it, or 0xFFFFFFFF
    // when the list is full. Addresses are held in physical form, as the gates compare them.
    const uint32_t p = address & OVERLAY_PHYS_MASK;
    if (blocked(p)) {
        return uint32_t(s_native_block_n);
    }
    if (s_native_block_n >= BLOCK_CAP) {
        return 0xFFFFFFFFu;
    }
    s_native_block[s_native_block_n++] = p;
    return uint32_t(s_native_block_n);
}

void overlay_loader_native_block_clear()
{
    s_native_block_n = 0;
    s_native_block_hits = 0;
}

int overlay_loader_native_block_list(uint32_t* out, int max)
{
    // The return value is the length of the whole list and not the number copied, so a caller can
    // see that its array was too short; a null array just asks for the length.
    const int n = s_native_block_n < max ? s_native_block_n : max;
    for (int i = 0; i < n && out != nullptr; ++i) {
        out[i] = s_native_block[i];
    }
    return s_native_block_n;
}

uint64_t overlay_loader_native_block_hits()
{
    return s_native_block_hits;
}

int overlay_loader_set_native_exec(int flag)
{
    s_native_exec = flag != 0 ? 1 : 0;
    return s_native_exec;
}

int overlay_loader_get_native_exec()
{
    return s_native_exec;
}

int overlay_native_exec()
{
    return s_native_exec;
}

// Stores the value exactly as given, whereas overlay_loader_set_native_exec reduces it to 0 or 1.
void overlay_set_native_exec_raw(int flag)
{
    s_native_exec = flag;
}

void overlay_loader_set_irq_suppress(int flag, uint32_t rate_limit)
{
    // The counter starts over so that a new rate limit is measured from this moment: with a limit
    // of 4, the fourth request from now is the first to go on.
    s_irq_callcount = 0;
    s_irq_suppressed = 0;
    s_irq_ratelimit = rate_limit;
    s_suppress_irq = flag != 0 ? 1 : 0;
}

void overlay_loader_get_irq_suppress(int* flag, uint32_t* rate_limit, uint64_t* suppressed)
{
    if (flag) *flag = s_suppress_irq;
    if (rate_limit) *rate_limit = s_irq_ratelimit;
    if (suppressed) *suppressed = s_irq_suppressed;
}

OverlayIrqSaved overlay_irq_saved()
{
    return {s_suppress_irq, s_irq_callcount, s_irq_suppressed};
}

void overlay_irq_set_suppress_flag(int32_t flag)
{
    // Changes the flag alone. Together with overlay_irq_saved and overlay_irq_restore_counts it
    // allows a temporary change that leaves no trace in the counters, which
    // overlay_loader_set_irq_suppress would clear.
    s_suppress_irq = flag;
}

void overlay_irq_restore_counts(uint32_t callcount, uint64_t suppressed)
{
    s_irq_callcount = callcount;
    s_irq_suppressed = suppressed;
}

uint64_t overlay_diffgate_interp_count()
{
    return s_diffgate_interp;
}

void overlay_loader_get_ci_skip_diag(uint64_t* unit, uint64_t* suppressed, uint64_t* none, uint64_t* status_register,
                                     uint64_t* not_needed, uint64_t* entered)
{
    if (unit) *unit = s_ci_skip_unit;
    if (suppressed) *suppressed = s_ci_skip_supp;
    if (none) *none = s_ci_skip_none;
    if (status_register) *status_register = s_ci_skip_sr;
    if (not_needed) *not_needed = s_ci_skip_deliv;
    if (entered) *entered = s_ci_enter;
}

uint32_t overlay_loader_native_inprogress()
{
    return s_native_inprogress;
}

uint32_t overlay_loader_get_inprogress()
{
    return s_native_inprogress;
}

int32_t overlay_loader_call_unit_depth()
{
    return g_call_unit_depth;
}

int overlay_unit_defer_enabled()
{
    if (s_unit_defer < 0) {
        const char* v = psx_env_get("PSX_OVERLAY_UNIT_DEFER");
        // On by default: only a value that begins with 0, n or N turns it off. The answer is kept
        // until the reset puts -1 back.
        s_unit_defer = v != nullptr && (v[0] == '0' || v[0] == 'n' || v[0] == 'N') ? 0 : 1;
    }
    return s_unit_defer;
}

void overlay_loader_cps_probe_set(uint32_t pc)
{
    // Setting the probe again discards what it had gathered. The PC is stored in physical form,
    // because that is what the dispatch path compares it with.
    s_probe = {pc & OVERLAY_PHYS_MASK, 0, 0, -2, -1, -1, -1, 0};
    s_probe_armed = true;
}

OverlayCpsProbe overlay_loader_cps_probe_get()
{
    return s_probe;
}

OverlayDispatchCounters overlay_dispatch_counters()
{
    return {s_disp_native, s_disp_interp, s_would_run_native, s_native_calls_total, s_diffgate_interp};
}

// ---- start-up ---------------------------------------------------------------------------------

void overlay_dispatch_init_hot()
{
    s_native_hot_enabled = env_set("PSX_RUNTIME_PERF_DIAG") ? 1 : 0;
}

void overlay_dispatch_read_env()
{
    if (const char* list = psx_env_get("PSX_NATIVE_BLOCK"); list != nullptr && list[0] != '\0') {
        int seeded = 0;
        const char* at = list;
        while (*at != '\0') {
            while (*at == ',' || *at == ' ' || *at == '\t') {
                ++at;
            }
            if (*at == '\0') {
                break;
            }
            char* end = nullptr;
            // Base 0 takes the form from the text: 0x means hexadecimal, a leading 0 octal,
            // anything else decimal.
            const unsigned long v = std::strtoul(at, &end, 0);
            if (end == at) {
                ++at;  // not a number: skip the character
                continue;
            }
            at = end;
            const uint32_t before = uint32_t(s_native_block_n);
            // Counts only real additions. If an address is listed twice in an empty list, the
            // first call returns 1 and is counted; the second returns 1 again where 2 would mean
            // an addition. A full list returns 0xFFFFFFFF and is not counted either.
            if (v != 0 && overlay_loader_native_block_add(uint32_t(v)) == before + 1) {
                ++seeded;
            }
        }
        overlay_loader_msg("PSX_NATIVE_BLOCK seeded %d native-block entr%s from '%s'", seeded, seeded == 1 ? "y" : "ies",
                           list);
    }
    if (env_set("PSX_OVERLAY_NATIVE_OFF")) {
        s_native_exec = 0;
        overlay_loader_msg("PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
    }
    // Full suppression takes precedence: the rate limit is not even read when this is set.
    if (env_set("PSX_OVERLAY_IRQ_SUPPRESS")) {
        overlay_loader_set_irq_suppress(1, 0);
        overlay_loader_msg("PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot");
    } else if (const char* rate = psx_env_get("PSX_OVERLAY_IRQ_RATELIMIT"); rate != nullptr && rate[0] != '\0') {
        uint32_t n = uint32_t(std::strtoul(rate, nullptr, 0));
        // A limit of 0 would mean suppressing every check, so it is raised to 1, which lets each
        // one through to the later gates.
        n = n == 0 ? 1 : n;
        overlay_loader_set_irq_suppress(1, n);
        overlay_loader_msg("PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every %u call(s)", n);
    }
    if (const char* budget = psx_env_get("PSX_OVERLAY_IRQ_BUDGET"); budget != nullptr && budget[0] != '\0') {
        s_irq_budget_cycles = uint32_t(std::strtoul(budget, nullptr, 0));
        s_irq_last_check_cycle = UINT64_MAX;
        overlay_loader_msg("PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every %u guest cycle(s)",
                           s_irq_budget_cycles);
    }
    if (env_set("PSX_OVERLAY_IRQ_NO_CDROM")) {
        s_irq_suppress_cdrom_only = 1;
        overlay_loader_msg("PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed");
    }
    if (env_set("PSX_OVERLAY_IRQ_DEFER_CDROM")) {
        s_irq_defer_cdrom = 1;
        overlay_loader_msg("PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred");
    }
    if (env_set("PSX_OVERLAY_IRQ_POST_PUMP")) {
        s_irq_post_dispatch_pump = 1;
        s_irq_last_check_cycle = UINT64_MAX;
        overlay_loader_msg("PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled");
    }
}

void overlay_dispatch_reset()
{
    std::memset(s_lazy_miss_cache, 0, sizeof s_lazy_miss_cache);
    std::memset(s_nring, 0, sizeof s_nring);
    s_nring_pos = 0;
    s_nring_seq = 0;
    s_native_inprogress = 0;
    s_native_inprogress_ci = -1;
    std::memset(s_native_hot, 0, sizeof s_native_hot);
    s_native_hot_enabled = 0;
    // Setting the length to zero is enough, as the entries past it are not read.
    s_native_block_n = 0;
    s_native_block_hits = 0;
    s_native_exec = 1;
    s_frame_depth = 0;
    s_suppress_irq = 0;
    s_irq_ratelimit = 0;
    s_irq_callcount = 0;
    s_irq_suppressed = 0;
    s_irq_budget_cycles = 0;
    s_irq_last_check_cycle = UINT64_MAX;
    s_irq_suppress_cdrom_only = 0;
    s_irq_defer_cdrom = 0;
    s_irq_post_dispatch_pump = 0;
    s_ci_enter = s_ci_skip_deliv = s_ci_skip_sr = s_ci_skip_none = s_ci_skip_supp = s_ci_skip_unit = 0;
    s_probe = OverlayCpsProbe{};
    s_probe_armed = false;
    s_disp_native = s_disp_interp = s_would_run_native = s_native_calls_total = s_diffgate_interp = 0;
    // Back to unread, so that the next use consults the environment again. The other switches
    // return to their defaults, and overlay_dispatch_read_env and overlay_dispatch_init_hot have
    // to run after this to apply the environment.
    s_unit_defer = -1;
    g_overlay_fp_switch = -1;
    s_fp_seq = 0;
    g_call_unit_depth = 0;
    g_native_bad_entry = 0;
}

// ---- fingerprint log --------------------------------------------------------------------------

int overlay_fp_read_switch()
{
    g_overlay_fp_switch = env_set("PSX_OVERLAY_FP_LOG") ? 1 : 0;
    return g_overlay_fp_switch;
}

void overlay_regs_snap(OverlayRegsSnap* out, const CPUState* ctx)
{
    std::memcpy(out->r, ctx->gpr, sizeof ctx->gpr);
    out->r[32] = ctx->hi;
    out->r[33] = ctx->lo;
}

void overlay_fp_log(uint32_t entry, const OverlayRegsSnap* before, const CPUState* ctx, int native)
{
    if (s_fp == nullptr) {
        s_fp = static_cast<FpRecord*>(std::calloc(FP_SLOTS, sizeof(FpRecord)));
        // Without memory the record is dropped and the guest goes on; the next logged call tries
        // the allocation again.
        if (s_fp == nullptr) {
            return;
        }
    }
    OverlayRegsSnap after;
    overlay_regs_snap(&after, ctx);
    FpRecord& r = s_fp[s_fp_seq & (FP_SLOTS - 1)];
    r.seq = s_fp_seq++;
    r.cycle = psx_get_cycle_count();
    r.entry = entry & OVERLAY_PHYS_MASK;
    r.in_crc = regs_crc(before->r);
    r.out_crc = regs_crc(after.r);
    r.native = native;
    std::memcpy(r.in_regs, before->r, sizeof r.in_regs);
    std::memcpy(r.out_regs, after.r, sizeof r.out_regs);
}

uint32_t overlay_loader_write_fp_file(const char* path)
{
    FILE* f = path != nullptr ? std::fopen(path, "w") : nullptr;
    if (f == nullptr) {
        return 0xFFFFFFFFu;
    }
    const uint64_t n = s_fp == nullptr ? 0 : (s_fp_seq < FP_SLOTS ? s_fp_seq : FP_SLOTS);
    std::fputs("[", f);
    for (uint64_t k = 0; k < n; ++k) {
        // Goes from the oldest kept record to the newest. After 65540 logged calls n is 65536 and
        // the first index is 4, the slot that holds record 4, since 0 to 3 have been overwritten.
        const FpRecord& r = s_fp[(s_fp_seq - n + k) & (FP_SLOTS - 1)];
        std::fprintf(f,
                     "%s{\"seq\":%llu,\"cycle\":%llu,\"addr\":\"0x%08X\",\"in\":\"0x%08X\",\"out\":\"0x%08X\","
                     "\"native\":%d,\"in_regs\":[",
                     k == 0 ? "" : ",\n", static_cast<unsigned long long>(r.seq),
                     static_cast<unsigned long long>(r.cycle), r.entry, r.in_crc, r.out_crc, r.native);
        for (int i = 0; i < 34; ++i) {
            std::fprintf(f, "%s\"0x%08X\"", i == 0 ? "" : ",", r.in_regs[i]);
        }
        std::fputs("],\"out_regs\":[", f);
        for (int i = 0; i < 34; ++i) {
            std::fprintf(f, "%s\"0x%08X\"", i == 0 ? "" : ",", r.out_regs[i]);
        }
        std::fputs("]}", f);
    }
    std::fputs("]\n", f);
    // Output is buffered, so a full disk may show only when the file is closed. A failure there
    // gives 0xFFFFFFFF instead of the number of records.
    const bool ok = std::fclose(f) == 0;
    return ok ? uint32_t(n) : 0xFFFFFFFFu;
}

uint32_t overlay_regs_crc(const CPUState* ctx)
{
    OverlayRegsSnap s;
    overlay_regs_snap(&s, ctx);
    return regs_crc(s.r);
}

// ---- reports of dispatch ----------------------------------------------------------------------

void overlay_loader_take_hot_native(uint32_t* entry, uint64_t* count)
{
    uint32_t best_entry = 0;
    uint64_t best = 0;
    if (s_native_hot_enabled != 0) {
        // Reading takes the counts away, so each call reports the busiest entry since the one
        // before. Of two equal counts the lower slot wins, and with counting off both results are
        // 0.
        for (HotSlot& h : s_native_hot) {
            if (h.count > best) {
                best = h.count;
                best_entry = h.entry;
            }
            h.count = 0;
        }
    }
    if (entry) *entry = best_entry;
    if (count) *count = best;
}

int overlay_loader_dump_native_ring(char* buf, int size)
{
    constexpr size_t kRoom = 140;
    JsonText j(buf, size > 0 ? size_t(size) : 0);
    j.printf("{\"native_exec\":%d,\"calls_total\":%llu,\"would_run\":%llu,\"in_progress\":\"0x%08X\",\"recent\":[",
             s_native_exec, static_cast<unsigned long long>(s_native_calls_total),
             static_cast<unsigned long long>(s_would_run_native), s_native_inprogress);
    for (uint32_t k = 0; k < RING_SLOTS && j.room() > kRoom; ++k) {
        // Runs from the newest record backwards. Going below zero wraps harmlessly because the
        // ring size divides 2^32: with a position of 3 the slots are 2, 1, 0 and then 16383, which
        // is still empty and ends the list.
        const RingRecord& r = s_nring[(s_nring_pos - 1 - k) & (RING_SLOTS - 1)];
        if (r.seq == 0) {
            break;
        }
        j.printf("%s{\"addr\":\"0x%08X\",\"crc\":\"0x%08X\",\"frame\":%u,\"seq\":%llu,\"returned\":%d}", k == 0 ? "" : ",",
                 r.pc, r.crc, r.frame, static_cast<unsigned long long>(r.seq), int(r.returned));
    }
    j.append("]}");
    return j.length();
}
