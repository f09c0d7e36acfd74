// The GPU's widescreen verdicts that the renderers consult while they draw onto wide surfaces.
#pragma once

// The command being drawn: 2 a textured polygon under the native-wide textured-edges option,
// 1 part of a 2D backdrop layer (stretched over the wide picture), 0 otherwise.
int psx_ws_prim_in_backdrop();
// The native-wide flat-backdrop option: lines drawn onto a wide surface are backdrops.
int gpu_ws_nw_flat_backdrop_enabled();
// Stretch factor in percent of native-wide textured edges; 0 for automatic.
extern int g_ws_tex_edge_pct;
// Moves the widescreen gate's per-frame counters into their published copies (once per present).
void psx_ws_dbg_gate_frame_snapshot();
// 1 while the GTE's NCLIP is to use precise vertices.
int gpu_ws_precise_nclip_enabled();
