// Scripted widescreen hooks, so the decoder's widescreen steps can be seen; the defaults answer as
// widescreen off does. The display-size helpers and the corner test stay the real ones.
#include "tests/gpu/gp0/gp0_test_util.h"

FakeWs g_ws;
std::vector<std::vector<int>> g_ws_calls;

void reset_fake_ws()
{
    g_ws = FakeWs{};
    g_ws_calls.clear();
}

namespace gpu_impl {

int ws_disp_x() { return g_ws.disp_x; }
int ws_nw_offset() { return g_ws.nw_offset; }
int ws_local_viewport_draw_target(int*) { return 0; }
int ws_display_viewport_draw_target(int*) { return 0; }
int ws_fb_has_base(int x) { return x == g_ws.fb_base ? 1 : 0; }

int ws_tagged_anchor(int* anchor)
{
    if (g_ws.tagged) {
        *anchor = g_ws.anchor;
    }
    return g_ws.tagged;
}

int ws_sprt_fixed_transform(int* x, int y, int size)
{
    g_ws_calls.push_back({WS_SPRT, *x, y, size});
    if (g_ws.sprt_width != 0) {
        *x = g_ws.sprt_x;
    }
    return g_ws.sprt_width;
}

int ws_nw_hud_shift(int x, int w)
{
    g_ws_calls.push_back({WS_HUD, x, w});
    return g_ws.hud_shift;
}

}  // namespace gpu_impl
