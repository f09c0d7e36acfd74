// The mod runtime grows here; until it does, no plan patches anything at the game's entry.
#include "runtime/recompiled/recompiled_neighbours.h"

void mod_runtime_on_dispatch(uint32_t) {}
