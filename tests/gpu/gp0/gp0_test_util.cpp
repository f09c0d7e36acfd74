/*
 * Replaces the renderer's function table with one that appends drawing and environment calls to
 * g_drawn, so a test can compare the exact sequence the decoder produced. Fills, copies and
 * transfers, with the mask and area settings, are also passed to the software table, which leaves
 * VRAM readable afterwards; triangles, rectangles and lines are only recorded and draw nothing. A
 * test makes the table current with use_recording_backend(), sends commands, and reads g_drawn
 * whole or filtered through recorded(). The lists are plain globals that grow until a test clears
 * them.
 */
#include "tests/gpu/gp0/gp0_test_util.h"

#include <algorithm>
#include <cstring>

#include "interp/dirty_ram_interp.h"

std::vector<Drawn> g_drawn;
std::vector<std::vector<uint16_t>> g_transferred;
uint16_t* g_init_vram = nullptr;

namespace {

// The execution phase is stored beside the arguments, but Drawn's comparison ignores it, so the 0
// in the expected lists matches any phase.
void rec(int kind, std::vector<int> args) { g_drawn.push_back({kind, std::move(args), g_exec_phase}); }

RenderBackend make_table()
{
    // Starts as a copy of the software table, so a slot not replaced below keeps its software
    // behaviour and goes unrecorded.
    RenderBackend t = SW_BACKEND;
    t.name = "recording";
    t.init = [](uint16_t* v) {
        g_init_vram = v;
        SW_BACKEND.init(v);
    };
    t.draw_line = [](int x0, int y0, int x1, int y1, uint16_t c) {
        rec(LINE, {x0, y0, x1, y1, c});
    };
    t.draw_shaded_line = [](int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
        rec(SHADED_LINE, {x0, y0, c0, x1, y1, c1});
    };
    t.set_semi_transparency = [](int enabled, int mode) { rec(SEMI, {enabled, mode}); };
    t.set_mask_bits = [](int set, int check) {
        rec(MASK, {set, check});
        // Passed on as well as recorded, so that the software table's mask setting follows the
        // decoder's.
        SW_BACKEND.set_mask_bits(set, check);
    };
    t.set_texture_window = [](uint32_t w) { rec(TEX_WINDOW, {int(w)}); };
    t.set_color_modulation = [](int r, int g, int b, int raw) { rec(MODULATION, {r, g, b, raw}); };
    t.set_precise_triangle = [](int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
        rec(PRECISE, {valid, x0, y0, x1, y1, x2, y2});
        return 1;
    };
    t.set_perspective_triangle = [](int valid, float q0, float q1, float q2) {
        // Bit patterns let the weights sit in the integer argument list and be compared exactly.
        rec(PERSPECTIVE, {valid, float_bits(q0), float_bits(q1), float_bits(q2)});
        return 1;
    };
    t.fill_rect = [](int x, int y, int w, int h, uint16_t c) {
        rec(FILL, {x, y, w, h, c});
        SW_BACKEND.fill_rect(x, y, w, h, c);
    };
    t.copy_rect = [](int sx, int sy, int dx, int dy, int w, int h) {
        rec(COPY, {sx, sy, dx, dy, w, h});
        SW_BACKEND.copy_rect(sx, sy, dx, dy, w, h);
    };
    t.draw_flat_triangle = [](int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c) {
        rec(FLAT_TRI, {x0, y0, x1, y1, x2, y2, c});
    };
    t.draw_gouraud_triangle = [](int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                                 uint16_t c2) { rec(GOURAUD_TRI, {x0, y0, c0, x1, y1, c1, x2, y2, c2}); };
    t.draw_textured_triangle = [](int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                  int u2, int v2, uint16_t cx, uint16_t cy, uint16_t page) {
        rec(TEX_TRI, {x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, page});
    };
    t.draw_shaded_textured_triangle = [](int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1,
                                         int v1, uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2,
                                         uint16_t cx, uint16_t cy, uint16_t page, int raw) {
        rec(SHADED_TEX_TRI, {x0, y0, u0, v0, int(c0), x1, y1, u1, v1, int(c1), x2, y2, u2, v2, int(c2), cx, cy,
                             page, raw});
    };
    t.draw_flat_rect = [](int x, int y, int w, int h, uint16_t c) { rec(FLAT_RECT, {x, y, w, h, c}); };
    t.draw_textured_rect = [](int x, int y, int w, int h, int u, int v, uint16_t cx, uint16_t cy, uint16_t page) {
        rec(TEX_RECT, {x, y, w, h, u, v, cx, cy, page});
    };
    t.draw_textured_rect_scaled = [](int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t cx,
                                     uint16_t cy, uint16_t page) {
        rec(TEX_RECT_SCALED, {x, y, w, h, u0, v0, u1, v1, cx, cy, page});
    };
    t.set_draw_area = [](int x1, int y1, int x2, int y2) {
        rec(DRAW_AREA, {x1, y1, x2, y2});
        SW_BACKEND.set_draw_area(x1, y1, x2, y2);
    };
    t.set_draw_offset = [](int x, int y) { rec(DRAW_OFFSET, {x, y}); };
    t.wide_disable_target = []() { rec(WIDE_DISABLE, {}); };
    t.wide_clear = [](int base, int y, int h, uint16_t c) {
        rec(WIDE_CLEAR, {base, y, h, c});
        return 1;
    };
    t.vram_transfer_in = [](int x, int y, int w, int h, const uint16_t* src) {
        rec(TRANSFER_IN, {x, y, w, h});
        // The pixels are copied at once, so the record does not depend on src after the call; src
        // must hold w * h values.
        g_transferred.emplace_back(src, src + w * h);
        SW_BACKEND.vram_transfer_in(x, y, w, h, src);
    };
    return t;
}

// Lives for the whole program, so g_b may point at it from one test to the next.
const RenderBackend s_table = make_table();

}  // namespace

void use_recording_backend() { g_b = &s_table; }

std::vector<Drawn> recorded(std::initializer_list<int> kinds)
{
    std::vector<Drawn> out;
    for (const Drawn& d : g_drawn) {
        if (std::find(kinds.begin(), kinds.end(), d.kind) != kinds.end()) {
            out.push_back(d);
        }
    }
    return out;
}

int float_bits(float f)
{
    int bits;
    // Copying the bytes avoids the undefined behaviour of reading a float through an int pointer;
    // 1.0f gives 0x3F800000.
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}
