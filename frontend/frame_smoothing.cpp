/*
 * Filters the staged picture in place, in two independent ways that each keep a copy of the last
 * unfiltered picture. Smoothing compares every new picture with its held one: an identical picture
 * arms a flag, and the next different picture is averaged with the held one if the flag is set and
 * no scene cut is found. The frame blend averages without looking at content, as long as the pixel
 * count stays the same. State lives in file-level variables, so calls must come in display order.
 */
#include "frontend/frame_smoothing.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/core/psx_env.h"
#include "runtime/core/psx_log.h"

int g_smooth_60fps = 0;

namespace {

// While valid is 0 the other picture fields mean nothing. repeat_seen says the held picture has
// already come twice in a row, which is what allows the next change to be blended.
struct Smooth60State {
    std::vector<uint32_t> prev;  // capacity kept across resets
    uint64_t hash = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t valid = 0;
    uint8_t repeat_seen = 0;
    uint8_t announced = 0;  // never reset: the message is printed once per run
};
Smooth60State g_smooth_60_state;

int s_blend_cfg = -1;
int s_prev_px = 0;
uint32_t s_prev_buf[FRAME_BLEND_MAX_PIXELS];

constexpr uint64_t kHashSeed = 0x14650FB0739D0383ull;
constexpr uint64_t kHashPrime = 0x100000001B3ull;
// The hash and the cut test look at about this many pixels.
constexpr size_t kSamples = 4096;
// A sample changed a lot when its channels moved by more than this in sum...
constexpr uint32_t kBigChange = 320;
// ...and a cut is when most samples did and the mean change is above this.
constexpr uint64_t kCutMean = 360;

// 320x240 is 76800 pixels, so the stride is 18 and 4267 pixels are read. Below 8192 pixels the
// stride is 1 and every pixel counts.
size_t sample_stride(size_t n)
{
    const size_t s = n / kSamples;
    return s > 0 ? s : 1;
}

uint64_t picture_hash(const uint32_t* px, size_t n)
{
    const size_t stride = sample_stride(n);
    uint64_t h = kHashSeed;
    for (size_t i = 0; i < n; i += stride) {
        h = (h ^ px[i]) * kHashPrime;
    }
    return (h ^ uint64_t(n)) * kHashPrime;
}

// Sum of the three colour differences, 0 to 765; the top byte is ignored.
uint32_t channel_distance(uint32_t a, uint32_t b)
{
    uint32_t d = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const int ca = int(a >> shift & 0xFF), cb = int(b >> shift & 0xFF);
        d += uint32_t(ca > cb ? ca - cb : cb - ca);
    }
    return d;
}

bool is_scene_cut(const uint32_t* held, const uint32_t* px, size_t n)
{
    const size_t stride = sample_stride(n);
    uint64_t samples = 0, big = 0, sum = 0;
    for (size_t i = 0; i < n; i += stride) {
        const uint32_t d = channel_distance(held[i], px[i]);
        sum += d;
        big += d > kBigChange;
        ++samples;
    }
    // Cross-multiplied to avoid division: with 4267 samples, at least 3201 must have changed a
    // lot, and the mean must also exceed kCutMean.
    return 4 * big > 3 * samples && sum > kCutMean * samples;
}

// Halving before adding keeps each channel within its byte, and the mask drops the bit shifted in
// from the channel above. Two odd values lose one: 255 and 255 give 254.
inline uint32_t average(uint32_t a, uint32_t b) { return 0xFF000000u | ((a >> 1 & 0x7F7F7F) + (b >> 1 & 0x7F7F7F)); }

void smooth_reset()
{
    Smooth60State& s = g_smooth_60_state;
    s.prev.clear();
    s.hash = 0;
    s.width = 0;
    s.height = 0;
    s.valid = 0;
    s.repeat_seen = 0;
}

// Holds a copy of the picture; false (and nothing held) when memory runs out.
bool hold_copy(const uint32_t* px, size_t n)
{
    try {
        g_smooth_60_state.prev.assign(px, px + n);
    } catch (const std::bad_alloc&) {
        smooth_reset();
        return false;
    }
    return true;
}

}  // namespace

void smooth_60_present(uint32_t* pixels, int width, int height, int eligible)
{
    Smooth60State& s = g_smooth_60_state;
    const size_t n = width > 0 && height > 0 ? size_t(width) * size_t(height) : 0;
    if (!eligible || !pixels || !g_smooth_60fps || n == 0) {
        if (s.valid) {
            smooth_reset();
        }
        return;
    }
    const uint64_t hash = picture_hash(pixels, n);
    // The size is checked before the comparisons below, which read n pixels from the held copy.
    if (!s.valid || s.width != uint32_t(width) || s.height != uint32_t(height)) {
        if (!hold_copy(pixels, n)) {
            return;
        }
        s.hash = hash;
        s.width = uint32_t(width);
        s.height = uint32_t(height);
        s.valid = 1;
        s.repeat_seen = 0;
        return;
    }
    uint32_t* held = s.prev.data();
    // The hash rejects most changes cheaply, but it only samples, so equality needs the full
    // compare.
    if (hash == s.hash && std::memcmp(held, pixels, n * sizeof(uint32_t)) == 0) {
        s.repeat_seen = 1;
        return;
    }
    if (s.repeat_seen && !is_scene_cut(held, pixels, n)) {
        s.repeat_seen = 0;
        s.hash = hash;
        if (!s.announced) {
            s.announced = 1;
            psx_log("60 FPS smoothing active (guest timing preserved)");
        }
        for (size_t i = 0; i < n; ++i) {
            const uint32_t cur = pixels[i];
            pixels[i] = average(held[i], cur);
            // The held copy takes the unblended pixel; otherwise the second copy of this picture
            // would not match and the repeat would be missed.
            held[i] = cur;
        }
        return;
    }
    s.repeat_seen = 0;
    s.hash = hash;
    std::memcpy(held, pixels, n * sizeof(uint32_t));
}

void frame_blend_sdl(uint32_t* pixels, int width, int height)
{
    if (!psx_env_switch(&s_blend_cfg, "PSX_FRAME_BLEND", PsxSwitchRule::OnlyWhenOne) || !pixels || width <= 0 ||
        height <= 0) {
        return;
    }
    const int64_t n = int64_t(width) * height;
    // s_prev_buf has a fixed size, so a larger picture is left alone and the held one stays.
    if (n > FRAME_BLEND_MAX_PIXELS) {
        return;
    }
    if (n == s_prev_px) {
        for (int64_t i = 0; i < n; ++i) {
            const uint32_t cur = pixels[i];
            pixels[i] = average(cur, s_prev_buf[i]);
            s_prev_buf[i] = cur;
        }
        return;
    }
    std::memcpy(s_prev_buf, pixels, size_t(n) * sizeof(uint32_t));
    s_prev_px = int(n);
}

void frame_smoothing_reset_for_tests()
{
    smooth_reset();
    s_prev_px = 0;
}

void frame_smoothing_new_run_for_tests()
{
    frame_smoothing_reset_for_tests();
    g_smooth_60_state.announced = 0;
}
