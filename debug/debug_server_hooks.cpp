// The dormant debug server's hooks that the core calls; the debug server module grows here.
#include "debug/debug_server.h"
#include "runtime/core/trap_neighbours.h"

void debug_server_wait_if_paused() {}
void debug_server_log_thread_event(int32_t, CPUState*, uint32_t, uint32_t, uint32_t) {}
void debug_server_log_restore_event(int32_t, uint32_t, uint32_t) {}
