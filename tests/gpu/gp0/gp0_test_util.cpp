#include "tests/gpu/gp0/gp0_test_util.h"

#include "interp/dirty_ram_interp.h"

std::vector<Drawn> g_drawn;
std::vector<std::vector<uint16_t>> g_transferred;
uint16_t* g_init_vram = nullptr;

namespace {

RenderBackend make_table()
{
    RenderBackend t = SW_BACKEND;
    t.name = "recording";
    t.init = [](uint16_t* v) {
        g_init_vram = v;
        SW_BACKEND.init(v);
    };
    t.draw_line = [](int x0, int y0, int x1, int y1, uint16_t c) {
        g_drawn.push_back({21, {x0, y0, x1, y1, c}, g_exec_phase});
    };
    t.draw_shaded_line = [](int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
        g_drawn.push_back({22, {x0, y0, c0, x1, y1, c1}, g_exec_phase});
    };
    t.set_semi_transparency = [](int enabled, int mode) { g_drawn.push_back({6, {enabled, mode}, g_exec_phase}); };
    t.vram_transfer_in = [](int x, int y, int w, int h, const uint16_t* src) {
        g_drawn.push_back({27, {x, y, w, h}, g_exec_phase});
        g_transferred.emplace_back(src, src + w * h);
        SW_BACKEND.vram_transfer_in(x, y, w, h, src);
    };
    return t;
}

const RenderBackend s_table = make_table();

}  // namespace

void use_recording_backend() { g_b = &s_table; }
