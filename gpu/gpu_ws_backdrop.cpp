// Backdrops under widescreen: store sites that move a backdrop's X, the automatic range-bound hook
// and its ring, the renderers' per-primitive verdict and the stretch of full-width backdrop quads.
#include "gpu/gpu_ws_backdrop.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_sites.h"
#include "runtime/core/json_text.h"

int g_ws_bd_margin = 0;
int g_ws_bd_from_interp = 0;
uint32_t g_ws_backdrop_lo = 0, g_ws_backdrop_hi = 0;
int g_dbg_mode = 0;
uint32_t g_dbg_lo = 0, g_dbg_hi = 0;
int g_dbg_clut = 0, g_dbg_tpage = 0;
int g_dbg_match_n = 0, g_dbg_match_tagged = 0;
uint32_t g_bdg_src_lo = 0xFFFFFFFFu, g_bdg_src_hi = 0;
int g_ws_tex_edge_pct = 0;
uint8_t g_ws_site_hooks_armed = 0;

namespace gpu_impl {

int ws_nw_backdrop = 0;

namespace {

constexpr uint32_t ADDR_MASK = 0x1FFFFFFF;
constexpr int STRETCH_EDGE = 24;     // how near the display edges a backdrop quad reaches
constexpr int STRETCH_MIN_H = 64;    // shorter full-width quads are bars, not backdrops
constexpr int TEX_EDGE_MIN = 100, TEX_EDGE_MAX = 400;

uint32_t ws_backdrop_sites[WS_BACKDROP_SITES];
int ws_backdrop_site_n = 0;
int ws_nw_flat_backdrop = 0;
int ws_nw_phase_backdrop = 0;
int ws_nw_textured_edges = 0;

struct BdRecord {
    uint32_t f, pc;
    int32_t o, fin;
    uint32_t base, dl;
    int32_t k, wc, ext, cam, cnt;
};
BdRecord s_bd_ring[WS_BACKDROP_RING];
uint32_t s_bd_ring_seq = 0;

uint32_t s_bg_phase_frame = WS_FRAME_NONE;
int s_bg_phase_over = 0;
uint32_t s_bdg_frame = WS_FRAME_NONE;  // frame of the source-range notes
int s_dbg_match_n = 0, s_dbg_match_tagged = 0;  // counted in the running frame

void phase_new_frame()
{
    const uint32_t f = ws_frame_stamp();
    if (s_bg_phase_frame != f) {
        s_bg_phase_frame = f;
        s_bg_phase_over = 0;
    }
}

// x stretched about c by (W + 2g) / W, halves away from zero.
int stretch_about(int c, int x, int W, int g)
{
    const int64_t d = int64_t(x) - c;
    const int64_t r = d >= 0 ? W / 2 : -(W / 2);
    return static_cast<int>(c + (d * (W + 2 * int64_t(g)) + r) / W);
}

void ring_write(const BdRecord& rec)
{
    s_bd_ring[s_bd_ring_seq % WS_BACKDROP_RING] = rec;
    ++s_bd_ring_seq;
}

bool textured_command(uint32_t op)
{
    return (op >= 0x20 && op <= 0x3F && (op & 0x04) != 0) || (op >= 0x64 && op <= 0x67);
}

// The debug selection: 1 and the counts when the command is selected.
int debug_select(uint32_t op, uint32_t source)
{
    const uint32_t* buf = g_gpu.gp0_cmd_buf;
    const bool textured = textured_command(op);
    const bool can_tag = ws_mode != 0 && ws_source_in_ram(source);
    const bool tagged = can_tag && psx_ws_prim_is_tagged();
    bool selected = false;
    switch (g_dbg_mode) {
    case 1: {
        const uint32_t a = source & ADDR_MASK;
        selected = g_dbg_lo < g_dbg_hi && a >= g_dbg_lo && a <= g_dbg_hi;
        break;
    }
    case 2: selected = textured && (buf[2] >> 16) == static_cast<uint32_t>(g_dbg_clut & 0xFFFF); break;
    case 3: selected = textured && ((buf[4] >> 16) & 0x1FF) == static_cast<uint32_t>(g_dbg_tpage & 0x1FF); break;
    case 4: selected = tagged; break;
    case 5: selected = textured && !tagged; break;
    case 6: selected = textured; break;
    case 7: selected = true; break;
    case 8: selected = !textured; break;
    default: break;
    }
    if (!selected) {
        return 0;
    }
    ++s_dbg_match_n;
    if (tagged) {
        ++s_dbg_match_tagged;
    }
    return 1;
}

}  // namespace

int ws_view_origin()
{
    int origin = 0;
    return ws_local_viewport_layout(&origin, nullptr, nullptr, nullptr) ? origin : 0;
}

int ws_view_width_display()
{
    int half = 0;
    if (ws_local_viewport_layout(nullptr, &half, nullptr, nullptr)) {
        return half;
    }
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    return info.width != 0 ? info.width : 320;
}

void ws_bg_phase_polygon(uint32_t opcode)
{
    phase_new_frame();
    if (opcode >= 0x30 && opcode <= 0x3F) {
        s_bg_phase_over = 1;
    }
}

void ws_nw_backdrop_stretch_quad(int xs[4], int ys[4])
{
    if (ws_mode != 2 || !ws_nw_backdrop) {
        return;
    }
    const int g = ws_nw_offset();
    if (g <= 0) {
        return;
    }
    const int B = ws_view_origin(), W = ws_view_width_display();
    const int x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
    const int y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
    if (x0 > B + STRETCH_EDGE || x1 < B + W - STRETCH_EDGE || y1 - y0 < STRETCH_MIN_H) {
        return;
    }
    for (int i = 0; i < 4; ++i) {
        const bool near_x = std::abs(xs[i] - x0) <= STRETCH_EDGE || std::abs(xs[i] - x1) <= STRETCH_EDGE;
        const bool near_y = std::abs(ys[i] - y0) <= STRETCH_EDGE || std::abs(ys[i] - y1) <= STRETCH_EDGE;
        if (!near_x || !near_y) {
            return;
        }
    }
    const int c = B + W / 2;
    for (int i = 0; i < 4; ++i) {
        xs[i] = stretch_about(c, xs[i], W, g);
    }
}

void ws_backdrop_reset_for_tests()
{
    std::memset(ws_backdrop_sites, 0, sizeof ws_backdrop_sites);
    ws_backdrop_site_n = 0;
    ws_nw_backdrop = ws_nw_flat_backdrop = ws_nw_phase_backdrop = ws_nw_textured_edges = 0;
    g_ws_tex_edge_pct = 0;
    g_ws_bd_margin = g_ws_bd_from_interp = 0;
    g_ws_backdrop_lo = g_ws_backdrop_hi = 0;
    std::memset(s_bd_ring, 0, sizeof s_bd_ring);
    s_bd_ring_seq = 0;
    s_bg_phase_frame = s_bdg_frame = WS_FRAME_NONE;
    s_bg_phase_over = 0;
    g_dbg_mode = g_dbg_clut = g_dbg_tpage = 0;
    g_dbg_lo = g_dbg_hi = 0;
    g_dbg_match_n = g_dbg_match_tagged = s_dbg_match_n = s_dbg_match_tagged = 0;
    g_bdg_src_lo = 0xFFFFFFFFu;
    g_bdg_src_hi = 0;
}

}  // namespace gpu_impl

using namespace gpu_impl;

void psx_ws_set_backdrop_sites(const uint32_t* sites, int n)
{
    n = sites == nullptr || n <= 0 ? 0 : std::min(n, WS_BACKDROP_SITES);
    std::memset(ws_backdrop_sites, 0, sizeof ws_backdrop_sites);
    for (int i = 0; i < n; ++i) {
        ws_backdrop_sites[i] = sites[i] & ADDR_MASK;
    }
    ws_backdrop_site_n = n;
}

int psx_ws_is_backdrop_site(uint32_t pc)
{
    const uint32_t a = pc & ADDR_MASK;
    for (int i = 0; i < ws_backdrop_site_n; ++i) {
        if (ws_backdrop_sites[i] == a) {
            return 1;
        }
    }
    return 0;
}

int psx_ws_backdrop_x(int x)
{
    x = static_cast<int16_t>(x & 0xFFFF);
    if (ws_mode == 0) {
        return x;
    }
    const int B = ws_view_origin(), W = ws_disp_w(), c = B + W / 2;
    if (ws_native_wide_active()) {
        return W > 0 ? stretch_about(c, x, W, ws_nw_offset()) : x;
    }
    if (ws_ui_scaling_active()) {
        return ws_squash_x(c, x);
    }
    return x;
}

int psx_ws_backdrop_preload() { return ws_auto_backdrop_on_cfg && ws_native_wide_active() ? 1 : 0; }

int psx_ws_backdrop_value(int v, int upper, int z)
{
    if (!psx_ws_backdrop_preload()) {
        return v;
    }
    const int m = g_ws_bd_margin;
    const bool from_interp = g_ws_bd_from_interp != 0;
    g_ws_bd_from_interp = 0;
    int result = v;
    if (m < 0) {
        result = upper ? 0x7FFF : 0;
    } else if (m > 0) {
        result = upper ? v + m : v - m;
    }
    if (!from_interp) {
        BdRecord rec{};
        rec.f = ws_frame_stamp();
        rec.o = static_cast<int16_t>(v);
        rec.fin = static_cast<int16_t>(result);
        rec.k = upper ? 2 : 1;
        rec.wc = z < 0 ? -z : z;
        ring_write(rec);
    }
    return result;
}

void psx_ws_backdrop_ring_note(uint32_t pc, int kind, int detail, int o, int fin, int ext, int cam, int cnt,
                               uint32_t base, uint32_t dl)
{
    BdRecord rec{};
    rec.f = ws_frame_stamp();
    rec.pc = pc;
    rec.o = static_cast<int16_t>(o);
    rec.fin = static_cast<int16_t>(fin);
    rec.base = base;
    rec.dl = dl;
    rec.k = kind;
    rec.wc = detail;
    rec.ext = ext;
    rec.cam = cam;
    rec.cnt = cnt;
    ring_write(rec);
}

int psx_ws_backdrop_ring_json(char* buf, int size)
{
    if (buf == nullptr || size <= 0) {
        return 0;
    }
    JsonText j(buf, static_cast<size_t>(size));
    const uint32_t n = std::min<uint32_t>(s_bd_ring_seq, WS_BACKDROP_RING);
    j.printf("\"seq\":%u,\"n\":%d,\"ents\":[", s_bd_ring_seq, static_cast<int>(n));
    for (uint32_t i = 0; i < n && j.room() >= 200; ++i) {
        const BdRecord& r = s_bd_ring[(s_bd_ring_seq - n + i) % WS_BACKDROP_RING];
        j.printf("%s{\"f\":%u,\"pc\":\"%08x\",\"k\":%d,\"wc\":%d,\"o\":%d,\"fin\":%d,\"ext\":%d,\"cam\":%d,\"cnt\":%d,"
                 "\"base\":\"%08x\",\"dl\":\"%08x\"}",
                 i ? "," : "", r.f, r.pc, r.k, r.wc, r.o, r.fin, r.ext, r.cam, r.cnt, r.base, r.dl);
    }
    j.append("]");
    return j.length();
}

int psx_ws_prim_in_backdrop()
{
    const uint32_t op = g_gpu.gp0_cmd_buf[0] >> 24;
    const uint32_t source = g_gpu.gp0_cmd_source_addr;
    const uint32_t f = ws_frame_stamp();
    if (s_bdg_frame != f) {
        s_bdg_frame = f;
        g_bdg_src_lo = 0xFFFFFFFFu;
        g_bdg_src_hi = 0;
    }
    if (ws_source_in_ram(source)) {
        g_bdg_src_lo = std::min(g_bdg_src_lo, source);
        g_bdg_src_hi = std::max(g_bdg_src_hi, source);
    }
    if (g_dbg_mode != 0) {
        return debug_select(op, source);
    }
    if (ws_nw_textured_edges && op >= 0x20 && op <= 0x3F && (op & 0x04) != 0) {
        return 2;
    }
    if (ws_nw_phase_backdrop) {
        if (s_bg_phase_frame != f) {
            phase_new_frame();
            return 1;
        }
        return s_bg_phase_over ? 0 : 1;
    }
    phase_new_frame();
    if (s_bg_phase_over || ws_mode == 0 || !ws_source_in_ram(source)) {
        return 0;
    }
    return psx_ws_prim_is_tagged();
}

int gpu_ws_nw_flat_backdrop_enabled() { return ws_nw_flat_backdrop; }

void psx_ws_dbg_gate_frame_snapshot()
{
    g_dbg_match_n = s_dbg_match_n;
    g_dbg_match_tagged = s_dbg_match_tagged;
    s_dbg_match_n = s_dbg_match_tagged = 0;
}

void gpu_ws_set_nw_backdrop(int on) { ws_nw_backdrop = on != 0; }
void gpu_ws_set_nw_flat_backdrop(int on) { ws_nw_flat_backdrop = on != 0; }
void gpu_ws_set_nw_phase_backdrop(int on) { ws_nw_phase_backdrop = on != 0; }

void gpu_ws_set_nw_textured_edges(int on, int scale)
{
    ws_nw_textured_edges = on != 0;
    g_ws_tex_edge_pct = scale <= 0 ? 0 : std::clamp(scale, TEX_EDGE_MIN, TEX_EDGE_MAX);
}

void ws_bg_phase_note(uint8_t command) { ws_bg_phase_polygon(command); }
