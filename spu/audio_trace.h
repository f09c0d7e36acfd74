// Audio trace: a ring of SPU and audio-output events for diagnostics.
#pragma once

#include <cstdint>

void audio_trace_event(uint32_t type, uint32_t value, uint32_t addr);
