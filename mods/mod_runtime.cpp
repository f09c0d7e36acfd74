// The mod runtime grows here; until a plan can be committed, nothing is patched: sectors pass
// through unchanged, nothing happens at the game's entry, and the interpreter's entry hook and the
// per-vblank plugin hook do nothing.
#include "mods/mod_runtime.h"
#include "gpu/gpu_neighbours.h"
#include "interp/interp_neighbours.h"
#include "runtime/recompiled/recompiled_neighbours.h"

extern "C" void mod_runtime_patch_disc_sector(uint32_t, int, uint8_t*, int) {}

void mod_runtime_on_dispatch(uint32_t) {}
void psx_mod_function_entry(CPUState*, uint32_t) {}
void mod_runtime_on_vblank() {}
