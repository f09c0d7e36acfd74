// What the CD-ROM controller reads of subsystems that have no header of their own yet. Each line
// names its owner; once an owner's own header exists it declares the same name.
#pragma once

#include <cstdint>

// Netplay interface: whether the bisection wants the command log, the simulation tick and
// whether a re-simulation runs.
int psx_netplay_cd_bisect_active();
uint32_t psx_netplay_sim_tick();
int psx_netplay_is_resimulating();
