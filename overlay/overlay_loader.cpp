// The overlay loader grows here; until it does, no overlay code is loaded or watched.
#include "overlay/overlay_loader.h"
#include "runtime/core/clock_neighbours.h"
#include "runtime/core/trap_neighbours.h"

int32_t g_call_unit_depth = 0;

void (*g_overlay_flush_pending_cycles)() = nullptr;
int32_t g_shadow_mmio_watch = 0;

int overlay_loader_dispatch(CPUState*, uint32_t) { return 0; }
int overlay_loader_is_candidate(uint32_t) { return 0; }
int overlay_loader_call_native(CPUState*, uint32_t) { return 0; }

void overlay_loader_note_code_write() {}
void overlay_loader_active_write_check(uint32_t, uint32_t) {}
void overlay_loader_resync_validation_after_restore() {}

namespace {
int s_load_freeze = 0;
}  // namespace

void overlay_loader_set_load_freeze(int flag) { s_load_freeze = flag != 0 ? 1 : 0; }
int overlay_loader_load_frozen() { return s_load_freeze; }
int overlay_loader_registered_count() { return 0; }
void overlay_loader_clear_lazy_miss() {}

uint32_t overlay_loader_get_inprogress() { return 0; }
bool overlay_loader_shadow_native_thread_switch_bail() { return false; }
void overlay_loader_shadow_scheduler_escape_fixup() {}
void overlay_loader_shadow_escape_fixup(uint64_t) {}
