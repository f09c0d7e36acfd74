// Overlay capture store: blocks of code that the game loads from disc at run time.
#pragma once

#include <cstdint>

// A CD-ROM transfer is about to overwrite [dest, dest + len) of RAM.
void overlay_capture_before_dma(uint32_t dest, uint32_t len);
// A CD-ROM transfer wrote [dest, dest + len); src points at those bytes in RAM.
void overlay_capture_on_dma(uint32_t dest, uint32_t len, const uint8_t* src);
