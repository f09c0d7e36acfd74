// The GPU's widescreen module as the rest of the runtime sees it: the configuration that the front
// end and the launch push in, the hooks that the GTE and compiled overlays call, and the verdicts
// that the renderers consult while they draw onto wide surfaces. Main thread only.
#pragma once

#include <cstdint>

struct CPUState;

// ---- configuration ----

// Mode (0 off, 1 GTE X-squash with a stretched present, 2 native-wide), target aspect num:den
// (non-positive or beyond 65535: 4:3), sprite anchor address and HUD sprite squash; then the
// renderer's wide target follows the new state.
void gpu_ws_configure(int num, int den, uint32_t anchor_addr, int hud_sprt, int mode);
void gpu_ws_set_full_2d(int on);
void gpu_ws_set_clear_reveal(int on);
void gpu_ws_set_gte_game_mode(int on);
void gpu_ws_set_auto_ui_squash(int on);
void gpu_ws_set_precise_nclip(int on);
// The guest word whose values mean gameplay (address 0: no such gate); at most 16 values.
void gpu_ws_set_gameplay_state_gate(uint32_t addr, const uint32_t* values, int count);
// Native-wide HUD: every primitive a candidate; tagged packets shifted too (-> the stored switch);
// packets fetched from [lo, hi) are HUD.
void gpu_ws_set_nw_hud_corners(int on);
int gpu_ws_set_nw_hud_tag_rects(int on);
void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi);
// The split local viewport of a side-by-side split screen (slot 1: the right half).
void gpu_ws_set_netplay_local_viewport(int on, int slot);
// Every setting, statistic and tag back to its start (tests).
void gpu_ws_reset_for_tests();

// ---- queries and hooks ----

// 1 while the GTE's NCLIP is to use precise vertices.
int gpu_ws_precise_nclip_enabled();
// The GTE projected `count` vertices (1 for RTPS, 3 for RTPT).
void psx_ws_note_gte_project(unsigned count);
// Entry of a configured sprite function: tags the packet at register a0 with the anchor word.
int psx_ws_sprite_tag(CPUState* ctx);
// The split local viewport's wide width (0 without one) and its VRAM x.
int gpu_ws_netplay_local_viewport_width();
int gpu_ws_netplay_local_viewport_base_x();
// 1 when both halves of a vertical split screen were drawn within the last 8 frames; the debug
// form also gives the two ages.
int gpu_last_frame_vertical_split_screen();
void gpu_vertical_split_debug(int* split, int* left_age, int* right_age);

// ---- renderer verdicts ----

// The command being drawn: 2 a textured polygon under the native-wide textured-edges option,
// 1 part of a 2D backdrop layer (stretched over the wide picture), 0 otherwise.
int psx_ws_prim_in_backdrop();
// The native-wide flat-backdrop option: lines drawn onto a wide surface are backdrops.
int gpu_ws_nw_flat_backdrop_enabled();
// Stretch factor in percent of native-wide textured edges; 0 for automatic.
extern int g_ws_tex_edge_pct;
// Moves the widescreen gate's per-frame counters into their published copies (once per present).
void psx_ws_dbg_gate_frame_snapshot();
