// The BIOS dispatcher grows here.
#include "runtime/recompiled/psx_bios_backend.h"

uint32_t g_debug_current_func_addr = 0;
