// Globals that the inline forms of psx_runtime.h set and the runtime reads.
#include "runtime/recompiled/psx_runtime.h"

uint32_t g_debug_last_store_pc = 0;
