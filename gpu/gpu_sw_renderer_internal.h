// The software renderer's state and routines, shared by its own files only.
#pragma once

#include <cstdint>

namespace sw_impl {

inline constexpr int VRAM_W = 1024, VRAM_H = 512;
inline constexpr int WIDE_SLOTS = 4;

// ---- renderer state ----
extern uint16_t* g_vram;
extern int g_scale;
extern uint16_t* g_hr;  // scaled surface, g_hr_w x g_hr_h, only while g_scale > 1
extern int g_hr_w, g_hr_h;
extern int g_clip_x1, g_clip_y1, g_clip_x2, g_clip_y2;  // draw area, inclusive
extern int g_semi_trans_enabled, g_semi_trans_mode;
extern int g_mask_set_bit, g_mask_check_bit;
extern uint8_t g_tw_mask_x, g_tw_mask_y, g_tw_off_x, g_tw_off_y;
extern uint8_t g_mod_r, g_mod_g, g_mod_b;  // 5-bit, 16 neutral
extern int g_raw_texture;
extern int g_texture_filter;
extern int g_uv_lim[4];  // bilinear clamp box: u_min, v_min, u_max, v_max
extern int g_precise_valid;
extern int32_t g_precise_x16[3], g_precise_y16[3];
extern int g_perspective_valid;
extern float g_perspective_q[3];
extern uint32_t g_perspective_triangles;
extern uint16_t* g_wide_cur;
extern int g_wide_cur_base, g_wide_w, g_wide_off;
extern uint16_t* g_wide_surf[WIDE_SLOTS];
extern int g_wide_base[WIDE_SLOTS];

// One surface that a rasteriser routine draws into.
struct RasterTarget {
    uint16_t* pixels;
    int width, height;  // width is also the row stride
    int scale;
    int clip_x1, clip_y1, clip_x2, clip_y2;  // inclusive, in surface pixels
};

RasterTarget target_vram();
RasterTarget target_scaled();  // only while g_hr exists
RasterTarget target_wide();    // only while g_wide_cur is set

// Marks the VRAM row dirty when the target is VRAM and tracking is on.
void note_row_written(const RasterTarget& t, int y);

// The sample offset added to bilinear coordinates on a target of this scale.
inline float bilinear_offset(int scale) { return 0.5f / float(scale > 1 ? scale : 1) - 0.015625f; }

// g_uv_lim from a coordinate range (lo, hi); the whole page when it crosses a 256 boundary.
void set_uv_lim(int axis, int lo, int hi);

// Rounds a 16.16 product half away from zero.
inline int round16(int64_t p) { return p >= 0 ? int((p + 0x8000) >> 16) : -int((0x8000 - p) >> 16); }
inline int round_half_away(float v) { return int(v < 0.0f ? v - 0.5f : v + 0.5f); }

// Placement onto the current wide surface: shift is g_wide_off - g_wide_cur_base; a backdrop
// primitive is stretched by factor around centre (the GPU is asked once per primitive).
struct WidePlacement {
    int shift;
    bool stretch;
    float factor, centre;
    int w43;
};
WidePlacement wide_placement();
inline int wide_stretch_x(const WidePlacement& p, int x)
{
    return round_half_away((float(x) - p.centre) * p.factor + p.centre);
}

// ---- texels ----
uint16_t texel_fetch(int u, int v, uint16_t texpage, int clut_x, uint16_t clut_y);
uint16_t texel_fetch_bilinear(float u, float v, uint16_t texpage, int clut_x, uint16_t clut_y);

// ---- rasteriser routines, one target each ----
void raster_flat_triangle(const RasterTarget& t, int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour);
void raster_gouraud_triangle(const RasterTarget& t, int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                             int y2, uint16_t c2);
void raster_textured_triangle(const RasterTarget& t, int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                              int x2, int y2, int u2, int v2, int clut_x, uint16_t clut_y, uint16_t texpage,
                              int perspective, float q0, float q1, float q2);
void raster_shaded_textured_triangle(const RasterTarget& t, int x0, int y0, int u0, int v0, int r0, int g0, int b0,
                                     int x1, int y1, int u1, int v1, int r1, int g1, int b1, int x2, int y2, int u2,
                                     int v2, int r2, int g2, int b2, int clut_x, uint16_t clut_y, uint16_t texpage,
                                     int raw, int perspective, float q0, float q1, float q2);
void raster_flat_rect(const RasterTarget& t, int x, int y, int w, int h, uint16_t colour);
void raster_textured_rect(const RasterTarget& t, int x, int y, int w, int h, int u0, int v0, int clut_x,
                          uint16_t clut_y, uint16_t texpage);
void raster_textured_rect_scaled(const RasterTarget& t, int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                 int clut_x, uint16_t clut_y, uint16_t texpage);

// Releases every wide surface (keys -1) and drops the selection.
void wide_release_all();

}  // namespace sw_impl
