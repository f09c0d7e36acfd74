// What exception delivery, the scheduler and the traps use of other subsystems. Each line names
// its owner; once an owner's own header exists it declares the same name.
#pragma once

#include "debug/parity_trace.h"

#include <cstdint>

struct CPUState;

// Save states, netplay and rewind.
void savestate_poll(CPUState* ctx, uint32_t pc);
void psx_netplay_poll_snap(CPUState* ctx, uint32_t pc);
void psx_rewind_poll(CPUState* ctx, uint32_t pc);
int psx_netplay_rb_recover_null_pc(CPUState* ctx, uint32_t* out_pc);

// Overlay loader and data shards.
extern int32_t g_call_unit_depth;
bool overlay_loader_shadow_native_thread_switch_bail();
void overlay_loader_shadow_scheduler_escape_fixup();
void overlay_loader_shadow_escape_fixup(uint64_t epoch);
void ds_note_thread_switch();

// Debug server (dormant) and parity trace: logging hooks.
void debug_server_log_thread_event(int32_t kind, CPUState* ctx, uint32_t a, uint32_t b, uint32_t value);
void debug_server_log_restore_event(int32_t kind, uint32_t pc, uint32_t status);

