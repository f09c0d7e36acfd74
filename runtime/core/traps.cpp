// Never inside a guest exception handler until exception delivery exists; that module grows here.
#include "runtime/core/clock_neighbours.h"

int psx_get_in_exception() { return 0; }
