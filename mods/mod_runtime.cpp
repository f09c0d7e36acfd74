#include "mods/mod_runtime.h"

// The mod runtime grows here; until a plan can be committed, sectors pass through unchanged.
extern "C" void mod_runtime_patch_disc_sector(uint32_t, int, uint8_t*, int) {}
