// Latency ring: per host frame, when input was sampled, when pacing ended and when the buffer
// swap began and ended; condensed into latency statistics for the debugger.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t LATENCY_RING_FRAMES = 4096;

void latency_ring_frame_begin();
// k: 1 paced, 2 swap begins, 3 swap ended; other values are ignored.
void latency_ring_mark(int k);
void latency_ring_restamp_input();
void latency_ring_set_backend(const char* name);
void latency_ring_set_present_mode(int mode);
// Statistics over the newest frames (240 when frames <= 0); the text length.
int latency_ring_summary_json(char* buf, size_t size, int frames);
// The newest frames (120 when frames <= 0) on one microsecond timeline; the text length.
int latency_ring_dump_json(char* buf, size_t size, int frames);

// The time source: nanoseconds of the monotonic clock. Tests may install their own.
void latency_ring_set_time_source(uint64_t (*now)(), double ticks_per_second);
// Nothing recorded, the backend unknown, the default present mode and clock (tests).
void latency_ring_reset_for_test();
