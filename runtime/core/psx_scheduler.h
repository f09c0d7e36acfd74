// Guest entry, the scheduler loop and guest threads.
//
// The launch code enters the guest once through psx_scheduler_run. Deep inside guest code, control
// comes back to the scheduler only by long jumps (thread switch, resume at a restored PC, lobby,
// end of guest), so no frame between the scheduler and generated code may hold an object with a
// destructor. Guest threads are the BIOS's thread control blocks (TCBs) in guest RAM, read and
// written through the context's memory hooks. Two modes, chosen once per run: HLE (the default)
// switches threads by saving into the TCB and long-jumping to the scheduler, which restores the
// target; fiber mode gives every guest thread a host fiber of its own (psx_fiber.h).
#pragma once

#include <csetjmp>
#include <cstdint>

struct CPUState;

inline constexpr uint32_t PSX_EXCEPTION_SENTINEL = 0x80000048u;
inline constexpr uint32_t PSX_TCB_BYTES = 192;
inline constexpr uint32_t PSX_TCB_STATUS_IN_USE = 0x4000;
inline constexpr uint32_t PSX_TCB_STATUS_RELEASED = 0x1000;

// Guest byte offsets inside a TCB.
enum : uint32_t {
    PSX_TCB_STATUS = 0x00,
    PSX_TCB_GPR = 0x08,   // + 4 * n
    PSX_TCB_PC = 0x88,
    PSX_TCB_HI = 0x8C,
    PSX_TCB_LO = 0x90,
    PSX_TCB_SR = 0x94,
    PSX_TCB_CAUSE = 0x98,
};

// Guest words that lead to the TCBs.
enum : uint32_t {
    PSX_GUEST_PCB_PTR = 0x108,        // address of the process control block; its word 0 = current TCB
    PSX_GUEST_TCB_ARRAY = 0x110,
    PSX_GUEST_TCB_ARRAY_BYTES = 0x114,
};

enum PsxSchedEscapeCode : int32_t {
    PSX_SCHED_RUNNING = 0,
    PSX_SCHED_SWITCH = 1,    // restore the current TCB and dispatch at its resume PC
    PSX_SCHED_RESUME = 2,    // dispatch at the record's resume PC
    PSX_SCHED_END = 3,
    PSX_SCHED_LOBBY = 4,
    PSX_SCHED_FATAL = 5,
};

struct PsxSchedEscape {
    int32_t code;
    uint32_t target_tcb;   // informational
    uint32_t resume_pc;
};

// Thread events reported to the debug server.
enum PsxThreadEvent : int32_t {
    PSX_TEV_SAVE = 1,
    PSX_TEV_RESTORE = 2,
    PSX_TEV_CHANGE_ENTER = 3,
    PSX_TEV_INVALID = 4,
    PSX_TEV_SAME = 5,
    PSX_TEV_INACTIVE_CURRENT = 6,
    PSX_TEV_TARGET_MISSING = 7,
    PSX_TEV_SWITCH_TO = 8,
    PSX_TEV_SWITCH_BACK = 9,
    PSX_TEV_FIBER_ENTRY = 10,
    PSX_TEV_FIBER_DONE = 11,
    PSX_TEV_FIBER_RETURN_RESTORE = 12,
    PSX_TEV_FIBER_DISPATCH_EXIT = 13,
    PSX_TEV_SYSCALL3_ENTER = 20,
    PSX_TEV_SYSCALL3_ENTER_IN_EXC = 24,
    PSX_TEV_FIBER_DISPATCH_EXIT_IN_EXC = 26,
    PSX_TEV_INEXC_SWITCH_ESCAPE = 30,
    PSX_TEV_INEXC_SWITCH_DEFER = 31,
    PSX_TEV_DEFERRED_SWITCH_ESCAPE = 32,
    PSX_TEV_DEFERRED_SWITCH_STALE = 33,
};

struct ThreadContextEntry {
    uint32_t seq;
    uint32_t frame;
    uint8_t kind;          // 0 save, 1 restore
    uint32_t tcb;
    uint32_t resume_pc;
    uint32_t sp;
    uint32_t ra;
    uint32_t sr;
    uint32_t epc;
};

struct SchedEscapeEntry {
    uint32_t seq;
    uint32_t frame;
    uint32_t kind;         // always 1
    uint32_t from_tcb;
    uint32_t target_tcb;
    uint32_t zero;
    uint32_t pc;
    uint32_t ra;
    uint32_t sp;
};

inline constexpr uint32_t PSX_SCHED_RING_SIZE = 256;

extern int g_in_scheduler_run;
extern jmp_buf g_scheduler_jmpbuf;
extern PsxSchedEscape g_sched_escape;
extern uint32_t g_sched_return_tcb;
extern int g_sched_top_level_resume;
extern int g_return_to_lobby_req;
extern ThreadContextEntry g_thread_ctx_ring[PSX_SCHED_RING_SIZE];
extern uint64_t g_thread_ctx_ring_seq;
extern SchedEscapeEntry g_sched_escape_ring[PSX_SCHED_RING_SIZE];
extern uint64_t g_sched_escape_seq;

// Enters the guest at ctx->pc (or the current TCB's resume PC). 0 when the guest ends normally;
// 3 or 4 when an escape with that code ended it.
int psx_scheduler_run(CPUState* ctx);
// Abandons the running guest code and resumes at pc from the top level. Never returns.
[[noreturn]] void psx_scheduler_resume_at(uint32_t pc);
bool psx_scheduler_top_level_resume_active();
void psx_scheduler_top_level_resume_clear();
void psx_request_return_to_lobby();
void psx_clear_return_to_lobby();
bool psx_return_to_lobby_requested();

// Mode: HLE (1) or host fibers (0), decided once from PSX_HLE_SCHEDULER and the launch default.
void psx_hle_scheduler_set_default(int flag);
int psx_hle_scheduler_enabled();

bool psx_is_dispatchable(uint32_t pc);

// The only ways the runtime runs guest code: forwarded to the active BIOS backend, nothing when
// none is active.
void psx_dispatch(CPUState* ctx, uint32_t pc);
void psx_dispatch_call(CPUState* ctx, uint32_t pc, uint32_t return_pc);

// TCB records.
bool psx_sched_tcb_valid(CPUState* ctx, uint32_t tcb);
uint32_t psx_sched_current_tcb(CPUState* ctx);
void psx_sched_set_current_tcb(CPUState* ctx, uint32_t tcb);
void psx_save_context_to_tcb(CPUState* ctx, uint32_t tcb, uint32_t resume_pc);
void psx_sched_save_context(CPUState* ctx, uint32_t tcb, uint32_t resume_pc);
uint32_t psx_restore_context_from_tcb(CPUState* ctx, uint32_t tcb);
// Fatal: a TCB's resume PC still holds the exception sentinel; where names the caller.
[[noreturn]] void psx_sched_sentinel_persisted(uint32_t tcb, const char* where);

// System call 3 (ChangeThread, target TCB in a1; ctx->pc = the SYSCALL's address). 0: continue
// after the system call; 1: leave the generated function and continue at ctx->pc.
int psx_sched_change_thread(CPUState* ctx);
// The running thread continues as its TCB says (the way back after a refused switch).
int psx_sched_current_thread_return(CPUState* ctx);

void psx_sched_thread_event(int32_t kind, CPUState* ctx, uint32_t a, uint32_t b, uint32_t value);

// Back to the power-on state, the mode undecided again (tests; nothing else calls it).
void psx_scheduler_reset();
