// The image-warm pre-loader: a few small libraries of the boot text region are loaded once on a
// background thread, some seconds after start, so that the operating system has their files at
// hand when region loading loads them for real. It only warms; it never registers anything.
#pragma once

#include <atomic>
#include <cstdint>

enum : int32_t {
    OVERLAY_WARM_IDLE = 0,
    OVERLAY_WARM_QUEUED = 1,
    OVERLAY_WARM_LOADED = 2,  // a handle is held
    OVERLAY_WARM_CANCELLED = 3,
    OVERLAY_WARM_FAILED = -1,
};

extern std::atomic<int32_t> g_overlay_image_warm_pending;  // queued or being loaded
extern std::atomic<int32_t> g_overlay_image_warm_loaded;   // successful pre-loads

// Off switches it off; the thread waits until `not_before_ms` on the monotonic millisecond clock.
void overlay_image_warm_configure(bool enabled, int64_t not_before_ms);
// Queues the small libraries of the boot text region and starts the thread.
void overlay_image_warm_seed_boot_text();
// Whoever loads or refuses a library afterwards: a queued slot is cancelled, a held handle
// released.
void overlay_image_warm_cancel(int cache_index);
void overlay_image_warm_release(int cache_index);
// The candidate table is full: nothing more is worth warming, and held libraries are let go.
void overlay_image_warm_drop_all();
bool overlay_image_warm_capacity_dropped();
int32_t overlay_image_warm_state(int cache_index);
// The entries at a and b swap places in the cache index: their slots are cancelled and released
// first, so no slot follows the wrong library.
void overlay_image_warm_forget_pair(int a, int b);

// Milliseconds of the monotonic clock.
int64_t overlay_monotonic_ms();

// Stops the thread (waiting for it) and clears every slot.
void overlay_image_warm_reset();
// Tests: lets a waiting thread start now.
void overlay_image_warm_start_now_for_test();
