// The netplay interface as the core, the CD-ROM controller and the GPU see it: never active; the
// netplay module grows here.
#include "cdrom/cdrom_neighbours.h"
#include "gpu/gpu_neighbours.h"
#include "runtime/core/clock_neighbours.h"
#include "runtime/core/trap_neighbours.h"
#include "savestate/savestate_neighbours.h"

int psx_netplay_active() { return 0; }
int psx_netplay_is_host() { return 0; }
void psx_netplay_poll_snap(CPUState*, uint32_t) {}
int psx_netplay_cd_bisect_active() { return 0; }
uint32_t psx_netplay_sim_tick() { return 0; }
int psx_netplay_is_resimulating() { return 0; }
uint32_t psx_netplay_rb_sticky_bb_pc() { return 0; }
