// Host hotkeys: eight actions (fullscreen, fast-forward, volume, performance readout, rewind, the
// save-state menu, scanlines) bound to keys with exact modifiers from the [KeyMap] section of
// config.ini, read once at start-up; unbound actions get built-in defaults. Two actions can also be
// triggered from player 1's controller by a pad hotkey code.
#pragma once

#include <cstddef>
#include <cstdint>

enum HostKeymapAction : int {
    HOTKEY_ACTION_FULLSCREEN = 0,
    HOTKEY_ACTION_TURBO = 1,
    HOTKEY_ACTION_VOLUME_UP = 2,
    HOTKEY_ACTION_VOLUME_DOWN = 3,
    HOTKEY_ACTION_DISPLAY_PERF = 4,
    HOTKEY_ACTION_REWIND = 5,
    HOTKEY_ACTION_SAVE_STATE_MENU = 6,
    HOTKEY_ACTION_SCANLINES = 7,
};
inline constexpr int HOTKEY_ACTION_COUNT = 8;
inline constexpr int HOTKEY_MAX_BINDINGS = 4;

// Modifier groups, as SDL modifier bits with both sides set.
inline constexpr int32_t HOTKEY_MOD_SHIFT = 0x0003;
inline constexpr int32_t HOTKEY_MOD_CTRL = 0x00C0;
inline constexpr int32_t HOTKEY_MOD_ALT = 0x0300;

struct HotkeyBinding {
    int32_t keycode;   // SDL keycode
    int32_t scancode;  // SDL scancode
    int32_t mods;      // HOTKEY_MOD_* groups
};

// Clears every binding, reads the file (null or empty: none), then gives each action that has no
// binding its defaults. Call after SDL's video is up, so key names follow the keyboard layout.
void host_keymap_load(const char* path);

// 1 when a key-down (keycode, scancode, SDL modifier state) triggers the action. A binding matches
// when the held Shift, Ctrl and Alt groups equal its own exactly and the keycode, or a scancode
// above 0, is its key.
int host_keymap_match_event(int action, int32_t keycode, int32_t scancode, uint16_t mods);
// The same, comparing keycodes only.
int host_keymap_match(int action, int32_t keycode, uint16_t mods);
// 1 while a binding's key is held on `keys` (SDL_GetKeyboardState) with its modifiers.
int host_keymap_down(int action, const uint8_t* keys, uint16_t mods);
// The first binding's label ("Alt+RETURN", "COMMA"), cut to the buffer; "" for none (the
// save-state menu's action shows "F7" then).
const char* host_keymap_label(int action, char* buffer, size_t size);
// The action's bindings (count 0..4); null for an action out of range.
const HotkeyBinding* host_keymap_bindings(int action, int* count);

// A pad hotkey code held on player 1's controller: 1..21 Back with button code-1; 100..111 Back
// with axis code/2-50 beyond 16000 (odd codes positive, even negative); above 1000 a chord of the
// buttons whose bits are set in code-1000. 0, 1000 and other codes are never held.
int hotkey_pad_binding_down(int code);
