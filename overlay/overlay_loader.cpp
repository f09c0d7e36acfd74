// No overlay loads, shadow runs or native call units; the overlay loader module grows here.
#include "runtime/core/clock_neighbours.h"
#include "runtime/core/trap_neighbours.h"

int32_t g_call_unit_depth = 0;

uint32_t overlay_loader_get_inprogress() { return 0; }
bool overlay_loader_shadow_native_thread_switch_bail() { return false; }
void overlay_loader_shadow_scheduler_escape_fixup() {}
void overlay_loader_shadow_escape_fixup(uint64_t) {}
