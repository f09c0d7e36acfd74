/*
 * Records a few clock stamps per host frame in a fixed ring and condenses them into JSON.
 * latency_ring_frame_begin claims the next slot and stamps its input; marks and restamps then go
 * to the newest slot, so they do nothing until a frame has begun. The summary and the dump walk
 * the newest frames, skip those whose slot a later frame has taken, and convert clock ticks to
 * microseconds.
 */
#include "runtime/core/latency_ring.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/core/json_text.h"

namespace {

// Stamps are in ticks of s_now, and 0 means "not recorded"; the statistics and the dump both rely
// on that.
struct LatencySlot {
    uint64_t input;
    uint64_t paced;
    uint64_t swap_begin;
    uint64_t swap_end;
    uint64_t frame;   // the frame that owns the slot
};

// Works as a remainder because the ring size is a power of two: frame 4100 lands in slot 4.
constexpr uint64_t kIndexMask = LATENCY_RING_FRAMES - 1;
constexpr int kDefaultSummaryFrames = 240;
constexpr int kDefaultDumpFrames = 120;
constexpr size_t kDumpRecordRoom = 128;

uint64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

LatencySlot* s_ring = nullptr;    // allocated with the first frame
// Shared by the statistics and sorted in place, so one must be written out before the next is
// collected.
double* s_scratch = nullptr;      // the samples of one statistic
// Also the number the next frame gets; the newest frame is s_head - 1.
uint64_t s_head = 0;              // frames begun
char s_backend[16] = "?";
int s_present_mode = 1;
uint64_t (*s_now)() = monotonic_ns;
double s_ticks_per_second = 1e9;

// At 1e9 ticks per second a tick is 0.001 us. A rate that is not positive counts as one tick per
// second, which avoids dividing by zero.
double us_per_tick() { return s_ticks_per_second > 0 ? 1e6 / s_ticks_per_second : 1e6; }

// With s_head at 5000, frame 900 shares slot 900 with frame 4996; the slot holds 4996, so frame
// 900 is no longer valid.
bool valid(uint64_t frame) { return s_ring && frame < s_head && s_ring[frame & kIndexMask].frame == frame; }

// The oldest frame of the newest `frames`; older ones have lost their slots anyway.
uint64_t window_start(int frames)
{
    // Callers replace counts of 0 or less first, since a negative one would turn huge in the cast.
    const uint64_t n = std::min<uint64_t>({static_cast<uint64_t>(frames), s_head, LATENCY_RING_FRAMES});
    return s_head - n;
}

LatencySlot* newest()
{
    return s_ring && s_head > 0 ? &s_ring[(s_head - 1) & kIndexMask] : nullptr;
}

void write_stat(JsonText& out, const char* name, double* samples, int n)
{
    // With no samples the zeros are written and the array is not touched, so it may be null.
    double mean = 0, lo = 0, hi = 0, p50 = 0, p95 = 0;
    if (n > 0) {
        std::sort(samples, samples + n);
        double sum = 0;
        for (int i = 0; i < n; ++i) {
            sum += samples[i];
        }
        mean = sum / n;
        lo = samples[0];
        hi = samples[n - 1];
        // Truncated rank in the sorted samples: for n = 10, p50 takes index 5 and p95 index 9.
        p50 = samples[static_cast<int>(0.5 * n)];
        p95 = samples[static_cast<int>(0.95 * n)];
    }
    out.printf("\"%s\":{\"mean_us\":%.1f,\"min_us\":%.1f,\"max_us\":%.1f,\"p50_us\":%.1f,\"p95_us\":%.1f,\"n\":%d}",
               name, mean, lo, hi, p50, p95, n);
}

// Samples of `later - earlier` over the window, where both stamps exist and are in order.
int collect_span(uint64_t start, uint64_t LatencySlot::*earlier, uint64_t LatencySlot::*later)
{
    int n = 0;
    for (uint64_t f = start; f < s_head; ++f) {
        if (!valid(f)) {
            continue;
        }
        const LatencySlot& s = s_ring[f & kIndexMask];
        // The order test also keeps the unsigned difference from wrapping, for example when input
        // was restamped after pacing ended.
        if (s.*earlier != 0 && s.*later != 0 && s.*earlier <= s.*later) {
            s_scratch[n++] = static_cast<double>(s.*later - s.*earlier) * us_per_tick();
        }
    }
    return n;
}

int collect_frame_period(uint64_t start)
{
    int n = 0;
    // A period needs the frame before it, so a window of 240 frames gives at most 239 samples.
    for (uint64_t f = start + 1; f < s_head; ++f) {
        if (!valid(f) || !valid(f - 1)) {
            continue;
        }
        const uint64_t before = s_ring[(f - 1) & kIndexMask].input;
        const uint64_t now = s_ring[f & kIndexMask].input;
        if (before != 0 && before <= now) {
            s_scratch[n++] = static_cast<double>(now - before) * us_per_tick();
        }
    }
    return n;
}

}  // namespace

void latency_ring_frame_begin()
{
    if (!s_ring) {
        s_ring = static_cast<LatencySlot*>(std::calloc(LATENCY_RING_FRAMES, sizeof(LatencySlot)));
        // On failure s_head stays put, so the next frame simply tries again.
        if (!s_ring) {
            return;
        }
    }
    LatencySlot& slot = s_ring[s_head & kIndexMask];
    // Clears the stamps of the slot's former frame; a mark that never comes then reads as missing.
    slot = LatencySlot{};
    slot.frame = s_head;
    const uint64_t t = s_now();
    ++s_head;
    slot.input = t;
}

void latency_ring_mark(int k)
{
    LatencySlot* slot = newest();
    if (!slot) {
        return;
    }
    switch (k) {
    case 1:
        slot->paced = s_now();
        break;
    case 2:
        slot->swap_begin = s_now();
        break;
    case 3:
        slot->swap_end = s_now();
        break;
    default:
        break;
    }
}

void latency_ring_restamp_input()
{
    if (LatencySlot* slot = newest()) {
        // This shifts the neighbouring frame periods too, as they are measured between input
        // stamps.
        slot->input = s_now();
    }
}

void latency_ring_set_backend(const char* name)
{
    if (!name) {
        return;
    }
    std::strncpy(s_backend, name, sizeof(s_backend) - 1);
    s_backend[sizeof(s_backend) - 1] = '\0';
}

void latency_ring_set_present_mode(int mode) { s_present_mode = mode; }

void latency_ring_set_time_source(uint64_t (*now)(), double ticks_per_second)
{
    // A null clock restores the default rate as well. Stamps already in the ring are not
    // converted.
    s_now = now ? now : monotonic_ns;
    s_ticks_per_second = now ? ticks_per_second : 1e9;
}

void latency_ring_reset_for_test()
{
    std::free(s_ring);
    s_ring = nullptr;
    std::free(s_scratch);
    s_scratch = nullptr;
    s_head = 0;
    std::snprintf(s_backend, sizeof s_backend, "?");
    s_present_mode = 1;
    latency_ring_set_time_source(nullptr, 0);
}

int latency_ring_summary_json(char* buf, size_t size, int frames)
{
    JsonText out(buf, size);
    out.printf("{\"backend\":\"%s\",\"present_mode\":%d,\"frames\":%llu,", s_backend, s_present_mode,
               static_cast<unsigned long long>(s_head));
    if (!s_scratch && s_ring) {
        s_scratch = static_cast<double*>(std::calloc(LATENCY_RING_FRAMES, sizeof(double)));
    }
    const uint64_t start = window_start(frames <= 0 ? kDefaultSummaryFrames : frames);
    // Without the scratch array each statistic is still written, with n = 0, so the JSON keeps its
    // shape.
    const bool can = s_scratch != nullptr;
    write_stat(out, "frame_period", s_scratch, can ? collect_frame_period(start) : 0);
    out.append(",");
    write_stat(out, "input_to_swap", s_scratch, can ? collect_span(start, &LatencySlot::input, &LatencySlot::swap_begin) : 0);
    out.append(",");
    write_stat(out, "swap_block", s_scratch, can ? collect_span(start, &LatencySlot::swap_begin, &LatencySlot::swap_end) : 0);
    out.append(",");
    write_stat(out, "input_to_paced", s_scratch, can ? collect_span(start, &LatencySlot::input, &LatencySlot::paced) : 0);
    out.append("}");
    return out.length();
}

int latency_ring_dump_json(char* buf, size_t size, int frames)
{
    JsonText out(buf, size);
    out.append("[");
    const uint64_t start = window_start(frames <= 0 ? kDefaultDumpFrames : frames);
    const double scale = us_per_tick();
    bool first = true;
    uint64_t base = 0;
    for (uint64_t f = start; f < s_head; ++f) {
        if (!valid(f)) {
            continue;
        }
        const LatencySlot& s = s_ring[f & kIndexMask];
        if (first) {
            // The first frame's input is time zero. Differences are taken as signed, so an earlier
            // stamp comes out negative, while a missing one is -1.
            base = s.input;
        }
        auto at = [&](uint64_t t) {
            return t == 0 ? -1.0 : static_cast<double>(static_cast<int64_t>(t - base)) * scale;
        };
        out.printf("%s{\"f\":%llu,\"input\":%.1f,\"paced\":%.1f,\"swap_begin\":%.1f,\"swap_end\":%.1f}",
                   first ? "" : ",", static_cast<unsigned long long>(f), at(s.input), at(s.paced),
                   at(s.swap_begin), at(s.swap_end));
        first = false;
        // Frames go out oldest first, so a buffer that runs short loses the newest ones.
        if (out.room() < kDumpRecordRoom) {
            break;
        }
    }
    out.append("]");
    return out.length();
}
