// Ordering-table hints for the intro scene: guest addresses of the ordering tables that the
// intro's batches draw through, noted by the game's hooks and read back by whoever walks them.
// Only addresses in the intro's table window, 4-aligned, are kept; 0 means none noted.
#pragma once

#include <cstdint>

void psx_qz_note_wood_batch_ot(uint32_t address);
// Also keeps the address in the tag's own slot for the tags "CODE", "GLOW" and "BOX_" (the four
// characters as a little-endian word); other tags only set the plain slot.
void psx_qz_note_wood_batch_ot_tagged(uint32_t address, uint32_t tag);
// The first of the CODE, GLOW and BOX_ slots that is set, else the plain slot.
uint32_t psx_qz_wood_batch_ot();
void psx_qz_note_sibling_ot_hint(uint32_t address);
uint32_t psx_qz_sibling_ot_hint();
