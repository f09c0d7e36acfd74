// Widescreen configuration, the activity statistics that tell gameplay from menus and movies, and
// the per-frame gate that decides whether a frame is shown widened at all.
#include <cstring>
#include <numeric>

#include "coproc/gte_widescreen.h"
#include "coproc/mdec.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_bg2d.h"
#include "gpu/gpu_ws_cull.h"
#include "gpu/gpu_ws_sites.h"
#include "gpu/gpu_ws_ui.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_env.h"

namespace gpu_impl {

// 0 is off, 1 squashes elements to suit a stretched picture, 2 draws a natively wider one;
// gpu_ws_configure turns other values into 0.
int ws_mode = 0;
int ws_cfg_num = 4, ws_cfg_den = 3;
// Horizontal squash ratio in lowest terms. Equal terms mean no squash, and other code tests for
// exactly that.
int ws_xnum = 1, ws_xden = 1;
// Guest address of the halfword that holds the current sprite anchor; 0 turns tagging off.
uint32_t ws_anchor_addr = 0;
int ws_hud_sprt = 0;
int ws_full_2d = 0;
int ws_gte_game_mode_cfg = 0;
int ws_precise_nclip_cfg = 0;
int ws_clear_reveal = 0;
int ws_auto_ui_squash = 0;
// With an address and at least one value set, this guest word decides what counts as gameplay and
// the activity stamps no longer do, apart from the overhang test in the gate.
uint32_t ws_gameplay_state_addr = 0;
uint32_t ws_gameplay_state_values[WS_GAMEPLAY_VALUES] = {};
int ws_gameplay_state_value_count = 0;

// The count belongs to the frame stored beside it. The previous total is kept only if that frame
// directly preceded the new one, otherwise it becomes 0.
uint32_t ws_gte_frame = WS_FRAME_NONE, ws_gte_count = 0, ws_gte_prev_verts = 0;
uint32_t ws_last_gte_stamp = WS_STAMP_NEVER, ws_last_world3d_stamp = WS_STAMP_NEVER;
// A sustained stamp moves only when two consecutive frames were active, so a single busy frame
// does not set it.
uint32_t ws_sust_world3d_stamp = WS_STAMP_NEVER;
uint32_t ws_ovh_frame = WS_FRAME_NONE, ws_ovh_count = 0, ws_ovh_prev = 0;
uint32_t ws_last_ovh_stamp = WS_STAMP_NEVER, ws_sust_ovh_stamp = WS_STAMP_NEVER;
uint32_t ws_last_3d_stamp = WS_STAMP_NEVER, ws_last_tag_stamp = WS_STAMP_NEVER;

namespace {

// Polygons reaching this far past the 4:3 edges are drawn for a wider screen than 4:3.
constexpr int OVERHANG_PIXELS = 24;
// Ages (frames) within which activity still counts.
constexpr uint32_t TAG_FRESH_FRAMES = 2;
constexpr uint32_t OVERHANG_FRESH_FRAMES = 6;
constexpr uint32_t GTE_FRESH_FRAMES = 45;
// Projected vertices in a frame that mean 3D at all, and a 3D world.
constexpr uint32_t GTE_ACTIVE_VERTICES = 3;
constexpr uint32_t GTE_WORLD_VERTICES = 48;
// Aspect terms beyond this are refused like non-positive ones: the products below stay in range.
constexpr int ASPECT_MAX = 0xFFFF;
// Frames of MDEC activity that still mean a movie is showing.
constexpr uint32_t FMV_MDEC_FRAMES = 30;

int s_force_2d = -1;  // PSX_WS_FORCE_2D, read once
// WS_FRAME_NONE marks the cached movie answer as not yet decided.
uint32_t s_ws_fmv_frame_cache = WS_FRAME_NONE;
int s_ws_fmv_cached = 0;

bool force_2d() { return psx_env_switch(&s_force_2d, "PSX_WS_FORCE_2D", PsxSwitchRule::OnlyWhenOne); }

// A movie shows (24-bit display or MDEC recently busy); decided once per frame.
int fmv_check()
{
    const uint32_t f = ws_frame_stamp();
    if (f == s_ws_fmv_frame_cache) {
        return s_ws_fmv_cached;
    }
    // The frame is stored before the checks, so later calls in the same frame return the cached
    // answer even if the display mode changes meanwhile.
    s_ws_fmv_frame_cache = f;
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    s_ws_fmv_cached = info.depth24 != 0 || mdec_recently_active(FMV_MDEC_FRAMES) ? 1 : 0;
    return s_ws_fmv_cached;
}

bool gameplay_value_matches(uint32_t word)
{
    for (int i = 0; i < ws_gameplay_state_value_count; ++i) {
        if (ws_gameplay_state_values[i] == word) {
            return true;
        }
    }
    return false;
}

// The gate's steps after mode 0: gameplay recognised and no movie showing gives 0.
int gate()
{
    // A configured state word settles recognition first: a value not in the list means 4:3 at
    // once. On a match, the full 2D and GTE switches skip the overhang test; without them,
    // polygons must also have reached past the 4:3 edges recently.
    if (ws_gameplay_state_addr != 0 && ws_gameplay_state_value_count != 0) {
        if (!gameplay_value_matches(psx_read_word(ws_gameplay_state_addr))) {
            return 1;
        }
        if (ws_full_2d || force_2d() || ws_gte_game_mode_cfg) {
            return fmv_check();
        }
        return ws_age(ws_sust_ovh_stamp) > OVERHANG_FRESH_FRAMES ? 1 : fmv_check();
    }
    if (ws_full_2d || force_2d()) {
        return fmv_check();
    }
    // GTE activity alone is enough here. When it has gone quiet, a fresh sprite tag can still open
    // the gate below.
    if (ws_gte_game_mode_cfg && ws_age(ws_last_gte_stamp) <= GTE_FRESH_FRAMES) {
        return fmv_check();
    }
    if (ws_age(ws_last_tag_stamp) > TAG_FRESH_FRAMES) {
        return 1;
    }
    if (ws_gte_game_mode_cfg) {
        return fmv_check();
    }
    // A tag without GTE game mode is not enough by itself: sustained overhang must confirm that
    // the game really draws beyond 4:3.
    return ws_age(ws_sust_ovh_stamp) > OVERHANG_FRESH_FRAMES ? 1 : fmv_check();
}

// The stamps of a frame with activity, and of a frame that followed one (sustained).
void note_active_frame(uint32_t f, uint32_t* last, uint32_t* sustained)
{
    // Later calls in one frame change nothing. Activity in frames 10 and 11 sets sustained to 11;
    // activity in 13 after a quiet 12 moves last to 13 and leaves sustained at 11.
    if (*last == f) {
        return;
    }
    if (*last == f - 1) {
        *sustained = f;
    }
    *last = f;
}

void gte_note_project(uint32_t count) { psx_ws_note_gte_project(count); }
int gte_present_native_43() { return gpu_ws_present_native_43(); }
// Has static storage, so the pointer given out by ws_register_gte_gates stays valid for the whole
// run.
const GteWidescreenGates kGteGates = {gte_note_project, gte_present_native_43};

}  // namespace

// 1 asks for plain 4:3. Mode 0 also gives 0, so a 0 alone does not prove that the frame is
// widened; callers test the mode or the squash ratio as well.
int gpu_ws_present_native_43()
{
    if (ws_mode == 0) {
        return 0;
    }
    return gate();
}

int ws_precise_nclip_configured() { return ws_precise_nclip_cfg; }

// Applies the same recognition as the gate but without the overhang and movie conditions, so it
// can report gameplay while the gate still holds the frame at 4:3.
int ws_evidence()
{
    if (ws_gameplay_state_addr != 0 && ws_gameplay_state_value_count != 0) {
        return gameplay_value_matches(psx_read_word(ws_gameplay_state_addr)) ? 1 : 0;
    }
    if (ws_full_2d || force_2d()) {
        return 1;
    }
    if (ws_gte_game_mode_cfg && ws_age(ws_last_gte_stamp) <= GTE_FRESH_FRAMES) {
        return 1;
    }
    return ws_age(ws_last_tag_stamp) <= TAG_FRESH_FRAMES ? 1 : 0;
}

// In a valid local split the width is that of one half; otherwise it is the display width, held to
// 640 at most.
int ws_disp_w()
{
    int half = 0;
    if (ws_local_viewport_layout(nullptr, &half, nullptr, nullptr)) {
        return half;
    }
    const int32_t w = display_width_uncapped(g_gpu);
    return w < 640 ? w : 640;
}

int ws_display_height()
{
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    return info.height != 0 ? info.height : 240;
}

// Pixels added on each side. It is 0 whenever the gate is closed, so a frame shown at 4:3 gets no
// margins.
int ws_nw_offset()
{
    if (ws_mode != 2 || gate() != 0) {
        return 0;
    }
    const int64_t num3 = 3 * int64_t(ws_cfg_num), den4 = 4 * int64_t(ws_cfg_den);
    if (num3 <= den4) {
        return 0;
    }
    int extra = 0;
    // The split's margin is taken even when it is 0; the formula below would measure the wrong
    // width for a half.
    if (ws_local_viewport_in_use(&extra)) {
        return extra;
    }
    // Half of the added width, rounded to nearest. For 16:9 at 320 pixels: (12 * 320 + 36) / 72 =
    // 53.
    return static_cast<int>(((num3 - den4) * ws_disp_w() + den4) / (2 * den4));
}

int ws_nw_extra() { return 2 * ws_nw_offset(); }

int ws_nw_present_width()
{
    int wide_w = 0;
    if (ws_local_viewport_layout(nullptr, nullptr, &wide_w, nullptr)) {
        return wide_w;
    }
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    // 320 pixels at 16:9 give 320 + 2 * 53 = 426.
    return (info.width != 0 ? info.width : 320) + ws_nw_extra();
}

void ws_register_gte_gates() { gte_register_widescreen_gates(&kGteGates); }

// Makes the next movie check decide afresh, even within the same frame.
void ws_note_gpu_reset()
{
    s_ws_fmv_frame_cache = WS_FRAME_NONE;
    s_ws_fmv_cached = 0;
}

void ws_note_polygon(uint32_t opcode)
{
    const uint32_t f = ws_frame_stamp();
    // Opcodes from 0x30 are the shaded polygons, taken here as a sign of 3D.
    if (opcode >= 0x30) {
        ws_last_3d_stamp = f;
    }
    ws_bg_phase_polygon(opcode);
    // Tagged sprites are two-dimensional, so one lying past the edge must not count as overhang.
    if (psx_ws_prim_is_tagged()) {
        return;
    }
    // Vertex words: after the command word, every (1 + textured + shaded) words.
    const uint32_t* buf = g_gpu.gp0_cmd_buf;
    // Opcode 0x2C, a flat textured quad, has stride 2 and vertices in words 1, 3, 5 and 7; for the
    // shaded 0x3C they are in words 1, 4, 7 and 10.
    const int stride = 1 + ((opcode & 0x04) ? 1 : 0) + ((opcode & 0x10) ? 1 : 0);
    const int n = (opcode & 0x08) ? 4 : 3;
    int lo = sign_extend11(buf[1] & 0x7FF), hi = lo;
    for (int i = 1; i < n; ++i) {
        const int x = sign_extend11(buf[1 + i * stride] & 0x7FF);
        lo = x < lo ? x : lo;
        hi = x > hi ? x : hi;
    }
    // On a 320-pixel display, a polygon that stays within -24 to 344 does not count.
    if (lo >= -OVERHANG_PIXELS && hi <= ws_disp_w() + OVERHANG_PIXELS) {
        return;
    }
    if (ws_ovh_frame != f) {
        ws_ovh_prev = ws_ovh_frame + 1 == f ? ws_ovh_count : 0;
        ws_ovh_frame = f;
        ws_ovh_count = 1;
        return;
    }
    // The frame becomes active at its fourth overhanging polygon, so a few stray ones do not open
    // the gate.
    if (++ws_ovh_count > 3) {
        note_active_frame(f, &ws_last_ovh_stamp, &ws_sust_ovh_stamp);
    }
}

}  // namespace gpu_impl

using namespace gpu_impl;

void gpu_ws_configure(int num, int den, uint32_t anchor_addr, int hud_sprt, int mode)
{
    ws_mode = mode == 1 || mode == 2 ? mode : 0;
    // A bad term replaces the whole aspect with 4:3, so the divisions by these values cannot meet
    // a zero.
    if (num <= 0 || den <= 0 || num > ASPECT_MAX || den > ASPECT_MAX) {
        num = 4;
        den = 3;
    }
    ws_cfg_num = num;
    ws_cfg_den = den;
    if (ws_mode == 1) {
        // Compares 4:3 with the target aspect: 16:9 gives 36 and 48, divided by 12 to 3/4.
        const int a = 4 * den, b = 3 * num, g = std::gcd(a, b);
        ws_xnum = a / g;
        ws_xden = b / g;
    } else {
        ws_xnum = ws_xden = 1;
    }
    ws_anchor_addr = anchor_addr;
    ws_hud_sprt = hud_sprt != 0;
    g_ws_site_hooks_armed = ws_mode != 0 ? 1 : 0;
    // Comes last because it reads the mode and aspect stored above.
    ws_nw_sync_target();
}

void gpu_ws_set_full_2d(int on) { ws_full_2d = on != 0; }
void gpu_ws_set_clear_reveal(int on) { ws_clear_reveal = on != 0; }
void gpu_ws_set_gte_game_mode(int on) { ws_gte_game_mode_cfg = on != 0; }

void gpu_ws_set_auto_ui_squash(int on)
{
    // The reset discards entries and counters gathered under the old setting.
    ws_auto_ui_squash = on != 0;
    ws_auto_ui_reset();
}

void gpu_ws_set_precise_nclip(int on)
{
    ws_precise_nclip_cfg = on != 0;
    gpu_pgxp_rederive_enable();
}

void gpu_ws_set_gameplay_state_gate(uint32_t addr, const uint32_t* values, int count)
{
    ws_gameplay_state_addr = addr;
    // A null list or negative count becomes 0, which switches the state gate off whatever the
    // address; a longer list is cut to the capacity.
    count = values == nullptr || count < 0 ? 0 : (count > WS_GAMEPLAY_VALUES ? WS_GAMEPLAY_VALUES : count);
    std::memset(ws_gameplay_state_values, 0, sizeof ws_gameplay_state_values);
    if (count > 0) {
        std::memcpy(ws_gameplay_state_values, values, sizeof(uint32_t) * size_t(count));
    }
    ws_gameplay_state_value_count = count;
}

int gpu_ws_precise_nclip_enabled()
{
    // Needs an actual squash, so this is 0 in modes 0 and 2 and at an aspect of 4:3.
    return ws_precise_nclip_cfg && ws_xnum != ws_xden && gpu_ws_present_native_43() == 0 ? 1 : 0;
}

void psx_ws_note_gte_project(unsigned count)
{
    const uint32_t f = ws_frame_stamp();
    if (ws_gte_frame != f) {
        // The old count is saved before the new frame clears it; a skipped frame leaves 0.
        ws_gte_prev_verts = ws_gte_frame + 1 == f ? ws_gte_count : 0;
        ws_gte_frame = f;
        ws_gte_count = 0;
    }
    ws_gte_count += count;
    // The count adds up over the frame, so three calls with one vertex each pass this test on the
    // third.
    if (ws_gte_count < GTE_ACTIVE_VERTICES) {
        return;
    }
    // Without the game mode switch this stamp stays unset, and 3D activity alone cannot open the
    // gate.
    if (ws_gte_game_mode_cfg) {
        ws_last_gte_stamp = f;
    }
    if (ws_gte_count >= GTE_WORLD_VERTICES) {
        note_active_frame(f, &ws_last_world3d_stamp, &ws_sust_world3d_stamp);
    }
}


void gpu_ws_reset_for_tests()
{
    ws_mode = 0;
    ws_cfg_num = 4;
    ws_cfg_den = 3;
    ws_xnum = ws_xden = 1;
    ws_anchor_addr = 0;
    ws_hud_sprt = 0;
    ws_full_2d = ws_gte_game_mode_cfg = ws_precise_nclip_cfg = ws_clear_reveal = ws_auto_ui_squash = 0;
    gpu_ws_set_gameplay_state_gate(0, nullptr, 0);
    ws_gte_frame = ws_ovh_frame = WS_FRAME_NONE;
    ws_gte_count = ws_gte_prev_verts = ws_ovh_count = ws_ovh_prev = 0;
    ws_last_gte_stamp = ws_last_world3d_stamp = ws_sust_world3d_stamp = WS_STAMP_NEVER;
    ws_last_ovh_stamp = ws_sust_ovh_stamp = ws_last_3d_stamp = ws_last_tag_stamp = WS_STAMP_NEVER;
    // Makes the next use read the environment variable again.
    s_force_2d = -1;
    ws_note_gpu_reset();
    ws_sprite_reset_for_tests();
    ws_target_reset_for_tests();
    ws_ui_reset_for_tests();
    ws_backdrop_reset_for_tests();
    ws_bg2d_reset_for_tests();
    ws_cull_reset_for_tests();
    g_ws_site_hooks_armed = 0;
}
