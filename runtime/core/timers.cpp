// The root-counter module grows here; until it does, its registers read 0 and ignore writes.
#include "runtime/core/timers.h"

uint32_t timers_read(uint32_t) { return 0; }
void timers_write(uint32_t, uint32_t) {}
