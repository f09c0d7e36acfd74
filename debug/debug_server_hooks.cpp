// The dormant debug server's hooks that the core calls; the debug server module grows here.
#include "debug/debug_server.h"

void debug_server_poll() {}
void debug_server_wait_if_paused() {}
