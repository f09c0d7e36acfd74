// The netplay interface as the core sees it: never active; the netplay module grows here.
#include "runtime/core/clock_neighbours.h"
#include "runtime/core/trap_neighbours.h"

int psx_netplay_active() { return 0; }
void psx_netplay_poll_snap(CPUState*, uint32_t) {}
