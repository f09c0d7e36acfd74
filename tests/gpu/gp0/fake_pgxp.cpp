// A scripted precise-vertex shadow and depth record; answers "native" for anything not scripted.
#include "tests/gpu/gp0/gp0_test_util.h"

int g_fake_geometry_correction = 0;
std::vector<PreciseEntry> g_fake_precise;
std::vector<Lookup> g_precise_lookups;
std::vector<DepthEntry> g_fake_depth;
std::vector<Lookup> g_depth_lookups;

void reset_fake_pgxp()
{
    g_fake_geometry_correction = 0;
    g_fake_precise.clear();
    g_precise_lookups.clear();
    g_fake_depth.clear();
    g_depth_lookups.clear();
}

int pgxp_get_precise_vertex(uint32_t addr, uint32_t word, int32_t x, int32_t y, int32_t* px, int32_t* py, int16_t* w)
{
    // Logged before the search, so a miss shows up in the log as well as a hit.
    g_precise_lookups.push_back({addr, word});
    *w = 0;
    for (const PreciseEntry& e : g_fake_precise) {
        // Address and word must both match, so a vertex word reused at another address gets the
        // native answer below.
        if (e.addr == addr && e.word == word) {
            *px = e.px;
            *py = e.py;
            return 2;
        }
    }
    *px = x * 65536;
    *py = y * 65536;
    return 0;
}

int gte_geometry_correction_enabled() { return g_fake_geometry_correction; }

int gte_precision_load_word(uint32_t addr, uint32_t word, int32_t*, int32_t*, uint16_t* z)
{
    g_depth_lookups.push_back({addr, word});
    for (const DepthEntry& e : g_fake_depth) {
        if (e.addr == addr && e.word == word) {
            // The caller may pass no place for the depth; the answer is then the return value
            // alone.
            if (z != nullptr) {
                *z = e.z;
            }
            // An entry with depth 0 ends the search and answers as if nothing were known.
            return e.z != 0;
        }
    }
    return 0;
}
