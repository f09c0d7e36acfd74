// The renderer backend table: every drawing call, VRAM access, scan-out and wide-surface operation
// of the GPU goes through the current table, reached by the gr_ wrappers. The table is chosen once
// at launch (software, OpenGL, or a Vulkan request that ends on software).
//
// Coordinates are VRAM pixels (x 0..1023, y 0..511) with the drawing offset already applied;
// the triangle, rectangle and line operations clip to the last draw area, fills, copies and
// transfers do not. colour15 is a VRAM pixel (red bits 0-4, green 5-9, blue 10-14, mask bit 15),
// rgb24 a GP0 colour 0xBBGGRR. The texture page is the console's attribute (bits 0-3 page x / 64,
// bit 4 page y / 256, bits 7-8 depth). Main thread only.
#pragma once

#include <cstdint>

struct RenderBackend {
    const char* name;  // "software", "opengl"

    void (*init)(uint16_t* vram);  // the GPU's 1024 x 512 array, handed over at every GPU reset
    void (*set_scale)(int scale);
    int (*scale)();
    void (*set_texture_filter)(int on);  // 0 nearest, else bilinear
    int (*texture_filter)();
    void (*set_semi_transparency)(int enabled, int mode);
    void (*set_mask_bits)(int set, int check);
    void (*set_texture_window)(uint32_t window);  // the 20-bit word of GP0 E2h
    void (*set_color_modulation)(int r, int g, int b, int raw);
    // Optional: 16.16 screen coordinates / per-vertex q for the next triangle only.
    int (*set_precise_triangle)(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2,
                                int32_t y2);
    int (*set_perspective_triangle)(int valid, float q0, float q1, float q2);
    void (*fill_rect)(int x, int y, int w, int h, uint16_t colour15);
    void (*copy_rect)(int src_x, int src_y, int dst_x, int dst_y, int w, int h);
    void (*draw_flat_triangle)(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour15);
    void (*draw_gouraud_triangle)(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                                  uint16_t c2);
    void (*draw_textured_triangle)(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2,
                                   int y2, int u2, int v2, uint16_t clut_x, uint16_t clut_y, uint16_t texpage);
    void (*draw_shaded_textured_triangle)(int x0, int y0, int u0, int v0, uint32_t rgb0, int x1, int y1, int u1,
                                          int v1, uint32_t rgb1, int x2, int y2, int u2, int v2, uint32_t rgb2,
                                          uint16_t clut_x, uint16_t clut_y, uint16_t texpage, int raw);
    void (*draw_flat_rect)(int x, int y, int w, int h, uint16_t colour15);
    void (*draw_textured_rect)(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y,
                               uint16_t texpage);
    // Texels from (u0, v0) up to, not including, (u1, v1) stretched onto w x h.
    void (*draw_textured_rect_scaled)(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                      uint16_t clut_y, uint16_t texpage);
    void (*draw_line)(int x0, int y0, int x1, int y1, uint16_t colour15);
    void (*draw_shaded_line)(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
    // ARGB8888 scan-out of a VRAM rectangle, at 1x / at the internal scale; -> pixels written.
    int (*render_display)(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h);
    int (*render_display_hires)(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h);
    void (*vram_write)(int x, int y, uint16_t value);
    uint16_t (*vram_read)(int x, int y);
    void (*vram_transfer_in)(int x, int y, int w, int h, const uint16_t* src);  // w x h, row after row
    void (*vram_transfer_out)(int x, int y, int w, int h, uint16_t* dst);
    void (*set_draw_area)(int x1, int y1, int x2, int y2);  // inclusive corners
    void (*get_draw_area)(int* x1, int* y1, int* x2, int* y2);
    void (*set_draw_offset)(int x, int y);  // for the backend's own use; vertices already carry it
    // Optional wide surfaces, keyed by the display base x.
    void (*wide_configure)(int width, int margin);  // width <= 0 frees every surface
    void* (*wide_set_target)(int base);             // -> the surface, none when it cannot be had
    void (*wide_disable_target)();
    int (*wide_clear)(int base, int y, int h, uint16_t colour15);
    void (*wide_clear_margins)(int base, int y, int h, uint16_t colour15, int sides);  // bit 0 left, bit 1 right
    int (*render_wide_display)(uint32_t* dst, int pitch_bytes, int base, int y, int rows);
    int (*wide_dump_full)(uint32_t* dst, int capacity, int* out_w, int* out_h, int base);
};

// Number of operation slots (the name is not one).
inline constexpr int RENDER_BACKEND_SLOTS = 38;

enum RenderBackendKind : int { GR_SOFTWARE = 0, GR_OPENGL = 1, GR_VULKAN = 2 };

// The software table, current from program start.
extern const RenderBackend SW_BACKEND;

// The current table and its kind. Only gr_set_backend changes them in the program; tests may
// point g_b at a table of their own.
extern const RenderBackend* g_b;
extern int g_effective;

// Selects the table for a kind: OpenGL or Vulkan when their table exists (with a line saying so),
// else software; a request that cannot be met says so and ends on software. Does not call init.
void gr_set_backend(int kind);
int gr_backend();
// 1 when the current table can scan out wide surfaces (its render_wide_display slot is filled).
int gr_wide_supported();

// One wrapper per slot: the arguments go through unchanged (16-bit values narrowed); the
// optional slots' wrappers return 0 and call nothing when the slot is empty.
void gr_init(uint16_t* vram);
void gr_set_scale(int scale);
int gr_scale();
void gr_set_texture_filter(int on);
int gr_texture_filter();
void gr_set_semi_transparency(int enabled, int mode);
void gr_set_mask_bits(int set, int check);
void gr_set_texture_window(uint32_t window);
void gr_set_color_modulation(int r, int g, int b, int raw);
int gr_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
int gr_set_perspective_triangle(int valid, float q0, float q1, float q2);
void gr_fill_rect(int x, int y, int w, int h, uint32_t colour15);
void gr_copy_rect(int src_x, int src_y, int dst_x, int dst_y, int w, int h);
void gr_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint32_t colour15);
void gr_draw_gouraud_triangle(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2,
                              uint32_t c2);
void gr_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                               int u2, int v2, uint32_t clut_x, uint32_t clut_y, uint32_t texpage);
void gr_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t rgb0, int x1, int y1, int u1,
                                      int v1, uint32_t rgb1, int x2, int y2, int u2, int v2, uint32_t rgb2,
                                      uint32_t clut_x, uint32_t clut_y, uint32_t texpage, int raw);
void gr_draw_flat_rect(int x, int y, int w, int h, uint32_t colour15);
void gr_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint32_t clut_x, uint32_t clut_y,
                           uint32_t texpage);
void gr_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint32_t clut_x,
                                  uint32_t clut_y, uint32_t texpage);
void gr_draw_line(int x0, int y0, int x1, int y1, uint32_t colour15);
void gr_draw_shaded_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1);
int gr_render_display(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h);
int gr_render_display_hires(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h);
void gr_vram_write(int x, int y, uint32_t value);
uint16_t gr_vram_read(int x, int y);
void gr_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src);
void gr_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst);
void gr_set_draw_area(int x1, int y1, int x2, int y2);
void gr_get_draw_area(int* x1, int* y1, int* x2, int* y2);
void gr_set_draw_offset(int x, int y);
void gr_wide_configure(int width, int margin);
void* gr_wide_set_target(int base);
void gr_wide_disable_target();
int gr_wide_clear(int base, int y, int h, uint32_t colour15);
void gr_wide_clear_margins(int base, int y, int h, uint32_t colour15, int sides);
int gr_render_wide_display(uint32_t* dst, int pitch_bytes, int base, int y, int rows);
int gr_wide_dump_full(uint32_t* dst, int capacity, int* out_w, int* out_h, int base);
