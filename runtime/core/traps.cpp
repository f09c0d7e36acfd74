// Exception delivery grows here; until it does, no handler is ever running.
#include "runtime/core/traps.h"

int psx_get_in_exception() { return 0; }
