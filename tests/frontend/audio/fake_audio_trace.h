// What the audio output told the audio trace, recorded for the tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "spu/stereo_frame.h"

namespace fake_trace {

struct Event {
    uint32_t kind, value, detail;
};

// Events and tap-2 frames from the main thread; the audio thread's tap-2 writes only bump a
// counter (so the tests stay race-free without a lock on the hot path).
extern std::vector<Event> events;
extern std::vector<StereoFrame> host_tap;  // frames delivered on the main thread (legacy path)
extern int tap_rate[4];
extern int inits;

std::vector<Event> of_kind(uint32_t kind);
void clear();
// clear(), and the init count and tap rates too.
void reset();

}  // namespace fake_trace
