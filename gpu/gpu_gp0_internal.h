// What the GP0 decoder's files share: field decoding of command words, the draw-area tests and the
// polygon entry points. GPU files only.
#pragma once

#include <cstdint>

#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"

namespace gpu_impl {

// Raw vertex coordinates: 11-bit signed fields.
inline int vertex_x(uint32_t word) { return sign_extend11(word & 0x7FF); }
inline int vertex_y(uint32_t word) { return sign_extend11(word >> 16 & 0x7FF); }
// Texture word: u, v, and the CLUT in the upper half of the first one.
inline int tex_u(uint32_t word) { return static_cast<int>(word & 0xFF); }
inline int tex_v(uint32_t word) { return static_cast<int>(word >> 8 & 0xFF); }
inline int clut_x(uint32_t word) { return static_cast<int>((word >> 16 & 0x3F) * 16); }
inline int clut_y(uint32_t word) { return static_cast<int>(word >> 22 & 0x1FF); }
// The 9-bit texture page attribute in the upper half of a polygon's second texture word.
inline uint32_t page_attribute(uint32_t word) { return word >> 16 & 0x1FF; }

// Colour modulation of a textured primitive, from its command word (bit 24: raw texture).
inline void gp0_set_modulation(uint32_t cmd)
{
    gr_set_color_modulation(static_cast<int>(cmd & 0xFF), static_cast<int>(cmd >> 8 & 0xFF),
                            static_cast<int>(cmd >> 16 & 0xFF), static_cast<int>(cmd >> 24 & 1));
}
// Semi-transparency of a primitive: bit 25 of its command word, in the current mode.
inline void gp0_set_semi(uint32_t cmd)
{
    gr_set_semi_transparency(static_cast<int>(cmd >> 25 & 1), g_gpu.semi_transparency);
}

// The draw area's horizontal bounds, widened in native-wide mode while the drawing goes to a
// wide surface.
void draw_area_host_x_bounds(int* left, int* right);
// 1 when the bounding box of the n points lies wholly outside the (widened) draw area.
int draw_area_out_bbox(const int* xs, const int* ys, int n);

// Polygons 20h-3Fh: triangles and the four quad kinds.
void gp0_exec_polygon(uint32_t opcode);
void gp0_exec_mono_quad();
void gp0_exec_textured_quad();
void gp0_exec_shaded_quad();
void gp0_exec_shaded_textured_quad();
// The variable-size textured rectangle, 64h-67h.
void gp0_exec_textured_rect();

// Hand the backend the sub-pixel positions / perspective weights of the next triangle, whose
// vertex words are gp0_cmd_buf[i0], [i1], [i2] and whose final coordinates are xs, ys.
void prepare_precise_triangle(int i0, int i1, int i2, const int xs[3], const int ys[3]);
void prepare_texture_triangle(int i0, int i1, int i2);

// Perspective-weight bookkeeping: every textured triangle prepared, weights handed over, and the
// three reasons for none.
struct TexCorrStats {
    uint64_t calls, delivered, off, no_source, depth_missing;
};
extern TexCorrStats s_texcorr;
extern int s_texture_correction_enabled;

}  // namespace gpu_impl
