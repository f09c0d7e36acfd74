/*
 * Forwards the netplay front's questions and settings to the pad, keyboard, launch-settings and
 * GPU code, translating player numbers where needed and keeping no state.
 */
#include "frontend/netplay_front_pending.h"

#include <SDL_keyboard.h>

#include "frontend/front_control.h"
#include "frontend/launch_settings.h"
#include "frontend/pad_sampling.h"
#include "frontend/present.h"
#include "frontend/psx_keybinds.h"
#include "gpu/gpu_widescreen.h"

namespace netplay_front_pending {

// The range test guards the array index, so player -1 or 2 reads as having no device.
uint32_t player_device(int player) { return player >= 0 && player < 2 ? g_players[player].device : PLAYER_DEVICE_NONE; }
// The bindings count players from 1, hence the + 1. The key state array belongs to SDL and must
// not be freed.
uint16_t keyboard_pad_word(int player) { return psx_keybinds_pad_word(SDL_GetKeyboardState(nullptr), player + 1); }
SDL_GameController* player_controller(int player)
{
    return player >= 0 && player < 2 ? g_players[player].controller : nullptr;
}

bool local_viewport_requested() { return g_netplay_local_viewport != 0; }
int local_viewport_aspect_choice() { return launch_local_viewport_aspect_choice(); }

// The leading :: selects the global function; without it this wrapper would call itself.
void gpu_ws_set_netplay_local_viewport(int on, int slot) { ::gpu_ws_set_netplay_local_viewport(on, slot); }

int psx_mod_set_fixed_display_aspect(uint32_t num, uint32_t den) { return ::psx_mod_set_fixed_display_aspect(num, den); }
int psx_mod_set_adaptive_display_aspect(uint32_t max_num, uint32_t max_den)
{
    return ::psx_mod_set_adaptive_display_aspect(max_num, max_den);
}

void present_repeat_last() {}

}  // namespace netplay_front_pending
