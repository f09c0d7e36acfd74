// The widescreen rules that are not built yet: automatic UI recognition, backdrop classification
// and backdrop stretching. Until they are, each answers as it would with its option off: no
// command is recognised as UI or backdrop and nothing is changed. Their own module replaces this
// file.
#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws.h"

int g_ws_tex_edge_pct = 0;

int psx_ws_prim_in_backdrop() { return 0; }
int gpu_ws_nw_flat_backdrop_enabled() { return 0; }
void psx_ws_dbg_gate_frame_snapshot() {}

namespace gpu_impl {

int ws_nw_backdrop = 0;

int ws_auto_ui_transform_rect(int*, int, int*, int) { return 0; }
int ws_auto_ui_transform_quad(int*, int*) { return 0; }
void ws_auto_ui_reset() {}
void ws_nw_backdrop_stretch_quad(int*, int*) {}

}  // namespace gpu_impl
