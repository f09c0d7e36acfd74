// Guest clock (33,868,800 cycles per second) and device service.
// The inline charging routines that generated code and the interpreter share live in the
// generated-code runtime header; this header holds the clock state and the out-of-line services.
#pragma once

#include <cstdint>

struct CPUState;

inline constexpr uint32_t PSX_CPU_HZ = 33868800u;
inline constexpr uint32_t PSX_CYCLES_PER_SAMPLE = 768u;
inline constexpr uint32_t PSX_CYCLES_PER_NTSC_FRAME = 564480u;
inline constexpr uint32_t PSX_CYCLES_PER_PAL_FRAME = 677376u;

extern uint64_t psx_cycle_count;
extern uint64_t psx_next_service_cycle;
extern uint32_t g_psx_cyc_batch;
extern uint32_t g_psx_cyc_batch_limit;
extern int32_t g_psx_cyc_bb_defer;
extern uint32_t* g_psx_cyc_local_acc;
extern int psx_in_device_service;
extern int g_event_step_conservative;
extern uint64_t g_psx_cycle_fast_limit;

uint64_t psx_get_cycle_count();
void psx_advance_cycles_slow(uint32_t n);
void psx_devices_service_to_now();
void psx_devices_mmio_sync();
void psx_event_step_conservative_env_init();

bool psx_idle_skip_is_enabled();
void psx_idle_note_check(CPUState* ctx, uint32_t pc);
uint32_t psx_idle_cycles_to_next_observable_event();

int psx_cycle_replay_begin(uint64_t start_cycle);
uint64_t psx_cycle_replay_end();

void psx_cycles_resync_after_restore(CPUState* ctx);
void psx_cycles_reset_for_boot();
