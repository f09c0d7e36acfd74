// No netplay rollback recovery; the rollback module grows here.
#include "runtime/core/trap_neighbours.h"

int psx_netplay_rb_recover_null_pc(CPUState*, uint32_t*) { return 0; }
