/*
 * Connects the host frame to the other subsystems through thin forwarding functions, so its
 * sequence depends on one header. Nearly all of them pass their arguments straight on and hold no
 * state, adapting only types or names where the two sides differ. Rewind does nothing here and
 * reports itself closed.
 */
#include "frontend/host_frame_pending.h"

#include <SDL_keyboard.h>

#include "cdrom/cdrom.h"
#include "debug/crash_trace.h"
#include "frontend/front_control.h"
#include "frontend/host_keymap.h"
#include "frontend/host_osd.h"
#include "frontend/pad_sampling.h"
#include "frontend/post_load_probe.h"
#include "frontend/present.h"
#include "frontend/savestate_menu_front.h"
#include "frontend/video_pending.h"
#include "interp/psx_selfcheck.h"
#include "overlay/code_provider.h"
#include "overlay/overlay_autocapture.h"

namespace host_frame_pending {

// The leading :: here and below selects the global name. Without it a wrapper would find itself
// inside this namespace, and a forwarding function would call itself without end.
SDL_Window* sdl_window() { return ::sdl_window; }
SDL_Renderer* sdl_renderer() { return ::sdl_renderer; }
bool gl_active() { return g_gl_active; }

void gl_renderer_set_swap_interval(int interval) { video_pending::gl_renderer_set_swap_interval(interval); }
void gl_renderer_set_scanlines(int on, float strength) { video_pending::gl_renderer_set_scanlines(on, strength); }
bool gl_renderer_interpolation_owns_cadence() { return video_pending::gl_renderer_interpolation_owns_cadence(); }

void post_load_probe_on_vblank(int turbo, int reached) { ::post_load_probe_on_vblank(turbo, reached); }
void psx_crash_trace_set_exit_origin(const char* origin) { ::psx_crash_trace_set_exit_origin(origin); }

// Autocapture runs before the provider's poll. The poll is optional: a provider without one leaves
// poll_main null.
void overlay_frame_tick()
{
    overlay_autocapture_tick();
    const CodeProviderOps* provider = code_provider_active();
    if (provider->poll_main) {
        provider->poll_main();
    }
}

// Because rewind never reports itself open, the host frame's tests for it always let the
// save-state menu through.
void psx_rewind_toggle() {}
bool psx_rewind_is_open() { return false; }
void psx_rewind_frame_tick() {}
bool psx_selfcheck_resim_active() { return ::psx_selfcheck_resim_active(); }
bool psx_selfcheck_replay_input() { return ::psx_selfcheck_replay_input(); }
// Integer results are compared with 0 so that any nonzero value becomes true.
bool psx_selfcheck_mash_override(uint16_t* pad) { return ::psx_selfcheck_mash_override(pad) != 0; }
void psx_selfcheck_finish_frame(int flag) { ::psx_selfcheck_finish_frame(flag); }
bool psx_selfcheck_input_locked() { return ::psx_selfcheck_input_locked(); }
void psx_selfcheck_note_pad(int port, uint16_t buttons, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry, int analog)
{
    // Negative ports are dropped before the cast, which would turn -1 into 4294967295.
    if (port >= 0) {
        ::psx_selfcheck_note_pad(uint32_t(port), buttons, lx, ly, rx, ry, analog != 0 ? 1 : 0);
    }
}
void psx_selfcheck_flush_load() { ::psx_selfcheck_flush_load(); }

// The action number is passed on unchanged, so HotkeyAction must keep the same numbering as the
// keymap's own action constants.
bool host_keymap_match_event(int action, SDL_Keycode key, SDL_Scancode scancode, uint16_t mods)
{
    return ::host_keymap_match_event(action, key, scancode, mods) != 0;
}
bool host_keymap_turbo_down()
{
    // Asks for the key's present state rather than an event, since turbo lasts as long as the key
    // is held. SDL owns the returned array, which is indexed by scancode and changes as events are
    // pumped.
    return ::host_keymap_down(HOTKEY_TURBO, SDL_GetKeyboardState(nullptr), uint16_t(SDL_GetModState())) != 0;
}
bool hotkey_pad_binding_down(int code) { return ::hotkey_pad_binding_down(code) != 0; }
void refresh_player_devices() { ::refresh_player_devices(); }
void controller_removed(SDL_JoystickID instance_id) { player_controller_removed(instance_id); }
void sample_pad_into_sio() { ::sample_pad_into_sio(); }
void apply_input_override_to_sio(uint16_t pad) { ::apply_input_override_to_sio(pad); }
void rumble_update() { update_controller_rumble(); }

void cdrom_savestate_boost_vblank() { ::cdrom_savestate_boost_vblank(); }
int cdrom_load_in_progress() { return ::cdrom_load_in_progress(); }
int cdrom_savestate_cd_wait_active() { return ::cdrom_savestate_cd_wait_active(); }
int cdrom_data_read_active() { return ::cdrom_data_read_active(); }
int cdrom_xa_stream_active() { return ::cdrom_xa_stream_active(); }

void host_osd_push(const char* text, int ms) { ::host_osd_push(text, ms); }
void host_osd_set_status(const char* text) { ::host_osd_set_status(text); }

bool savestate_menu_is_open() { return ::savestate_menu_is_open() != 0; }
void savestate_menu_toggle(SDL_Keycode open_key) { ::savestate_menu_toggle(open_key); }
void savestate_menu_run() { ::savestate_menu_run(); }

void mod_frame_hooks_run() { ::mod_frame_hooks_run(); }

void adaptive_view_update() { ::adaptive_view_update(); }
void widescreen_engage() { ::widescreen_engage(); }
void present_frame() { ::present_frame(); }

void presentation_reset_for_boot() { ::presentation_reset_for_boot(); }

}  // namespace host_frame_pending
