// Text translation grows here; until it does, no text is replaced.
#include "gpu/gpu_neighbours.h"
#include "runtime/recompiled/recompiled_neighbours.h"

void text_xlate_on_dispatch(CPUState*, uint32_t) {}

void text_xlate_vram_upload(int, int, int, int) {}
