// What the GPU calls in subsystems that have no header of their own yet. Each line names its
// owner; once the owner's header exists it declares the same name.
#pragma once

#include <cstdint>

// Precise vertices and geometry correction (the GTE's subsystem).
#include "coproc/gte_precision.h"
#include "coproc/pgxp.h"

// Text translation: after a CPU-to-VRAM upload of the rectangle, re-applies the translated text
// images that overlap it (through gr_vram_read / gr_vram_write).
void text_xlate_vram_upload(int x, int y, int w, int h);

// Mod runtime: every resolved plugin's per-vblank callback, in plan order (mod_runtime_on_vblank).
#include "mods/mod_plugins.h"

// Netplay: whether a session runs, and the guest block PC its engine last stood at (0: none).
int psx_netplay_active();
uint32_t psx_netplay_rb_sticky_bb_pc();

