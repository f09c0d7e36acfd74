// No overlay load in progress; the overlay loader module grows here.
#include "runtime/core/clock_neighbours.h"

uint32_t overlay_loader_get_inprogress() { return 0; }
