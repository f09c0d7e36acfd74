// Text translation grows here; until it does, no text is replaced.
#include "runtime/recompiled/recompiled_neighbours.h"

void text_xlate_on_dispatch(CPUState*, uint32_t) {}
