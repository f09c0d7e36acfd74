// Widescreen is not built yet: the mode stays 0 and every hook answers "nothing to adjust", which
// is also what the real hooks answer in mode 0. The widescreen module replaces this file; the
// display-size helpers, the display-origin test and the corner test below are already in their
// final form and move with it.
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"

namespace gpu_impl {

int ws_mode = 0;
int ws_xnum = 1, ws_xden = 1;
uint32_t ws_anchor_addr = 0;
int ws_hud_sprt = 0;
int ws_nw_backdrop = 0;

int gpu_ws_present_native_43() { return 0; }

// Outside the split local viewport: the width of the display record.
int ws_disp_w()
{
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    return info.width;
}

int ws_display_height()
{
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    return info.height != 0 ? info.height : 240;
}

int ws_disp_x() { return 0; }
int ws_nw_offset() { return 0; }

int ws_local_viewport_layout(int*, int*, int*, int*) { return 0; }
int ws_local_viewport_draw_target(int*) { return 0; }
int ws_display_viewport_draw_target(int*) { return 0; }
int ws_fb_has_base(int x)
{
    for (int i = 0; i < ws_fb_n; ++i) {
        if (ws_fb_base[i] == static_cast<uint32_t>(x)) {
            return 1;
        }
    }
    return 0;
}

// Outside native-wide mode no drawing goes to a wide copy.
void ws_nw_sync_target() { gr_wide_disable_target(); }

int ws_precise_nclip_configured() { return 0; }

int psx_ws_prim_is_tagged() { return 0; }
int ws_tagged_anchor(int*) { return 0; }
int ws_sprt_fixed_transform(int*, int, int) { return 0; }
int ws_auto_ui_transform_rect(int*, int, int*, int) { return 0; }
int ws_auto_ui_transform_quad(int*, int*) { return 0; }
void ws_nw_backdrop_stretch_quad(int*, int*) {}
int ws_nw_hud_shift(int, int) { return 0; }

int ws_axis_aligned_quad(const int xs[4], const int ys[4])
{
    int x_lo = xs[0], x_hi = xs[0], y_lo = ys[0], y_hi = ys[0];
    for (int i = 1; i < 4; ++i) {
        x_lo = xs[i] < x_lo ? xs[i] : x_lo;
        x_hi = xs[i] > x_hi ? xs[i] : x_hi;
        y_lo = ys[i] < y_lo ? ys[i] : y_lo;
        y_hi = ys[i] > y_hi ? ys[i] : y_hi;
    }
    if (x_lo == x_hi || y_lo == y_hi) {
        return 0;
    }
    int corners = 0;  // one bit per corner: bit 0 = right, bit 1 = bottom
    for (int i = 0; i < 4; ++i) {
        const bool on_x = xs[i] == x_lo || xs[i] == x_hi, on_y = ys[i] == y_lo || ys[i] == y_hi;
        if (!on_x || !on_y) {
            return 0;
        }
        corners |= 1 << ((xs[i] == x_hi ? 1 : 0) | (ys[i] == y_hi ? 2 : 0));
    }
    return corners == 0xF ? 1 : 0;
}

void ws_note_gp0_command(uint32_t) {}

}  // namespace gpu_impl

// Without the squash the GTE's NCLIP never uses precise vertices.
int gpu_ws_precise_nclip_enabled() { return 0; }
