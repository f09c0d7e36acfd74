// The front end's side of the in-game save-state menu and of loaded states: opening and closing the
// menu, its loop (the guest waits while it runs) with keys, player 1's controller and a held
// direction that repeats, turning the player's choice into save and load requests, and the hooks
// the save states call when a request finished or a state was loaded: a message, the pads' input
// guard against the button that confirmed the load, and a reset of every piece of presentation
// state that must not survive a jump in time. Main thread only.
#pragma once

#include <SDL_keycode.h>

#include <cstdint>

// Inside the menu a held direction steps again after this long.
inline constexpr uint32_t SAVESTATE_MENU_REPEAT_MS = 160;
// The input guard after a load: pads released for at least / at most this long.
inline constexpr uint32_t SAVESTATE_INPUT_GUARD_MIN_MS = 90;
inline constexpr uint32_t SAVESTATE_INPUT_GUARD_MAX_MS = 700;

int savestate_menu_is_open();
int savestate_menu_slot();
// Opens (remembering `open_key`, 0 for none, which the menu ignores until it is released) or
// closes ("Save states closed") the menu.
void savestate_menu_toggle(SDL_Keycode open_key);
// The menu loop: runs until the menu closes, then arms the input guard.
void savestate_menu_run();
// One pass of player 1's controller inside the menu (what is held now): newly pressed load, save
// and cancel act once; a held direction steps at once and then every 160 ms.
void savestate_menu_pad_step(int back, int forward, int load, int save, int cancel);
// Saves (non-zero) or loads the cursor's slot; an accepted request closes the menu. Loading an
// empty slot says so and keeps the menu open.
void savestate_menu_submit(int save);

// Hooks of the save states (registered by savestate_menu_front_install).
void psx_frontend_on_savestate_notify(int is_load, int slot, int ok);
void psx_frontend_on_savestate_loaded();
// After the self-check loaded one of its replay snapshots.
void psx_frontend_on_rb_snap_loaded();
void savestate_menu_front_install();

// The menu loop's clock (null: SDL_GetTicks); tests install their own.
void savestate_menu_set_ticks(uint32_t (*ticks)());
void savestate_menu_front_reset_for_test();
