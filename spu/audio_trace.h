// Audio trace: taps of the sound path and a ring of SPU and audio-output events for diagnostics.
#pragma once

#include <cstdint>

#include "spu/stereo_frame.h"

// Clears the taps, the event ring and the statistics.
void audio_trace_init();
// Records the sample rate of tap 0..3 (2 is the host output); 0 is ignored.
void audio_trace_set_tap_rate(int tap, int rate);
// The host frame number that later events carry.
void audio_trace_note_frame(uint64_t frame);
// Appends frames to tap 0..3. Tap 2 is written from the audio thread, without a lock.
void audio_trace_pcm(int tap, const StereoFrame* frames, int count);
void audio_trace_event(uint32_t type, uint32_t value, uint32_t addr);
