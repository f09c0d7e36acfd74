// The audio trace's module grows here; until then events are not kept.
#include "spu/audio_trace.h"

void audio_trace_event(uint32_t, uint32_t, uint32_t) {}
