// The frame-interpolation schedule: with interpolation on, the OpenGL presenter shows blended
// in-between pictures at the display's rate. At each guest frame it opens a segment one guest
// period long (begin), then takes the display times inside it, each with its blend weight across
// the segment (next, until it returns 0). Times are in the caller's ticks: a counter and its
// frequency, e.g. host_clock_counter() and host_clock_frequency().
//
// The presenter resets the schedule whenever interpolation is switched, suspended or its source
// changes. Continuous segments keep display times evenly spaced across guest frames; a stall of
// more than four guest periods starts over at the current time.
#pragma once

#include <cstdint>

struct FrameInterpolationSchedule {
    double next_guest_end = 0;  // where the next segment ends if the schedule continues
    double next_display = 0;    // the next output picture's time
    double segment_start = 0;   // the current guest interval
    double segment_end = 0;
    double display_period = 0;  // ticks between output pictures; 0 = inactive
};

// All zero; a null record is ignored.
void frame_interpolation_schedule_reset(FrameInterpolationSchedule* s);

// Opens the segment of a new guest frame: 1 when the schedule is active. 0, with the record reset,
// when the rates do not make sense (no tick rate; a rate that is not a finite number; a guest
// rate below 1 Hz or above the display's; either above 1000 Hz; a period below one tick).
int frame_interpolation_schedule_begin(FrameInterpolationSchedule* s, uint64_t now, uint64_t ticks_per_second,
                                       double guest_hz, double display_hz);

// The next output picture in the segment: 1 with its time (rounded to a tick) and its blend weight
// from the segment's start (0) to its end (1); 0 when the segment has none left. Either out-pointer
// may be null.
int frame_interpolation_schedule_next(FrameInterpolationSchedule* s, uint64_t now, uint64_t* tick, float* alpha);

// The segment's end rounded to a tick; 0 when it is 0 or less, or for a null record.
uint64_t frame_interpolation_schedule_end(const FrameInterpolationSchedule* s);
