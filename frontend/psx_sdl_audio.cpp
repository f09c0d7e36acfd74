/*
 * Turns elapsed emulated cycles into stereo frames, has a registered function render them and
 * plays them through SDL. The host frame step picks a gate (normal, muted or sink) that the
 * mid-frame pump then follows. Delivery takes one of two paths, chosen by the legacy switch: SDL's
 * own byte queue, or a resampling ring filled here and drained by the audio thread's callback.
 * Both threads touch the ring, so an atomic flag publishes it and the device lock guards each
 * push. At shutdown the device must close before the ring is freed.
 */
#include "frontend/psx_sdl_audio.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "frontend/host_osd.h"
#include "frontend/resampling_audio_buffer.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_log.h"
#include "spu/audio_trace.h"

uint32_t sdl_audio_device = 0;
StereoFrame sdl_audio_buf[SDL_AUDIO_BUF_FRAMES];
// Frames of the fade-in still to come; 0 means full level.
int32_t sdl_audio_fadein_left = 0;
// Set to 1 to make the next pump drop the cycles elapsed so far and restart its clock;
// rebase_clock() clears it.
int32_t g_audio_cycle_resync = 0;
// Asks the pump to take the ring's present underrun count as its new baseline, so underruns from a
// silent stretch are not traced as new ones.
int32_t g_audio_unmute_resync = 0;
uint64_t g_legacy_underruns = 0;
int32_t g_audio_freq = 44100;
int32_t g_audio_host_rate = 44100;
int32_t g_turbo_audio_sink_enabled = 0;
int32_t g_turbo_audio_sink_active = 0;
uint64_t g_turbo_audio_sink_frames = 0;

namespace {

// Audio trace events of the output.
enum : uint32_t {
    EV_PUMP = 2,
    EV_QUEUE_FULL = 3,
    EV_UNDERRUN = 4,
    EV_FADE_OUT = 5,
    EV_FADE_IN = 6,
    EV_SINK = 10,
};
constexpr int TAP_HOST = 2;
constexpr uint32_t UNDERRUN_PATH_LEGACY = 0;
constexpr uint32_t UNDERRUN_PATH_RING = 1;
constexpr int DEVICE_FRAMES_PER_CALLBACK = 1024;
constexpr int RING_IN_RATE = 44100;
constexpr int FMV_HANGOVER_FRAMES = 8;

int s_legacy_mode = -1;
SdlAudioRenderFn s_render = nullptr;
int s_audio_gate = SDL_AUDIO_GATE_NORMAL;

// The ring and whether it may be used. The flag publishes the ring to the audio thread.
RabState s_drc;
std::atomic<bool> s_drc_ready{false};

// Pump clock and path bookkeeping.
uint64_t s_last_cycles = 0;  // 0: none yet
// Cycles that did not fill a whole sample. Without them each pump would round down and the sound
// would fall behind the emulated clock.
uint64_t s_cycle_carry = 0;
// Becomes 1 with the first queued frames, so the empty queue at the start does not count as an
// underrun.
int s_had_audio = 0;
uint64_t s_prev_underruns = 0;

// Host frame's audio step.
int s_muted = 0;
int s_hangover = 0;
int s_sink_was_active = 0;

void render(StereoFrame* out, int frames)
{
    if (s_render) {
        s_render(out, frames);
    } else {
        std::memset(out, 0, size_t(frames) * sizeof(StereoFrame));
    }
}

void rebase_clock()
{
    s_last_cycles = psx_get_cycle_count();
    s_cycle_carry = 0;
    g_audio_cycle_resync = 0;
}

// Truncates toward zero and does not clamp: -3 at 0.5 becomes -1. The factor must keep the product
// within 16 bits.
int16_t scale_sample(int16_t s, float factor) { return int16_t(float(s) * factor); }

void apply_fade_in(StereoFrame* frames, int count)
{
    const int m = sdl_audio_fadein_left;
    if (m <= 0) {
        return;
    }
    const int n = std::min(count, m);
    for (int k = 0; k < n; ++k) {
        // The ramp goes on where the last call stopped. With half of SDL_AUDIO_FADE_FRAMES left
        // the first frame gets 0.5; a fresh ramp starts at 0.
        const float f = float(SDL_AUDIO_FADE_FRAMES - m + k) / float(SDL_AUDIO_FADE_FRAMES);
        frames[k].left = scale_sample(frames[k].left, f);
        frames[k].right = scale_sample(frames[k].right, f);
    }
    sdl_audio_fadein_left = m - n;
}

void apply_volume(StereoFrame* frames, int count)
{
    const int v = host_volume_get();
    if (v >= 100) {
        return;
    }
    const float f = float(v) / 100.0f;
    for (int k = 0; k < count; ++k) {
        frames[k].left = scale_sample(frames[k].left, f);
        frames[k].right = scale_sample(frames[k].right, f);
    }
}

// The FMV mute's last stretch: rendered, faded from the current level to silence, delivered.
void fade_out_burst()
{
    render(sdl_audio_buf, SDL_AUDIO_FADE_FRAMES);
    // Starts from the level reached so far, so an FMV that begins during a fade-in causes no jump:
    // volume 80 with a quarter of the ramp left gives 0.8 * 0.75 = 0.6.
    const float level = float(host_volume_get()) / 100.0f *
                        (1.0f - float(sdl_audio_fadein_left) / float(SDL_AUDIO_FADE_FRAMES));
    for (int k = 0; k < SDL_AUDIO_FADE_FRAMES; ++k) {
        // The last frame gets exactly 0. The volume is already part of `level`, so the burst does
        // not go through apply_volume().
        const float f = level * float(SDL_AUDIO_FADE_FRAMES - 1 - k) / float(SDL_AUDIO_FADE_FRAMES - 1);
        sdl_audio_buf[k].left = scale_sample(sdl_audio_buf[k].left, f);
        sdl_audio_buf[k].right = scale_sample(sdl_audio_buf[k].right, f);
    }
    sdl_audio_fadein_left = 0;
    audio_trace_event(EV_FADE_OUT, SDL_AUDIO_FADE_FRAMES, 0);
    sdl_audio_deliver(sdl_audio_buf, SDL_AUDIO_FADE_FRAMES);
}

void resume_with_fade_in(uint32_t path)
{
    sdl_audio_fadein_left = SDL_AUDIO_FADE_FRAMES;
    audio_trace_event(EV_FADE_IN, SDL_AUDIO_FADE_FRAMES, path);
    g_audio_unmute_resync = 1;
}

RabConfig ring_config(int out_rate)
{
    RabConfig c{};
    rab_config_defaults(&c);
    c.channels = 2;
    c.in_rate = RING_IN_RATE;
    // The input side is fixed at 44,100 while this is the rate the device really runs at. At
    // 48,000, a callback of 1,024 frames uses about 941 input frames.
    c.out_rate = out_rate;
    c.ki = 0.0;
    return c;
}

void open_device()
{
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        psx_log_err("audio output unavailable (%s); running without sound", SDL_GetError());
        return;
    }
    const bool legacy = audio_legacy_mode();
    PsxSdlAudioSpec request{};
    request.freq = g_audio_freq;
    request.format = AUDIO_S16LSB;
    request.channels = 2;
    request.samples = DEVICE_FRAMES_PER_CALLBACK;
    // The ring can resample, so it lets the device choose its rate; in legacy mode SDL converts
    // from the requested one.
    request.allow_changes = legacy ? 0 : 1;
    request.callback = legacy ? nullptr : sdl_drc_callback;
    request.userdata = legacy ? nullptr : &s_drc;
    PsxSdlAudioSpec obtained{};
    const uint32_t dev = psx_sdl_audio_open(&request, &obtained);
    if (dev == 0) {
        psx_log_err("no audio device (%s); running without sound", SDL_GetError());
        return;
    }
    sdl_audio_device = dev;
    if (!legacy) {
        // The device is opened first because the ring needs its real rate. SDL opens it paused, so
        // the callback does not run before the resume below, when the ring is already published.
        // If rab_init() fails, the callback plays silence.
        const RabConfig cfg = ring_config(obtained.freq);
        if (rab_init(&s_drc, &cfg) == RAB_OK) {
            s_drc_ready.store(true, std::memory_order_release);
        }
    }
    g_audio_host_rate = obtained.freq;
    audio_trace_set_tap_rate(TAP_HOST, obtained.freq);
    psx_sdl_audio_resume(dev);
}

}  // namespace

bool audio_legacy_mode() { return psx_env_switch(&s_legacy_mode, "KESTRAVIN_AUDIO_LEGACY"); }

void sdl_audio_set_render(SdlAudioRenderFn fn) { s_render = fn; }

// Renders the frames due since the last call. With `discard` or no device they are rendered all
// the same and then dropped, so the sound source keeps pace with the emulated clock.
void sdl_audio_pump(bool discard)
{
    const bool legacy = audio_legacy_mode();
    const uint32_t dev = sdl_audio_device;
    const bool ring_ready = s_drc_ready.load(std::memory_order_relaxed);
    bool output = false;
    uint32_t note = 0;

    // 1. Whether the frames are heard, and a pending re-base of the clock.
    if (discard || dev == 0) {
        if (g_audio_cycle_resync) {
            rebase_clock();
            if (legacy && dev != 0) {
                psx_sdl_audio_clear(dev);
            } else {
                g_audio_unmute_resync = 1;
            }
            return;
        }
    } else if (legacy) {
        const uint32_t queued = psx_sdl_audio_queued_size(dev);
        note = queued;
        output = true;
        if (queued > SDL_AUDIO_LEGACY_QUEUE_LIMIT) {
            // Rendered and dropped: the queue is already longer than the latency we accept.
            audio_trace_event(EV_QUEUE_FULL, queued, 0);
            // Rendering goes on, so the source stays in step while the queue drains.
            output = false;
        } else if (queued == 0 && s_had_audio) {
            ++g_legacy_underruns;
            audio_trace_event(EV_UNDERRUN, 0, UNDERRUN_PATH_LEGACY);
        }
        if (g_audio_cycle_resync) {
            rebase_clock();
            psx_sdl_audio_clear(dev);
            return;
        }
    } else {
        output = ring_ready;
        if (ring_ready) {
            const uint64_t underruns = s_drc.underruns.load(std::memory_order_relaxed);
            if (g_audio_unmute_resync) {
                s_prev_underruns = underruns;
                g_audio_unmute_resync = 0;
            } else if (underruns > s_prev_underruns) {
                audio_trace_event(EV_UNDERRUN, uint32_t(underruns - s_prev_underruns), UNDERRUN_PATH_RING);
                s_prev_underruns = underruns;
            }
        }
        if (g_audio_cycle_resync) {
            rebase_clock();
            g_audio_unmute_resync = 1;
            return;
        }
    }
    if (!legacy && ring_ready) {
        // The pump event carries the ring's fill in milliseconds here, but queued bytes in legacy
        // mode.
        note = uint32_t(s_drc.fill_ms.load(std::memory_order_relaxed));
    }

    // 2. Frames due. A clock that went backwards (a reset for boot) re-bases instead of wrapping.
    const uint64_t now = psx_get_cycle_count();
    if (s_last_cycles == 0 || now < s_last_cycles) {
        s_last_cycles = now;
        s_cycle_carry = 0;
    }
    // If a sample took 768 cycles, 2,000 elapsed cycles would give 2 frames and carry 464 to the
    // next call.
    const uint64_t elapsed = now + s_cycle_carry - s_last_cycles;
    s_last_cycles = now;
    s_cycle_carry = elapsed % PSX_CYCLES_PER_SAMPLE;
    uint64_t n = elapsed / PSX_CYCLES_PER_SAMPLE;
    if (n < 1) {
        return;
    }

    // 3. Render; after a stall only the most recent 2,048 frames' worth is played.
    if (n > uint64_t(SDL_AUDIO_BUF_FRAMES)) {
        // The carry goes with the excess frames: time lost in a stall is not made up later.
        s_cycle_carry = 0;
        n = SDL_AUDIO_BUF_FRAMES;
    }
    const int count = int(n);
    audio_trace_event(EV_PUMP, uint32_t(count), note);
    render(sdl_audio_buf, count);
    if (discard) {
        g_turbo_audio_sink_frames += uint64_t(count);
        audio_trace_event(EV_SINK, uint32_t(count), 0);
    }

    // 4-7. Heard only with output: fade-in, volume, delivery.
    if (!output || discard || dev == 0) {
        return;
    }
    // Frames that are dropped never get here, so a fade-in waits while output is off and does not
    // run out unheard.
    apply_fade_in(sdl_audio_buf, count);
    apply_volume(sdl_audio_buf, count);
    sdl_audio_deliver(sdl_audio_buf, count);
}

// Uses the gate left by the last sdl_audio_frame_step(), so pumps within a frame stay muted or
// discard as that step decided.
void sdl_audio_pump_midframe()
{
    if (s_audio_gate == SDL_AUDIO_GATE_MUTED) {
        return;
    }
    sdl_audio_pump(s_audio_gate == SDL_AUDIO_GATE_SINK);
}

// Runs on SDL's audio thread. The acquire load pairs with the release store in open_device(), so a
// ring seen as ready is also seen fully initialised.
void sdl_drc_callback(void* user, uint8_t* stream, int len)
{
    if (!stream || len <= 0) {
        return;
    }
    auto* ring = static_cast<RabState*>(user);
    const int frames = len / int(sizeof(StereoFrame));
    if (!ring || !s_drc_ready.load(std::memory_order_acquire)) {
        std::memset(stream, 0, size_t(len));
        return;
    }
    rab_pull(ring, reinterpret_cast<int16_t*>(stream), frames);
    // A stream that is not whole frames (SDL never asks for one) gets silence in the tail.
    std::memset(stream + frames * int(sizeof(StereoFrame)), 0, size_t(len) - size_t(frames) * sizeof(StereoFrame));
    audio_trace_pcm(TAP_HOST, reinterpret_cast<const StereoFrame*>(stream), frames);
}

void sdl_audio_deliver(const StereoFrame* frames, int count)
{
    const uint32_t dev = sdl_audio_device;
    if (dev == 0 || !frames || count <= 0) {
        return;
    }
    if (audio_legacy_mode()) {
        // The queue path is traced here; the ring path is traced in the callback, after
        // resampling.
        audio_trace_pcm(TAP_HOST, frames, count);
        psx_sdl_audio_queue(dev, frames, uint32_t(count) * uint32_t(sizeof(StereoFrame)));
        s_had_audio = 1;
        return;
    }
    if (!s_drc_ready.load(std::memory_order_relaxed)) {
        return;
    }
    // SDL does not run the callback while the device is locked, so the push cannot overlap
    // rab_pull().
    psx_sdl_audio_lock(dev);
    // Treats the frames as interleaved left and right samples, which needs StereoFrame to be two
    // 16-bit values without padding.
    rab_push(&s_drc, &frames[0].left, count);
    psx_sdl_audio_unlock(dev);
}

int sdl_audio_gate() { return s_audio_gate; }

void sdl_audio_frame_step(uint64_t frame, int fmv, int turbo)
{
    audio_trace_note_frame(frame);
    if (fmv) {
        // The burst plays once per mute. An FMV that starts again during the hangover finds
        // s_muted still set and only restarts the count.
        if (!s_muted) {
            fade_out_burst();
            s_muted = 1;
        }
        s_audio_gate = SDL_AUDIO_GATE_MUTED;
        s_hangover = FMV_HANGOVER_FRAMES;
        return;
    }
    if (s_muted) {
        // Eight frames after the last FMV frame stay muted and sound returns on the ninth, so a
        // short gap between two FMVs is silent.
        if (s_hangover > 0) {
            --s_hangover;
            return;
        }
        s_muted = 0;
        // Neither this step nor the mid-frame pump advanced the clock while muted, so the next
        // pump may see a long gap, which its frame limit caps.
        resume_with_fade_in(0);
    }
    if (turbo && g_turbo_audio_sink_enabled) {
        if (!s_sink_was_active) {
            audio_trace_event(EV_FADE_OUT, 0, 2);
            s_sink_was_active = 1;
        }
        g_turbo_audio_sink_active = 1;
        s_audio_gate = SDL_AUDIO_GATE_SINK;
        sdl_audio_pump(true);
        return;
    }
    g_turbo_audio_sink_active = 0;
    if (s_sink_was_active) {
        s_sink_was_active = 0;
        resume_with_fade_in(2);
    }
    s_audio_gate = SDL_AUDIO_GATE_NORMAL;
    sdl_audio_pump(false);
}

void audio_output_bring_up(bool headless)
{
    // Tracing starts before the device opens, since open_device() reports the device's rate to it.
    // When headless, the pump still renders but delivers nothing.
    audio_trace_init();
    if (!headless) {
        open_device();
    }
    psx_set_midframe_audio_pump(sdl_audio_pump_midframe);
    // Only sets the pump's clock base.
    sdl_audio_pump_midframe();
}

// A second call does nothing, which lets audio_output_reset_for_test() call it whether or not
// output was brought up.
void audio_output_shutdown()
{
    if (sdl_audio_device != 0) {
        psx_sdl_audio_clear(sdl_audio_device);
        psx_sdl_audio_close(sdl_audio_device);
        sdl_audio_device = 0;
    }
    // The device is closed, so its thread no longer reads the ring.
    if (s_drc_ready.load(std::memory_order_relaxed)) {
        s_drc_ready.store(false, std::memory_order_relaxed);
        rab_free(&s_drc);
    }
}

void audio_output_reset_for_test()
{
    audio_output_shutdown();
    psx_set_midframe_audio_pump(nullptr);
    s_render = nullptr;
    s_audio_gate = SDL_AUDIO_GATE_NORMAL;
    s_last_cycles = 0;
    s_cycle_carry = 0;
    s_had_audio = 0;
    s_prev_underruns = 0;
    s_muted = 0;
    s_hangover = 0;
    s_sink_was_active = 0;
    std::memset(sdl_audio_buf, 0, sizeof sdl_audio_buf);
    sdl_audio_fadein_left = 0;
    g_audio_cycle_resync = 0;
    g_audio_unmute_resync = 0;
    g_legacy_underruns = 0;
    g_audio_freq = 44100;
    g_audio_host_rate = 44100;
    g_turbo_audio_sink_enabled = 0;
    g_turbo_audio_sink_active = 0;
    g_turbo_audio_sink_frames = 0;
}

bool sdl_audio_ring_ready() { return s_drc_ready.load(std::memory_order_relaxed); }

void sdl_audio_ring_stats(RabStats* stats)
{
    if (!stats) {
        return;
    }
    *stats = RabStats{};
    // Before the ring is ready the caller gets zeros, not stale values.
    if (s_drc_ready.load(std::memory_order_relaxed)) {
        rab_get_stats(&s_drc, stats);
    }
}

int psx_audio_out_stats(double* fill_ms, double* target_ms, uint64_t* underruns, uint64_t* overflows,
                        double* correction, int* legacy, int* host_rate)
{
    // Each output pointer may be null, so a caller can ask for single values.
    const auto put = [](auto* out, auto v) {
        if (out) {
            *out = v;
        }
    };
    const bool queue_mode = audio_legacy_mode();
    put(legacy, queue_mode ? 1 : 0);
    put(host_rate, int(g_audio_host_rate));
    if (!queue_mode && s_drc_ready.load(std::memory_order_acquire)) {
        RabStats st{};
        rab_get_stats(&s_drc, &st);
        put(fill_ms, st.fill_ms);
        put(target_ms, s_drc.cfg.target_ms);
        put(underruns, st.underruns);
        put(overflows, st.overflows);
        put(correction, st.correction);
        return 1;
    }
    const uint32_t dev = sdl_audio_device;
    // 44,100 frames of 4 bytes make 176,400 bytes a second, so 17,640 queued bytes are 100 ms.
    put(fill_ms, dev != 0 ? double(psx_sdl_audio_queued_size(dev)) / 176400.0 * 1000.0 : 0.0);
    put(target_ms, 0.0);
    put(underruns, g_legacy_underruns);
    put(overflows, uint64_t{0});
    put(correction, 0.0);
    return dev != 0 ? 1 : 0;
}

uint32_t psx_sdl_audio_open(const PsxSdlAudioSpec* request, PsxSdlAudioSpec* obtained)
{
    if (!request) {
        return 0;
    }
    SDL_AudioSpec want{};
    want.freq = request->freq;
    want.format = request->format;
    want.channels = request->channels;
    want.samples = request->samples;
    want.callback = request->callback;
    want.userdata = request->userdata;
    SDL_AudioSpec have{};
    // Only the rate may come back different. Format and channel count stay as requested, because
    // the callback fills the stream as StereoFrame.
    const int allowed = request->allow_changes ? SDL_AUDIO_ALLOW_FREQUENCY_CHANGE : 0;
    const SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, allowed);
    if (dev != 0 && obtained) {
        *obtained = PsxSdlAudioSpec{};
        obtained->freq = have.freq;
        obtained->format = have.format;
        obtained->channels = have.channels;
        obtained->samples = have.samples;
    }
    return dev;
}

int psx_sdl_audio_resume(uint32_t dev)
{
    // SDL opens a device paused, so nothing is heard until this call. SDL_PauseAudioDevice()
    // returns nothing, hence the fixed 0.
    SDL_PauseAudioDevice(dev, 0);
    return 0;
}

void psx_sdl_audio_close(uint32_t dev) { SDL_CloseAudioDevice(dev); }
void psx_sdl_audio_clear(uint32_t dev) { SDL_ClearQueuedAudio(dev); }
// In bytes, not frames.
uint32_t psx_sdl_audio_queued_size(uint32_t dev) { return SDL_GetQueuedAudioSize(dev); }
int psx_sdl_audio_queue(uint32_t dev, const void* data, uint32_t bytes) { return SDL_QueueAudio(dev, data, bytes); }
// Pair it with psx_sdl_audio_unlock() and hold it briefly, because the audio thread has to wait
// meanwhile.
void psx_sdl_audio_lock(uint32_t dev) { SDL_LockAudioDevice(dev); }
void psx_sdl_audio_unlock(uint32_t dev) { SDL_UnlockAudioDevice(dev); }
