// The widescreen site hooks that interpreted instructions consult: each answers that the PC is no
// site, or passes its value through, unless the widescreen configuration enables it. Compiled
// overlays reach the value hooks through their host table. Main thread only.
#pragma once

#include <cstdint>

#include "gpu/gpu_ws_backdrop.h"

struct CPUState;

// Non-zero while any widescreen site hook may change an instruction's result (widescreen on); the
// interpreter tests it once per instruction and consults nothing while it is 0.
extern uint8_t g_ws_site_hooks_armed;

// ---- cull widening ----
int psx_ws_angle_site(uint32_t pc, uint32_t instruction, int* out);
int psx_ws_is_cull_bias_site(uint32_t pc);
int psx_ws_activation_margin();
int psx_ws_aspect_cone_site(CPUState* ctx, uint32_t pc, uint32_t instruction, int vanilla, int* out);
int psx_ws_cull_keep_site(uint32_t pc, uint32_t instruction, int vanilla, int* out);
int psx_ws_is_cull_depth_site(uint32_t pc);
int psx_ws_depth_bound(int immediate);
int psx_ws_is_cull_slti_lower_site(uint32_t pc);
int psx_ws_cull_slti_lower(int value, uint32_t instruction);
int psx_ws_is_cull_slti_site(uint32_t pc);
int psx_ws_cull_slti(int value, int immediate);
int psx_ws_cull_sltiu(int value, int immediate);
int psx_ws_is_cull_vxrange_site(uint32_t pc);
int psx_ws_cull_vxrange(int value, int immediate);
int psx_ws_is_cull_range_site(uint32_t pc);
int psx_ws_auto_cull_on();
int psx_ws_is_cull_w_imm(int value);
int psx_ws_func_has_screen_cull(const uint32_t* words, int count);
int psx_ws_cull_bltz_at(const uint32_t* words, int count, int index);
int psx_ws_cull_bltz(int value);
int psx_ws_is_cull_negsub_site(uint32_t pc);
int psx_ws_x_margin();
int psx_ws_is_signed_x_bound_site(uint32_t pc, uint32_t instruction);
int32_t psx_ws_player_x_bound(int32_t value);
int psx_ws_is_cull_plane_nx_site(uint32_t pc);
int psx_ws_plane_nx(int value);
int psx_ws_is_cull_xclip_load_site(uint32_t pc);
int psx_ws_xclip_bound(int value);
void gpu_ws_set_auto_hooks(int auto_cull, int auto_backdrop);
