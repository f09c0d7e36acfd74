// The debug server's module grows here.
#include "debug/debug_server.h"

uint64_t s_frame_count = 0;
