/*
 * Lets a test script the answers the netplay front code receives and read back its requests.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fake {

extern uint32_t devices[2];  // netplay_front_pending::PLAYER_DEVICE_*
extern uint16_t keyboard_words[2];
extern int device_queries;
extern bool viewport_requested;
extern int aspect_choice;
extern std::vector<std::string> calls;

}  // namespace fake
