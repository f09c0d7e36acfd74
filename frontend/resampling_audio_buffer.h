// Resampling audio buffer: a ring of float frames between the emulated sound (44.1 kHz, pushed in
// bursts paced by guest time) and the audio device (pulled at its own rate on SDL's audio thread).
// A polyphase windowed-sinc interpolator reads the ring at a step that a rate controller trims, so
// the fill hovers around a target latency without audible pitch jumps. Underruns hold the last
// value and fade it out within 3 ms; overflows drop the oldest frames.
//
// Push and pull must be serialised by the caller (the audio-device lock). The statistics are
// relaxed atomics, so diagnostic readers may look at them without the lock; they may lag by a pull.
#pragma once

#include <atomic>
#include <cstdint>

struct RabConfig {
    int32_t channels;        // 1 or 2
    double in_rate;          // Hz
    double out_rate;         // Hz
    int32_t taps;            // kernel length, even, at least 4
    int32_t phases;          // kernel phases, at least 16
    double target_ms;        // fill the controller aims at; playback starts when first reached
    double max_ms;           // capacity floor
    double kp;               // proportional gain
    double ki;               // integral gain per second
    double max_correction;   // largest relative rate correction
    double filter_ms;        // time constant of the error low-pass filter
    double slew_pct_per_s;   // largest change of the correction, percent per second
    double deadband_ms;      // half-width of the band around the target with zero error
    double spare1, spare2;   // stored, never read
};

struct RabState {
    RabConfig cfg;
    int32_t half_taps;
    float* kernel;       // phases x taps
    float* ring;         // ring_slots x channels, interleaved
    int64_t capacity;    // frames the fill may reach, plus one
    int64_t ring_slots;  // capacity plus room for the interpolator's history behind the reader
    uint64_t write_pos;  // frames ever written
    double read_pos;     // fractional reader position, same numbering
    double step;         // input frames consumed per output frame
    double err_filtered;
    double correction;
    double integral;
    double gain;  // 0..1
    int32_t started;
    float last[2];
    std::atomic<uint64_t> pushed;
    std::atomic<uint64_t> pulled;
    std::atomic<uint64_t> underruns;
    std::atomic<uint64_t> overflows;
    std::atomic<double> fill_ms;         // measured at the last pull
    std::atomic<double> correction_out;  // applied at the last pull
};

struct RabStats {
    uint64_t pushed, pulled, underruns, overflows;
    double fill_ms, correction;
};

// rab_init results.
enum : int {
    RAB_OK = 0,
    RAB_ERR_NULL = 1,
    RAB_ERR_CHANNELS = 2,
    RAB_ERR_TAPS = 3,
    RAB_ERR_PHASES = 4,
    RAB_ERR_RATE = 5,
    RAB_ERR_KERNEL_ALLOC = 6,
    RAB_ERR_RING_ALLOC = 7,
};

// The defaults (48 kHz both ways, 32 x 32 kernel, 180 ms target); leaves `ki` as it is.
void rab_config_defaults(RabConfig* cfg);
// Builds the kernel and the ring. On failure the state owns no arrays.
int rab_init(RabState* state, const RabConfig* cfg);
// Frees both arrays and clears their pointers; accepts null.
void rab_free(RabState* state);
// Current fill in milliseconds of input.
double rab_fill_ms(const RabState* state);
// Appends `count` interleaved int16 frames.
void rab_push(RabState* state, const int16_t* frames, int count);
// Produces `count` interleaved int16 frames; returns `count`.
int rab_pull(RabState* state, int16_t* out, int count);
void rab_get_stats(const RabState* state, RabStats* stats);
