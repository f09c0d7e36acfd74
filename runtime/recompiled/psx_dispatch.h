// Dispatcher state read outside the dispatcher.
#pragma once

#include <cstdint>

extern uint32_t g_psx_dispatch_depth;       // dispatcher invocations now active
extern uint32_t g_psx_call_bail;            // unwinding nested dispatchers to the outermost one
extern uint32_t g_debug_current_func_addr;  // table key of the last BIOS row called
