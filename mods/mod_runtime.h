// Mod runtime: the hooks through which the rest of the runtime lets a committed mod plan act.
// Flat functions with unmangled names, called on the emulation thread. Until a plan is committed
// (mods/mod_runtime_launch.h) each finds nothing to do.
#pragma once

#include <cstdint>

extern "C" {

// Patches a sector the disc image reader has just read, in place. `raw` is 1 for a 2352-byte
// raw sector and 0 for 2048 bytes of user data. Does nothing for a null buffer or length 0, and
// nothing before mod_runtime_enable_disc_patches.
void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* buffer, int length);

// Lets sector reads be patched; the launch calls it once the disc has been identified, so that
// identification sees the stock disc.
void mod_runtime_enable_disc_patches();

// Every dispatched guest function, first in the function-entry trace's chain: at the first
// dispatch of the game's entry point (any mirror) the plan's executable writes go into RAM, all
// of them or, when a guard byte differs, none.
void mod_runtime_on_dispatch(uint32_t pc);

// Right after a save state has been restored: puts the executable writes back where the restored
// RAM still holds the stock or the mod's bytes.
void mod_runtime_on_savestate_loaded();

}
