// The audio trace's taps, event ring and counters. A tap ring is 16 MiB and the event ring 16 MiB,
// so each is allocated when first written; without memory for it, it records nothing. Each tap has
// one writer (tap 2 the audio device's thread, the others the main thread); its counters are
// atomics so that the main thread may read them at any time, and the frame count is published
// after the frames it counts.
#include "spu/audio_trace.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/file_io.h"

namespace {

constexpr int DEFAULT_RATE = 44100;
constexpr int32_t LOUD_ABOVE = 256;
constexpr uint32_t WAV_HEADER_BYTES = 44;

// The writer stores frames last with release order, so a reader that loads it with acquire order
// also sees the ring contents and the other counters behind that count.
struct Tap {
    std::atomic<StereoFrame*> ring{nullptr};
    std::atomic<bool> unavailable{false};  // the allocation failed once; do not retry every call
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> nonzero{0};
    std::atomic<uint64_t> loud{0};
    std::atomic<int32_t> peak{0};
    std::atomic<int32_t> rate{DEFAULT_RATE};
};
Tap s_taps[AUDIO_TRACE_TAPS];

// The event ring and the counters below are plain variables, unlike the taps, so events must be
// recorded and read on one thread.
AudioTraceEvent* s_events = nullptr;
bool s_events_unavailable = false;
uint64_t s_event_head = 0;
int32_t s_noted_frame = 0;
uint64_t s_pump_calls = 0;
uint64_t s_pump_skips = 0;
uint64_t s_underruns = 0;
uint64_t s_mute_events = 0;
uint64_t s_fade_in_events = 0;
uint32_t s_queue_hiwater = 0;
uint32_t s_queue_lowwater = 0;
bool s_queue_lowwater_set = false;

bool valid_tap(int tap) { return tap >= 0 && tap < AUDIO_TRACE_TAPS; }

// Returns the tap's ring, allocating it on first use, or null once an allocation has failed. The
// compare-exchange lets one ring win if two threads arrive together, and the final load returns
// the winner to both.
StereoFrame* tap_ring(Tap& t)
{
    StereoFrame* ring = t.ring.load(std::memory_order_acquire);
    if (ring != nullptr || t.unavailable.load(std::memory_order_relaxed)) {
        return ring;
    }
    auto* fresh = static_cast<StereoFrame*>(std::calloc(AUDIO_TRACE_TAP_FRAMES, sizeof(StereoFrame)));
    if (fresh == nullptr) {
        t.unavailable.store(true, std::memory_order_relaxed);
        return nullptr;
    }
    if (!t.ring.compare_exchange_strong(ring, fresh, std::memory_order_acq_rel)) {
        std::free(fresh);  // another thread's ring won
    }
    return t.ring.load(std::memory_order_acquire);
}

// Widening before the negation matters for -32768, whose magnitude 32768 does not fit in 16 bits.
inline int32_t magnitude(int16_t s) { return s < 0 ? -int32_t{s} : s; }

void put_u16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v)
{
    put_u16(p, v);
    put_u16(p + 2, v >> 16);
}

void wav_header(uint8_t* h, uint32_t frames, uint32_t rate)
{
    // A frame is two 16-bit samples, 4 bytes. The RIFF size leaves out its own first 8 bytes,
    // hence 44 - 8 = 36 on top of the data: 100 frames give 400 data bytes, a RIFF size of 436 and
    // a file of 444. The caller limits frames to one ring, so these sums fit 32 bits.
    const uint32_t data = frames * 4;
    std::memcpy(h, "RIFF", 4);
    put_u32(h + 4, data + 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);  // PCM
    put_u16(h + 22, 2);  // channels
    put_u32(h + 24, rate);
    put_u32(h + 28, rate * 4);
    put_u16(h + 32, 4);   // block align
    put_u16(h + 34, 16);  // bits per sample
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, data);
}

}  // namespace

// Ring memory, tap rates and the failed-allocation flags survive. Old frames and events stay in
// memory but become unreachable, since readers go by the totals cleared here.
void audio_trace_init()
{
    for (Tap& t : s_taps) {
        t.frames.store(0, std::memory_order_release);
        t.nonzero.store(0, std::memory_order_relaxed);
        t.loud.store(0, std::memory_order_relaxed);
        t.peak.store(0, std::memory_order_relaxed);
    }
    s_event_head = 0;
    s_noted_frame = 0;
    s_pump_calls = 0;
    s_pump_skips = 0;
    s_underruns = 0;
    s_mute_events = 0;
    s_fade_in_events = 0;
    s_queue_hiwater = 0;
    s_queue_lowwater = 0;
    s_queue_lowwater_set = false;
}

// The rate is a label for the WAV header; samples are stored as they come, without resampling.
// Zero is ignored and keeps the previous rate.
void audio_trace_set_tap_rate(int tap, int rate)
{
    if (valid_tap(tap) && rate != 0) {
        s_taps[tap].rate.store(rate, std::memory_order_relaxed);
    }
}

int audio_trace_tap_rate(int tap)
{
    return valid_tap(tap) ? s_taps[tap].rate.load(std::memory_order_relaxed) : DEFAULT_RATE;
}

// Events recorded from now on carry this number, cut to its low 32 bits.
void audio_trace_note_frame(uint64_t frame) { s_noted_frame = static_cast<int32_t>(frame); }

void audio_trace_pcm(int tap, const StereoFrame* frames, int count)
{
    if (!valid_tap(tap) || frames == nullptr || count <= 0) {
        return;
    }
    Tap& t = s_taps[tap];
    StereoFrame* ring = tap_ring(t);
    // Without a ring nothing is counted either, so the totals do not promise frames that cannot be
    // read back.
    if (ring == nullptr) {
        return;
    }
    const uint32_t n = static_cast<uint32_t>(count);
    uint64_t nonzero = 0;
    uint64_t loud = 0;
    int32_t peak = t.peak.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t m = std::max(magnitude(frames[i].left), magnitude(frames[i].right));
        nonzero += m > 0;
        // The bound itself is not loud: a frame counts from 257 upwards, judged by its louder
        // channel.
        loud += m > LOUD_ABOVE;
        peak = std::max(peak, m);
    }
    // Only this tap's writer changes its counters, so plain read-modify-writes suffice.
    const uint64_t total = t.frames.load(std::memory_order_relaxed);
    const uint32_t slot = static_cast<uint32_t>(total % AUDIO_TRACE_TAP_FRAMES);
    // A call longer than the ring keeps only its newest frames, at the slots they belong in.
    const uint32_t keep = std::min(n, AUDIO_TRACE_TAP_FRAMES);
    // Skipped frames still move the position, so frame k sits at slot k modulo the ring size. With
    // a ring of 8, a total of 6 and 20 new frames, keep is 8 and first_slot is (6 + 12) % 8 = 2;
    // frames 18 to 23 fill slots 2 to 7, and 24 and 25 go to slots 0 and 1.
    const uint32_t first_slot = static_cast<uint32_t>((slot + (n - keep)) % AUDIO_TRACE_TAP_FRAMES);
    const StereoFrame* src = frames + (n - keep);
    const uint32_t run = std::min(keep, AUDIO_TRACE_TAP_FRAMES - first_slot);
    std::memcpy(ring + first_slot, src, run * sizeof(StereoFrame));
    // Copies the part that wraps to the start of the ring, zero bytes when the block fits before
    // the end.
    std::memcpy(ring, src + run, (keep - run) * sizeof(StereoFrame));
    t.nonzero.store(t.nonzero.load(std::memory_order_relaxed) + nonzero, std::memory_order_relaxed);
    t.loud.store(t.loud.load(std::memory_order_relaxed) + loud, std::memory_order_relaxed);
    t.peak.store(peak, std::memory_order_relaxed);
    // This store has to stay last: it makes the copied frames visible to readers.
    t.frames.store(total + n, std::memory_order_release);
}

void audio_trace_event(uint32_t kind, uint32_t value, uint32_t value2)
{
    if (s_events == nullptr && !s_events_unavailable) {
        s_events = static_cast<AudioTraceEvent*>(std::calloc(AUDIO_TRACE_EVENT_ENTRIES, sizeof(AudioTraceEvent)));
        s_events_unavailable = s_events == nullptr;
    }
    if (s_events != nullptr) {
        AudioTraceEvent& e = s_events[s_event_head % AUDIO_TRACE_EVENT_ENTRIES];
        // The sequence number does not wrap with the ring, so a reader can tell how many events
        // were overwritten.
        e.seq = s_event_head;
        // Ties the event to a position in the output tap, so it can be found in an exported
        // recording.
        e.tap0_frames = s_taps[AUDIO_TAP_OUTPUT].frames.load(std::memory_order_relaxed);
        e.frame = s_noted_frame;
        e.kind = static_cast<uint16_t>(kind);
        e.zero = 0;
        e.value = static_cast<int32_t>(value);
        e.value2 = value2;
    }
    // The head and the counters below advance even when the ring could not be allocated.
    ++s_event_head;
    switch (kind) {
    case 2:
        ++s_pump_calls;
        s_queue_hiwater = std::max(s_queue_hiwater, value2);
        // The flag lets the first level replace the initial 0, which would otherwise remain the
        // minimum for good. Levels 900, 700 and 1200 give a low of 700 and a high of 1200.
        s_queue_lowwater = s_queue_lowwater_set ? std::min(s_queue_lowwater, value2) : value2;
        s_queue_lowwater_set = true;
        break;
    case 3:
        ++s_pump_skips;
        break;
    case 4:
        ++s_underruns;
        break;
    case 5:
        ++s_mute_events;
        break;
    case 6:
        ++s_fade_in_events;
        break;
    // Other kinds are kept in the ring but have no counter of their own.
    default:
        break;
    }
}

void audio_trace_get_stats(AudioTraceStats* out)
{
    if (out == nullptr) {
        return;
    }
    *out = AudioTraceStats{};
    for (int i = 0; i < AUDIO_TRACE_TAPS; ++i) {
        const Tap& t = s_taps[i];
        // Frames is loaded first, so the counters after it may already include a block that frames
        // does not count yet.
        out->tap[i].frames = t.frames.load(std::memory_order_acquire);
        out->tap[i].nonzero = t.nonzero.load(std::memory_order_relaxed);
        out->tap[i].loud = t.loud.load(std::memory_order_relaxed);
        out->tap[i].peak = t.peak.load(std::memory_order_relaxed);
    }
    out->pump_calls = s_pump_calls;
    out->pump_skips = s_pump_skips;
    out->underruns = s_underruns;
    out->queue_hiwater = static_cast<int32_t>(s_queue_hiwater);
    // A low of 0 can mean an empty queue or that no level has been recorded.
    out->queue_lowwater = s_queue_lowwater_set ? static_cast<int32_t>(s_queue_lowwater) : 0;
    out->mute_events = s_mute_events;
    out->fade_in_events = s_fade_in_events;
    out->event_head = s_event_head;
}

uint64_t audio_trace_tap_total(int tap)
{
    return valid_tap(tap) ? s_taps[tap].frames.load(std::memory_order_acquire) : 0;
}

uint64_t audio_trace_events_total() { return s_event_head; }

uint32_t audio_trace_events_get(AudioTraceEvent* out, uint32_t count)
{
    if (out == nullptr || count == 0 || s_events == nullptr) {
        return 0;
    }
    // Since n is at most the head, the subtraction below cannot go under zero. With a head of 10
    // and n of 3, events 7, 8 and 9 come out, oldest first.
    const uint64_t n = std::min<uint64_t>({count, s_event_head, AUDIO_TRACE_EVENT_ENTRIES});
    for (uint64_t k = 0; k < n; ++k) {
        out[k] = s_events[(s_event_head - n + k) % AUDIO_TRACE_EVENT_ENTRIES];
    }
    return static_cast<uint32_t>(n);
}

// Exports part of a tap through sink: the header first, then the frames. Returns the number of
// frames, or -1 when there is nothing to export or the sink refuses a block; what the sink took
// before that is not undone.
int64_t audio_trace_write_wav(int tap, int64_t start, int64_t count, AudioWavSink sink, void* ctx)
{
    if (!valid_tap(tap) || sink == nullptr) {
        return -1;
    }
    Tap& t = s_taps[tap];
    const uint64_t total = t.frames.load(std::memory_order_acquire);
    const StereoFrame* ring = t.ring.load(std::memory_order_acquire);
    if (total == 0 || ring == nullptr) {
        return -1;
    }
    const uint64_t available = std::min<uint64_t>(total, AUDIO_TRACE_TAP_FRAMES);
    const uint64_t oldest = total - available;
    uint64_t first = 0;
    uint64_t n = 0;
    // A negative start means the oldest frame still held, so a count then takes frames from that
    // end, not the newest. A count below 1 or beyond what is available means all of it.
    if (start < 0) {
        first = oldest;
        n = count >= 1 && static_cast<uint64_t>(count) <= available ? static_cast<uint64_t>(count) : available;
    } else {
        // A start that was already overwritten moves up to the oldest frame. With a ring of 8 and
        // a total of 20 the oldest is 12: start 5 with count 3 yields frames 12 to 14, and start
        // 20 yields -1.
        first = std::max(static_cast<uint64_t>(start), oldest);
        if (first >= total) {
            return -1;
        }
        const uint64_t left = total - first;
        n = count >= 1 && static_cast<uint64_t>(count) <= left ? static_cast<uint64_t>(count) : left;
        n = std::min<uint64_t>(n, AUDIO_TRACE_TAP_FRAMES);
    }

    uint8_t header[WAV_HEADER_BYTES];
    // The header states the final length, so n must be settled before the first byte goes out.
    wav_header(header, static_cast<uint32_t>(n), static_cast<uint32_t>(audio_trace_tap_rate(tap)));
    if (!sink(ctx, header, sizeof header)) {
        return -1;
    }
    for (uint64_t done = 0; done < n;) {
        const uint32_t slot = static_cast<uint32_t>((first + done) % AUDIO_TRACE_TAP_FRAMES);
        // Each run stops at the end of the ring, so a range that wraps takes two sink calls.
        // Frames go out as they lie in memory, which matches the header on a little-endian host.
        const uint64_t run = std::min<uint64_t>(n - done, AUDIO_TRACE_TAP_FRAMES - slot);
        if (!sink(ctx, ring + slot, run * sizeof(StereoFrame))) {
            return -1;
        }
        done += run;
    }
    return static_cast<int64_t>(n);
}

int64_t audio_trace_dump_wav(int tap, const char* path, int64_t start, int64_t count)
{
    // Checked before opening, so a tap without frames does not start a file.
    if (!valid_tap(tap) || path == nullptr || path[0] == '\0' || audio_trace_tap_total(tap) == 0) {
        return -1;
    }
    AtomicFileWriter file;
    if (!file.open(path)) {
        return -1;
    }
    const int64_t n = audio_trace_write_wav(
        tap, start, count,
        [](void* f, const void* data, size_t size) { return static_cast<AtomicFileWriter*>(f)->write(data, size); },
        &file);
    // The commit runs after the complete export succeeded, and a failed commit also reports -1.
    return n >= 0 && file.commit() ? n : -1;
}
