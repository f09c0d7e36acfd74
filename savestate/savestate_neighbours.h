// What the save states read of other subsystems. Each line names its owner; once an owner's own
// header exists it declares the same name.
#pragma once

#include <cstdint>

// Netplay interface (never active in this system).
int psx_netplay_active();
int psx_netplay_is_host();
uint32_t psx_netplay_rb_sticky_bb_pc();
