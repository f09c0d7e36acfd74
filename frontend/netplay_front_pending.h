// What the netplay front code reads of subsystems that are not part of the program yet: the
// players' input devices, the game layer's split-screen choice, the widescreen module's local
// viewport, the front-control aspect setters and the presenters' re-present. Each function stands
// for one call under the name its owner gives it; until the owner lands it answers as an absent
// subsystem would ("none", "no", nothing).
#pragma once

#include <cstdint>

typedef struct _SDL_GameController SDL_GameController;

namespace netplay_front_pending {

enum : uint32_t {
    PLAYER_DEVICE_NONE = 0,
    PLAYER_DEVICE_KEYBOARD = 1,
    PLAYER_DEVICE_CONTROLLER = 2,
};

// --- Input: the two local players (0 and 1). ---
uint32_t player_device(int player);
uint16_t keyboard_pad_word(int player);  // active low, from the keyboard bindings
SDL_GameController* player_controller(int player);  // null when none is open

// --- The game layer: [netplay] local_viewport "vertical_split", and local_viewport_aspect as
// 0 (none), 1 (16:9), 2 (21:9) or 3 (adaptive). ---
bool local_viewport_requested();
int local_viewport_aspect_choice();

// --- Widescreen: sets or, with (0, 0), clears the split-screen local viewport. ---
void gpu_ws_set_netplay_local_viewport(int on, int slot);

// --- Front-control aspect setters (they log their own choice); 1 accepted. ---
int psx_mod_set_fixed_display_aspect(uint32_t num, uint32_t den);
int psx_mod_set_adaptive_display_aspect(uint32_t max_num, uint32_t max_den);

// --- Presenters: show the last presented frame again. ---
void present_repeat_last();

}  // namespace netplay_front_pending
