/*
 * Puts the widescreen tests on a GPU whose render backend is a copy of the software one, with its
 * wide-surface and rectangle entries replaced by recorders. ws_start installs that copy in g_b and
 * sets up a known display; a test then sends GP0 and GP1 words and reads g_ws_records, directly or
 * filtered through ws_records. ws_finish has to run afterwards, because the backend pointer, the
 * widescreen state and the frame stamp are globals that outlive a test.
 */
#include "tests/gpu/widescreen/ws_test_util.h"

#include <algorithm>

#include "debug/debug_server.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws.h"
#include "runtime/core/cpu_state.h"

std::vector<WsRecord> g_ws_records;

namespace {

constexpr uint32_t GP0_PORT = 0x1F801810;
uint32_t s_anchor_word = 0;
// Only the address matters: it gives the caller a surface pointer that is not null.
int s_fake_surface = 0;  // what wide_set_target hands back

void rec(int kind, std::vector<int> args) { g_ws_records.push_back({kind, std::move(args)}); }

RenderBackend make_table()
{
    // Entries not replaced below keep drawing in software; the replaced ones record and draw
    // nothing.
    RenderBackend t = SW_BACKEND;
    t.name = "widescreen recording";
    t.wide_configure = [](int w, int m) { rec(WS_REC_CONFIGURE, {w, m}); };
    t.wide_set_target = [](int base) -> void* {
        rec(WS_REC_TARGET, {base});
        return &s_fake_surface;
    };
    t.wide_disable_target = [] { rec(WS_REC_NO_TARGET, {}); };
    t.wide_clear = [](int base, int y, int h, uint16_t c) {
        rec(WS_REC_CLEAR, {base, y, h, c});
        return 1;
    };
    t.wide_clear_margins = [](int base, int y, int h, uint16_t c, int sides) {
        rec(WS_REC_MARGINS, {base, y, h, c, sides});
    };
    t.draw_flat_rect = [](int x, int y, int w, int h, uint16_t c) { rec(WS_REC_RECT, {x, y, w, h, c}); };
    t.draw_textured_rect = [](int x, int y, int w, int h, int, int, uint16_t, uint16_t, uint16_t) {
        rec(WS_REC_TEX_RECT, {x, y, w, h});
    };
    t.draw_textured_rect_scaled = [](int x, int y, int w, int h, int u0, int, int u1, int, uint16_t, uint16_t,
                                     uint16_t) { rec(WS_REC_TEX_RECT_SCALED, {x, y, w, h, u0, u1}); };
    return t;
}

const RenderBackend s_recording = make_table();

}  // namespace

std::vector<WsRecord> ws_records(std::initializer_list<int> kinds)
{
    std::vector<WsRecord> out;
    for (const WsRecord& r : g_ws_records) {
        if (std::find(kinds.begin(), kinds.end(), r.kind) != kinds.end()) {
            out.push_back(r);
        }
    }
    return out;
}

void ws_start()
{
    g_b = &s_recording;
    gpu_ws_reset_for_tests();
    gpu_reset_state(1);
    gpu_impl::ws_fb_n = 0;
    ws_set_frame(100);
    gpu_write_gp1(0x08000001);  // 320 wide, 240 lines, 15-bit
    gpu_write_gp1(0x05000000);  // shown from (0, 0)
    gpu_write_gp1(0x03000000);  // enabled
    ws_draw_area(0, 0, 319, 239);
    // Cleared last, so that backend calls made by the setup itself are not counted.
    g_ws_records.clear();
}

void ws_finish()
{
    // The recording table is still installed here, so wide-surface calls made by the reset do not
    // reach the software one.
    gpu_ws_reset_for_tests();
    g_b = &SW_BACKEND;
    s_frame_count = 0;
}

void ws_gp0(std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words) {
        gpu_set_gp0_source(GP0_PORT);
        gpu_write_gp0(w);
    }
}

void ws_gp0_from(uint32_t addr, std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words) {
        // The source advances with each word, because UI entries are found by the address of the
        // command word.
        gpu_set_gp0_source(addr);
        gpu_write_gp0(w);
        addr += 4;
    }
}

void ws_draw_area(int x1, int y1, int x2, int y2)
{
    // Both corners are inclusive. The values are not masked, so a negative x would overwrite the
    // command byte.
    ws_gp0({0xE3000000 | uint32_t(y1) << 10 | uint32_t(x1), 0xE4000000 | uint32_t(y2) << 10 | uint32_t(x2)});
}

void ws_tag(uint32_t packet, int16_t anchor)
{
    s_anchor_word = 0xABCD0000u | uint16_t(anchor);  // only the low half is the anchor
    CPUState ctx{};
    // Register 4 is a0, the first argument of a MIPS call.
    ctx.gpr[4] = packet;
    ctx.read_word = [](uint32_t addr) -> uint32_t { return addr == WS_TEST_ANCHOR_ADDR ? s_anchor_word : 0; };
    psx_ws_sprite_tag(&ctx);
}

void ws_set_frame(uint32_t stamp) { s_frame_count = stamp; }
