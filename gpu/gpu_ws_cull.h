// Cull widening: where a widened picture must relax the game's own 4:3 culling tests, and by how
// much. The game's code is never changed; the interpreter and compiled overlays ask here, at each
// configured instruction, for the widened result of a comparison, a loaded bound or an immediate.
// Every hook returns its vanilla value while the side margin is 0. Site addresses are kept and
// compared as address & 0x1FFFFFFF, so every segment's form of an address matches. Main thread.
#pragma once

#include <cstdint>

struct CPUState;

// ---- configuration (at launch) ----

// -1 removes the override; 0 or more replaces the computed margin (guards not added).
void gpu_ws_set_margin_override(int pixels);
// Both clamp to 0..256.
void gpu_ws_set_cull_guard_pixels(int pixels);
void gpu_ws_set_activation_guard_pixels(int pixels);
// Each list replaces its table whole: at most 64 entries, a count of 0 or less empties it.
void gpu_ws_set_explicit_cull_sites(const uint32_t* bias, int bias_count, const uint32_t* slti, int slti_count,
                                    const uint32_t* range, int range_count);
void gpu_ws_set_slti_lower_cull_sites(const uint32_t* addresses, int count);
void gpu_ws_set_negsub_cull_sites(const uint32_t* addresses, int count);
void gpu_ws_set_vxrange_cull_sites(const uint32_t* addresses, int count);
void gpu_ws_set_depth_cull_sites(const uint32_t* addresses, int count);
void gpu_ws_set_plane_nx_sites(const uint32_t* addresses, int count);
void gpu_ws_set_xclip_load_sites(const uint32_t* addresses, int count);
// Sites matched by address and instruction word; a keep site's non-zero result is stored as 1.
void gpu_ws_set_cull_keep_sites(const uint32_t* addresses, const uint32_t* expected, const int* results, int count);
// Also zeroes the angle counters.
void gpu_ws_set_angle_sites(const uint32_t* addresses, const uint32_t* expected, int count);
void gpu_ws_set_signed_x_bound_sites(const uint32_t* addresses, const uint32_t* expected, int count);
// The screen width and height constants a screen-space cull compares with (at most 8 each); a list
// is replaced only when given with a positive count.
void gpu_ws_set_cull_imms(const int* widths, int width_count, const int* heights, int height_count);
void gpu_ws_set_auto_hooks(int auto_cull, int auto_backdrop);

// ---- site queries for the interpreter: 1 when pc is in the table ----

int psx_ws_is_cull_bias_site(uint32_t pc);
int psx_ws_is_cull_slti_site(uint32_t pc);
int psx_ws_is_cull_range_site(uint32_t pc);
int psx_ws_is_cull_slti_lower_site(uint32_t pc);
int psx_ws_is_cull_negsub_site(uint32_t pc);
int psx_ws_is_cull_vxrange_site(uint32_t pc);
int psx_ws_is_cull_depth_site(uint32_t pc);
int psx_ws_is_cull_plane_nx_site(uint32_t pc);
int psx_ws_is_cull_xclip_load_site(uint32_t pc);
int psx_ws_is_signed_x_bound_site(uint32_t pc, uint32_t instruction);
int psx_ws_is_cull_w_imm(int value);
int psx_ws_auto_cull_on();
// 1 at a keep site; *out (when given) = vanilla while the margin is 0, else the forced result.
int psx_ws_cull_keep_site(uint32_t pc, uint32_t instruction, int vanilla, int* out);
// 1 at an angle site; *out (when given) = the instruction's immediate, widened (counted).
int psx_ws_angle_site(uint32_t pc, uint32_t instruction, int* out);

// The automatic detector, over a window of instruction words around the instruction in question.
// 1 when the words hold an SLTI/SLTIU against a screen width and one against a screen height.
int psx_ws_func_has_screen_cull(const uint32_t* words, int count);
// 1 when words[index] is a BLTZ that guards a screen-width test.
int psx_ws_cull_bltz_at(const uint32_t* words, int count, int index);

// ---- value hooks (interpreter and compiled overlays) ----

// The side margin M in pixels of the 320-pixel guest picture; 0 when nothing is widened.
int psx_ws_x_margin();
int psx_ws_activation_margin();
int psx_ws_xclip_bound(int value);
int psx_ws_cull_slti(int value, int immediate);
int psx_ws_cull_slti_lower(int value, uint32_t instruction);
int psx_ws_cull_bltz(int value);
int psx_ws_cull_keep_result(int vanilla, int keep);
int psx_ws_cull_sltiu(int value, int immediate);
int psx_ws_cull_vxrange(int value, int immediate);
int32_t psx_ws_player_x_bound(int32_t value);
int psx_ws_depth_bound(int immediate);
int psx_ws_plane_nx(int value);
// The angle hook of a site already matched (compiled overlays).
int psx_ws_angle_widen(int immediate);

// ---- aspect cone: a view-cone test in place of the game's own at configured SLT/SLTI sites ----

// Installs the sites and the cone block and forgets every decision and counter. The per-site
// arrays other than addresses and expected may be null (threshold 0, register 0, guard 1); the
// three queue arrays hold three values each and may be null (zeros).
void gpu_ws_set_aspect_cone(const uint32_t* addresses, const uint32_t* expected, const int* cosine_thresholds,
                            const int* object_regs, const int* x_regs, const int* z_regs, const int* y_regs,
                            const int* queue_guards, int count, uint32_t forward_addr, int object_type_offset,
                            int hysteresis_pixels, int queue_reserve, const uint32_t* queue_count_addrs,
                            const int* queue_capacities, const uint32_t* queue_type_masks);
// 1 at a cone site (instruction 0: any word); *out (when given) = the decision from the registers.
int psx_ws_aspect_cone_site(CPUState* ctx, uint32_t pc, uint32_t instruction, int vanilla, int* out);
// The decision: 1 reject, 0 keep.
int psx_ws_aspect_cone_result(uint32_t pc, int vanilla, uint32_t object, int x, int z, int y);

struct WsAspectConeSiteDebug {
    uint32_t address;       // site address | 0x80000000
    uint64_t counters[8];   // calls, 4:3 identity, vanilla/visible/guard/hysteresis keep, outside/queue reject
};
// 1 and the record when pc is a site and out is given; otherwise 0 and out untouched.
int gpu_ws_get_aspect_cone_site_debug(uint32_t pc, WsAspectConeSiteDebug* out);

// ---- debug record ----

struct WsDebugInfo {
    int active;            // the squash ratio is not 1:1
    int squash_frame;      // active and not presented as 4:3
    int evidence;          // this frame looks like gameplay
    int presented_43;
    int margin;
    int activation_margin;
    int xnum, xden, mode;
    int nw_offset_x2;
    uint64_t frame_count;
    int last_tag_stamp, last_3d_stamp, gte_prev_verts, sust_world3d_stamp;
    int ovh_prev, sust_ovh_stamp;
    int auto_ui_squash, auto_ui_dense;
    int ui_prepass_rank;   // -1 when unset
    uint64_t auto_ui_candidates, auto_ui_transforms;
    uint64_t cone_counters[8];  // in the order of WsAspectConeSiteDebug
    uint32_t cone_queue_peaks[3];
    uint64_t angle_calls, angle_43_identity;
    int angle_max_vanilla, angle_max_widened;
};
// Fills the record; nothing for a null pointer.
void gpu_ws_get_debug(WsDebugInfo* out);

namespace gpu_impl {
// The backdrop hooks' automatic mode, as configured.
extern int ws_auto_backdrop_on_cfg;
// The guard pixels added to the computed margin.
int ws_cull_guard();
// The cone's global counters and queue peaks, for the debug record.
void ws_aspect_cone_global_debug(uint64_t counters[8], uint32_t peaks[3]);
// Every table, scalar and counter of cull widening and the cone back to their start (tests).
void ws_cull_reset_for_tests();
}  // namespace gpu_impl
