// Function-entry trace and the game-started mark. The dispatcher calls fntrace_record once for
// every guest PC it dispatches, before it decides how to run it: the runtime's one per-function
// hook point. The mark is the runtime's single answer to whether the BIOS has handed control to
// the game yet.
#pragma once

#include <cstdint>

struct CPUState;

inline constexpr uint32_t PSX_DISP_TAIL_RECORDS = 128;
inline constexpr uint32_t PSX_SPDOM_RECORDS = 512;
inline constexpr uint32_t PSX_FNTRACE_RECORDS = 4194304;
inline constexpr uint32_t PSX_FNTRACE_ARM_MAX = 32;

struct PsxDispTailRecord {
    uint64_t cycle;
    uint32_t pc;
    uint32_t ra;
    uint32_t sp;
};

// The guest stack moved to another 64 KB region.
struct PsxSpdomRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t prev_sp;
    uint32_t new_sp;
    uint32_t pc;
    uint32_t ra;
    uint32_t tcb;    // current thread control block, 0 when none is published
    uint32_t frame;  // host frame, low 32 bits
};

// Nine words in the order the exit trace reads them.
struct PsxFntraceRecord {
    uint32_t frame;
    uint32_t pc;
    uint32_t ra;
    uint32_t a0;
    uint32_t a1;
    uint32_t a2;
    uint32_t a3;
    uint32_t s3;
    uint32_t sp;
};
static_assert(sizeof(PsxFntraceRecord) == 9 * sizeof(uint32_t));

// Rings indexed by sequence modulo their size; other threads read them with plain loads.
extern PsxDispTailRecord g_disp_tail[PSX_DISP_TAIL_RECORDS];
extern uint64_t g_disp_tail_seq;
extern PsxSpdomRecord g_spdom_ring[PSX_SPDOM_RECORDS];
extern uint64_t g_spdom_seq;
// Allocated on its first record; null until then (and when the allocation failed).
extern PsxFntraceRecord* g_fntrace_ring;
extern uint64_t g_fntrace_seq;

void fntrace_record(CPUState* ctx, uint32_t pc);

// The game's entry PC (0 = unknown: the game never counts as started); clears the mark.
void fntrace_set_game_range(uint32_t entry_pc);
// 1 once the game's own code has run, else 0.
uint32_t fntrace_is_game_started();
// Applies the game-start rule to pc; the start actions run once.
void fntrace_maybe_mark_game_started(CPUState* ctx, uint32_t pc);
void fntrace_mark_game_started(CPUState* ctx);

// Armed PCs: 0 clears the list and record-all, 0xFFFFFFFF sets record-all, any other value is
// added unless present or the list is full.
void fntrace_arm(uint32_t pc);
void fntrace_arm_clear();
uint32_t fntrace_arm_count();
uint32_t fntrace_arm_get(uint32_t i);  // 0 when i is not below the count
// Arms the PCs listed in an environment variable: numbers in any C base and the word "all",
// separated by blanks, commas or semicolons.
void fntrace_arm_from_env(const char* name);
// Restarts the armed-target ring.
void fntrace_clear();
// Every ring empty (the big one freed), nothing armed, no game range and the game not started
// (tests).
void fntrace_reset_for_test();

// Stamps for parity and device-trace records.
uint32_t parity_host_frame();
uint64_t parity_host_cycle();
