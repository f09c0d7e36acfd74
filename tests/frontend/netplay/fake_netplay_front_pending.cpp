// Link seams for the netplay front code: scripted players and game-layer choices, and a log of
// what the front code asked of the widescreen module, the aspect setters and the presenters.
#include "tests/frontend/netplay/fake_netplay_front.h"

#include "frontend/netplay_front_pending.h"

namespace fake {

uint32_t devices[2] = {};
uint16_t keyboard_words[2] = {0xFFFF, 0xFFFF};
int device_queries = 0;
bool viewport_requested = false;
int aspect_choice = 0;
std::vector<std::string> calls;

}  // namespace fake

namespace netplay_front_pending {

uint32_t player_device(int player)
{
    ++fake::device_queries;
    return fake::devices[player];
}
uint16_t keyboard_pad_word(int player) { return fake::keyboard_words[player]; }
SDL_GameController* player_controller(int) { return nullptr; }

bool local_viewport_requested() { return fake::viewport_requested; }
int local_viewport_aspect_choice() { return fake::aspect_choice; }

void gpu_ws_set_netplay_local_viewport(int on, int slot)
{
    fake::calls.push_back("viewport " + std::to_string(on) + " " + std::to_string(slot));
}

int psx_mod_set_fixed_display_aspect(uint32_t num, uint32_t den)
{
    fake::calls.push_back("fixed " + std::to_string(num) + ":" + std::to_string(den));
    return 1;
}

int psx_mod_set_adaptive_display_aspect(uint32_t num, uint32_t den)
{
    fake::calls.push_back("adaptive " + std::to_string(num) + ":" + std::to_string(den));
    return 1;
}

void present_repeat_last() { fake::calls.push_back("repeat"); }

}  // namespace netplay_front_pending
