// Presentation state of the OpenGL renderer that the drawing side feeds: the present tiles (which
// 16 x 16 blocks of VRAM changed since they were last shown), the last present and the forced
// presents after an invalidation. The present paths themselves build on this.
#include <cstring>

#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_gl_renderer_internal.h"

namespace gl_impl {

uint64_t s_present_dirty[PRESENT_BANDS] = {};
uint64_t s_probe_dirty_marks = 0;
int s_last_present_path = -1;
int s_force_present_remaining = 0;
int s_present_w = 0, s_present_h = 0;
int s_hold_kind = 0;
GLuint s_present_tex = 0, s_present_vao = 0;
GLuint s_interp_tex[3] = {};

namespace {

constexpr int FORCED_PRESENTS = 8;

void mark_all_tiles() { std::memset(s_present_dirty, 0xFF, sizeof s_present_dirty); }

}  // namespace

void present_mark_tiles(int x1, int y1, int x2, int y2)
{
    const int c1 = x1 >> 4, c2 = x2 >> 4;
    // Bits c1..c2 of a band.
    const uint64_t bits = (c2 - c1 >= 63) ? ~uint64_t(0) : (((uint64_t(1) << (c2 - c1 + 1)) - 1) << c1);
    for (int band = y1 >> 4; band <= (y2 >> 4); ++band) {
        s_present_dirty[band] |= bits;
    }
}

void present_forget_size()
{
    s_present_w = 0;
    s_present_h = 0;
}

void present_reset()
{
    s_last_present_path = -1;
    mark_all_tiles();
}

void present_release()
{
    present_forget_size();
    s_hold_kind = 0;
    s_present_tex = 0;
    s_present_vao = 0;
    std::memset(s_interp_tex, 0, sizeof s_interp_tex);
}

}  // namespace gl_impl

using namespace gl_impl;

void gl_renderer_invalidate_present()
{
    s_last_present_path = -1;
    s_force_present_remaining = FORCED_PRESENTS;
    s_hold_kind = 0;
    interp_reset_history();
    mark_all_tiles();
}
