// The self-check as the core sees it before it exists: never enabled; the self-check module grows here.
#include "runtime/core/clock_neighbours.h"
#include "runtime/core/trap_neighbours.h"

bool psx_selfcheck_enabled() { return false; }
void psx_selfcheck_poll(CPUState*, uint32_t) {}
