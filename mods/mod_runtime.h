// Mod runtime: hooks through which the rest of the runtime lets a resolved mod plan act.
#pragma once

#include <cstdint>

extern "C" {

// Patches a sector the disc image reader has just read, in place. `raw` is 1 for a 2352-byte
// raw sector and 0 for 2048 bytes of user data. Does nothing for a null buffer or length 0.
void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* buffer, int length);

}
