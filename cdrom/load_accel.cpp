// The load accelerator grows here; unarmed, its VSync-query hook always declines.
#include "runtime/recompiled/recompiled_neighbours.h"

int psx_vsync_query_hle_try(CPUState*, uint32_t) { return 0; }
