// What the GPU calls in subsystems that have no header of their own yet. Each line names its
// owner; once the owner's header exists it declares the same name.
#pragma once

#include <cstdint>

// Text translation: after a CPU-to-VRAM upload of the rectangle, re-applies the translated text
// images that overlap it (through gr_vram_read / gr_vram_write).
void text_xlate_vram_upload(int x, int y, int w, int h);

// Precise vertices (PGXP): the sub-pixel screen position recorded for the packed vertex word at
// addr (0xFFFFFFFF: look up by value only), as 16.16 in the word's own coordinates. -> 2 for a
// shadow hit, 1 for a cache hit, 0 with px = x << 16, py = y << 16 when there is none.
int pgxp_get_precise_vertex(uint32_t addr, uint32_t word, int x, int y, int32_t* px, int32_t* py,
                            uint32_t* flags);
// Precise vertices: whether the GTE records them at all.
void pgxp_set_enabled(int on);
// GTE: 1 while geometry correction (precise vertices for drawing) is on.
int gte_geometry_correction_enabled();
// GTE: the precise entry of the RAM or scratchpad word at addr when it records word; the depth
// goes to *z. -> non-zero only when a non-zero depth is recorded. Null outputs are skipped.
int gte_precision_load_word(uint32_t addr, uint32_t word, int32_t* px, int32_t* py, uint16_t* z);

// Mod runtime: every resolved plugin's per-vblank callback, in plan order.
void mod_runtime_on_vblank();

// Netplay: whether a session runs, and the guest block PC its engine last stood at (0: none).
int psx_netplay_active();
uint32_t psx_netplay_rb_sticky_bb_pc();

