// Instruction-cache timing grows here; until it does, fetches cost nothing.
#include "runtime/recompiled/recompiled_neighbours.h"

void psx_icache_fetch(CPUState*, uint32_t) {}
