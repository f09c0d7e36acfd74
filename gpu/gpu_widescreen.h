// The GPU's widescreen verdicts that the renderers consult while they draw onto wide surfaces.
#pragma once

// The command being drawn: 2 a textured polygon under the native-wide textured-edges option,
// 1 part of a 2D backdrop layer (stretched over the wide picture), 0 otherwise.
int psx_ws_prim_in_backdrop();
