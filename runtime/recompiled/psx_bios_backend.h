// BIOS dispatcher state read outside the dispatcher.
#pragma once

#include <cstdint>

// Table key of the last BIOS row called.
extern uint32_t g_debug_current_func_addr;
