// The program has no serial port yet, so no memory-card exchange ever holds a present back. The
// serial port's own sio_hold_present_for_card replaces this file.
#include "gpu/gpu_neighbours.h"

int sio_hold_present_for_card() { return 0; }
