// Debug server data shared with the rest of the runtime.
#pragma once

#include <cstdint>

// Host frames so far; rings and records store its low 32 bits as a frame stamp.
extern uint64_t s_frame_count;
