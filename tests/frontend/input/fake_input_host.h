// Link seams for the input mapping tests: where the system says the program lives, and which
// mouse buttons SDL reports as held.
#pragma once

#include <cstdint>
#include <filesystem>

namespace fake {

extern std::filesystem::path exe_path;  // empty: the system cannot tell
extern uint32_t mouse_buttons;          // SDL_BUTTON masks

}  // namespace fake
