/*
 * Keeps two clocks in one record: guest segments laid end to end, and display times that advance
 * by a fixed period across them. Begin either continues from the previous segment's end or
 * restarts at the current time; next then hands out display times until one falls past the
 * segment's end. That time stays in the record and becomes the first picture of a following
 * segment.
 */
#include "frontend/frame_interpolation.h"

#include <cmath>

namespace {

constexpr double kMaxHz = 1000.0;
// Further behind than this many guest periods, the schedule starts over instead of catching up.
constexpr double kMaxLagPeriods = 4.0;

}  // namespace

void frame_interpolation_schedule_reset(FrameInterpolationSchedule* s)
{
    if (s) {
        *s = FrameInterpolationSchedule{};
    }
}

int frame_interpolation_schedule_begin(FrameInterpolationSchedule* s, uint64_t now, uint64_t ticks_per_second,
                                       double guest_hz, double display_hz)
{
    if (!s) {
        return 0;
    }
    // The finite tests are needed because comparisons with NaN are false and would let it through.
    if (ticks_per_second == 0 || !std::isfinite(guest_hz) || !std::isfinite(display_hz) || guest_hz < 1.0 ||
        guest_hz > display_hz || guest_hz > kMaxHz || display_hz > kMaxHz) {
        frame_interpolation_schedule_reset(s);
        return 0;
    }
    const double tps = double(ticks_per_second);
    const double g = tps / guest_hz;
    const double d = tps / display_hz;
    if (g < 1.0 || d < 1.0) {
        frame_interpolation_schedule_reset(s);
        return 0;
    }
    const double t = double(now);
    const double e = s->next_guest_end;
    // With a period of 100 ticks and the last end at 1000, the schedule continues for a time from
    // 900 to 1400 and restarts outside that range.
    if (e <= 0.0 || e > t + g || t > e + kMaxLagPeriods * g) {
        s->segment_start = t;
        s->segment_end = t + g;
        s->next_display = t + d;
    } else {
        s->segment_start = e;
        s->segment_end = e + g;
    }
    s->next_guest_end = s->segment_end;
    s->display_period = d;
    // With a display period of 10, a next time of 100 and now at 137, k is 3 and the next time
    // becomes 130. The loop corrects a quotient that rounding made too large.
    if (t >= s->next_display + d) {
        // Skip the display times already past, keeping their spacing.
        double k = std::floor((t - s->next_display) / d);
        while (k > 0.0 && s->next_display + k * d > t) {
            k -= 1.0;
        }
        s->next_display += k * d;
    }
    return 1;
}

int frame_interpolation_schedule_next(FrameInterpolationSchedule* s, uint64_t now, uint64_t* tick, float* alpha)
{
    // The half tick accepts a display time that rounding pushed just past the end.
    if (!s || !(s->display_period > 0.0) || s->next_display > s->segment_end + 0.5) {
        return 0;
    }
    double t = s->next_display;
    s->next_display = t + s->display_period;
    // Lateness moves this picture's time and weight, but not the following ones, which were
    // already scheduled from the unclamped time.
    t = std::fmax(t, double(now));
    t = std::fmin(t, s->segment_end);
    const double length = s->segment_end - s->segment_start;
    double a = 1.0;
    if (length > 0.0) {
        a = std::fmin(std::fmax((t - s->segment_start) / length, 0.0), 1.0);
    }
    if (alpha) {
        *alpha = float(a);
    }
    if (tick) {
        *tick = t > 0.0 ? uint64_t(t + 0.5) : 0;
    }
    return 1;
}

uint64_t frame_interpolation_schedule_end(const FrameInterpolationSchedule* s)
{
    if (!s || !(s->segment_end > 0.0)) {
        return 0;
    }
    return uint64_t(s->segment_end + 0.5);
}
