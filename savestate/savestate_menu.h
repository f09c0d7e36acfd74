// The in-game save-state menu's picture: whether the menu is open, which of the twelve slots is
// selected, and a 640 x 480 ARGB panel (title, three slots with thumbnails and dates, a button
// legend) that the presenters draw over the game. The front end owns the interaction and tells
// this module what to show; the panel is redrawn only when something on it changed.
// Main (emulation) thread only.
#pragma once

#include <cstdint>

inline constexpr int SAVESTATE_MENU_W = 640;
inline constexpr int SAVESTATE_MENU_H = 480;

// Opens (non-zero) or closes the menu with the slot selected (clamped to 0..11).
void psx_savestate_menu_set_state(int open, int slot);
// The slot files changed (after a successful save): the next picture is redrawn.
void psx_savestate_menu_note_slots_changed();
int psx_savestate_menu_needs_present();  // the open flag
// While open: 1 with the panel, 640 and 480 (redrawn first when needed); closed: 0 with null, 0,
// 0. Each out-parameter may be null.
int psx_savestate_menu_overlay_image(const uint32_t** pixels, int* w, int* h);

// The 8 row bytes the panel draws for a character (lower case as upper case, characters without
// a glyph as '?').
const unsigned char* psx_savestate_menu_glyph(char ch);

// Tests: the selected slot and whether a redraw is due; back to the start state.
int psx_savestate_menu_selected();
int psx_savestate_menu_dirty();
void psx_savestate_menu_reset_for_test();
