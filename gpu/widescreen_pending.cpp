// The program has no widescreen classification yet: no command is a backdrop, no option is on and
// there are no gate counters to publish. The GPU's widescreen module replaces this file.
#include "gpu/gpu_widescreen.h"

int g_ws_tex_edge_pct = 0;

int psx_ws_prim_in_backdrop() { return 0; }
int gpu_ws_nw_flat_backdrop_enabled() { return 0; }
void psx_ws_dbg_gate_frame_snapshot() {}
