// Keyboard and mouse bindings of five player slots, kept in keybinds.ini beside the program: for
// each of the 24 pad inputs a primary and a secondary binding, either of which asserts the input.
// Pad sampling reads slots 1 and 2 (one per pad port); the query and set functions serve an outside
// front end (a controls page). Slots are numbered 1..5, rows 0..23 (frontend/pad_rows.h).
#pragma once

#include <cstdint>

inline constexpr int PSX_KEYBIND_SLOTS = 5;

// Binding codes: 0 unbound, 1..511 an SDL scancode, 513..517 mouse buttons 1..5 (left, middle,
// right, X1, X2). Any other code is never held.
inline constexpr int32_t PSX_KEYBIND_MOUSE_FIRST = 513;
inline constexpr int32_t PSX_KEYBIND_MOUSE_LAST = 517;

// Reads keybinds.ini from the program's own directory, or writes the default file there when there
// is none; fills empty slots with the default layout.
void psx_keybinds_init(const char* argv0);

// Active-low pad word of a slot's button rows on `keys` (SDL_GetKeyboardState) and the mouse;
// 0xFFFF for a slot out of range or null keys.
uint16_t psx_keybinds_pad_word(const uint8_t* keys, int slot);
// Moves the stick bytes (left X, left Y, right X, right Y) whose direction keys are held to 0 or
// 255; the others keep their value. With both keys of an axis held, right and down win.
void psx_keybinds_sticks(const uint8_t* keys, int slot, uint8_t sticks[4]);
// 1 when a binding of up, down, left or right is held.
int psx_keybinds_dpad_active(const uint8_t* keys, int slot);

// The primary bindings, [slot - 1][row].
const int32_t (*psx_keybinds_get())[24];
int psx_keybinds_button_count();
const char* psx_keybinds_button_name(int row);   // "?" out of range
const char* psx_keybinds_button_label(int row);  // "?" out of range
int32_t psx_keybinds_get_button(int slot, int row);
void psx_keybinds_set_button(int slot, int row, int32_t code);
// The secondary bindings; a slot out of range means slot 1.
int32_t psx_keybinds_get_button_alt(int slot, int row);
void psx_keybinds_set_button_alt(int slot, int row, int32_t code);
// Primary bindings back to the default layout, secondary ones cleared.
void psx_keybinds_reset_player(int slot);
// Every slot back to the defaults and the file's place forgotten, as before any load (tests).
void psx_keybinds_reset_for_test();
// Writes all slots to the file (crash-safe); false when it could not be written.
bool psx_keybinds_save();

