// Parts of the OpenGL renderer that are not built yet, in their simplest sound form:
// - textured primitives are drawn by the software renderer into an up-to-date `vram` and their
//   bounding box is uploaded (there is no textured batch to flush);
// - there are no native-wide surfaces (the GPU then presents without them);
// - there is no frame blending history to reset.
// The real textured batch, wide surfaces and frame blending replace this file.
#include <algorithm>

#include "gpu/gpu_gl_renderer_internal.h"
#include "gpu/gpu_sw_renderer.h"

namespace gl_impl {

WideSlot s_wide[WIDE_SLOTS] = {{0, 0, 0, -1}, {0, 0, 0, -1}, {0, 0, 0, -1}, {0, 0, 0, -1}};
int g_wide_w = 0, g_wide_off = 0, g_wide_cur_base = 0;
GLuint g_wide_cur = 0;

void flush_tex_batch() {}

void wide_reset()
{
    g_wide_w = g_wide_off = g_wide_cur_base = 0;
    g_wide_cur = 0;
    for (WideSlot& w : s_wide) {
        w = {0, 0, 0, -1};
    }
}

void wide_mirror_flat(GLenum, int, const float*) {}

void interp_reset_history() {}

namespace {

// Before the software draw: `vram` must hold the GPU's drawing under it.
bool begin_software_textured()
{
    if (!s_raster_ok) {
        return false;
    }
    read_guard();
    return true;
}

// After it: the drawn box, clipped to the draw area, goes to the GPU like a CPU write.
void upload_drawn_box(int x1, int y1, int x2, int y2)
{
    up_add(std::max(x1, std::max(s_area_x1, 0)), std::max(y1, std::max(s_area_y1, 0)), std::min(x2, s_area_x2),
           std::min(y2, s_area_y2));
}

void upload_triangle_box(int x0, int y0, int x1, int y1, int x2, int y2)
{
    upload_drawn_box(std::min({x0, x1, x2}), std::min({y0, y1, y2}), std::max({x0, x1, x2}), std::max({y0, y1, y2}));
}

}  // namespace

void glb_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                int u2, int v2, uint16_t clut_x, uint16_t clut_y, uint16_t tpage)
{
    const bool gpu = begin_software_textured();
    sw_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, tpage);
    if (gpu) {
        upload_triangle_box(x0, y0, x1, y1, x2, y2);
    }
    s_pc_valid = 0;
    s_pq_valid = 0;
}

void glb_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                       uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, uint16_t clut_x,
                                       uint16_t clut_y, uint16_t tpage, int raw)
{
    const bool gpu = begin_software_textured();
    sw_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x, clut_y,
                                     tpage, raw);
    if (gpu) {
        upload_triangle_box(x0, y0, x1, y1, x2, y2);
    }
    s_pc_valid = 0;
    s_pq_valid = 0;
}

void glb_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y,
                            uint16_t tpage)
{
    const bool gpu = begin_software_textured();
    sw_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, tpage);
    if (gpu && w > 0 && h > 0) {
        upload_drawn_box(x, y, x + w - 1, y + h - 1);
    }
}

void glb_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                   uint16_t clut_y, uint16_t tpage)
{
    const bool gpu = begin_software_textured();
    sw_draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, tpage);
    if (gpu && w > 0 && h > 0) {
        upload_drawn_box(x, y, x + w - 1, y + h - 1);
    }
}

void glb_wide_configure(int, int) {}
void* glb_wide_set_target(int) { return nullptr; }
void glb_wide_disable_target() {}
int glb_wide_clear(int, int, int, uint16_t) { return 0; }
void glb_wide_clear_margins(int, int, int, uint16_t, int) {}
int glb_render_wide_display(uint32_t*, int, int, int, int) { return 0; }
int glb_wide_dump_full(uint32_t*, int, int*, int*, int) { return 0; }

}  // namespace gl_impl
