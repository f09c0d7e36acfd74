// Parts of the OpenGL renderer that are not built yet, in their simplest sound form:
// - there are no native-wide surfaces (the GPU then presents without them), so nothing is
//   mirrored and no primitive is a stretched backdrop.
// The real wide surfaces replace this file.
#include "gpu/gpu_gl_renderer_internal.h"

namespace gl_impl {

WideSlot s_wide[WIDE_SLOTS] = {{0, 0, 0, -1}, {0, 0, 0, -1}, {0, 0, 0, -1}, {0, 0, 0, -1}};
int g_wide_w = 0, g_wide_off = 0, g_wide_cur_base = 0;
GLuint g_wide_cur = 0;

void wide_reset()
{
    g_wide_w = g_wide_off = g_wide_cur_base = 0;
    g_wide_cur = 0;
    for (WideSlot& w : s_wide) {
        w = {0, 0, 0, -1};
    }
}

void wide_mirror_flat(GLenum, int, const float*) {}

void wide_mirror_tex(int, int, int) {}

int tex_backdrop_gate(const int*) { return 0; }

void glb_wide_configure(int, int) {}
void* glb_wide_set_target(int) { return nullptr; }
void glb_wide_disable_target() {}
int glb_wide_clear(int, int, int, uint16_t) { return 0; }
void glb_wide_clear_margins(int, int, int, uint16_t, int) {}
int glb_render_wide_display(uint32_t*, int, int, int, int) { return 0; }
int glb_wide_dump_full(uint32_t*, int, int*, int*, int) { return 0; }

}  // namespace gl_impl
