// The widescreen state and hooks that the GP0 decoder consults for every drawing command, and the
// display facts they share with it. In mode 0 (widescreen off) every hook leaves its input as it
// is, and the decoder draws exactly what the console would; each hook then costs the decoder one
// test of the mode or of the squash ratio. GPU files only; main thread.
#pragma once

#include <cstdint>

#include "debug/debug_server.h"

namespace gpu_impl {

// ---- configuration (gpu_ws_configure and the setters of gpu/gpu_widescreen.h) ----

// Mode 0 off, 1 GTE X-squash with a stretched present, 2 native-wide.
extern int ws_mode;
// Target aspect, 4:3 unless configured.
extern int ws_cfg_num, ws_cfg_den;
// Squash ratio for two-dimensional X in mode 1 (1:1 otherwise); active while they differ.
extern int ws_xnum, ws_xden;
// Guest address of the sprite anchor word; 0 disables sprite tagging.
extern uint32_t ws_anchor_addr;
extern int ws_hud_sprt;     // squash HUD sprites about the third of the screen they lie in
extern int ws_nw_backdrop;  // stretch backdrop quads in native-wide mode
extern int ws_full_2d;               // gameplay all the time: only movies suspend widescreen
extern int ws_gte_game_mode_cfg;     // GTE projections count as gameplay evidence
extern int ws_precise_nclip_cfg;     // NCLIP on precise vertices while the squash is in effect
extern int ws_clear_reveal;          // blank the wide margins when the game blanks the display
extern int ws_auto_ui_squash;        // automatic UI recognition
inline constexpr int WS_GAMEPLAY_VALUES = 16;
extern uint32_t ws_gameplay_state_addr;  // 0: no gameplay gate
extern uint32_t ws_gameplay_state_values[WS_GAMEPLAY_VALUES];
extern int ws_gameplay_state_value_count;

// Native-wide HUD shift: every primitive a candidate, tagged packets shifted too, and the source
// range [lo, hi) of HUD packets (29-bit addresses).
extern int ws_nw_hud_corners, ws_nw_hud_tag_rects;
extern uint32_t ws_nw_left_hud_packet_lo, ws_nw_left_hud_packet_hi;

// Split local viewport: switched on, and the local player's half is the right one.
extern int ws_local_viewport_cfg, ws_local_viewport_slot;

// ---- activity statistics: frame stamps compared by unsigned difference ----

inline constexpr uint32_t WS_STAMP_NEVER = static_cast<uint32_t>(-1000);
inline constexpr uint32_t WS_FRAME_NONE = 0xFFFFFFFFu;
inline uint32_t ws_frame_stamp() { return static_cast<uint32_t>(s_frame_count); }
inline uint32_t ws_age(uint32_t stamp) { return ws_frame_stamp() - stamp; }

extern uint32_t ws_gte_frame, ws_gte_count, ws_gte_prev_verts;
extern uint32_t ws_last_gte_stamp, ws_last_world3d_stamp, ws_sust_world3d_stamp;
extern uint32_t ws_ovh_frame, ws_ovh_count, ws_ovh_prev;
extern uint32_t ws_last_ovh_stamp, ws_sust_ovh_stamp;
extern uint32_t ws_last_3d_stamp, ws_last_tag_stamp;

// ---- the per-frame gate and the display ----

// 1 when this frame is presented as plain 4:3 with every adjustment suspended; 0 in mode 0.
int gpu_ws_present_native_43();

// Display width in GPU pixels (half the display in the split local viewport), and the display
// height of the display record, 240 when that reports 0.
int ws_disp_w();
int ws_display_height();
// The local viewport's VRAM origin (0 without one) and the native-wide offset per side; the
// extra width of the native-wide picture (both sides) and the whole picture's width.
int ws_disp_x();
int ws_nw_offset();
int ws_nw_extra();
int ws_nw_present_width();
// 1 and the fields when the split local viewport is in use and gains width; null outputs are
// skipped. The fields are filled whenever it is in use.
int ws_local_viewport_layout(int* origin, int* half, int* wide_w, int* extra);
// 1 and its per-side extra when the split local viewport is in use at all.
int ws_local_viewport_in_use(int* extra);
// 1 and the target's VRAM x when the draw area meets the local viewport / the displayed area.
int ws_local_viewport_draw_target(int* x);
int ws_display_viewport_draw_target(int* x);
// 1 when x is one of the display origins recently set by GP1 05h.
int ws_fb_has_base(int x);
// Points the renderer's wide target at the current draw area (or none outside native-wide).
void ws_nw_sync_target();
// GP1 03h turned the display off: with clear-on-reveal, the wide margins go black.
void ws_note_display_blanked();
// A GPU reset forgets the gate's per-frame movie decision.
void ws_note_gpu_reset();
// Hands the GTE its widescreen gates: projections counted, and the 4:3 decision.
void ws_register_gte_gates();
// The sprite tags and HUD settings, and the local viewport, back to their start (tests).
void ws_sprite_reset_for_tests();
void ws_target_reset_for_tests();

// 1 when this frame shows gameplay evidence: the gameplay word, forced 2D widening, recent GTE
// projections in GTE game mode, or a recent sprite tag.
int ws_evidence();

// 1 when the widescreen configuration culls with precise vertices (NCLIP on PGXP values).
int ws_precise_nclip_configured();

// ---- sprites and HUD ----

// 1 when the command came from guest RAM (a packet that may carry a sprite tag).
inline bool ws_source_in_ram(uint32_t source)
{
    return source != 0xFFFFFFFFu && (source & 0x1FFFFFFFu) < 0x00800000u;
}
// Sprite tags of the current command (its source address).
int psx_ws_prim_is_tagged();
int ws_tagged_anchor(int* anchor);
// Squash of a fixed-size sprite; *x in and out. -> the new width, 0 when unchanged, <0 to drop.
int ws_sprt_fixed_transform(int* x, int y, int size);
// Automatic UI transforms; non-zero when they changed the element.
int ws_auto_ui_transform_rect(int* x, int y, int* w, int h);
int ws_auto_ui_transform_quad(int xs[4], int ys[4]);
// The automatic UI state back to empty (its switch changed).
void ws_auto_ui_reset();
void ws_nw_backdrop_stretch_quad(int xs[4], int ys[4]);
// Signed X shift that moves a HUD element spanning [x, x + w) to an edge of the wide picture.
int ws_nw_hud_shift(int x, int w);
// 1 when the four vertices are the four distinct corners of their bounding box, in any order.
int ws_axis_aligned_quad(const int xs[4], const int ys[4]);

// The 3D and overhang statistics of a polygon command (20h-3Fh) in gp0_cmd_buf.
void ws_note_polygon(uint32_t opcode);
// Called for every command before it is dispatched.
inline void ws_note_gp0_command(uint32_t opcode)
{
    if (opcode - 0x20u < 0x20u) {
        ws_note_polygon(opcode);
    }
}
// The split-screen trace's look at every draw-area change (gpu/gpu_diag.cpp).
void split_trace_note_draw_area();

inline bool ws_native_wide_active() { return ws_mode == 2 && gpu_ws_present_native_43() == 0; }
inline bool ws_ui_scaling_active() { return ws_xnum != ws_xden && gpu_ws_present_native_43() == 0; }

// X squashed about an anchor by ws_xnum / ws_xden, halves rounded away from zero.
inline int ws_squash_x(int anchor, int x)
{
    const int64_t d = int64_t(x) - anchor;
    const int64_t r = d >= 0 ? ws_xden / 2 : -(ws_xden / 2);
    return static_cast<int>(anchor + (d * ws_xnum + r) / ws_xden);
}
// A width squashed by ws_xnum / ws_xden, rounded, never below 1.
inline int ws_squash_w(int w)
{
    const int64_t s = (int64_t(w) * ws_xnum + ws_xden / 2) / ws_xden;
    return s > 0 ? static_cast<int>(s) : 1;
}
// The thirds rule: 0 left, 1 middle, 2 right third of a viewport W wide, by the centre of [x, x + w).
inline int ws_third(int x, int w, int W)
{
    const int64_t s = 6 * int64_t(x) + 3 * int64_t(w);
    return s < 2 * int64_t(W) ? 0 : (s > 4 * int64_t(W) ? 2 : 1);
}

}  // namespace gpu_impl
