// Host-frame steps that reach subsystems which are not part of the program yet.
//
// Each function stands for one call (or one step) of the host frame or of the frame pacing into
// another subsystem, under the name that subsystem gives it, so the host frame keeps its order
// while the subsystems arrive. When a subsystem lands, its calls here become calls of the real
// functions (or the host frame calls them directly and they leave this file). Until then each
// does what an absent subsystem amounts to: nothing, "no", or "none".
#pragma once

#include <SDL_joystick.h>
#include <SDL_keycode.h>

#include <cstdint>

struct SDL_Window;
struct SDL_Renderer;

namespace host_frame_pending {

// --- Video bring-up: the window, the software present's SDL renderer, the OpenGL context. ---
SDL_Window* sdl_window();      // null: no window
SDL_Renderer* sdl_renderer();  // null: no software present path
bool gl_active();

// --- OpenGL presenter. ---
void gl_renderer_set_swap_interval(int interval);
void gl_renderer_set_scanlines(int on, float strength);
bool gl_renderer_interpolation_owns_cadence();

// --- Diagnostics: the post-load probe, the crash trace's exit origin. ---
void post_load_probe_on_vblank(int turbo, int reached);
void psx_crash_trace_set_exit_origin(const char* origin);

// --- Overlays: overlay_autocapture_tick, then the active code provider's poll. ---
void overlay_frame_tick();

// --- Rewind (inert) and the determinism self-check. ---
void psx_rewind_toggle();
bool psx_rewind_is_open();
void psx_rewind_frame_tick();  // psx_rewind_note_frame, psx_rewind_present_tick
bool psx_selfcheck_resim_active();
bool psx_selfcheck_replay_input();  // true: a replay fed this frame's input
bool psx_selfcheck_mash_override(uint16_t* pad);
void psx_selfcheck_finish_frame(int flag);
bool psx_selfcheck_input_locked();
// A sampled pad, kept for replay while the self-check records input.
void psx_selfcheck_note_pad(int port, uint16_t buttons, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry, int analog);
void psx_selfcheck_flush_load();

// --- Input: hotkeys, pads, controllers, rumble, the serial port's pad slots. ---
// Hotkey actions of host_keymap_match_event.
enum HotkeyAction {
    HOTKEY_FULLSCREEN = 0,
    HOTKEY_TURBO = 1,
    HOTKEY_VOLUME_UP = 2,
    HOTKEY_VOLUME_DOWN = 3,
    HOTKEY_DISPLAY_PERF = 4,
    HOTKEY_REWIND = 5,
    HOTKEY_SAVE_STATE_MENU = 6,
    HOTKEY_SCANLINES = 7,
};
bool host_keymap_match_event(int action, SDL_Keycode key, SDL_Scancode scancode, uint16_t mods);
bool host_keymap_turbo_down();  // the Turbo action held on the current keyboard state
bool hotkey_pad_binding_down(int code);
void refresh_player_devices();
// A controller went away: when it was a player's, both players' controllers are closed (rumble
// stopped first) and the devices refreshed.
void controller_removed(SDL_JoystickID instance_id);
void sample_pad_into_sio();
void apply_input_override_to_sio(uint16_t pad);
void rumble_update();  // player slots 1 and 2

// --- CD-ROM. ---
void cdrom_savestate_boost_vblank();
int cdrom_load_in_progress();
int cdrom_savestate_cd_wait_active();
int cdrom_data_read_active();
int cdrom_xa_stream_active();

// --- On-screen messages and host volume. ---
void host_osd_push(const char* text, int ms);
void host_osd_set_status(const char* text);  // null clears it

// --- Save-state menu: opening and closing ("Save states closed", 800 ms), and its loop, which
// runs until the menu closes and then arms the pads' input guard. ---
bool savestate_menu_is_open();
void savestate_menu_toggle(SDL_Keycode open_key);  // 0: opened without a key
void savestate_menu_run();

// --- Mods: the frame hooks, in registration order. ---
void mod_frame_hooks_run();

// --- Present: adaptive view, widescreen engagement, the present itself. ---
void adaptive_view_update();
void widescreen_engage();
void present_frame();

// --- Per-run state of presentation at boot: the present flags, held frame, 24-bit skip and
// cut-over state and the smoothing state. ---
void presentation_reset_for_boot();

}  // namespace host_frame_pending
