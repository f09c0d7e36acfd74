// Audio output: the pump that renders the sound processor in step with guest time (one 44.1 kHz
// frame per 768 guest cycles), the fade-in and host volume, and the SDL audio device that plays the
// result. By default the frames go into the resampling buffer, which SDL's audio thread drains
// through `sdl_drc_callback` (the ring path); with KESTRAVIN_AUDIO_LEGACY set they go to SDL's own
// audio queue (the legacy path).
//
// Everything here runs on the main thread except the callback, which runs on SDL's audio thread
// with the device lock held; pushes into the ring take the same lock.
#pragma once

#include <cstdint>

#include "spu/stereo_frame.h"

struct RabStats;

inline constexpr int SDL_AUDIO_BUF_FRAMES = 2048;   // largest render per pump
inline constexpr int SDL_AUDIO_FADE_FRAMES = 1764;  // 40 ms fade-in and fade-out
// 200 ms of queued 44.1 kHz stereo 16-bit: above it the legacy path drops what it renders.
inline constexpr uint32_t SDL_AUDIO_LEGACY_QUEUE_LIMIT = 35280;

// Audio gate, set by the host frame's audio step.
enum : int {
    SDL_AUDIO_GATE_NORMAL = 0,
    SDL_AUDIO_GATE_MUTED = 1,  // the mid-frame pump renders nothing
    SDL_AUDIO_GATE_SINK = 2,   // the mid-frame pump renders and discards
};

// The device request and what SDL granted (the granted record has no callback or flag).
struct PsxSdlAudioSpec {
    int32_t freq;
    uint16_t format;
    uint8_t channels;
    uint16_t samples;       // frames per callback
    int32_t allow_changes;  // nonzero: SDL may change the frequency (nothing else)
    void (*callback)(void* user, uint8_t* stream, int len);
    void* userdata;
};

extern uint32_t sdl_audio_device;  // 0: no device
extern StereoFrame sdl_audio_buf[SDL_AUDIO_BUF_FRAMES];
extern int32_t sdl_audio_fadein_left;    // frames of fade-in still to apply, 0..1764
extern int32_t g_audio_cycle_resync;     // re-base the pump's clock instead of catching up
extern int32_t g_audio_unmute_resync;    // ring path: take the current underruns as the baseline
extern uint64_t g_legacy_underruns;      // legacy path: times the queue ran empty
extern int32_t g_audio_freq;             // requested device rate
extern int32_t g_audio_host_rate;        // rate the device runs at
extern int32_t g_turbo_audio_sink_enabled;  // fast-forward audio goes to the sink
extern int32_t g_turbo_audio_sink_active;
extern uint64_t g_turbo_audio_sink_frames;  // frames rendered into the sink

// KESTRAVIN_AUDIO_LEGACY set, not empty and not starting with '0'; read once.
bool audio_legacy_mode();

// Where the pump's frames come from: the sound processor's renderer, registered at start-up.
// Without one (or with null) the pump renders silence.
using SdlAudioRenderFn = void (*)(StereoFrame* out, int frames);
void sdl_audio_set_render(SdlAudioRenderFn render);

// Renders the guest time elapsed since the last pump (at most 2,048 frames) and delivers it, or
// with `discard` drops it. The first pump, and the first after a re-base, only sets the clock.
void sdl_audio_pump(bool discard);
// The interrupt scheduler's hook at 768-cycle boundaries: muted renders nothing, sink discards.
void sdl_audio_pump_midframe();
// SDL's callback on the ring path.
void sdl_drc_callback(void* user, uint8_t* stream, int len);
// Hands rendered frames to the device: the legacy queue, or the ring under the device lock. Does
// nothing without a device (or, on the ring path, without a ring).
void sdl_audio_deliver(const StereoFrame* frames, int count);

int sdl_audio_gate();
// The host frame's audio step for frame `frame`: FMV mute with a fade-out burst, 8 frames of
// hangover, fade-in; the fast-forward sink; otherwise the frame's pump.
void sdl_audio_frame_step(uint64_t frame, int fmv, int turbo);

// Start-up: the audio trace, then (unless headless) SDL's audio subsystem and the device, which
// plays silence when nothing can be opened; then the mid-frame hook and one pump by the gate.
void audio_output_bring_up(bool headless);
// Shutdown: clears and closes the device, frees the ring.
void audio_output_shutdown();
// Shutdown, and every setting, clock and count back to its value at start, no source and no
// mid-frame hook (tests; nothing else calls it).
void audio_output_reset_for_test();
bool sdl_audio_ring_ready();
void sdl_audio_ring_stats(RabStats* stats);

// The output's state for diagnostics: on the ring path (ring ready) its fill, target, underruns,
// overflow drops and rate correction; otherwise the queued audio's length, the queue path's
// underruns and zeros. 1 while output is active (a ready ring, or an open device). Null outputs
// are skipped. Safe from other threads (plain loads).
int psx_audio_out_stats(double* fill_ms, double* target_ms, uint64_t* underruns, uint64_t* overflows,
                        double* correction, int* legacy, int* host_rate);

// Thin layer over SDL's audio device calls.
uint32_t psx_sdl_audio_open(const PsxSdlAudioSpec* request, PsxSdlAudioSpec* obtained);  // 0: failed
int psx_sdl_audio_resume(uint32_t dev);
void psx_sdl_audio_close(uint32_t dev);
void psx_sdl_audio_clear(uint32_t dev);
uint32_t psx_sdl_audio_queued_size(uint32_t dev);
int psx_sdl_audio_queue(uint32_t dev, const void* data, uint32_t bytes);
void psx_sdl_audio_lock(uint32_t dev);
void psx_sdl_audio_unlock(uint32_t dev);
