// The mod runtime grows here; until a plan can be committed, nothing is patched: sectors pass
// through unchanged and nothing happens at the game's entry.
#include "mods/mod_runtime.h"
#include "runtime/recompiled/recompiled_neighbours.h"

extern "C" void mod_runtime_patch_disc_sector(uint32_t, int, uint8_t*, int) {}

void mod_runtime_on_dispatch(uint32_t) {}
