// The program has no widescreen classification yet: no command is a backdrop. The GPU's
// widescreen module replaces this file.
#include "gpu/gpu_widescreen.h"

int psx_ws_prim_in_backdrop() { return 0; }
