// The audio trace's module grows here; until then taps and events are not kept.
#include "spu/audio_trace.h"

void audio_trace_init() {}
void audio_trace_set_tap_rate(int, int) {}
void audio_trace_note_frame(uint64_t) {}
void audio_trace_pcm(int, const StereoFrame*, int) {}
void audio_trace_event(uint32_t, uint32_t, uint32_t) {}
