// The software renderer: draws the GPU's primitives into the 1024 x 512 VRAM with the console's
// rules (4/8/15-bit textures, texture window, four blend modes, mask bit, modulation), and beyond
// the console into a scaled surface (internal scale 2..4) and into native-widescreen surfaces.
// Every primitive goes to VRAM at 1x first (what the guest reads back stays exact), then to the
// scaled surface, then to the selected wide surface. Its functions fill SW_BACKEND
// (gpu/gpu_render.h) slot for slot; the OpenGL renderer calls them directly as well.
// Coordinates are VRAM pixels with the drawing offset applied. Main thread only.
#pragma once

#include <cstdint>

// ---- state, scale and VRAM operations ----
void sw_renderer_init(uint16_t* vram);  // draw state only; VRAM, scale and surfaces stay
void sw_renderer_set_scale(int scale);  // 1..4; a new, black scaled surface; frees the wide surfaces
int sw_renderer_scale();
void sw_set_texture_filter(int on);
int sw_texture_filter();
void sw_set_semi_transparency(int enabled, int mode);
void sw_set_mask_bits(int set, int check);
void sw_set_texture_window(uint32_t window);
void sw_set_color_modulation(int r, int g, int b, int raw);  // 8-bit channels, 128 neutral
void sw_set_draw_area(int x1, int y1, int x2, int y2);
void sw_get_draw_area(int* x1, int* y1, int* x2, int* y2);
void sw_set_draw_offset(int x, int y);
void sw_fill_rect(int x, int y, int w, int h, uint16_t value);
void sw_copy_rect(int src_x, int src_y, int dst_x, int dst_y, int w, int h);
void sw_vram_write(int x, int y, uint16_t value);
uint16_t sw_vram_read(int x, int y);
void sw_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src);
void sw_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst);

// ---- triangles ----
// One-shot data for the next triangle only: 16.16 vertices for the scaled and wide images,
// per-vertex perspective weights (all three > 0, else refused). Both return 0.
int sw_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
int sw_set_perspective_triangle(int valid, float q0, float q1, float q2);
uint32_t sw_perspective_triangle_count();
void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour);
void sw_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2);
void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                               int v2, uint16_t clut_x, uint16_t clut_y, uint16_t texpage);
// Colours 0xBBGGRR modulate the texels (128 neutral) unless raw.
void sw_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                      uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, uint16_t clut_x,
                                      uint16_t clut_y, uint16_t texpage, int raw);

// ---- rectangles and lines ----
void sw_draw_flat_rect(int x, int y, int w, int h, uint16_t colour);
void sw_draw_textured_rect(int x, int y, int w, int h, int u0, int v0, uint16_t clut_x, uint16_t clut_y,
                           uint16_t texpage);
// Texels from (u0, v0) up to, not including, (u1, v1) stretched onto w x h.
void sw_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                  uint16_t clut_y, uint16_t texpage);
void sw_draw_line(int x0, int y0, int x1, int y1, uint16_t colour);
void sw_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
// A 16 x 16 textured tile onto the current wide surface only, modulated by colour (0xBBGGRR);
// leaves the modulation and semi-transparency it sets in force.
void sw_wide_emit_tile(int y_band, int x, int y, int u0, int v0, uint16_t clut_x, uint16_t clut_y, uint16_t texpage,
                       uint32_t colour, int semi, int semi_mode, int raw);

// ---- scan-out (ARGB 0xAARRGGBB, pitch in bytes) and wide surfaces ----
uint32_t sw_argb(uint16_t pixel);
int sw_render_display(uint32_t* out, int pitch, int x, int y, int w, int h);
int sw_render_display_hires(uint32_t* out, int pitch, int x, int y, int w, int h);  // 1x rectangle
void sw_wide_configure(int width, int margin);
void* sw_wide_set_target(int base);  // the surface of the frame buffer at VRAM x = base, or null
void sw_wide_disable_target();
int sw_wide_clear(int base, int y, int h, uint16_t value);  // 1 when a surface was cleared
void sw_wide_clear_margins(int base, int y, int h, uint16_t value, int sides);  // bit 0 left, bit 1 right
int sw_render_wide_display(uint32_t* out, int pitch, int base, int y, int h);
int sw_wide_dump_full(uint32_t* out, int capacity, int* out_w, int* out_h, int base);
int sw_wide_width();
