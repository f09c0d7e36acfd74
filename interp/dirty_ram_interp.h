// The dirty-RAM interpreter and the game-text route.
//
// The route decides how a RAM address that the BIOS table may not serve is run: the compiled game
// function while its code still equals the compiled image, else a native overlay function, else the
// interpreter, which runs guest code one instruction at a time on the same context and with the
// same cycle and load-latency bookkeeping as generated code, so control may pass between the two
// at any instruction boundary. Interpreted calls may enter compiled or overlay code nested on the
// host stack; a callee that breaks the calling convention starts a call bail that unwinds to the
// dispatcher. Precise slicing lets a compiled block be interpreted instead, so that an interrupt
// due inside it lands on the exact instruction.
//
// Main thread only. The load/store shadow checker and the interpreter's diagnostics live here too.
#pragma once

#include <cstdint>

struct CPUState;

// ---- load/store shadow checker ----------------------------------------------------------------
// Proves that native code (a compiled function or block, an overlay function) behaves like the
// interpreter on the same input: the bus records every access the native run makes, then the
// interpreter reruns the code from the same context while the bus serves its reads from the
// recording and compares its writes. The trace is allocated when recording first starts.
extern int32_t g_ls_mode;             // 0 off, 1 record, 2 replay
extern int32_t g_ls_replay_active;    // 1 while the interpreter replays a recorded trace
extern int32_t g_ls_suppress_record;  // while positive nothing is recorded
extern int32_t g_ls_dirty_observe;    // while set the block checker starts no new recording

inline constexpr uint32_t LS_TRACE_RECORDS = 65536;
inline constexpr uint32_t LS_EXCERPT_RECORDS = 48;  // trace records a kept divergence quotes
struct LsTraceRecord {
    uint8_t kind;  // 0 read, 1 write
    uint8_t size;  // bytes: 1, 2 or 4
    uint32_t addr;
    uint32_t value;
};
// First mismatch of a replay: 1 a read of another size or address, 2 a write of another size or
// address (or a write where a read was recorded), 3 a write of another value.
enum LsMismatchKind : int32_t { LS_MISMATCH_READ = 1, LS_MISMATCH_WRITE_ADDR = 2, LS_MISMATCH_WRITE_VALUE = 3 };

// The bus's hooks. Read: in replay the value the bus returns instead of reading memory (0 past the
// trace or on a mismatch); in record mode the value, recorded. Write: in replay the bus writes
// nothing; in record mode it writes after the hook recorded.
uint32_t ls_read_hook(uint32_t addr, uint8_t width, uint32_t value);
void ls_write_hook(uint32_t addr, uint8_t width, uint32_t value);
void ls_note_exception_entry();
void ls_suppress_begin();
void ls_suppress_end();  // never below zero
// The replaying interpreter names the instruction whose accesses follow (mismatch reports).
void ls_replay_note_pc(uint32_t pc);

// The shadow API of the overlay shadow diff. record_begin/replay_begin: 1 when started, 0 when
// refused (another user owns the trace, a mode or replay is active, a checker records; replay also
// after an overflow). record_end: 0 unless recording; 1 unless the trace
// overflowed. replay_end: 0 unless replaying; 1 exactly when no mismatch, no exhaustion and every
// record was consumed. Null out-pointers are allowed.
int ls_shadow_record_begin();
int ls_shadow_record_end(uint32_t* count, int32_t* saw_exception);
int ls_shadow_replay_begin();
int ls_shadow_replay_end(uint32_t* consumed, int32_t* kind, uint32_t* pc, uint32_t* addr, uint32_t* expected,
                         uint32_t* actual);
void ls_shadow_abort();
// The trace as recorded (tests, reports): records written, and record i (null past the end).
uint32_t ls_trace_count();
const LsTraceRecord* ls_trace_record(uint32_t i);

// Function and block checkers. Windows are host frame numbers, off while hi is 0; the debug server
// sets them. ls_func_enter/exit bracket every compiled game function the route or the interpreter
// enters; ls_at_leader is for builds whose compiled blocks report their leaders.
void ls_set_window(uint32_t lo, uint32_t hi);
void ls_set_record_only(int32_t flag);
void ls_func_set_window(uint32_t lo, uint32_t hi);
void ls_func_set_record_only(int32_t flag);
void ls_func_enter(uint32_t pc, CPUState* ctx);
void ls_func_exit(uint32_t pc, CPUState* ctx, int result);
CPUState* ls_at_leader(uint32_t leader_pc, CPUState* ctx);
// The checkers' reports; each returns the length written (the text is cut to fit the buffer).
int ls_get_diverge_json(char* buf, int size);
int ls_get_func_json(char* buf, int size);
void ls_shadow_reset_for_test();

// ---- execution phase ------------------------------------------------------------------------------
enum class ExecPhase : int32_t { None = 0, Interpreter = 1, Overlay = 2, Compiled = 3, GpuGp0 = 4 };
extern int32_t g_exec_phase;  // an ExecPhase value; every writer saves and restores the old one
int32_t psx_exec_phase();

// ---- run state and counters -------------------------------------------------------------------
extern int32_t g_dirty_interp_active;     // 1 while a run or a precise slice executes
extern uint64_t g_dirty_ram_insns_run;    // interpreted instructions, delay slots included
extern uint64_t g_dirty_ram_blocks_run;   // runs ended, except by an unsupported instruction
extern uint64_t g_dirty_ram_native_handoffs;
extern uint64_t g_dirty_ram_guard_yields;
extern uint64_t g_dirty_ram_aborts;       // unsupported instructions met
extern uint64_t g_dirty_window_dispatches;
extern uint64_t g_dirty_pump_count;       // end-of-run pumps
extern uint64_t g_dirty_pump_max_gap_insns;
extern uint32_t g_dirty_safe_resume_pc;   // resume PC of an interrupt delivered during a pump
extern int32_t g_cosim_dirty_pump_site;   // DirtyPumpReason of the pump in progress, 0 none
extern uint32_t g_dirty_interp_chain_target;  // where the last run ended
extern int32_t g_mixed_depth;             // compiled functions entered from the route or a run
extern uint64_t g_sentinel_reach_dirty;   // dispatches of the exception sentinel
extern uint64_t g_sentinel_reach_dirty_outside_exc;
extern int32_t g_insn_log_frozen;
extern uint64_t g_dirty_ram_insn_log_seq;

// The instruction log: the latest record and, above, the number written.
struct DirtyInsnLogRecord {
    uint64_t seq;
    uint32_t pc, insn, next_pc, target;
    uint32_t before_s0, after_s0, sp, ra, v0, v1, a0, a1, a2, a3, t0, t1, t2, at, k0, k1;
    uint32_t current_tcb, task_ptr, task_mode, task_submode;
    uint32_t frame;
    uint8_t transferred;  // a marker record holds its kind - 56 here
};
extern DirtyInsnLogRecord g_dirty_ram_insn_log;

bool dirty_ram_interp_is_active();

// The interpreter's per-run globals, which its frames set and put back on the way out. A long jump
// skips those frames, so every landing site puts them back itself.
struct InterpTransientState {
    int32_t precise_mode;
    int32_t interp_active;
    int32_t exec_phase;
    int32_t pump_site;
    uint32_t safe_resume_pc;
    int32_t mixed_depth;
    int32_t unsupported_seen;
};
InterpTransientState interp_transient_state();
// At a long-jump landing: back to `to` (what held where the landing frame was set up), or to the
// idle state when `to` is null (nothing of the interpreter runs below the landing).
void interp_reset_transient_state(const InterpTransientState* to);

// The instruction that could not be executed (written by the instruction executor) and the run's
// copy of the last one (also written by the instruction guard).
extern int32_t g_unsupported_seen;
extern uint32_t g_unsupported_pc;
extern uint32_t g_unsupported_insn;
extern const char* g_unsupported_reason;
extern const char* g_dirty_ram_last_unsupported_reason;
extern uint32_t g_dirty_ram_last_unsupported_insn;
extern uint32_t g_dirty_ram_last_unsupported_pc;
extern uint64_t g_dirty_ram_last_unsupported_insns;
extern uint32_t g_dirty_ram_last_unsupported_entry_sp;
extern uint32_t g_dirty_ram_last_unsupported_entry_ra;
extern uint32_t g_dirty_ram_last_unsupported_entry;
extern uint64_t g_dirty_ram_unsupported_midblock;

// The first run that ended with no next PC.
extern uint64_t g_pczero_count;
extern int32_t g_pczero_latched;
extern uint32_t g_pczero_addr;
extern uint32_t g_pczero_ra;
extern uint32_t g_pczero_in_exc;
extern uint32_t g_pczero_async_rfe;
extern uint32_t g_pczero_dirty_safe;

// Entries into interpretation per physical entry PC: open addressing over 0x40000 slots with at
// most 128 probes from the home slot (low 18 bits of pc * 0x9E3779B1); pc 0 marks a free slot.
inline constexpr uint32_t DIRTY_RAM_PC_TABLE_SLOTS = 0x40000;
inline constexpr uint32_t DIRTY_RAM_PC_TABLE_PROBES = 128;
struct DirtyRamPcSlot {
    uint32_t pc;
    uint64_t entries;
    uint64_t insns;      // instructions of runs that began here (a guard yield adds 1,000,000)
    uint64_t unchained;  // entries not at the PC where the previous run ended
};
extern DirtyRamPcSlot g_dirty_ram_pc_table[DIRTY_RAM_PC_TABLE_SLOTS];
// The slot of pc, or null when pc was never counted.
const DirtyRamPcSlot* dirty_ram_pc_table_find(uint32_t phys_pc);

// Executed code over the 2 MB of RAM: per 4 KB page one bit (word phys >> 17, bit (phys >> 12) & 31),
// and per RAM word one bit of the executed-PC and dispatch-PC bitmaps (byte phys >> 5, bit
// (phys >> 2) & 7, i.e. 128 bytes per page). The bus clears a page's bits when the game writes it.
extern uint32_t g_dirty_ram_exec_page_bitmap[16];
extern uint8_t g_dirty_ram_dispatch_pc_bitmap[65536];
extern uint8_t g_dirty_ram_exec_pc_bitmap[65536];

// ---- diagnostics ----------------------------------------------------------------------------------
// Per-frame dispatch counts of two hot guest functions (route) and of the compiled entry that
// interpreted code makes into the first of them. The addresses are the game's, so they are data:
// these defaults until the game's configuration replaces them.
inline constexpr uint32_t DIRTY_HOT_SITE_A = 0x8001A954u;
inline constexpr uint32_t DIRTY_HOT_SITE_B = 0x80046264u;
extern uint32_t g_dirty_hot_site_phys[2];  // physical addresses of the two sites
void dirty_ram_hot_sites_set(uint32_t site_a, uint32_t site_b);
struct DirtyHotSiteFrame {
    uint32_t frame;
    uint32_t count;
    uint64_t cycle;  // guest clock when the frame was closed
};
struct DirtyHotSite {
    DirtyHotSiteFrame history[32];
    uint64_t written;
    uint32_t count;
    uint32_t frame;  // 0xFFFFFFFF before the first event
    uint32_t max_count;
};
extern DirtyHotSite g_site_interp;  // interpreted code entering compiled code at site A
extern DirtyHotSite g_site_dd954;   // the route dispatching site A
extern DirtyHotSite g_site_dd264;   // the route dispatching site B
void dirty_ram_hot_site_note(DirtyHotSite* site);
// The three records as JSON members (see the crash report); returns the length written.
int dirty_ram_re954_json(char* buf, int size);

// Boundary probe: calls from overlay libraries back into the dispatcher whose target is watched
// (PSX_XPROBE_WATCH, at most 32 physical addresses), per frame, with a fatal trip when they pile up.
inline constexpr uint32_t XPROBE_WATCH_MAX = 32;
inline constexpr uint32_t XPROBE_DETAIL_RECORDS = 16384;
inline constexpr uint32_t XPROBE_SUMMARY_RECORDS = 512;
struct XprobeDetail {
    uint32_t frame;
    uint64_t cycle;
    uint32_t src;    // return PC of the call
    uint32_t tgt;
    uint32_t ds;     // r4 before the call, r2 after it
    uint32_t sp;
    uint32_t ra;
    uint32_t stk;    // host stack in use, KiB
    uint32_t istat;
    uint32_t imask;
    uint16_t depth;  // g_mixed_depth, capped
    uint8_t op;      // 6: a dispatcher call-out
    uint8_t site;    // 20 before the call, 21 after
};
struct XprobeSummary {
    uint32_t frame;
    uint32_t crossings;
    uint32_t a954;  // calls to hot site A
    int32_t depth_max;
    uint32_t stk_max_kb;
    uint64_t cycles;  // guest cycles the frame spanned
};
extern int32_t g_xprobe_frame_trip;  // 0 = off
extern int32_t g_xprobe_stk_kb;
extern int32_t g_xprobe_warmup;
// Rings allocated on the first watched call; null before.
extern XprobeDetail* g_xdet;
extern uint64_t g_xdet_seq;
extern XprobeSummary* g_xsum;
extern uint64_t g_xsum_seq;
// The call-out before (after = 0) and after (after = 1) each call.
void dirty_ram_xprobe_call_note(CPUState* ctx, uint32_t target, uint32_t return_pc, uint8_t after);
void dirty_ram_xprobe_arm(int32_t frame_trip, int32_t stk_kb, int32_t warmup);
void dirty_ram_xprobe_watch_set(const char* text);  // empties the list, then parses (null: empty)
int dirty_ram_xprobe_watch_get(int index, uint32_t* addr);
int dirty_ram_xprobe_watch_count();
int dirty_ram_xprobe_json(char* buf, int size);

// One tagged record in the instruction log: the host frame number, or the freeze flag when frozen.
uint32_t dirty_ram_log_marker(uint32_t pc, uint32_t value, int kind);
void dirty_ram_diag_reset_for_test();

// ---- interrupt pumps ----------------------------------------------------------------------------
enum DirtyPumpReason : int32_t {
    DIRTY_PUMP_TRANSFER = 1,   // after a control transfer, at its target
    DIRTY_PUMP_RETURN_PC = 2,  // the run reached its caller's return PC
    DIRTY_PUMP_CLEAN = 3,      // hand-back into clean code
    DIRTY_PUMP_GUARD = 4,      // instruction guard
    DIRTY_PUMP_CALL = 5,       // a call made by interpreted code returned
    DIRTY_PUMP_RUN_END = 6,    // end of a run after 4,096 or more instructions without a pump
    DIRTY_PUMP_SLICE = 7,      // precise slice
};
inline constexpr uint32_t DIRTY_PUMP_SPACING = 4096;
inline constexpr uint64_t DIRTY_RUN_GUARD_INSNS = 1000000;

// The interrupt pump at pc: 1 when a bail is pending or an interrupt redirected execution (the
// context's PC says where), else 0 with the context's PC = pc.
int dirty_ram_pump_boundary(CPUState* ctx, uint32_t pc, int reason);

// ---- the route and the run ----------------------------------------------------------------------
// Runs the RAM address pc. 1 when it ran something (or ended execution): the context's PC holds
// where execution continues, 0 meaning nowhere. 0 when pc can neither run natively nor be
// interpreted (its first instruction unsupported included); registers and memory are as before.
// return_pc is the return address of the dispatcher's call (0 for a plain dispatch).
int dirty_ram_dispatch(CPUState* ctx, uint32_t pc, uint32_t return_pc);

// Compiled game code from interpreted code: 0 when it may not run at pc; otherwise the compiled
// dispatch's result, or 1 when the host stack was too deep and a call bail to pc was started.
int interp_enter_compiled(CPUState* ctx, uint32_t pc);

// One instruction with the load-delay slot modelled for kernel RAM and the BIOS ROM. 0: fell
// through, *next_pc = pc + 4. 1: control transferred or execution must stop; the next PC is in the
// context (0 when nothing follows) and g_unsupported_seen tells whether the word was unsupported.
int exec_one_fetched(CPUState* ctx, uint32_t pc, uint32_t word, uint32_t* next_pc);
// The same without the load-delay slot.
int exec_one_fetched_inner(CPUState* ctx, uint32_t pc, uint32_t word, uint32_t* next_pc);
// Whether the word at pc would only stop as unsupported: an invalid word, or a branch or jump whose
// delay slot is itself a transfer or invalid. When so the unsupported report is written and
// nothing else: no cycle charged, no link register, no next PC. The route asks before the first
// instruction of a run, which it must be able to refuse with everything as it was.
bool exec_refuses_outright(CPUState* ctx, uint32_t pc, uint32_t word);

// The RAM word at a guest address (by its low 21 bits): where the interpreter fetches from.
uint32_t dirty_ram_word(uint32_t addr);

// Host stack in use below `frame` and the size of the stack it is on (a guest thread's fiber or the
// thread's own); false when the frame is on no known stack.
bool dirty_ram_host_stack_usage(const void* frame, uintptr_t* used, uintptr_t* size);

// The pending delayed load, taken out (and cleared) and put back around a checker's replay, which
// must neither see nor disturb the load of the run it interrupts.
struct DirtyLoadDelay {
    int32_t armed, age;
    uint32_t rt, val;
};
DirtyLoadDelay dirty_ram_ld_delay_take();
void dirty_ram_ld_delay_put(const DirtyLoadDelay& pending);

// Whether a word outside the compiled image plausibly is an instruction.
bool dirty_ram_word_looks_decodable(uint32_t word);

// The delayed load: written into regs (returns its register, 0 when none waited), committed into
// the context, or forgotten (after a state restore).
uint32_t dirty_ram_ld_delay_flush(uint32_t* regs);
void dirty_ram_ld_delay_commit(CPUState* ctx);
void dirty_ram_ld_delay_discard();
// Restarts the pump spacing and the entry poll after a state restore.
void dirty_ram_irq_ambient_resync_after_restore();

// Module state back to its start, settings to be read again (tests). The calls part has its own,
// which the first one also runs.
void dirty_ram_interp_reset_for_test();
void dirty_ram_calls_reset_for_test();

// ---- calls from interpreted code ------------------------------------------------------------------
extern int32_t g_nl_exit_code;  // 11 bail, 12 callee left a PC, 13 returned to the return address

// 0: continue at return_pc; 1: stop and unwind (a bail is pending or was started here).
int psx_call_contract(CPUState* ctx, uint32_t return_pc, uint32_t sp_at_call);
// A call through the dispatcher. 0: continue interpreting at *next_pc; 1: stop, next PC in the
// context.
int dispatch_nonlocal_call(CPUState* ctx, uint32_t target, uint32_t return_pc, uint32_t* next_pc);
// JAL and JALR after their link and delay slot: how the callee at target runs and how control comes
// back to ret. site_pc is the call's own PC, sp0 the stack pointer after its delay slot, link_rd
// the JALR's rd (31 for JAL, 0 for a JALR that links nowhere).
int dirty_ram_call(CPUState* ctx, uint32_t site_pc, uint32_t target, uint32_t ret, uint32_t sp0, bool jalr,
                   uint32_t link_rd, uint32_t* next_pc);

// Call/return ring: armed while lo < hi (call-site PCs of JALRs).
struct CallRetRecord {
    uint64_t cycle;
    uint32_t frame;
    uint32_t site;
    uint32_t target;
    uint32_t sp, ra, s0, s3;
    uint32_t code;
    uint32_t end_pc;
    uint32_t end_ra, end_sp, end_s0, end_s3, end_v0;
    uint32_t bail;
    uint64_t escape;
    uint32_t in_exc;
    uint32_t d_static, d_blocks;
    uint64_t d_progress;
    uint32_t func;
};
inline constexpr uint32_t CALLRET_RING_SIZE = 64;
extern uint32_t g_callret_lo;
extern uint32_t g_callret_hi;
extern uint64_t g_callret_seq;
extern CallRetRecord g_callret_ring[CALLRET_RING_SIZE];
bool callret_armed();

// ---- precise slicing ----------------------------------------------------------------------------
extern int32_t g_psx_precise_slice;  // read by every compiled block
extern int32_t g_precise_mode;       // 1 while a slice executes
extern uint64_t g_slice_fired;
extern uint64_t g_slice_irq_taken;
extern uint32_t g_slice_entry_deliverable;
extern uint32_t g_slice_last_block;
extern uint32_t g_slice_last_first_pc;
extern uint32_t g_slice_last_first_insn;
extern uint32_t g_slice_last_committed;
extern uint32_t g_slice_last_sr;
extern uint32_t g_slice_last_imask;
extern uint32_t g_slice_last_istat;
extern uint32_t g_slice_exit_pc;
extern uint32_t g_slice_exit_reason;  // SliceExitReason
extern uint32_t g_slice_exit_iter;
extern uint32_t g_slice_exit_want;
extern uint32_t g_slice_exit_dirty;
extern uint32_t g_slice_exit_in_text;
extern uint32_t g_slice_exit_dispatchable;

enum SliceExitReason : uint32_t {
    SLICE_EXIT_DISPATCH = 1,     // reached a PC the dispatcher must resolve
    SLICE_EXIT_UNSUPPORTED = 2,
    SLICE_EXIT_BAIL = 3,
    SLICE_EXIT_LIMIT = 4,
};
inline constexpr uint32_t SLICE_MAX_INSNS = 200000;

// 1 when the block at block_pc was executed here (the context's PC says where compiled execution
// continues), 0 when it should run natively.
int psx_slice_block_impl(CPUState* ctx, uint32_t block_pc, uint32_t block_cycles, int force);
// Reads PSX_PRECISE_SLICE into g_psx_precise_slice; returns it.
int psx_precise_slice_init_from_env();
