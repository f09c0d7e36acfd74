// The boot-state image grows here; until it does, nothing is captured at game start.
#include "runtime/recompiled/recompiled_neighbours.h"

void boot_state_trigger_capture() {}
