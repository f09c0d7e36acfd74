/*
 * Converts pushed int16 frames to float in a ring and interpolates output frames from it at a step
 * steered by the ring's fill. rab_init builds the kernel table and the ring; rab_push advances
 * write_pos and, when the ring is full, read_pos too; rab_pull first lets control_rate set the
 * step for the whole block, then filters around read_pos. Both positions count frames from the
 * start of the stream and are reduced modulo ring_slots only to address a slot. After rab_free,
 * pushes do nothing and pulls give silence.
 */
#include "frontend/resampling_audio_buffer.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kInt16ToFloat = 1.0f / 32768.0f;
// Allocation bounds: far beyond any sensible configuration, short of anything that could wrap.
constexpr int64_t kMaxKernelEntries = int64_t{1} << 24;
constexpr double kMaxRingFrames = double(int64_t{1} << 26);

constexpr std::memory_order relaxed = std::memory_order_relaxed;

// Counters have one writer at a time (the caller serialises push and pull), so a relaxed load and
// store is enough; readers without the lock see whole values.
void bump(std::atomic<uint64_t>& counter, uint64_t by) { counter.store(counter.load(relaxed) + by, relaxed); }

// Negative just after rab_init, when the reader stands at half_taps - 1 and nothing is written
// yet; users of the fill in milliseconds clamp it to 0.
double fill_frames(const RabState* s) { return double(s->write_pos) - s->read_pos; }

// One phase's coefficients: Blackman-windowed sinc at the cutoff, normalised to unity gain.
void build_phase(float* row, int32_t taps, int32_t half_taps, double frac, double cutoff)
{
    double sum = 0.0;
    for (int32_t k = 0; k < taps; ++k) {
        // Distance from the read point to tap k. With 32 taps and frac 0, tap 15 has x = 0, so it
        // is the reader's own frame; with frac 0.5, taps 15 and 16 lie at -0.5 and +0.5.
        const double x = double(k + 1 - half_taps) - frac;
        const double r = x / half_taps;
        double w = 0.0;
        if (r > -1.0 && r < 1.0) {
            const double u = r + 1.0;
            // u runs from 0 to 2 across the window, so the centre (u = 1) weighs 0.42 + 0.5 + 0.08
            // = 1 and the edges fall to 0.
            w = 0.42 - 0.5 * std::cos(kPi * u) + 0.08 * std::cos(2.0 * kPi * u);
        }
        const double xc = x * cutoff;
        // Near zero the quotient would be 0/0, so its limit, the cutoff itself, is used.
        const double s = std::fabs(xc) < 1e-9 ? cutoff : std::sin(kPi * xc) / (kPi * xc) * cutoff;
        row[k] = float(w * s);
        sum += row[k];
    }
    // Without this, the phases would differ slightly in gain and a steady level would ripple as
    // the reader moves between them.
    if (sum > 1e-12) {
        const float inv = float(1.0 / sum);
        for (int32_t k = 0; k < taps; ++k) {
            row[k] *= inv;
        }
    }
}

// Overwrites the array pointers without freeing them, so a state that already owns arrays must go
// through rab_free before another rab_init.
void clear_state(RabState* s, const RabConfig* cfg)
{
    s->cfg = *cfg;
    s->half_taps = cfg->taps / 2;
    s->kernel = nullptr;
    s->ring = nullptr;
    s->capacity = 0;
    s->ring_slots = 0;
    s->write_pos = 0;
    s->read_pos = 0.0;
    s->step = 0.0;
    s->err_filtered = 0.0;
    s->correction = 0.0;
    s->integral = 0.0;
    s->gain = 0.0;
    s->started = 0;
    s->last[0] = s->last[1] = 0.0f;
    s->pushed.store(0, relaxed);
    s->pulled.store(0, relaxed);
    s->underruns.store(0, relaxed);
    s->overflows.store(0, relaxed);
    s->fill_ms.store(0.0, relaxed);
    s->correction_out.store(0.0, relaxed);
}

// Once per pull: measure the fill, start playback at the target, and trim the step.
void control_rate(RabState* s, int count)
{
    const RabConfig& c = s->cfg;
    const double fill_ms = std::max(0.0, fill_frames(s)) * 1000.0 / c.in_rate;
    s->fill_ms.store(fill_ms, relaxed);
    // Set once and not cleared by an underrun: after one, sound resumes as soon as enough frames
    // are there, without waiting for the target again.
    if (!s->started && fill_ms >= c.target_ms) {
        s->started = 1;
    }
    // Milliseconds of output this pull covers, held within 0.1..100 so that an odd block size
    // cannot make the filter or the integral leap.
    double dt = count * 1000.0 / c.out_rate;
    double dt_s;
    if (dt < 0.1) {
        dt = 0.1;
        dt_s = 0.0001;
    } else {
        dt = std::min(dt, 100.0);
        dt_s = dt / 1000.0;
    }
    double error = 0.0;
    if (!(fill_ms > c.target_ms - c.deadband_ms && fill_ms < c.target_ms + c.deadband_ms)) {
        // Relative error, positive when too full: 198 ms against a target of 180 gives 0.1. That
        // raises the step, so the reader drains the ring faster.
        error = (fill_ms - c.target_ms) / c.target_ms;
    }
    // First-order low-pass whose weight follows the block length: 512 frames at 48 kHz are 10.67
    // ms, so with a 75 ms constant about 12% of the difference is taken.
    s->err_filtered += dt / (c.filter_ms + dt) * (error - s->err_filtered);
    double v = c.kp * s->err_filtered + s->integral;
    const double maxc = c.max_correction;
    // The integral moves only while the output is within its limits or the error pulls it back
    // towards them; otherwise it would wind up and overshoot after a long deviation.
    if ((v >= -maxc && v <= maxc) || (v > maxc && s->err_filtered < 0) || (v < -maxc && s->err_filtered > 0)) {
        s->integral = std::clamp(s->integral + s->err_filtered * c.ki * dt_s, -maxc, maxc);
    }
    v = std::clamp(v, -maxc, maxc);
    // At 0.75 percent per second, a 10.67 ms block may move the correction by 0.00008, so going
    // from 0 to 0.005 takes about two thirds of a second.
    const double slew = c.slew_pct_per_s / 100.0 * dt_s;
    s->correction += std::clamp(v - s->correction, -slew, slew);
    s->correction_out.store(s->correction, relaxed);
    s->step = c.in_rate / c.out_rate * (1.0 + s->correction);
}

int16_t to_int16(double v)
{
    // Full scale 1.0 becomes 32768, one too many for int16, and the filter can overshoot its
    // input; clamping saturates instead of wrapping.
    return int16_t(std::lrint(std::clamp(v * 32768.0, -32768.0, 32767.0)));
}

}  // namespace

void rab_config_defaults(RabConfig* cfg)
{
    if (!cfg) {
        return;
    }
    cfg->channels = 2;
    cfg->in_rate = 48000.0;
    cfg->out_rate = 48000.0;
    cfg->taps = 32;
    cfg->phases = 32;
    cfg->target_ms = 180.0;
    cfg->max_ms = 280.0;
    cfg->kp = 0.02;
    cfg->max_correction = 0.005;
    cfg->filter_ms = 75.0;
    cfg->slew_pct_per_s = 0.75;
    cfg->deadband_ms = 1.0;
    cfg->spare1 = 12.0;
    cfg->spare2 = 235.0;
}

int rab_init(RabState* state, const RabConfig* cfg)
{
    if (!state || !cfg) {
        return RAB_ERR_NULL;
    }
    if (cfg->channels < 1 || cfg->channels > 2) {
        return RAB_ERR_CHANNELS;
    }
    if (cfg->taps < 4 || cfg->taps % 2 != 0) {
        return RAB_ERR_TAPS;
    }
    if (cfg->phases < 16) {
        return RAB_ERR_PHASES;
    }
    // Written as negated comparisons so that NaN is refused as well.
    if (!(cfg->in_rate > 0.0) || !(cfg->out_rate > 0.0)) {
        return RAB_ERR_RATE;
    }
    clear_state(state, cfg);

    const int32_t taps = cfg->taps;
    const int32_t phases = cfg->phases;
    const int64_t entries = int64_t{taps} * phases;
    state->kernel = entries <= kMaxKernelEntries ? new (std::nothrow) float[size_t(entries)] : nullptr;
    if (!state->kernel) {
        return RAB_ERR_KERNEL_ALLOC;
    }
    // Relative to the input's Nyquist frequency. When the output is slower the cutoff drops with
    // it to limit aliasing: 48000 to 44100 gives 0.92 * 0.91875 = 0.845.
    const double cutoff = cfg->in_rate > cfg->out_rate ? 0.92 * cfg->out_rate / cfg->in_rate : 0.92;
    for (int32_t p = 0; p < phases; ++p) {
        build_phase(state->kernel + int64_t{p} * taps, taps, state->half_taps, double(p) / phases, cutoff);
    }

    // Frames the fill may reach plus one. The slots behind the reader keep the interpolator's
    // history intact even while a full ring drops its oldest frames.
    const double frames = std::trunc(std::max(40.0 + cfg->target_ms, cfg->max_ms) * cfg->in_rate / 1000.0);
    if (!(frames <= kMaxRingFrames)) {
        delete[] state->kernel;
        state->kernel = nullptr;
        return RAB_ERR_RING_ALLOC;
    }
    // For 280 ms at 44.1 kHz with 32 taps: 12348 frames, capacity 12382, ring_slots 12414. The max
    // covers negative latency settings.
    state->capacity = std::max<int64_t>(0, int64_t(frames)) + taps + 2;
    state->ring_slots = state->capacity + taps;
    state->ring = new (std::nothrow) float[size_t(state->ring_slots * cfg->channels)]();
    if (!state->ring) {
        delete[] state->kernel;
        state->kernel = nullptr;
        return RAB_ERR_RING_ALLOC;
    }
    // The first position whose whole kernel span exists, since its oldest tap is then frame 0.
    state->read_pos = double(state->half_taps - 1);
    state->step = cfg->in_rate / cfg->out_rate;
    return RAB_OK;
}

void rab_free(RabState* state)
{
    if (!state) {
        return;
    }
    delete[] state->kernel;
    delete[] state->ring;
    state->kernel = nullptr;
    state->ring = nullptr;
}

double rab_fill_ms(const RabState* state)
{
    if (!state || !(state->cfg.in_rate > 0.0)) {
        return 0.0;
    }
    return std::max(0.0, fill_frames(state)) * 1000.0 / state->cfg.in_rate;
}

void rab_push(RabState* state, const int16_t* frames, int count)
{
    // A negative count would wind the counter back; nothing to do either way.
    if (!state || !state->ring || !frames || count <= 0) {
        return;
    }
    const int32_t ch = state->cfg.channels;
    const double limit = double(state->capacity - 1);
    uint64_t pos = state->write_pos;
    uint64_t dropped = 0;
    for (int i = 0; i < count; ++i, ++pos) {
        // Dropping moves the reader by exactly one frame, which keeps its fractional phase and
        // holds the fill below capacity after the write.
        if (double(pos) - state->read_pos >= limit) {
            state->read_pos += 1.0;
            ++dropped;
        }
        float* slot = state->ring + int64_t(pos % uint64_t(state->ring_slots)) * ch;
        for (int32_t c = 0; c < ch; ++c) {
            slot[c] = float(frames[int64_t{i} * ch + c]) * kInt16ToFloat;
        }
    }
    state->write_pos = pos;
    bump(state->pushed, uint64_t(count));
    if (dropped) {
        bump(state->overflows, dropped);
    }
}

int rab_pull(RabState* state, int16_t* out, int count)
{
    if (!state || !out || count <= 0) {
        return count > 0 ? count : 0;
    }
    const int32_t ch = state->cfg.channels;
    if (!state->ring || !state->kernel) {
        std::fill(out, out + int64_t{count} * ch, int16_t{0});
        return count;
    }
    // Must come before the loop: it may start playback and sets the step used for each frame
    // below.
    control_rate(state, count);

    const int32_t taps = state->cfg.taps;
    const int32_t half = state->half_taps;
    const int32_t phases = state->cfg.phases;
    const int64_t slots = state->ring_slots;
    const int64_t written = int64_t(state->write_pos);
    // Gain change per output frame for a 3 ms full fade: 1/144 at 48 kHz.
    const double gain_step = 1.0 / (state->cfg.out_rate * 0.003);
    uint64_t starved = 0;
    for (int i = 0; i < count; ++i) {
        const double base = std::floor(state->read_pos);
        const int64_t g = int64_t(base);
        // The span runs from g - half + 1 to g + half; the newest frame must be written and the
        // oldest must not lie before frame 0.
        const bool available = state->started && g + half < written && g - half >= -1;
        if (available) {
            // The fraction is cut down to a stored phase, so 0.30 with 32 phases uses phase 9; the
            // min keeps the index in the table if the product rounds up.
            const int32_t phase = std::min(int32_t((state->read_pos - base) * phases), phases - 1);
            const float* kern = state->kernel + int64_t{phase} * taps;
            const int64_t first = (g - half + 1) % slots;
            if (ch == 2) {
                float l = 0.0f;
                float r = 0.0f;
                // The common case reads straight through; a span that crosses the ring's end wraps
                // on each tap.
                if (first + taps <= slots) {
                    const float* src = state->ring + first * 2;
                    for (int32_t k = 0; k < taps; ++k) {
                        l += src[2 * k] * kern[k];
                        r += src[2 * k + 1] * kern[k];
                    }
                } else {
                    for (int32_t k = 0; k < taps; ++k) {
                        const float* src = state->ring + ((first + k) % slots) * 2;
                        l += src[0] * kern[k];
                        r += src[1] * kern[k];
                    }
                }
                state->last[0] = l;
                state->last[1] = r;
            } else {
                float m = 0.0f;
                for (int32_t k = 0; k < taps; ++k) {
                    m += state->ring[(first + k) % slots] * kern[k];
                }
                state->last[0] = m;
            }
            state->read_pos += state->step;
            state->gain = std::min(1.0, state->gain + gain_step);
        } else {
            // Counts starved output frames, not episodes, and leaves out the silence before
            // playback starts. The reader stays put meanwhile, so no input is skipped.
            if (state->started && g + half >= written) {
                ++starved;
            }
            state->gain = std::max(0.0, state->gain - gain_step);
        }
        for (int32_t c = 0; c < ch; ++c) {
            out[int64_t{i} * ch + c] = to_int16(double(state->last[c]) * state->gain);
        }
    }
    if (starved) {
        bump(state->underruns, starved);
    }
    bump(state->pulled, uint64_t(count));
    return count;
}

void rab_get_stats(const RabState* state, RabStats* stats)
{
    if (!state || !stats) {
        return;
    }
    // Each counter is loaded on its own, so without the lock the values may come from different
    // pulls.
    stats->pushed = state->pushed.load(relaxed);
    stats->pulled = state->pulled.load(relaxed);
    stats->underruns = state->underruns.load(relaxed);
    stats->overflows = state->overflows.load(relaxed);
    stats->fill_ms = state->fill_ms.load(relaxed);
    stats->correction = state->correction_out.load(relaxed);
}
