// No rewind; the rewind module grows here.
#include "runtime/core/trap_neighbours.h"

void psx_rewind_poll(CPUState*, uint32_t) {}
