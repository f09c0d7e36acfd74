// One local player's input device: which device drives the player's pad port, the controller
// it wants and holds, its pad mode and stick threshold, and the rumble last applied to it.
#pragma once

#include <cstdint>

typedef struct _SDL_GameController SDL_GameController;

enum : uint32_t {
    PLAYER_DEVICE_NONE = 0,
    PLAYER_DEVICE_KEYBOARD = 1,
    PLAYER_DEVICE_CONTROLLER = 2,
};

enum : int32_t {
    PAD_MODE_ANALOG = 1,
    PAD_MODE_DIGITAL = 2,
};

struct PlayerInput {
    uint32_t device = PLAYER_DEVICE_NONE;
    char guid[40] = {};  // SDL GUID text of the wanted controller, then of the one opened; empty: any
    int32_t pad_mode = PAD_MODE_ANALOG;
    int32_t deadzone = 3277;  // below 1: controller_deadzone applies
    SDL_GameController* controller = nullptr;
    int32_t instance_id = -1;
    uint8_t rumble_small = 0;
    uint8_t rumble_large = 0;
    uint8_t rumble_primed = 0;
    uint8_t rumble_reject_logged = 0;
};
