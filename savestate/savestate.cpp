// No save-state requests; the save-state module grows here.
#include "runtime/core/trap_neighbours.h"

void savestate_poll(CPUState*, uint32_t) {}
