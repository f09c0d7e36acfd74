/*
 * Passes one game's widescreen values on through plain globals and setter calls, keeping no state
 * of its own. Single numbers and flags go over directly, while tables of site records are first
 * split into parallel arrays held in locals that live until the receiving call has returned. Cone
 * sites take one more step, in which registers left at -1 are filled from the table. An empty list
 * goes over as a count of 0, except for the screen-size immediates and the backdrop sites, whose
 * setters can be skipped.
 */
#include "frontend/launch_widescreen.h"

#include <cstdint>
#include <vector>

#include "config/config_loader.h"
#include "coproc/gte_widescreen.h"
#include "frontend/present.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws_backdrop.h"
#include "gpu/gpu_ws_bg2d.h"
#include "gpu/gpu_ws_cull.h"

using KestravinV4::GameConfig;

namespace {

// Lists reach the setters as parallel arrays with a count; the receivers copy what they keep.
struct SitePairs {
    // Entry i of both vectors comes from the same site, so one count describes both.
    std::vector<uint32_t> addresses, expected;
};

// Works for any site type with address and expected members, so the bound, keep, angle and cone
// tables share it. Order and duplicates are kept, so index i here matches index i of another array
// built by looping over the same list.
template <class Site>
SitePairs split_pairs(const std::vector<Site>& sites)
{
    SitePairs p;
    for (const Site& s : sites) {
        p.addresses.push_back(s.address);
        p.expected.push_back(s.expected);
    }
    return p;
}

int count_of(const auto& list) { return static_cast<int>(list.size()); }

// A uint32_t array cannot be passed where const int* is wanted, hence the copy. The braces pick
// the range constructor, as iterators do not convert to int.
std::vector<int> as_ints(const std::vector<uint32_t>& values) { return {values.begin(), values.end()}; }

// A cone site's register of -1 takes the table's register of the same name.
int cone_reg(int32_t site_reg, int32_t table_reg) { return site_reg == -1 ? table_reg : site_reg; }

// Builds eight arrays that the setter reads with one shared index, so both the split and the loop
// must add exactly one entry per site.
void apply_aspect_cone(const GameConfig& g)
{
    const KestravinV4::WidescreenAspectCone& cone = g.aspect_cone;
    const SitePairs pairs = split_pairs(g.aspect_cone_sites);
    std::vector<int> cosines, objects, xs, zs, ys, guards;
    for (const KestravinV4::WidescreenAspectConeSite& s : g.aspect_cone_sites) {
        // The threshold and the queue guard have no table default; the four registers do. With a
        // table x_reg of 4, sites giving -1 and 7 yield xs = {4, 7}.
        cosines.push_back(s.cosine_threshold);
        objects.push_back(cone_reg(s.object_reg, cone.object_reg));
        xs.push_back(cone_reg(s.x_reg, cone.x_reg));
        zs.push_back(cone_reg(s.z_reg, cone.z_reg));
        ys.push_back(cone_reg(s.y_reg, cone.y_reg));
        guards.push_back(s.queue_guard ? 1 : 0);
    }
    // Called without sites too: the count is then 0, and the table-wide values still go over.
    gpu_ws_set_aspect_cone(pairs.addresses.data(), pairs.expected.data(), cosines.data(), objects.data(), xs.data(),
                           zs.data(), ys.data(), guards.data(), count_of(g.aspect_cone_sites), cone.forward_addr,
                           cone.object_type_offset, cone.hysteresis_pixels, cone.queue_reserve, cone.queue_count_addrs,
                           cone.queue_capacities, cone.queue_type_masks);
}

}  // namespace

void launch_apply_widescreen(const GameConfig& g)
{
    g_ws_anchor_addr = g.sprite_anchor_addr;
    g_ws_hud_sprt = g.hud_sprt_squash ? 1 : 0;
    gpu_ws_set_auto_ui_squash(g.auto_ui_squash);
    gpu_ws_set_full_2d(g.full_2d);
    const KestravinV4::WidescreenBg2d& bg = g.bg2d;
    gpu_ws_bg2d_configure(int(bg.layer_base), int(bg.ring_base), int(bg.map_size_addr), int(bg.layer_stride_addr),
                          int(bg.ring_cols), int(bg.layer_count), int(bg.layer_struct_stride), int(bg.packet_cap));
    gpu_ws_set_gte_game_mode(g.gte_game_mode);
    gpu_ws_set_precise_nclip(g.precise_nclip);
    // With no state values the count is 0 and the data pointer must not be read.
    gpu_ws_set_gameplay_state_gate(g.gameplay_state_addr, g.gameplay_state_values.data(),
                                   count_of(g.gameplay_state_values));
    g_ws_native_wide = g.native_wide ? 1 : 0;
    gpu_ws_set_nw_hud_corners(g.nw_hud_corners);
    gpu_ws_set_nw_left_hud_packet_range(g.nw_left_hud_packet_lo, g.nw_left_hud_packet_hi);
    gpu_ws_set_nw_backdrop(g.nw_backdrop);
    gpu_ws_set_nw_flat_backdrop(g.nw_flat_backdrop);
    gpu_ws_set_nw_phase_backdrop(g.nw_phase_backdrop);
    gpu_ws_set_nw_textured_edges(g.nw_textured_edges, g.nw_textured_edge_scale);
    // The sense flips here: the configuration asks for the full mirror, the renderer is told
    // whether to take the fast way, so true becomes false.
    gl_renderer_set_wide_fast(!g.nw_full_mirror);

    const SitePairs bounds = split_pairs(g.signed_x_bounds);
    gpu_ws_set_signed_x_bound_sites(bounds.addresses.data(), bounds.expected.data(), count_of(g.signed_x_bounds));
    gpu_ws_set_clear_reveal(g.clear_reveal);
    gpu_ws_set_cull_guard_pixels(g.cull_guard_pixels);
    gpu_ws_set_activation_guard_pixels(g.cull_activation_guard_pixels);
    // Three lists share this call, each followed by its own count; a swapped pair would make the
    // receiver read past the shorter list.
    gpu_ws_set_explicit_cull_sites(g.cull_bias_sites.data(), count_of(g.cull_bias_sites), g.cull_slti_sites.data(),
                                   count_of(g.cull_slti_sites), g.cull_range_sites.data(),
                                   count_of(g.cull_range_sites));
    gpu_ws_set_slti_lower_cull_sites(g.cull_slti_lower_sites.data(), count_of(g.cull_slti_lower_sites));
    gpu_ws_set_negsub_cull_sites(g.cull_negsub_sites.data(), count_of(g.cull_negsub_sites));
    gpu_ws_set_vxrange_cull_sites(g.cull_vxrange_sites.data(), count_of(g.cull_vxrange_sites));
    gpu_ws_set_depth_cull_sites(g.cull_depth_sites.data(), count_of(g.cull_depth_sites));
    gpu_ws_set_plane_nx_sites(g.cull_plane_nx_sites.data(), count_of(g.cull_plane_nx_sites));
    gpu_ws_set_xclip_load_sites(g.cull_xclip_load_sites.data(), count_of(g.cull_xclip_load_sites));

    const SitePairs keeps = split_pairs(g.cull_keep);
    std::vector<int> results;
    // Same list and order as the split above, so results[i] belongs to keeps.addresses[i].
    for (const KestravinV4::WidescreenCullKeepSite& s : g.cull_keep) {
        results.push_back(s.result);
    }
    gpu_ws_set_cull_keep_sites(keeps.addresses.data(), keeps.expected.data(), results.data(), count_of(g.cull_keep));
    const SitePairs angles = split_pairs(g.cull_angle);
    gpu_ws_set_angle_sites(angles.addresses.data(), angles.expected.data(), count_of(g.cull_angle));
    apply_aspect_cone(g);
    gte_ws_configure_dome_sites(g.dome_call_sites.data(), count_of(g.dome_call_sites));
    gpu_ws_set_auto_hooks(g.cull_auto_screen_x, g.cull_auto_backdrop);
    // One call carries both lists, so a single non-empty one is enough: widths {320} with no
    // heights gives counts 1 and 0. With both empty the setter is not called and nothing is
    // replaced.
    if (!g.cull_screen_w_imms.empty() || !g.cull_screen_h_imms.empty()) {
        const std::vector<int> widths = as_ints(g.cull_screen_w_imms), heights = as_ints(g.cull_screen_h_imms);
        gpu_ws_set_cull_imms(widths.data(), count_of(widths), heights.data(), count_of(heights));
    }
    if (!g.backdrop_x_sites.empty()) {
        psx_ws_set_backdrop_sites(g.backdrop_x_sites.data(), count_of(g.backdrop_x_sites));
    }
}
