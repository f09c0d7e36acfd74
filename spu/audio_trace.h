// Audio trace: an always-on recorder of the sound path for diagnosis. Four taps keep the last
// 4,194,304 stereo frames (about 95 s) at four points of the path, with per-tap counters, and a
// ring keeps the last 524,288 audio events that other modules record. The rings are allocated at
// their first use. Tap 2 is written from the audio device's thread; everything else runs on the
// main thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "spu/stereo_frame.h"

inline constexpr int AUDIO_TRACE_TAPS = 4;
inline constexpr uint32_t AUDIO_TRACE_TAP_FRAMES = 1u << 22;
inline constexpr uint32_t AUDIO_TRACE_EVENT_ENTRIES = 1u << 19;

// Taps: 0 the SPU's final output, 1 CD audio pushed into the SPU, 2 what the front end hands to
// the audio device, 3 the SPU's dry voice mix.
enum AudioTraceTap : int {
    AUDIO_TAP_OUTPUT = 0,
    AUDIO_TAP_CD = 1,
    AUDIO_TAP_HOST = 2,
    AUDIO_TAP_VOICES = 3,
};

// One event, 32 bytes.
struct AudioTraceEvent {
    uint64_t seq;          // events recorded before this one
    uint64_t tap0_frames;  // frames written to tap 0 at that moment
    int32_t frame;         // the host frame number last noted
    uint16_t kind;
    uint16_t zero;
    int32_t value;
    uint32_t value2;
};
static_assert(sizeof(AudioTraceEvent) == 32);

struct AudioTraceTapStats {
    uint64_t frames;   // frames written
    uint64_t nonzero;  // frames with a non-zero sample
    uint64_t loud;     // frames whose larger magnitude exceeds 256
    int32_t peak;      // largest magnitude (32,768 for -32768)
};

struct AudioTraceStats {
    AudioTraceTapStats tap[AUDIO_TRACE_TAPS];
    uint64_t pump_calls;      // kind 2
    uint64_t pump_skips;      // kind 3
    uint64_t underruns;       // kind 4
    int32_t queue_hiwater;    // highest second value of kind 2
    int32_t queue_lowwater;   // lowest second value of kind 2, 0 before the first
    uint64_t mute_events;     // kind 5
    uint64_t fade_in_events;  // kind 6
    uint64_t event_head;      // events ever recorded
};

// Zeroes every tap's counters, the event count, the noted frame and all statistics; the rings'
// contents stay.
void audio_trace_init();
// Records the sample rate of tap 0..3 (2 is the host output); 0 is ignored.
void audio_trace_set_tap_rate(int tap, int rate);
// 44,100 for a tap outside 0..3.
int audio_trace_tap_rate(int tap);
// The host frame number that later events carry.
void audio_trace_note_frame(uint64_t frame);
// Appends frames to tap 0..3; anything else, null frames or a count of 0 or less is ignored.
void audio_trace_pcm(int tap, const StereoFrame* frames, int count);
void audio_trace_event(uint32_t kind, uint32_t value, uint32_t value2);

// Null is ignored.
void audio_trace_get_stats(AudioTraceStats* out);
// Frames written to a tap, 0 for a tap outside 0..3.
uint64_t audio_trace_tap_total(int tap);
uint64_t audio_trace_events_total();
// The newest min(count, recorded, ring size) events, oldest first; the number copied.
uint32_t audio_trace_events_get(AudioTraceEvent* out, uint32_t count);

// Writes frames of a tap as a 16-bit stereo WAV file at the tap's rate. A negative start means from
// the oldest frame kept, else the frame number (raised to the oldest kept); a count of 0 or one
// beyond what is there means all of it. The file is replaced only once it is written whole. The
// frames written, or -1: tap outside 0..3, null or empty path, no frames, a start at or beyond the
// frames written, or a file that cannot be written.
int64_t audio_trace_dump_wav(int tap, const char* path, int64_t start, int64_t count);
// The same WAV handed piece by piece to `sink` (false from it stops the dump), for writers that
// place the file themselves; the frames written, or -1 as above (no piece is handed over when
// the tap, start or frames refuse it).
using AudioWavSink = bool (*)(void* ctx, const void* data, size_t size);
int64_t audio_trace_write_wav(int tap, int64_t start, int64_t count, AudioWavSink sink, void* ctx);
