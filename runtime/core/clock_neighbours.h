// What the clock, the interrupt scheduler and the event ring read of other subsystems. Each
// line names its owner; once an owner's own header exists it declares the same name.
#pragma once

#include <cstdint>

// Load/store shadow checker and interpreter.
extern int32_t g_ls_replay_active;
extern int32_t g_ls_mode;
extern int32_t g_ls_suppress_record;
extern int32_t g_precise_mode;
extern uint32_t g_dirty_safe_resume_pc;
bool dirty_ram_interp_is_active();
void dirty_ram_ld_delay_discard();
void dirty_ram_irq_ambient_resync_after_restore();

// Determinism self-check.
bool psx_selfcheck_enabled();

// Netplay interface.
int psx_netplay_active();

// Overlay loader: the overlay load in progress, 0 when none.
uint32_t overlay_loader_get_inprogress();

// Device-event trace of the diagnostics.
void device_trace_note(int32_t line, int32_t detail);

// Exception delivery.
int psx_get_in_exception();

// Dispatcher.
extern uint32_t g_psx_dispatch_depth;
extern uint32_t g_psx_call_bail;
extern uint32_t g_debug_current_func_addr;

// Store forms of generated code: the guest PC of the store being made.
extern uint32_t g_debug_last_store_pc;
