// What the host-frame tests script of the subsystems the host frame reaches (see the .cpp).
#pragma once

#include <SDL.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fake_frame {

extern std::vector<std::string> log;        // the scripted calls, in order
extern SDL_Window* window;
extern bool turbo_key;
extern bool depth24_hold;
extern std::map<int, SDL_Keycode> hotkeys;  // action -> key
extern uint32_t mdec_decodes;
extern int xa_streaming;
extern uint8_t movie_byte;                  // what the guest's movie id reads as

void reset();
// Entries of the log that start with `prefix`.
std::vector<std::string> calls(const std::string& prefix);

}  // namespace fake_frame
