// Overlay loader state and notes that the memory bus and the text guard feed.
#pragma once

#include <cstdint>

// Flush of the overlay library whose function is in progress; every guest store calls it first.
extern void (*g_overlay_flush_pending_cycles)();
// Set during an overlay shadow run; added to the bus's shadow MMIO hit count per I/O access.
extern int32_t g_shadow_mmio_watch;

struct CPUState;

// Native overlay functions for the game-text route and for calls from interpreted code: 1 when a
// native function ran (the next PC is in the context), 0 when the caller must interpret.
int overlay_loader_dispatch(CPUState* ctx, uint32_t pc);
int overlay_loader_is_candidate(uint32_t pc);
int overlay_loader_call_native(CPUState* ctx, uint32_t pc);

void overlay_loader_note_code_write();
void overlay_loader_active_write_check(uint32_t addr, uint32_t width);
void overlay_loader_resync_validation_after_restore();

// Loading control for the determinism self-check: while frozen no library is loaded, rescanned or
// committed; the registered count is the number of valid candidates; clearing the lazy misses makes
// the next dispatches look again.
void overlay_loader_set_load_freeze(int flag);
int overlay_loader_load_frozen();
int overlay_loader_registered_count();
void overlay_loader_clear_lazy_miss();
