// Dispatcher state that the core reads, at its initial values; the dispatcher module grows here.
#include "runtime/recompiled/psx_dispatch.h"

uint32_t g_psx_dispatch_depth = 0;
uint32_t g_psx_call_bail = 0;
uint32_t g_debug_current_func_addr = 0;
