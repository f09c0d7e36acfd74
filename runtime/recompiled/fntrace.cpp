// The function-entry trace grows here; until it does, the game never counts as started.
#include "runtime/recompiled/fntrace.h"

uint32_t fntrace_is_game_started() { return 0; }
