// The cull-widening hooks that are not built yet. Until they are, every site test answers "no
// site", every value hook passes its value through and the margin is 0, as with no cull
// configuration; only the automatic backdrop switch is stored. Their own module replaces this file.
#include "gpu/gpu_ws_sites.h"

namespace gpu_impl {
int ws_auto_backdrop_on_cfg = 0;
}  // namespace gpu_impl

int psx_ws_angle_site(uint32_t, uint32_t, int*) { return 0; }
int psx_ws_is_cull_bias_site(uint32_t) { return 0; }
int psx_ws_activation_margin() { return 0; }
int psx_ws_aspect_cone_site(CPUState*, uint32_t, uint32_t, int, int*) { return 0; }
int psx_ws_cull_keep_site(uint32_t, uint32_t, int, int*) { return 0; }
int psx_ws_is_cull_depth_site(uint32_t) { return 0; }
int psx_ws_depth_bound(int immediate) { return immediate; }
int psx_ws_is_cull_slti_lower_site(uint32_t) { return 0; }
int psx_ws_cull_slti_lower(int value, uint32_t instruction) { return value < static_cast<int16_t>(instruction) ? 1 : 0; }
int psx_ws_is_cull_slti_site(uint32_t) { return 0; }
int psx_ws_cull_slti(int value, int immediate) { return value < immediate ? 1 : 0; }
int psx_ws_cull_sltiu(int value, int immediate)
{
    return static_cast<uint32_t>(static_cast<int16_t>(value)) < static_cast<uint32_t>(immediate) ? 1 : 0;
}
int psx_ws_is_cull_vxrange_site(uint32_t) { return 0; }
int psx_ws_cull_vxrange(int value, int immediate)
{
    return static_cast<uint16_t>(value) < static_cast<uint32_t>(static_cast<int16_t>(immediate)) ? 1 : 0;
}
int psx_ws_is_cull_range_site(uint32_t) { return 0; }
int psx_ws_auto_cull_on() { return 0; }
int psx_ws_is_cull_w_imm(int) { return 0; }
int psx_ws_func_has_screen_cull(const uint32_t*, int) { return 0; }
int psx_ws_cull_bltz_at(const uint32_t*, int, int) { return 0; }
int psx_ws_cull_bltz(int value) { return value < 0 ? 1 : 0; }
int psx_ws_is_cull_negsub_site(uint32_t) { return 0; }
int psx_ws_x_margin() { return 0; }
int psx_ws_is_signed_x_bound_site(uint32_t, uint32_t) { return 0; }
int32_t psx_ws_player_x_bound(int32_t value) { return value; }
int psx_ws_is_cull_plane_nx_site(uint32_t) { return 0; }
int psx_ws_plane_nx(int value) { return value; }
int psx_ws_is_cull_xclip_load_site(uint32_t) { return 0; }
int psx_ws_xclip_bound(int value) { return value; }
void gpu_ws_set_auto_hooks(int, int auto_backdrop) { gpu_impl::ws_auto_backdrop_on_cfg = auto_backdrop != 0; }
