// A plain, pixel-at-a-time model of the software rasteriser's rules, for checking the renderer's
// fast paths against: every formula written out as the rules state it, nothing shared with the
// renderer's code.
#pragma once

#include <cstdint>

namespace ref {

struct Target {
    uint16_t* px;
    int w, h, scale;
    int cx1, cy1, cx2, cy2;
};

struct State {
    const uint16_t* vram;  // texels come from here
    int semi, mode, mask_set, mask_check;
    int tw_mask_x, tw_mask_y, tw_off_x, tw_off_y;
    int mod_r, mod_g, mod_b;
    int raw;
    int filter;
    int lim[4];
};

uint16_t texel(const State& st, int u, int v, int texpage, int clut_x, int clut_y);
uint16_t texel_bilinear(const State& st, float u, float v, int texpage, int clut_x, int clut_y);

void flat_triangle(const Target& t, const State& st, const int x[3], const int y[3], uint16_t colour);
void gouraud_triangle(const Target& t, const State& st, const int x[3], const int y[3], const uint16_t c[3]);
// Textured: m = null uses the state's modulation (or raw); shaded passes 5-bit vertex channels.
void textured_triangle(const Target& t, const State& st, const int x[3], const int y[3], const int u[3],
                       const int v[3], int clut_x, int clut_y, int texpage, const int (*rgb)[3], bool raw,
                       bool perspective, const float q[3]);
void flat_rect(const Target& t, const State& st, int x, int y, int w, int h, uint16_t colour);
void textured_rect(const Target& t, const State& st, int x, int y, int w, int h, int u0, int v0, int clut_x,
                   int clut_y, int texpage);
void textured_rect_scaled(const Target& t, const State& st, int x, int y, int w, int h, int u0, int v0, int u1,
                          int v1, int clut_x, int clut_y, int texpage);

}  // namespace ref
