// Front-control setters: the flat interface through which mod plugins and the debug server change
// the front end's presentation, pacing, loading and controller behaviour, plus the per-frame hook
// registry. Setters check their arguments, store the value and return 1, or log the rejection to
// standard error and return 0 with the previous value kept.
//
// Two groups: load acceleration, disc speed, the controller-mode override, the bezel artwork and
// the renderer/interpolation choice are read once by the launch code right after the plugins run;
// everything else is read by the host frame and the pad sampling every frame.
//
// Main thread only; plain loads and stores.
#pragma once

#include <cstdint>

struct ControllerPolicyQuery;

// Values a plugin owns; -1 is "not set". Reset by front_control_reset_mod_owned before plugins run.
extern int g_mod_load_wall_multiplier;
extern int g_mod_load_release_frames;
extern int g_mod_disc_speed_divisor;
extern int g_mod_disc_instant_rate;
extern int g_mod_controller_mode_override[2];

// Before plugin activation: load acceleration, disc speed and controller-mode overrides to -1, the
// controller policies to none (initial mode analog, not config-capable), the interpolation blend 0.
void front_control_reset_mod_owned();

int psx_smooth_60fps_set(int on);
int psx_video_set_scanlines(int on, float strength);
int psx_video_get_scanlines(float* strength_out);
// Any pointer may be null; the text is "(null)" without an active configuration.
void debug_get_fmv_config(uint32_t* enabled, uint32_t* total_table, uint32_t* movie_id, uint32_t* no_xa_hold,
                          const char** config_path);

// num:den with both sides 1..99, from 4:3 to 32:9 inclusive.
bool front_control_aspect_valid(uint32_t num, uint32_t den);
int psx_mod_set_fixed_display_aspect(uint32_t num, uint32_t den);
int psx_mod_set_adaptive_display_aspect(uint32_t max_num, uint32_t max_den);
int psx_mod_set_native_vblank_rate(uint32_t rate_hz);           // 0 (unpaced) or 60..1000
int psx_mod_set_frame_interpolation(uint32_t presents_per_sec); // 0 (display refresh) or 60..1000
int psx_mod_set_frame_interpolation_blend(uint32_t blend);      // 0 linear, 1 motion-adaptive
int psx_mod_set_auto_skip_fmv(uint32_t on);
int psx_mod_set_bezel_artwork(const char* path);
int psx_mod_set_load_acceleration(uint32_t wall_multiplier, uint32_t release_frames);
// Divisor 1..1024 (budget ignored, instant rate -1), or divisor 0 with a budget of 1..256 sectors.
int psx_mod_set_disc_speed(uint32_t divisor, uint32_t instant_budget);
int psx_mod_set_controller_mode_override(uint32_t player, uint32_t mode);
// `fn` is a controller policy of the pad sampling (ControllerPolicyFn).
int psx_mod_set_controller_presentation_policy(uint32_t player, uint32_t (*fn)(const ControllerPolicyQuery*),
                                               uint32_t initial_mode, int config_capable);
void psx_ws_set_native_wide(int on);
int psx_ws_get_native_wide();

// Hooks run once per host frame in registration order; a hook registered while they run is first
// called on the next frame. Null is ignored; the same hook twice runs twice.
typedef void (*ModFrameHook)();
void mod_register_frame_hook(ModFrameHook hook);
void mod_frame_hooks_run();
