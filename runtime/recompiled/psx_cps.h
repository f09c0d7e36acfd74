// Globals of the generated-code contract.
#pragma once

#include <cstdint>

// 1 when the generated code linked into the program runs in continuation-passing mode; set by the
// static constructors of the generated dispatch units, never cleared.
extern int32_t g_psx_cps_mode;
// Entry address of the generated function last entered at its entry; diagnostics only.
extern uint32_t g_psx_last_fn_entry;
// Guest PC of the store being performed; generated code sets it before every store.
extern uint32_t g_debug_last_store_pc;
// Guest address of the function most recently entered through the dispatcher.
extern uint32_t g_debug_current_func_addr;
