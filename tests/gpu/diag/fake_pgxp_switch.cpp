// The precise-vertex switch and the two other users of precise vertices, scripted, so the texture
// correction switch's decision can be seen.
#include "tests/gpu/diag/fake_pgxp_switch.h"

#include "gpu/gpu_neighbours.h"
#include "gpu/gpu_ws.h"

int g_fake_pgxp_enabled = -1;
int g_fake_geometry_correction = 0;
int g_fake_precise_nclip = 0;

void pgxp_set_enabled(int on) { g_fake_pgxp_enabled = on; }
int gte_geometry_correction_enabled() { return g_fake_geometry_correction; }

namespace gpu_impl {
int ws_precise_nclip_configured() { return g_fake_precise_nclip; }
}  // namespace gpu_impl
