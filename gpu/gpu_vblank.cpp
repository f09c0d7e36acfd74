// The GPU's vblank tick, where every host frame begins, and the deferred present.
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_neighbours.h"
#include "runtime/core/clock_devices.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "sio/sio.h"

namespace {

// Runs once per guest vblank: it flips the interlace field, closes the frame's draw-offset and
// split-screen records, raises the vblank interrupt and then deals with the host present. Outside
// netplay the callback runs at once; under netplay the tick only leaves a present pending, and
// gpu_vblank_flush_present runs it later, when no exception or hold condition stands in the way.
// The pending count and the flushing guard are the state that the tick, arm, clear and flush
// functions share.
constexpr int32_t DOFF_MIN_NONE = 0x7FFFFFFF;
constexpr int32_t DOFF_MAX_NONE = -0x7FFFFFFF;
constexpr uint8_t AGE_NEVER = 255;

// The game's frame loop at these points must not be interrupted by a deferred present.
constexpr uint32_t FRAME_LOOP_HOLD_PC_A = 0x8006CD54u;
constexpr uint32_t FRAME_LOOP_HOLD_PC_B = 0x800768C8u;

void (*s_vblank_callback)() = nullptr;
int32_t s_present_pending = 0;
int32_t s_flushing_present = 0;

void fold_draw_offset_stats()
{
    // A frame that counted nothing leaves the published figures alone, so they describe the latest
    // frame with a nonzero count.
    if (g_doff_cnt_this != 0) {
        g_doff_cnt_last = g_doff_cnt_this;
        g_doff_min_last = g_doff_min_this;
        g_doff_max_last = g_doff_max_this;
    }
    g_doff_min_this = DOFF_MIN_NONE;
    g_doff_max_this = DOFF_MAX_NONE;
    g_doff_cnt_this = 0;
}

// Saturates instead of wrapping: 254 becomes 255, which is AGE_NEVER and stays there. A wrap to 0
// would read as drawn this frame.
uint8_t older(uint8_t age) { return age == AGE_NEVER ? AGE_NEVER : static_cast<uint8_t>(age + 1); }

void age_split_trace()
{
    using namespace gpu_impl;
    const SplitTrace& t = split_trace_this;
    split_trace_last = t;
    // A frame with display_w 0 is not a layout change: it takes the ageing branch and the
    // remembered size survives.
    if (t.display_w != 0 && (t.display_w != split_recent_display_w || t.display_h != split_recent_display_h)) {
        // A new layout: what was seen under the old one says nothing about this one.
        split_recent_left_age = split_recent_right_age = AGE_NEVER;
        split_recent_display_w = t.display_w;
        split_recent_display_h = t.display_h;
        if (t.left) {
            split_recent_left_age = 0;
        }
        if (t.right) {
            split_recent_right_age = 0;
        }
    } else {
        split_recent_left_age = t.left ? 0 : older(split_recent_left_age);
        split_recent_right_age = t.right ? 0 : older(split_recent_right_age);
    }
    // t refers to split_trace_this, so this reset has to follow every use of t.
    split_trace_this = SplitTrace{};
}

bool present_must_wait()
{
    if (sio_hold_present_for_card()) {
        return true;
    }
    // The first source with a nonzero PC decides; the next is asked only after a 0.
    uint32_t pc = psx_compiled_irq_resume_pc();
    if (pc == 0) {
        pc = psx_last_irq_check_pc();
    }
    if (pc == 0) {
        pc = psx_netplay_rb_sticky_bb_pc();
    }
    return pc == FRAME_LOOP_HOLD_PC_A || pc == FRAME_LOOP_HOLD_PC_B;
}

}  // namespace

int32_t g_doff_min_this = DOFF_MIN_NONE, g_doff_max_this = DOFF_MAX_NONE;
uint32_t g_doff_cnt_this = 0;
int32_t g_doff_min_last = DOFF_MIN_NONE, g_doff_max_last = DOFF_MAX_NONE;
uint32_t g_doff_cnt_last = 0;

namespace gpu_impl {

SplitTrace split_trace_this = {}, split_trace_last = {};
uint16_t split_recent_display_w = 0, split_recent_display_h = 0;
uint8_t split_recent_left_age = AGE_NEVER, split_recent_right_age = AGE_NEVER;

void split_trace_reset()
{
    split_trace_this = split_trace_last = SplitTrace{};
    split_recent_display_w = split_recent_display_h = 0;
    split_recent_left_age = split_recent_right_age = AGE_NEVER;
}

}  // namespace gpu_impl

void gpu_vblank_tick()
{
    using gpu_impl::g_gpu;
    // Taken before the toggle, so interlace_field receives the old lcf, the opposite of what lcf
    // holds afterwards.
    const int32_t field = g_gpu.lcf;
    g_gpu.lcf ^= 1;
    if (g_gpu.vertical_interlace) {
        g_gpu.interlace_field = field;
    }
    fold_draw_offset_stats();
    age_split_trace();
    g_gpu.gpustat_poll_count = 0;
    mod_runtime_on_vblank();
    clock_sio_card_unstick_pump();
    psx_irq_raise(PSX_IRQ_VBLANK, 0);
    if (s_vblank_callback == nullptr) {
        return;
    }
    if (!psx_netplay_active()) {
        s_vblank_callback();
    } else if (s_present_pending <= 0) {
        s_present_pending = 1;
    }
}

void gpu_set_vblank_callback(void (*fn)()) { s_vblank_callback = fn; }

int gpu_vblank_arm_deferred_present()
{
    // The caller gets the count from before arming, so 0 means that this call armed the present.
    const int32_t before = s_present_pending;
    if (before <= 0) {
        s_present_pending = 1;
    }
    return before;
}

int gpu_vblank_present_pending() { return s_present_pending > 0 ? 1 : 0; }

void gpu_vblank_clear_deferred_present()
{
    s_present_pending = 0;
    s_flushing_present = 0;
}

void gpu_vblank_release_present_flush_guard() { s_flushing_present = 0; }

int gpu_vblank_flush_present()
{
    // The guard stops a callback that calls back into this function from nesting another present.
    if (s_flushing_present || s_present_pending < 1 || psx_get_in_exception()) {
        return s_present_pending;
    }
    if (psx_netplay_active() && present_must_wait()) {
        return s_present_pending;
    }
    s_flushing_present = 1;
    while (s_vblank_callback != nullptr && s_present_pending >= 1) {
        // Counted down before the call, so a present armed by the callback itself is kept: 1 drops
        // to 0, the callback arms 1 again, and the loop runs once more.
        --s_present_pending;
        s_vblank_callback();
    }
    // With no callback left to serve it, a pending present is dropped rather than reported
    // forever.
    if (s_vblank_callback == nullptr && s_present_pending > 0) {
        s_present_pending = 0;
    }
    s_flushing_present = 0;
    return s_present_pending;
}
