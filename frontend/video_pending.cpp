/*
 * Passes the front end's calls on to the renderer, GTE and widescreen code, keeping no state of
 * its own. The wrappers mostly hand their arguments over as they are, turning int switches into
 * bool or converting numbers where the call needs it. Two functions do more: gpu_ws_get_debug
 * gathers a snapshot from several widescreen values, and input_bring_up runs the input start-up in
 * sequence. The rewind functions at the end are inert and answer that there is nothing to show.
 */
#include "frontend/video_pending.h"

#include "coproc/gte_precision.h"
#include "coproc/pgxp.h"
#include "debug/debug_server.h"
#include "frontend/controller_map.h"
#include "frontend/pad_sampling.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws.h"

namespace video_pending {

// The leading :: reaches the global function of the same name; without it the wrapper would call
// itself without end.
int gl_renderer_init_context(SDL_Window* window) { return ::gl_renderer_init_context(window); }
void gl_renderer_set_swap_interval(int interval) { ::gl_renderer_set_swap_interval(interval); }
void gl_renderer_set_scanlines(int on, float strength) { ::gl_renderer_set_scanlines(on != 0, strength); }
bool gl_renderer_interpolation_owns_cadence() { return ::gl_renderer_interpolation_owns_cadence(); }
void gl_renderer_set_cpu_auth_dual(int on) { ::gl_renderer_set_cpu_auth_dual(on); }
void gl_renderer_set_display_aspect(int num, int den) { ::gl_renderer_set_display_aspect(num, den); }
int gl_renderer_set_bezel(const uint8_t* rgba, int width, int height) { return ::gl_renderer_set_bezel(rgba, width, height); }
void gl_renderer_set_interpolation(int enabled, double host_refresh_hz, int target_fps, double guest_fps, int blend)
{
    ::gl_renderer_set_interpolation(enabled != 0, host_refresh_hz, double(target_fps), guest_fps, blend);
}
void gl_renderer_set_interpolation_suspended(int suspended) { ::gl_renderer_set_interpolation_suspended(suspended != 0); }
void gl_renderer_flush_cpu_uploads() { ::gl_renderer_flush_cpu_uploads(); }
void gl_renderer_sync_cpu() { ::gl_renderer_sync_cpu(); }
void gl_renderer_present_vram(int x, int y, int w, int h, int aa, int fit43)
{
    ::gl_renderer_present_vram(x, y, w, h, aa != 0, fit43 != 0);
}
int gl_renderer_present_wide_fbo(int x, int y, int h, int aa) { return ::gl_renderer_present_wide_fbo(x, y, h, aa != 0); }
// The cast maps a negative filter to a large unsigned value: -1 arrives as 4294967295.
void gl_renderer_set_fmv_filter(int filter) { ::gl_renderer_set_fmv_filter(uint32_t(filter)); }
void gl_renderer_present(const uint32_t* pixels, int w, int h, int aa, int fit43, int flags)
{
    ::gl_renderer_present(pixels, w, h, aa != 0, fit43 != 0, flags);
}
void gl_renderer_present_blank() { ::gl_renderer_present_blank(); }
void gl_renderer_present_hold_last() { ::gl_renderer_present_hold_last(); }

void gte_geometry_correction_set(int on) { ::gte_geometry_correction_set(on); }
void gpu_texture_correction_set(int on) { ::gpu_texture_correction_set(on); }
void pgxp_set_cpu_mode(int on) { ::pgxp_set_cpu_mode(on); }
void pgxp_set_tolerance(float tolerance) { ::pgxp_set_tolerance(tolerance); }

void gpu_ws_configure(int num, int den, uint32_t anchor_addr, int hud_sprt, int mode)
{
    ::gpu_ws_configure(num, den, anchor_addr, hud_sprt, mode);
}
int gpu_ws_present_native_43() { return gpu_impl::gpu_ws_present_native_43(); }
bool ws_native_wide_active() { return gpu_impl::ws_native_wide_active(); }
int ws_nw_extra() { return gpu_impl::ws_nw_extra(); }
// Overwrites the whole record, so out must point to a valid one. Clearing it first means a field
// added to the struct reads as zero until it is filled here.
void gpu_ws_get_debug(WsPresentDebug* out)
{
    *out = WsPresentDebug{};
    out->frame = uint32_t(s_frame_count);
    out->nw_offset = gpu_impl::ws_nw_offset();
    out->evidence = uint8_t(gpu_impl::ws_evidence());
    out->presented_43 = uint8_t(gpu_impl::gpu_ws_present_native_43());
    out->last_tag_stamp = gpu_impl::ws_last_tag_stamp;
    out->gte_vertices_prev = gpu_impl::ws_gte_prev_verts;
    out->overhang_prev = gpu_impl::ws_ovh_prev;
}

// The front end calls this after SDL_Init, since SDL can open controllers only once that subsystem
// runs.
void input_bring_up(const char* argv0)
{
    load_input_config(argv0);
    players_apply_deadzones(-1);  // no layered global dead zone yet
    refresh_player_devices();
}

void psx_rewind_present_tick(uint32_t) {}
int psx_rewind_needs_present() { return 0; }
// Returns 0 without writing through the pointers, so a caller must test the result before it reads
// the image or its size.
int psx_rewind_overlay_image(const uint32_t**, int*, int*) { return 0; }
double psx_rewind_slide() { return 0.0; }

}  // namespace video_pending
