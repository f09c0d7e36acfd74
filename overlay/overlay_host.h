// Services that the runtime offers overlay libraries through the host table and that belong to
// the overlay interface itself.
#pragma once

#include <cstdint>

struct CPUState;

// Set when a native overlay function reported an entry it cannot serve; the caller clears it
// before each native call and lets the interpreter run the code when it is set afterwards.
extern int32_t g_native_bad_entry;

// A native function was entered at a PC it has no resume point for (the function at `entry` was
// asked to start at `requested_pc`); it returns without touching guest state.
void psx_native_bad_entry(CPUState* ctx, uint32_t entry, uint32_t requested_pc);
// The last bad entry's function and PC and the number of bad entries so far.
void overlay_loader_bad_entry_stats(uint32_t* owner, uint32_t* pc, uint64_t* count);

// Charges `cycles` guest cycles, the open batch folded in first, as generated code's inline
// charge does; an addressable copy for the host table. Returns the clock before the charge.
uint64_t psx_advance_cycles_host(uint32_t cycles);
