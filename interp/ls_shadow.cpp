// The load/store shadow checker: one trace of guest memory accesses shared by the overlay shadow
// diff (which drives it through the shadow API) and two checkers that the debug server arms (a
// function-level one around compiled game functions and a block-level one at compiled block
// leaders). Recording costs the bus one compare while off; the trace is allocated when recording
// first starts. Main thread only.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/json_text.h"
#include "runtime/core/memory.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "runtime/recompiled/psx_runtime.h"

// The mode the two bus hooks below act on. The shadow API and both checkers set it, so whoever
// starts a recording or replay first has to find it at MODE_OFF.
int32_t g_ls_mode = 0;
int32_t g_ls_replay_active = 0;
// A depth, not a flag: nested suppressions each add one, and recording is meant to resume when the
// last is ended.
int32_t g_ls_suppress_record = 0;
// While nonzero, ls_at_leader opens no new block recording. One that is already open is still
// closed and judged at the next leader.
int32_t g_ls_dirty_observe = 0;

namespace {

enum LsMode : int32_t { MODE_OFF = 0, MODE_RECORD = 1, MODE_REPLAY = 2 };
// Tells whether the shadow API holds the trace and in which direction, so that an end call without
// its matching begin is refused.
enum ShadowOwner : int32_t { OWNER_NONE = 0, OWNER_RECORDING = 1, OWNER_REPLAYING = 2 };

// Compiled code the checkers look at: game RAM above the kernel.
constexpr uint32_t CHECK_PHYS_LO = 0x10000;
constexpr uint32_t CHECK_PHYS_HI = 0x1FFFFF;
// Upper limits on replayed instructions, so that a replay that has lost its way still ends. A
// block is short, while a function may loop and call.
constexpr uint32_t FUNC_REPLAY_LIMIT = 250000;
constexpr uint32_t BLOCK_REPLAY_LIMIT = 512;
// One excerpt record takes about 25 characters, comma and quotes included. Asking for 48 leaves
// room for the closing bracket and brace, so a cut excerpt still ends as valid JSON.
constexpr size_t EXCERPT_ROOM = 48;  // no excerpt record is begun with less room than this

// Block checker kinds, and the function checker's.
constexpr const char* kBlockKinds[] = {"none",      "reg",          "hi",         "lo",
                                       "write-val", "read-addr",    "write-addr", "trace-exhausted",
                                       "compiled-extra-ops", "path-cap"};
// The position in this array is the kind number, so its order and that of FuncKind must change
// together.
constexpr const char* kFuncKinds[] = {"none",      "gpr",       "hi",         "lo",
                                      "pc",        "write-val", "read-addr",  "write-addr",
                                      "trace-exhausted", "trace-leftover", "path-cap", "unsupported"};
constexpr int BLOCK_TRACE_EXHAUSTED = 7;
enum FuncKind : int {
    FUNC_GPR = 1,
    FUNC_HI = 2,
    FUNC_LO = 3,
    FUNC_PC = 4,
    FUNC_TRACE_EXHAUSTED = 8,
    FUNC_TRACE_LEFTOVER = 9,
    FUNC_PATH_CAP = 10,
    FUNC_UNSUPPORTED = 11,
};
// A replay mismatch of kind 1, 2, 3 as each checker names it.
constexpr int kBlockFromMismatch[] = {0, 5, 6, 4};
// Both tables map 1 to a read address, 2 to a write address and 3 to a write value; only the
// numbering of the names differs between the checkers. Entry 0 stands for no mismatch.
constexpr int kFuncFromMismatch[] = {0, 6, 7, 5};

// The result record of either checker. The block checker advances only the checked count; the skip
// counters belong to the function checker.
struct Divergence {
    // Once set, the checker takes no further samples, so the report keeps the first divergence.
    int32_t found;
    int32_t kind;
    uint32_t frame;
    uint32_t entry;  // leader PC (block checker) or the dispatched PC (function checker)
    uint32_t pc;
    uint32_t addr;
    uint32_t interp_expected;
    uint32_t compiled_actual;
    // The register number for a gpr divergence, 0 for the other kinds.
    int32_t reg;
    uint32_t steps;
    uint32_t trace_ops;
    uint32_t replay_ops;
    int32_t div_idx;
    uint32_t excerpt_n;
    // The first records of the trace, not those around the divergence; div_idx can therefore lie
    // beyond the excerpt.
    LsTraceRecord excerpt[LS_EXCERPT_RECORDS];
    uint64_t checked;  // blocks_checked / segments_checked
    uint64_t skipped_irq;
    uint64_t skipped_overflow;
    uint64_t skipped_unhandled;
    uint64_t skipped_conflict;
    uint64_t skipped_disabled;
};

// The trace.
LsTraceRecord* s_ls_trace = nullptr;
// The number of records written, and below it the cursor of the replay. A replay rewinds the
// cursor but leaves the count, so one trace can be replayed more than once.
uint32_t s_ls_trace_n = 0;
uint32_t s_ls_trace_idx = 0;
int32_t s_ls_overflow = 0;
// Set when a replay asks for an access after the last record. It means that the trace ran out, not
// that the replay succeeded.
int32_t s_ls_replay_done = 0;
uint32_t s_ls_cur_pc = 0;
int32_t s_ls_mismatch = 0;
int32_t s_ls_m_kind = 0;
uint32_t s_ls_m_pc = 0;
uint32_t s_ls_m_addr = 0;
// The access the replay made; s_ls_m_exp is what the trace holds at that point.
uint32_t s_ls_m_act = 0;
uint32_t s_ls_m_exp = 0;

int32_t s_ls_shadow_owner = OWNER_NONE;
int32_t s_ls_shadow_saw_exception = 0;

// Block checker.
uint32_t s_ls_frame_lo = 0;
// An upper bound of 0 disarms the block checker. Otherwise both ends of the window are included.
uint32_t s_ls_frame_hi = 0;
int32_t s_ls_record_only = 0;
// Nonzero while a block is being recorded, from its leader until the next one.
int32_t s_ls_prev_valid = 0;
uint32_t s_ls_block = 0;
CPUState s_ls_R0;
Divergence s_ls_div;

// Function checker.
uint32_t s_lsf_frame_lo = 0;
uint32_t s_lsf_frame_hi = 0;
int32_t s_lsf_record_only = 0;
// Set from function entry to exit, whereas s_lsf_recording is set only from the first block leader
// in between. A function that reaches no leader is thus active but has no trace.
int32_t s_lsf_active = 0;
int32_t s_lsf_recording = 0;
// The PC the function was dispatched with, used to pair the exit with the entry. The replay starts
// from s_lsf_entry, the first leader, instead.
uint32_t s_lsf_dispatch_entry = 0;
uint32_t s_lsf_entry = 0;
uint32_t s_lsf_frame = 0;
int32_t s_lsf_saw_irq = 0;
CPUState s_lsf_R0;
Divergence s_lsf_div;

uint32_t host_frame() { return static_cast<uint32_t>(s_frame_count); }

bool checked_code(uint32_t pc)
{
    // The segment bits are dropped first, so 0x80010000 and 0xA0010000 are both just inside the
    // range and 0x8000FFFC is just below it.
    const uint32_t phys = pc & PSX_PHYS_MASK;
    return phys >= CHECK_PHYS_LO && phys <= CHECK_PHYS_HI;
}

// The trace, allocated on first use; false when the memory is not there.
bool trace_ready()
{
    if (s_ls_trace == nullptr) {
        // A failed allocation leaves the pointer null, so the next request tries again.
        s_ls_trace = static_cast<LsTraceRecord*>(std::calloc(LS_TRACE_RECORDS, sizeof(LsTraceRecord)));
    }
    return s_ls_trace != nullptr;
}

void clear_mismatch()
{
    s_ls_mismatch = 0;
    s_ls_m_kind = 0;
    s_ls_m_pc = 0;
    s_ls_m_addr = 0;
    s_ls_m_act = 0;
    s_ls_m_exp = 0;
}

// The old records stay in memory but are out of reach once the count is 0.
void reset_trace()
{
    s_ls_trace_n = 0;
    s_ls_trace_idx = 0;
    s_ls_overflow = 0;
    s_ls_replay_done = 0;
    clear_mismatch();
}

void record(uint8_t kind, uint32_t addr, uint8_t size, uint32_t value)
{
    // A full trace keeps its first records and raises the overflow flag. Such a trace is
    // incomplete, and its users drop it rather than replay it.
    if (s_ls_trace_n >= LS_TRACE_RECORDS || s_ls_trace == nullptr) {
        s_ls_overflow = 1;
        return;
    }
    s_ls_trace[s_ls_trace_n++] = {kind, size, addr, value};
}

void mismatch(int32_t kind, uint32_t addr, uint32_t actual, uint32_t expected)
{
    // Only the first mismatch is kept; after it the replay works with wrong data and later
    // differences may just follow from it.
    if (s_ls_mismatch != 0) {
        return;
    }
    s_ls_mismatch = 1;
    s_ls_m_kind = kind;
    s_ls_m_pc = s_ls_cur_pc;
    s_ls_m_addr = addr;
    s_ls_m_act = actual;
    s_ls_m_exp = expected;
}

// ---- checker replays ----------------------------------------------------------------------------

// What a checker's replay must leave as it found: the interpreter's unsupported report, the last
// store PC and current function of the reports, and the delayed load of the run it interrupts.
struct ReplayGuard {
    int32_t unsupported_seen;
    uint32_t unsupported_pc;
    uint32_t unsupported_insn;
    const char* unsupported_reason;
    uint32_t last_store_pc;
    uint32_t current_func;
    DirtyLoadDelay load;
};

// Taking the delayed load out does two things: it saves the load of the interrupted run and lets
// the replay begin with none pending. Each call needs a matching replay_leave, or that load is
// lost.
ReplayGuard replay_enter()
{
    const ReplayGuard g = {g_unsupported_seen, g_unsupported_pc,         g_unsupported_insn,
                           g_unsupported_reason, g_debug_last_store_pc, g_debug_current_func_addr,
                           dirty_ram_ld_delay_take()};
    s_ls_trace_idx = 0;
    s_ls_replay_done = 0;
    clear_mismatch();
    g_ls_mode = MODE_REPLAY;
    g_ls_replay_active = 1;
    return g;
}

// The mode goes to off rather than back to a saved value, since both checkers stop recording
// before they replay. The mismatch fields and the cursor are left alone because the caller judges
// the replay by them afterwards.
void replay_leave(const ReplayGuard& g)
{
    g_ls_mode = MODE_OFF;
    g_ls_replay_active = 0;
    // A load the replay left pending has to go before the saved one is put back.
    dirty_ram_ld_delay_discard();
    dirty_ram_ld_delay_put(g.load);
    g_unsupported_seen = g.unsupported_seen;
    g_unsupported_pc = g.unsupported_pc;
    g_unsupported_insn = g.unsupported_insn;
    g_unsupported_reason = g.unsupported_reason;
    g_debug_last_store_pc = g.last_store_pc;
    g_debug_current_func_addr = g.current_func;
}

// How a replay of one instruction went.
struct Step {
    bool transferred;
    bool unsupported;
    uint32_t next;  // 0 when nothing follows
};

// The unsupported flag is cleared for each instruction, so after the call it speaks of this one
// alone. In that case next is the instruction's own PC, which the report uses to fetch the word.
// After a transfer the next PC comes from the context instead of the fall-through address.
Step replay_one(CPUState* ctx, uint32_t pc)
{
    s_ls_cur_pc = pc;
    g_unsupported_seen = 0;
    uint32_t next = 0;
    const int transferred = exec_one_fetched(ctx, pc, dirty_ram_word(pc), &next);
    if (g_unsupported_seen != 0) {
        return {transferred != 0, true, pc};
    }
    return {transferred != 0, false, transferred != 0 ? ctx->pc : next};
}

void keep_excerpt(Divergence* d)
{
    const uint32_t n = s_ls_trace_n < LS_EXCERPT_RECORDS ? s_ls_trace_n : LS_EXCERPT_RECORDS;
    if (s_ls_trace != nullptr) {
        std::memcpy(d->excerpt, s_ls_trace, n * sizeof(LsTraceRecord));
    }
    d->excerpt_n = s_ls_trace != nullptr ? n : 0;
    // The two counts are kept in full even when the excerpt holds fewer records.
    d->trace_ops = s_ls_trace_n;
    d->replay_ops = s_ls_trace_idx;
    // After an address mismatch the cursor still points at the record that did not fit. After a
    // mismatch in a written value it has already moved on, so the index is one past that record.
    d->div_idx = static_cast<int32_t>(s_ls_trace_idx);
}

// The replay's mismatch as a divergence: what the interpreter did is the replay's side.
void keep_mismatch(Divergence* d, int kind)
{
    d->found = 1;
    d->kind = kind;
    d->pc = s_ls_m_pc;
    d->addr = s_ls_m_addr;
    // The hooks call the trace the expected side, but the trace came from compiled code, so the
    // names cross here. If the compiled store wrote 5 and the replay wrote 7, interp_expected is 7
    // and compiled_actual is 5.
    d->interp_expected = s_ls_m_act;
    d->compiled_actual = s_ls_m_exp;
    d->reg = 0;
}

// The block recorded at s_ls_block, replayed up to next_leader.
void ls_replay_and_compare(uint32_t next_leader)
{
    // The replay runs on a copy of the registers taken at the leader, so the live context is not
    // changed.
    CPUState scratch = s_ls_R0;
    const ReplayGuard guard = replay_enter();
    uint32_t pc = s_ls_block | 0x80000000u;
    uint32_t steps = 0;
    while (steps < BLOCK_REPLAY_LIMIT) {
        const Step st = replay_one(&scratch, pc);
        ++steps;
        // A control transfer ends the block just as reaching the next leader does; where it led is
        // not checked.
        if (st.unsupported || st.transferred || s_ls_mismatch != 0 || s_ls_replay_done != 0) {
            break;
        }
        pc = st.next;
        if (psx_same_phys(pc, next_leader)) {
            break;
        }
    }
    replay_leave(guard);
    ++s_ls_div.checked;
    // The block checker judges memory accesses only: registers are not compared, and records left
    // unconsumed are not a divergence.
    if (s_ls_mismatch == 0 && s_ls_replay_done == 0) {
        return;
    }
    const int kind = s_ls_mismatch != 0 && s_ls_m_kind >= 1 && s_ls_m_kind <= 3 ? kBlockFromMismatch[s_ls_m_kind]
                                                                                 : BLOCK_TRACE_EXHAUSTED;
    keep_mismatch(&s_ls_div, kind);
    // When the trace ran out there is no mismatch PC, so the instruction being replayed is
    // reported.
    if (s_ls_mismatch == 0) {
        s_ls_div.pc = s_ls_cur_pc;
    }
    s_ls_div.frame = host_frame();
    s_ls_div.entry = s_ls_block;
    s_ls_div.steps = steps;
    keep_excerpt(&s_ls_div);
}

// The function recorded since its first leader, replayed from there to the native exit PC, then the
// end states compared.
void lsf_replay_and_compare(const CPUState* native)
{
    CPUState scratch = s_lsf_R0;
    const uint32_t exit_pc = native->pc;
    const ReplayGuard guard = replay_enter();
    uint32_t pc = s_lsf_entry;
    uint32_t steps = 0;
    bool unsupported = false;
    bool at_exit = false;
    for (;;) {
        // The exit is tested before each step, so a recording whose first leader is already the
        // exit takes no steps. The compare ignores the segment; a difference there is looked at
        // once everything else agrees.
        if (psx_same_phys(pc, exit_pc)) {
            at_exit = true;
            break;
        }
        // A next PC of 0 means nothing follows. Like the step limit, it ends up as a path-cap
        // divergence.
        if (s_ls_mismatch != 0 || s_ls_replay_done != 0 || steps >= FUNC_REPLAY_LIMIT || pc == 0) {
            break;
        }
        const Step st = replay_one(&scratch, pc);
        ++steps;
        if (st.unsupported) {
            unsupported = true;
            break;
        }
        pc = st.next;
    }
    replay_leave(guard);
    ++s_lsf_div.checked;

    // The first difference, in the order the checker looks.
    int kind = 0;
    uint32_t div_pc = pc;
    uint32_t interp = 0;
    uint32_t compiled = 0;
    int32_t reg = 0;
    // The order matters: a mismatch on the last instruction can coincide with reaching the exit,
    // and once accesses differ the end state says little. Registers are compared only after a
    // replay that reached the exit and used up the trace.
    if (s_ls_mismatch != 0) {
        kind = s_ls_m_kind >= 1 && s_ls_m_kind <= 3 ? kFuncFromMismatch[s_ls_m_kind] : 0;
    } else if (s_ls_replay_done != 0) {
        kind = FUNC_TRACE_EXHAUSTED;
        div_pc = s_ls_cur_pc;
        // For the trace kinds the two value fields carry counts, not data: the records in the
        // trace and the records consumed.
        interp = s_ls_trace_n;
        compiled = s_ls_trace_idx;
    } else if (unsupported) {
        kind = FUNC_UNSUPPORTED;
        // The instruction word the interpreter could not execute.
        compiled = dirty_ram_word(pc);
    } else if (!at_exit) {
        kind = FUNC_PATH_CAP;
        interp = exit_pc;
        compiled = pc;
    } else if (s_ls_trace_idx < s_ls_trace_n) {
        // The compiled code made accesses that the interpreter did not: with 10 records and 8
        // consumed, two were extra.
        kind = FUNC_TRACE_LEFTOVER;
        interp = s_ls_trace_n;
        compiled = s_ls_trace_idx;
    } else {
        // r0 is hardwired to zero and is left out. The loop stops at the first register that
        // differs.
        for (int r = 1; r < 32 && kind == 0; ++r) {
            if (scratch.gpr[r] != native->gpr[r]) {
                kind = FUNC_GPR;
                reg = r;
                interp = scratch.gpr[r];
                compiled = native->gpr[r];
            }
        }
        if (kind == 0 && scratch.hi != native->hi) {
            kind = FUNC_HI;
            interp = scratch.hi;
            compiled = native->hi;
        } else if (kind == 0 && scratch.lo != native->lo) {
            kind = FUNC_LO;
            interp = scratch.lo;
            compiled = native->lo;
        } else if (kind == 0 && pc != exit_pc) {
            kind = FUNC_PC;  // the same code reached through another segment
            interp = pc;
            compiled = exit_pc;
        }
    }
    if (kind == 0) {
        return;
    }
    Divergence& d = s_lsf_div;
    if (s_ls_mismatch != 0) {
        keep_mismatch(&d, kind);
    } else {
        d.found = 1;
        d.kind = kind;
        d.pc = div_pc;
        d.addr = 0;
        d.interp_expected = interp;
        d.compiled_actual = compiled;
        d.reg = reg;
    }
    // The frame noted on entry, not the current one, since the function may have run across a
    // frame boundary.
    d.frame = s_lsf_frame;
    d.entry = s_lsf_dispatch_entry;
    d.steps = steps;
    keep_excerpt(&d);
}

// ---- reports ------------------------------------------------------------------------------------

void write_excerpt(JsonText& out, const Divergence& d)
{
    for (uint32_t i = 0; i < d.excerpt_n && out.room() >= EXCERPT_ROOM; ++i) {
        const LsTraceRecord& r = d.excerpt[i];
        out.printf("%s\"%c%d:%08X=%08X\"", i == 0 ? "" : ",", r.kind == 1 ? 'W' : 'R', r.size, r.addr, r.value);
    }
    out.append("]}");
}

template <size_t N>
const char* kind_name(const char* const (&names)[N], int32_t kind)
{
    // An index outside the table gives the name for no divergence instead of reading past the
    // array.
    return kind >= 0 && static_cast<size_t>(kind) < N ? names[kind] : "none";
}

}  // namespace

// ---- bus hooks ----------------------------------------------------------------------------------

uint32_t ls_read_hook(uint32_t addr, uint8_t width, uint32_t value)
{
    if (g_ls_mode == MODE_REPLAY) {
        // Running out is noted apart from a mismatch, because there is no record to compare with.
        if (s_ls_trace_idx >= s_ls_trace_n) {
            s_ls_replay_done = 1;
            return 0;
        }
        const LsTraceRecord& r = s_ls_trace[s_ls_trace_idx];
        // On a match the recorded value is returned, so the replay sees what the compiled code
        // read even if memory has changed since.
        if (r.kind == 0 && r.size == width && r.addr == addr) {
            ++s_ls_trace_idx;
            return r.value;
        }
        // A differing kind or width is also reported this way, so the two addresses in the report
        // can be equal. The cursor stays on the record that did not fit.
        mismatch(LS_MISMATCH_READ, addr, addr, r.addr);
        return 0;
    }
    if (g_ls_mode == MODE_RECORD) {
        record(0, addr, width, value);
    }
    return value;
}

void ls_write_hook(uint32_t addr, uint8_t width, uint32_t value)
{
    if (g_ls_mode == MODE_REPLAY) {
        if (s_ls_trace_idx >= s_ls_trace_n) {
            s_ls_replay_done = 1;
            return;
        }
        const LsTraceRecord& r = s_ls_trace[s_ls_trace_idx];
        if (r.kind == 1 && r.size == width && r.addr == addr) {
            // A wrong value still consumes the record, because the access itself took place in the
            // right order. The whole 32-bit argument is compared, also for narrow stores.
            if (r.value != value) {
                mismatch(LS_MISMATCH_WRITE_VALUE, addr, value, r.value);
            }
            ++s_ls_trace_idx;
            return;
        }
        mismatch(LS_MISMATCH_WRITE_ADDR, addr, addr, r.addr);
        return;
    }
    if (g_ls_mode == MODE_RECORD) {
        record(1, addr, width, value);
    }
}

// An exception handler's own accesses can end up in the middle of the trace. The function checker
// discards such a recording at exit; the shadow API only passes the fact on to its caller.
void ls_note_exception_entry()
{
    if (s_lsf_active != 0) {
        s_lsf_saw_irq = 1;
    }
    if (s_ls_shadow_owner == OWNER_RECORDING) {
        s_ls_shadow_saw_exception = 1;
    }
}

void ls_suppress_begin() { ++g_ls_suppress_record; }

void ls_suppress_end()
{
    // An end without a begin is ignored, so the depth cannot become negative.
    if (g_ls_suppress_record > 0) {
        --g_ls_suppress_record;
    }
}

// The checkers set the PC themselves in replay_one. A replay driven from outside has to name each
// instruction here, or a mismatch would be reported at an old PC.
void ls_replay_note_pc(uint32_t pc) { s_ls_cur_pc = pc; }

// ---- shadow API ---------------------------------------------------------------------------------

int ls_shadow_record_begin()
{
    // There is one trace, so a recording is refused while a checker or another shadow pass is
    // using it. trace_ready comes last, so a refused call allocates nothing.
    if (s_ls_shadow_owner != OWNER_NONE || g_ls_mode != MODE_OFF || g_ls_replay_active != 0 || s_lsf_active != 0 ||
        s_ls_prev_valid != 0 || !trace_ready()) {
        return 0;
    }
    reset_trace();
    s_ls_shadow_saw_exception = 0;
    s_ls_shadow_owner = OWNER_RECORDING;
    g_ls_mode = MODE_RECORD;
    return 1;
}

// On overflow the return is 0, yet both outputs are still filled in. Without a recording in
// progress they are left untouched. The trace stays in place for a replay.
int ls_shadow_record_end(uint32_t* count, int32_t* saw_exception)
{
    if (s_ls_shadow_owner != OWNER_RECORDING) {
        return 0;
    }
    g_ls_mode = MODE_OFF;
    s_ls_shadow_owner = OWNER_NONE;
    if (count != nullptr) {
        *count = s_ls_trace_n;
    }
    if (saw_exception != nullptr) {
        *saw_exception = s_ls_shadow_saw_exception;
    }
    return s_ls_overflow != 0 ? 0 : 1;
}

// Replays whatever the last recording left, which is why an overflowed trace is refused. Nothing
// may record between that recording and this call.
int ls_shadow_replay_begin()
{
    if (s_ls_shadow_owner != OWNER_NONE || g_ls_mode != MODE_OFF || g_ls_replay_active != 0 || s_ls_overflow != 0) {
        return 0;
    }
    s_ls_trace_idx = 0;
    s_ls_replay_done = 0;
    clear_mismatch();
    s_ls_shadow_owner = OWNER_REPLAYING;
    g_ls_replay_active = 1;
    g_ls_mode = MODE_REPLAY;
    return 1;
}

int ls_shadow_replay_end(uint32_t* consumed, int32_t* kind, uint32_t* pc, uint32_t* addr, uint32_t* expected,
                         uint32_t* actual)
{
    if (s_ls_shadow_owner != OWNER_REPLAYING) {
        return 0;
    }
    g_ls_mode = MODE_OFF;
    g_ls_replay_active = 0;
    s_ls_shadow_owner = OWNER_NONE;
    // The two arrays run in parallel; an output added to one needs its partner at the same
    // position in the other.
    const uint32_t out[] = {s_ls_trace_idx, s_ls_m_pc, s_ls_m_addr, s_ls_m_exp, s_ls_m_act};
    uint32_t* const to[] = {consumed, pc, addr, expected, actual};
    for (size_t i = 0; i < sizeof(out) / sizeof(out[0]); ++i) {
        if (to[i] != nullptr) {
            *to[i] = out[i];
        }
    }
    if (kind != nullptr) {
        *kind = s_ls_mismatch != 0 ? s_ls_m_kind : 0;
    }
    // Success needs the trace to be used up exactly. If 3 of 5 records were consumed the result is
    // 0 although kind is 0 too, so a caller tells that case by the consumed count.
    return s_ls_mismatch == 0 && s_ls_replay_done == 0 && s_ls_trace_idx == s_ls_trace_n ? 1 : 0;
}

// Gives up either direction without a verdict. The records are kept.
void ls_shadow_abort()
{
    g_ls_mode = MODE_OFF;
    g_ls_replay_active = 0;
    s_ls_shadow_owner = OWNER_NONE;
    s_ls_shadow_saw_exception = 0;
}

uint32_t ls_trace_count() { return s_ls_trace_n; }

// The pointer leads into the shared trace, so the next recording may overwrite what it shows.
const LsTraceRecord* ls_trace_record(uint32_t i)
{
    return s_ls_trace != nullptr && i < s_ls_trace_n ? &s_ls_trace[i] : nullptr;
}

// ---- checkers -----------------------------------------------------------------------------------

void ls_set_window(uint32_t lo, uint32_t hi)
{
    s_ls_frame_lo = lo;
    s_ls_frame_hi = hi;
}

// In this mode blocks are recorded and counted as checked but not replayed, which leaves just the
// cost of recording.
void ls_set_record_only(int32_t flag) { s_ls_record_only = flag; }

void ls_func_set_window(uint32_t lo, uint32_t hi)
{
    s_lsf_frame_lo = lo;
    s_lsf_frame_hi = hi;
}

void ls_func_set_record_only(int32_t flag) { s_lsf_record_only = flag; }

void ls_func_enter(uint32_t pc, CPUState* ctx)
{
    // Disarmed or already finished: nothing is counted.
    if (s_lsf_frame_hi == 0 || s_lsf_div.found != 0 || ctx == nullptr) {
        return;
    }
    // A function called inside the one being checked arrives here too. It counts as a conflict and
    // its accesses remain part of the outer trace.
    if (g_ls_replay_active != 0 || g_ls_mode != MODE_OFF || s_lsf_active != 0) {
        ++s_lsf_div.skipped_conflict;
        return;
    }
    if (psx_get_in_exception() != 0) {
        ++s_lsf_div.skipped_irq;
        return;
    }
    const uint32_t frame = host_frame();
    if (frame < s_lsf_frame_lo || frame > s_lsf_frame_hi) {
        ++s_lsf_div.skipped_disabled;
        return;
    }
    if (!checked_code(pc)) {
        return;
    }
    // Recording does not start yet. The first leader takes the register snapshot, so the snapshot
    // and the trace begin at the same point.
    s_lsf_dispatch_entry = pc;
    s_lsf_frame = frame;
    s_lsf_saw_irq = 0;
    s_lsf_recording = 0;
    s_lsf_active = 1;
}

void ls_func_exit(uint32_t pc, CPUState* ctx, int result)
{
    if (s_lsf_active == 0) {
        return;
    }
    // Read before the state is cleared below. The mode has to be off before the verdict, since the
    // replay sets it for itself.
    const bool recorded = s_lsf_recording != 0;
    g_ls_mode = MODE_OFF;
    s_lsf_active = 0;
    s_lsf_recording = 0;
    // The first reason that applies is counted, so each closed attempt raises one counter. An exit
    // with another PC than the entry ends the attempt, because the trace no longer covers a single
    // function.
    if (pc != s_lsf_dispatch_entry) {
        ++s_lsf_div.skipped_conflict;
    } else if (!recorded || result == 0 || ctx == nullptr) {
        ++s_lsf_div.skipped_unhandled;
    } else if (s_lsf_saw_irq != 0) {
        ++s_lsf_div.skipped_irq;
    } else if (s_ls_overflow != 0) {
        ++s_lsf_div.skipped_overflow;
    } else if (s_lsf_record_only != 0) {
        ++s_lsf_div.checked;
    } else {
        lsf_replay_and_compare(ctx);
    }
}

CPUState* ls_at_leader(uint32_t leader_pc, CPUState* ctx)
{
    if (ctx == nullptr || s_ls_shadow_owner != OWNER_NONE) {
        return ctx;  // the trace belongs to the shadow diff
    }
    // An active function check has priority over the block checker. Only its first leader takes
    // the snapshot; later ones pass straight through and the recording runs on across them.
    if (s_lsf_active != 0) {
        if (s_lsf_recording == 0 && s_lsf_div.found == 0 && g_ls_mode == MODE_OFF && trace_ready()) {
            s_lsf_R0 = *ctx;
            reset_trace();
            s_lsf_entry = leader_pc | 0x80000000u;
            s_lsf_recording = 1;
            g_ls_mode = MODE_RECORD;
        }
        return ctx;
    }
    const uint32_t frame = host_frame();
    const bool in_window = s_ls_frame_hi != 0 && frame >= s_ls_frame_lo && frame <= s_ls_frame_hi;
    if (!in_window || s_ls_div.found != 0 || g_ls_replay_active != 0) {
        // An open block recording is dropped unjudged when the window closes or a divergence has
        // been found; otherwise the bus would go on recording.
        if (s_ls_prev_valid != 0) {
            g_ls_mode = MODE_OFF;
            s_ls_prev_valid = 0;
        }
        return ctx;
    }
    // A leader first closes the block before it and then opens its own. This must come before the
    // snapshot below, which overwrites the registers and the trace that the replay needs.
    if (s_ls_prev_valid != 0) {
        g_ls_mode = MODE_OFF;
        s_ls_prev_valid = 0;
        if (s_ls_record_only != 0) {
            ++s_ls_div.checked;
        } else if (s_ls_overflow == 0) {
            ls_replay_and_compare(leader_pc);
        }
        if (s_ls_div.found != 0) {
            return ctx;
        }
    }
    // Leaders outside the checked range open nothing, so the block before one is still judged but
    // the code after it is not recorded.
    if (g_ls_dirty_observe == 0 && checked_code(leader_pc) && trace_ready()) {
        s_ls_R0 = *ctx;
        reset_trace();
        s_ls_block = leader_pc;
        s_ls_prev_valid = 1;
        g_ls_mode = MODE_RECORD;
    }
    return ctx;
}

int ls_get_diverge_json(char* buf, int size)
{
    // A size of zero or less becomes an empty buffer instead of a huge unsigned length.
    JsonText out(buf, size > 0 ? static_cast<size_t>(size) : 0);
    const Divergence& d = s_ls_div;
    out.printf("{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"block\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
               "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%d,\"blocks_checked\":%llu,"
               "\"window\":[%u,%u],\"div_idx\":%d,\"trace\":[",
               d.found, kind_name(kBlockKinds, d.kind), d.frame, d.entry, d.pc, d.addr, d.interp_expected,
               d.compiled_actual, d.reg, static_cast<unsigned long long>(d.checked), s_ls_frame_lo, s_ls_frame_hi,
               d.div_idx);
    write_excerpt(out, d);
    return out.length();
}

int ls_get_func_json(char* buf, int size)
{
    JsonText out(buf, size > 0 ? static_cast<size_t>(size) : 0);
    const Divergence& d = s_lsf_div;
    out.printf("{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"entry\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
               "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%d,\"segments_checked\":%llu,"
               "\"skipped_irq\":%llu,\"skipped_overflow\":%llu,\"skipped_unhandled\":%llu,\"skipped_conflict\":%llu,"
               "\"skipped_disabled\":%llu,\"window\":[%u,%u],\"trace_ops\":%u,\"replay_ops\":%u,\"steps\":%u,"
               "\"div_idx\":%d,\"trace\":[",
               d.found, kind_name(kFuncKinds, d.kind), d.frame, d.entry, d.pc, d.addr, d.interp_expected,
               d.compiled_actual, d.reg, static_cast<unsigned long long>(d.checked),
               static_cast<unsigned long long>(d.skipped_irq), static_cast<unsigned long long>(d.skipped_overflow),
               static_cast<unsigned long long>(d.skipped_unhandled),
               static_cast<unsigned long long>(d.skipped_conflict),
               static_cast<unsigned long long>(d.skipped_disabled), s_lsf_frame_lo, s_lsf_frame_hi, d.trace_ops,
               d.replay_ops, d.steps, d.div_idx);
    // Closes the array and the object that the format string above left open, so it must come
    // last.
    write_excerpt(out, d);
    return out.length();
}

// The trace buffer stays allocated for the next use. The two register snapshots are not cleared,
// because each is filled again before a replay reads it.
void ls_shadow_reset_for_test()
{
    g_ls_mode = MODE_OFF;
    g_ls_replay_active = 0;
    g_ls_suppress_record = 0;
    g_ls_dirty_observe = 0;
    reset_trace();
    s_ls_cur_pc = 0;
    s_ls_shadow_owner = OWNER_NONE;
    s_ls_shadow_saw_exception = 0;
    s_ls_frame_lo = s_ls_frame_hi = 0;
    s_ls_record_only = 0;
    s_ls_prev_valid = 0;
    s_ls_block = 0;
    s_ls_div = Divergence{};
    s_lsf_frame_lo = s_lsf_frame_hi = 0;
    s_lsf_record_only = 0;
    s_lsf_active = 0;
    s_lsf_recording = 0;
    s_lsf_dispatch_entry = s_lsf_entry = s_lsf_frame = 0;
    s_lsf_saw_irq = 0;
    s_lsf_div = Divergence{};
}
