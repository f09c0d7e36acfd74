// The self-check as the core sees it before it exists: never enabled; the self-check module grows here.
#include "runtime/core/clock_neighbours.h"

bool psx_selfcheck_enabled() { return false; }
