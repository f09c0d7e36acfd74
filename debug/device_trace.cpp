// The device-event trace, off; the device-trace module grows here.
#include "runtime/core/clock_neighbours.h"

void device_trace_note(int32_t, int32_t) {}
