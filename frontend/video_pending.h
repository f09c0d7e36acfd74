// Steps of the video bring-up, the present paths and the on-screen display that reach subsystems
// which are not part of the program yet.
//
// Each function stands for one call of those steps into another subsystem, under the name that
// subsystem gives it, so the steps keep their order while the subsystems arrive. When a subsystem
// lands, its calls here become calls of the real functions (or the callers call them directly and
// they leave this file). Until then each does what an absent subsystem amounts to: nothing, "no",
// or "none". The OpenGL presenter's calls pass straight to the renderer (gpu/gpu_gl_renderer.h),
// so tests of the front end can replace them with the rest.
#pragma once

#include <cstdint>

struct SDL_Window;

namespace video_pending {

// --- OpenGL presenter. ---
int gl_renderer_init_context(SDL_Window* window);  // 0: no context (the software path takes over)
void gl_renderer_set_swap_interval(int interval);
void gl_renderer_set_scanlines(int on, float strength);
bool gl_renderer_interpolation_owns_cadence();
void gl_renderer_set_cpu_auth_dual(int on);
void gl_renderer_set_display_aspect(int num, int den);
int gl_renderer_set_bezel(const uint8_t* rgba, int width, int height);
void gl_renderer_set_interpolation(int enabled, double host_refresh_hz, int target_fps, double guest_fps, int blend);
void gl_renderer_set_interpolation_suspended(int suspended);
void gl_renderer_flush_cpu_uploads();
void gl_renderer_sync_cpu();
void gl_renderer_present_vram(int x, int y, int w, int h, int aa, int fit43);
int gl_renderer_present_wide_fbo(int x, int y, int h, int aa);  // 0: nothing presented
void gl_renderer_set_fmv_filter(int filter);
void gl_renderer_present(const uint32_t* pixels, int w, int h, int aa, int fit43, int flags);
void gl_renderer_present_blank();
void gl_renderer_present_hold_last();

// --- GTE and precise vertices: the video options of the launch. ---
void gte_geometry_correction_set(int on);
void gpu_texture_correction_set(int on);
void pgxp_set_cpu_mode(int on);
void pgxp_set_tolerance(float tolerance);

// --- Widescreen: configuration, the per-frame gates and the debug record the present ring
// reads. ---
void gpu_ws_configure(int num, int den, uint32_t anchor_addr, int hud_sprt, int mode);
int gpu_ws_present_native_43();
bool ws_native_wide_active();
int ws_nw_extra();  // extra width of the native-wide picture, both sides
struct WsPresentDebug {
    uint32_t frame;           // frame stamp
    int32_t nw_offset;        // native-wide offset per side
    uint8_t evidence;
    uint8_t presented_43;
    uint32_t last_tag_stamp;  // frame stamp of the last sprite tag
    uint32_t gte_vertices_prev;
    uint32_t overhang_prev;
};
void gpu_ws_get_debug(WsPresentDebug* out);

// --- Input: the mapping files, the players' dead zones, then their controllers opened. ---
void input_bring_up(const char* argv0);

// --- Rewind (inert): what it shows over the picture. ---
void psx_rewind_present_tick(uint32_t ticks_ms);
int psx_rewind_needs_present();
int psx_rewind_overlay_image(const uint32_t** pixels, int* w, int* h);
double psx_rewind_slide();

}  // namespace video_pending
