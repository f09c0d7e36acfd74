// Function-entry trace and the game-started mark.
#pragma once

#include <cstdint>

// 1 once the game's own code has run, else 0.
uint32_t fntrace_is_game_started();
