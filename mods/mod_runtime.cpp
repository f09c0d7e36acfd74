// The mod runtime grows here; until it does, no plan patches anything at the game's entry and the
// interpreter's entry hook does nothing.
#include "interp/interp_neighbours.h"
#include "runtime/recompiled/recompiled_neighbours.h"

void mod_runtime_on_dispatch(uint32_t) {}
void psx_mod_function_entry(CPUState*, uint32_t) {}
