// There is no precise-vertex shadow yet: every vertex is exactly its integer position, geometry
// correction is off and no depth is recorded. The PGXP module's own definitions replace this file.
#include "gpu/gpu_neighbours.h"

int pgxp_get_precise_vertex(uint32_t, uint32_t, int x, int y, int32_t* px, int32_t* py, uint32_t* flags)
{
    *px = static_cast<int32_t>(static_cast<uint32_t>(x) << 16);
    *py = static_cast<int32_t>(static_cast<uint32_t>(y) << 16);
    *flags = 0;
    return 0;
}

void pgxp_set_enabled(int) {}

int gte_geometry_correction_enabled() { return 0; }

int gte_precision_load_word(uint32_t, uint32_t, int32_t*, int32_t*, uint16_t*) { return 0; }
