#include "frontend/host_frame_pending.h"

namespace host_frame_pending {

SDL_Window* sdl_window() { return nullptr; }
SDL_Renderer* sdl_renderer() { return nullptr; }
bool gl_active() { return false; }

void gl_renderer_set_swap_interval(int) {}
void gl_renderer_set_scanlines(int, float) {}
bool gl_renderer_interpolation_owns_cadence() { return false; }

void runtime_perf_diag_frame_begin() {}
void runtime_perf_diag_frame_end() {}
void post_load_probe_on_vblank(int, int) {}
void psx_crash_trace_set_exit_origin(const char*) {}

void overlay_frame_tick() {}

void psx_rewind_toggle() {}
bool psx_rewind_is_open() { return false; }
void psx_rewind_frame_tick() {}
bool psx_selfcheck_resim_active() { return false; }
bool psx_selfcheck_replay_input() { return false; }
bool psx_selfcheck_mash_override(uint16_t*) { return false; }
void psx_selfcheck_finish_frame(int) {}
bool psx_selfcheck_input_locked() { return false; }
void psx_selfcheck_flush_load() {}

bool host_keymap_match_event(int, SDL_Keycode, SDL_Scancode, uint16_t) { return false; }
bool host_keymap_turbo_down() { return false; }
bool hotkey_pad_binding_down(int) { return false; }
void refresh_player_devices() {}
void controller_removed(SDL_JoystickID) {}
void sample_pad_into_sio() {}
void apply_input_override_to_sio(uint16_t) {}
void rumble_update() {}

void cdrom_savestate_boost_vblank() {}
int cdrom_load_in_progress() { return 0; }
int cdrom_savestate_cd_wait_active() { return 0; }
int cdrom_data_read_active() { return 0; }
int cdrom_xa_stream_active() { return 0; }

void host_osd_push(const char*, int) {}
void host_osd_set_status(const char*) {}

bool savestate_menu_is_open() { return false; }
void savestate_menu_toggle(SDL_Keycode) {}
void savestate_menu_run() {}


void mod_frame_hooks_run() {}

void adaptive_view_update() {}
void widescreen_engage() {}
void present_frame() {}

void presentation_reset_for_boot() {}

}  // namespace host_frame_pending
