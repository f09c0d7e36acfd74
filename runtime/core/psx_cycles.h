// Guest clock (33,868,800 cycles per second) and device service.
// The inline charging routines that generated code and the interpreter share live in
// runtime/recompiled/psx_runtime.h; this header holds the clock state and the out-of-line services.
#pragma once

#include <cstdint>

struct CPUState;

inline constexpr uint32_t PSX_CPU_HZ = 33868800u;
inline constexpr uint32_t PSX_CYCLES_PER_SAMPLE = 768u;
inline constexpr uint32_t PSX_CYCLES_PER_NTSC_FRAME = 564480u;
inline constexpr uint32_t PSX_CYCLES_PER_PAL_FRAME = 677376u;

// Service runs at least this often, so device lag stays bounded.
inline constexpr uint32_t PSX_SERVICE_HORIZON_MAX = 16384u;
// An open batch never grows past this many cycles outside generated functions.
inline constexpr uint32_t PSX_CYC_BATCH_MAX = 64u;
// A local accumulator is flushed before it would pass this value.
inline constexpr uint32_t PSX_CYC_LOCAL_ACC_MAX = 0x0FFFFFFFu;
// The idle skip never jumps further than this at once.
inline constexpr uint32_t PSX_IDLE_SKIP_MAX_CYCLES = 1200000u;

extern uint64_t psx_cycle_count;          // cycles added to the clock since boot
extern uint64_t psx_next_service_cycle;   // device service runs when the clock reaches this
extern uint32_t g_psx_cyc_batch;          // charged, not yet added
extern uint32_t g_psx_cyc_batch_limit;    // 0 while no batch is open
extern int32_t g_psx_cyc_bb_defer;        // generated-function nesting depth
extern uint32_t* g_psx_cyc_local_acc;     // stands in for the batch when installed
extern int psx_in_device_service;
extern int g_event_step_conservative;
extern uint64_t g_psx_cycle_fast_limit;

// The front end's post-load probe sets the flag; every device service then counts itself.
extern int g_plp_cycle_diag;
extern uint64_t g_plp_svc_calls;

// Idle-loop skip: switch (-1 unread), suppression by the overlay call wrapper, and results.
extern int g_idle_skip_enabled;
extern int g_idle_note_suppress;
extern uint64_t g_idle_skip_count;
extern uint64_t g_idle_skip_cycles;
extern uint32_t g_idle_skip_last_pc;
extern uint32_t g_idle_skip_last_quantum;

// psx_cycle_count + the open batch + the installed local accumulator.
uint64_t psx_get_cycle_count();
void psx_advance_cycles_slow(uint32_t n);
void psx_devices_service_to_now();
void psx_devices_mmio_sync();
void psx_event_step_conservative_env_init();

bool psx_idle_skip_is_enabled();
void psx_idle_note_check(CPUState* ctx, uint32_t pc);
uint32_t psx_idle_cycles_to_next_observable_event();

// Exact fast-forward of polling loops that the recompiler proved pure (their bodies only load,
// compute and branch, and every register they write is recomputed each pass). Generated code
// calls psx_poll_loop_pass at such a loop's back edge once the interrupt check passed inline
// (fast = its PsxGenFast; site and head name the loop). Once a pass finds the machine exactly as
// the pass before left it, with nothing run by the runtime in between, every further pass would be
// the same: the clock and the check's counters move on by as many whole passes as end before the
// next device service, so nothing any device, interrupt or register sees lands elsewhere. The
// switch is for tests and comparisons; PSX_IDLE_SKIP does not govern it.
extern int g_poll_skip_enabled;
// Moves whenever the runtime did something a polling loop could see: device service, an I/O
// access, the runtime's interrupt check, an instruction-cache fill, a restore.
extern uint64_t g_poll_skip_epoch;
extern uint64_t g_poll_skip_count;       // fast-forwards taken
extern uint64_t g_poll_skip_passes;      // loop passes they stood for
extern uint64_t g_poll_skip_cycles;      // cycles they added
void psx_poll_loop_pass(CPUState* ctx, uint8_t fast, uint32_t site, uint32_t head);
// Forgets the candidate loop (tests, and every reset of the clock).
void psx_poll_skip_forget();

int psx_cycle_replay_begin(uint64_t start_cycle);
uint64_t psx_cycle_replay_end();

// Open batch, local accumulator and nesting depth are dropped, not charged.
void psx_cyc_drop_open_charges();
void psx_cycles_resync_after_restore(CPUState* ctx);
void psx_cycles_reset_for_boot();

void psx_cycles_watchdog_fire();
void psx_cycles_pc_sample_fire();
