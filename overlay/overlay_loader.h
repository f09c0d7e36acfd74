// Overlay loader state and notes that the memory bus and the text guard feed.
#pragma once

#include <cstdint>

// Flush of the overlay library whose function is in progress; every guest store calls it first.
extern void (*g_overlay_flush_pending_cycles)();
// Set during an overlay shadow run; added to the bus's shadow MMIO hit count per I/O access.
extern int32_t g_shadow_mmio_watch;

void overlay_loader_note_code_write();
void overlay_loader_active_write_check(uint32_t addr, uint32_t width);
void overlay_loader_resync_validation_after_restore();
