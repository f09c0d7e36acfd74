// The widescreen state and hooks that the GP0 decoder consults for every drawing command, and the
// display facts they share with it. In mode 0 (widescreen off) every hook leaves its input as it
// is, and the decoder draws exactly what the console would. GPU files only; main thread.
#pragma once

#include <cstdint>

namespace gpu_impl {

// Mode 0 off, 1 GTE X-squash with a stretched present, 2 native-wide.
extern int ws_mode;
// Squash ratio for two-dimensional X in mode 1 (1:1 otherwise); active while they differ.
extern int ws_xnum, ws_xden;
// Guest address of the sprite anchor word; 0 disables sprite tagging.
extern uint32_t ws_anchor_addr;
extern int ws_hud_sprt;     // squash HUD sprites about the third of the screen they lie in
extern int ws_nw_backdrop;  // stretch backdrop quads in native-wide mode

// 1 when this frame is presented as plain 4:3 with every adjustment suspended.
int gpu_ws_present_native_43();

// Display width in GPU pixels (from the display mode and horizontal range), and the display
// height of the display record, 240 when that reports 0.
int ws_disp_w();
int ws_display_height();
// The local viewport's VRAM origin (0 without one) and the native-wide offset per side.
int ws_disp_x();
int ws_nw_offset();
// 1 and the fields when the split local viewport is in use; null outputs are skipped.
int ws_local_viewport_layout(int* origin, int* half, int* wide_w, int* extra);
// 1 and the target's VRAM x when the draw area meets the local viewport / the displayed area.
int ws_local_viewport_draw_target(int* x);
int ws_display_viewport_draw_target(int* x);
// 1 when x is one of the display origins recently set by GP1 05h.
int ws_fb_has_base(int x);
// Points the renderer's wide target at the current draw area.
void ws_nw_sync_target();

// 1 when the widescreen configuration culls with precise vertices (NCLIP on PGXP values).
int ws_precise_nclip_configured();

// Sprite tags of the current command (its source address).
int psx_ws_prim_is_tagged();
int ws_tagged_anchor(int* anchor);
// Squash of a fixed-size sprite; *x in and out. -> the new width, 0 when unchanged, <0 to drop.
int ws_sprt_fixed_transform(int* x, int y, int size);
// Automatic UI transforms; non-zero when they changed the element.
int ws_auto_ui_transform_rect(int* x, int y, int* w, int h);
int ws_auto_ui_transform_quad(int xs[4], int ys[4]);
void ws_nw_backdrop_stretch_quad(int xs[4], int ys[4]);
// Signed X shift that moves a HUD element spanning [x, x + w) to an edge of the wide picture.
int ws_nw_hud_shift(int x, int w);
// 1 when the four vertices are the four distinct corners of their bounding box, in any order.
int ws_axis_aligned_quad(const int xs[4], const int ys[4]);

// Called for every command before it is dispatched (backdrop phase, 3D and overhang statistics).
void ws_note_gp0_command(uint32_t opcode);
// The split-screen trace's look at every draw-area change (gpu/gpu_diag.cpp).
void split_trace_note_draw_area();

inline bool ws_native_wide_active() { return ws_mode == 2 && gpu_ws_present_native_43() == 0; }
inline bool ws_ui_scaling_active() { return ws_xnum != ws_xden && gpu_ws_present_native_43() == 0; }

// X squashed about an anchor by ws_xnum / ws_xden, halves rounded away from zero.
inline int ws_squash_x(int anchor, int x)
{
    const int d = x - anchor;
    const int r = d >= 0 ? ws_xden / 2 : -(ws_xden / 2);
    return anchor + (d * ws_xnum + r) / ws_xden;
}
// A width squashed by ws_xnum / ws_xden, rounded, never below 1.
inline int ws_squash_w(int w)
{
    const int s = (w * ws_xnum + ws_xden / 2) / ws_xden;
    return s > 0 ? s : 1;
}

}  // namespace gpu_impl
