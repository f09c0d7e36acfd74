// Native-wide drawing targets: which framebuffer's wide copy the renderer draws into, the split
// local viewport of a side-by-side split screen (switched by the netplay front code only), and the
// margins cleared when the game blanks the display.
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws.h"

namespace gpu_impl {

// Slot 0 shows the left half on this machine, slot 1 the right.
int ws_local_viewport_cfg = 0, ws_local_viewport_slot = 0;

namespace {

// A half of the display counts as drawn while its draw area was seen within this many frames.
constexpr uint8_t SPLIT_RECENT_FRAMES = 8;

struct LocalLayout {
    bool in_use;  // the split is shown and this machine shows one half of it
    bool valid;   // ... and the half gains width from the target aspect
    // In pixels; wide_w is half plus extra on both sides, and origin is the left edge of the half
    // within the framebuffer.
    int origin, half, wide_w, extra;
};

// Both halves must have been drawn recently, so a full-screen menu that leaves one of them idle
// ends the split.
bool split_recent()
{
    return split_recent_left_age <= SPLIT_RECENT_FRAMES && split_recent_right_age <= SPLIT_RECENT_FRAMES;
}

LocalLayout local_layout()
{
    LocalLayout l{};
    // A failed condition returns the zeroed layout, neither in use nor valid.
    if (!ws_local_viewport_cfg || ws_mode != 2 || 3 * int64_t(ws_cfg_num) <= 4 * int64_t(ws_cfg_den) ||
        !split_recent()) {
        return l;
    }
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    // An odd width cannot be cut into two equal halves, so it is refused along with blanked,
    // 24-bit and empty displays.
    if (info.disabled || info.depth24 || info.width <= 1 || (info.width & 1) != 0 || info.height == 0) {
        return l;
    }
    l.in_use = true;
    l.half = info.width / 2;
    // Each half is to fill a whole screen of the target aspect, so its width comes from the
    // height. At 240 lines and 16:9 this is (3840 + 4) / 9 = 427; a half of 160 gives e = 267,
    // extra = 133 and wide_w = 426.
    const int64_t wide = (int64_t(info.height) * ws_cfg_num + ws_cfg_den / 2) / ws_cfg_den;
    const int e = static_cast<int>((wide > l.half ? wide : l.half) - l.half);
    // A gain of one pixel cannot be shared between two sides, so it leaves the layout in use but
    // not valid.
    l.valid = e > 1;
    l.extra = e / 2;
    l.wide_w = l.half + 2 * l.extra;
    l.origin = info.display_x + (ws_local_viewport_slot ? l.half : 0);
    return l;
}

// The draw area meets the rectangle [x, x + w) x [y, y + h).
bool draw_area_meets(int x, int y, int w, int h)
{
    const GpuState& g = g_gpu;
    // The right and bottom edges of the draw area are inclusive, hence >= there and < on the other
    // side.
    return g.draw_area_right >= x && g.draw_area_left < x + w && g.draw_area_bottom >= y && g.draw_area_top < y + h;
}

}  // namespace

// The outputs are filled whenever the split is in use, even if the return value is 0 because no
// width is gained. Callers must test the result or restore their own defaults. Each pointer may be
// null.
int ws_local_viewport_layout(int* origin, int* half, int* wide_w, int* extra)
{
    if (!ws_local_viewport_cfg) {
        return 0;
    }
    const LocalLayout l = local_layout();
    if (l.in_use) {
        if (origin != nullptr) {
            *origin = l.origin;
        }
        if (half != nullptr) {
            *half = l.half;
        }
        if (wide_w != nullptr) {
            *wide_w = l.wide_w;
        }
        if (extra != nullptr) {
            *extra = l.extra;
        }
    }
    return l.valid ? 1 : 0;
}

// Unlike ws_local_viewport_layout, this reports a split that gains no width, with an extra of 0.
int ws_local_viewport_in_use(int* extra)
{
    if (!ws_local_viewport_cfg) {
        return 0;
    }
    const LocalLayout l = local_layout();
    if (l.in_use && extra != nullptr) {
        *extra = l.extra;
    }
    return l.in_use ? 1 : 0;
}

int ws_disp_x()
{
    int origin = 0;
    return ws_local_viewport_layout(&origin, nullptr, nullptr, nullptr) ? origin : 0;
}

// Picks this machine's half only while the draw area touches it, so drawing confined to the other
// player's half gets no wide target.
int ws_local_viewport_draw_target(int* x)
{
    if (!ws_local_viewport_cfg || !ws_native_wide_active()) {
        return 0;
    }
    const LocalLayout l = local_layout();
    if (!l.valid) {
        return 0;
    }
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    if (!draw_area_meets(l.origin, info.display_y, l.half, info.height)) {
        return 0;
    }
    *x = l.origin;
    return 1;
}

// The counterpart for a full display: the draw area must touch the picture now on show, which
// fails while the game draws into a separate back buffer.
int ws_display_viewport_draw_target(int* x)
{
    if (!ws_native_wide_active()) {
        return 0;
    }
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    if (info.disabled || info.depth24 || info.width <= 0 || info.height <= 0 ||
        !draw_area_meets(info.display_x, info.display_y, info.width, info.height)) {
        return 0;
    }
    *x = info.display_x;
    return 1;
}

int ws_fb_has_base(int x)
{
    for (int i = 0; i < ws_fb_n; ++i) {
        if (ws_fb_base[i] == static_cast<uint32_t>(x)) {
            return 1;
        }
    }
    return 0;
}

void ws_nw_sync_target()
{
    if (!ws_native_wide_active()) {
        gr_wide_disable_target();
        return;
    }
    const int g = ws_nw_offset();
    int wide_w = 0;
    // Recomputed on failure, because the layout call may have left the plain half width in wide_w.
    if (!ws_local_viewport_layout(nullptr, nullptr, &wide_w, nullptr)) {
        wide_w = ws_disp_w() + 2 * g;
    }
    // The size is set before a target is chosen below; 320 pixels at 16:9 give a width of 426 with
    // 53 on each side.
    gr_wide_configure(wide_w, g);
    int target = 0;
    bool found = ws_local_viewport_draw_target(&target) != 0;
    // With the split switched on there is no fallback, so the other half's drawing disables the
    // target. Otherwise the displayed area is tried first, then a draw area whose left edge is a
    // recorded framebuffer base, as when drawing a back buffer.
    if (!found && !ws_local_viewport_cfg) {
        found = ws_display_viewport_draw_target(&target) != 0;
        if (!found && ws_fb_has_base(g_gpu.draw_area_left)) {
            target = g_gpu.draw_area_left;
            found = true;
        }
    }
    if (found) {
        gr_wide_set_target(target);
    } else {
        gr_wide_disable_target();
    }
}

void ws_note_display_blanked()
{
    if (!ws_clear_reveal || ws_mode != 2) {
        return;
    }
    // Covers each recorded framebuffer, not just the one on display, so old margins do not
    // reappear after a buffer swap.
    for (int i = 0; i < ws_fb_n; ++i) {
        gr_wide_clear_margins(static_cast<int>(ws_fb_base[i]), 0, 512, 0, 3);
    }
}

void ws_target_reset_for_tests() { ws_local_viewport_cfg = ws_local_viewport_slot = 0; }

}  // namespace gpu_impl

using namespace gpu_impl;

// Any slot other than 1 means the left half. The target is chosen again at once, so the switch
// does not wait for the next change of draw area.
void gpu_ws_set_netplay_local_viewport(int on, int slot)
{
    ws_local_viewport_cfg = on != 0;
    ws_local_viewport_slot = slot == 1;
    ws_nw_sync_target();
}

int gpu_ws_netplay_local_viewport_width()
{
    int half = 0, wide_w = 0;
    // 0 means that no widened half is available.
    return ws_local_viewport_layout(nullptr, &half, &wide_w, nullptr) && wide_w > half ? wide_w : 0;
}

int gpu_ws_netplay_local_viewport_base_x() { return ws_disp_x(); }

int gpu_last_frame_vertical_split_screen() { return split_recent() ? 1 : 0; }

void gpu_vertical_split_debug(int* split, int* left_age, int* right_age)
{
    if (split != nullptr) {
        *split = split_recent() ? 1 : 0;
    }
    if (left_age != nullptr) {
        *left_age = split_recent_left_age;
    }
    if (right_age != nullptr) {
        *right_age = split_recent_right_age;
    }
}
