/*
 * Runs the save-state menu as a loop of its own while the guest waits: a pass drains the SDL
 * events, steps the controller, presents the paused picture and sleeps briefly. Keys and pad
 * buttons move one shared cursor or turn into save and load requests, and the open flag ends the
 * loop. Cursor moves, opening and closing are passed on through psx_savestate_menu_set_state.
 * Results come back through two hooks that must be installed beforehand; they show a message and,
 * after a load, reset timing, audio and renderer state left from before the jump.
 */
#include "frontend/savestate_menu_front.h"

#include <SDL.h>

#include <cstdio>

#include "coproc/mdec.h"
#include "frontend/frame_pacing.h"
#include "frontend/host_frame.h"
#include "frontend/host_frame_pending.h"
#include "frontend/host_keymap.h"
#include "frontend/host_osd.h"
#include "frontend/launch_exit.h"
#include "frontend/pad_sampling.h"
#include "frontend/post_load_probe.h"
#include "frontend/present.h"
#include "frontend/psx_sdl_audio.h"
#include "gpu/gpu.h"
#include "gpu/gpu_gl_renderer.h"
#include "mods/mod_runtime.h"
#include "runtime/core/starvation_ring.h"
#include "savestate/savestate.h"
#include "savestate/savestate_menu.h"
#include "savestate/savestate_neighbours.h"

namespace {

constexpr int SLOTS = SAVESTATE_SLOT_COUNT;
// About half of the stick's travel, as SDL axes run from -32768 to 32767; smaller deflections
// count as centred.
constexpr int STICK_STEP = 16000;

int savestate_menu_open = 0;
int savestate_menu_slot_ = 0;
SDL_Keycode savestate_menu_open_key = 0;
// Set on opening and cleared by the first pad pass that finds the menu binding up, so the press
// that opened the menu cannot also close it.
int savestate_menu_ignore_toggle_release = 0;
// Button states of the previous pad pass; a button acts only when it goes from 0 to 1.
int prev_toggle = 0, prev_load = 0, prev_save = 0, prev_cancel = 0;
int held_dir = 0;
uint32_t last_step_ms = 0;
uint32_t (*s_ticks)() = nullptr;

uint32_t now_ms() { return s_ticks != nullptr ? s_ticks() : SDL_GetTicks(); }

void guard_after_load() { pad_input_guard_arm(SAVESTATE_INPUT_GUARD_MIN_MS, SAVESTATE_INPUT_GUARD_MAX_MS); }

void set_cursor(int slot)
{
    // % keeps the sign of a negative number in C++, hence the second step: with 12 slots, -1
    // becomes -1, then 11, and stays 11, while 12 becomes 0.
    savestate_menu_slot_ = ((slot % SLOTS) + SLOTS) % SLOTS;
    psx_savestate_menu_set_state(savestate_menu_open, savestate_menu_slot_);
}

void close_menu(bool say)
{
    savestate_menu_open = 0;
    psx_savestate_menu_set_state(0, savestate_menu_slot_);
    if (say) {
        host_osd_push("Save states closed", 800);
    }
}

void host_only() { host_osd_push("Save states are host-only in netplay", 1500); }

// Keys 1..9, 0, minus and equals select slots 0..11; -1 for other keys.
int slot_for_key(SDL_Keycode key)
{
    if (key >= SDLK_1 && key <= SDLK_9) {
        // SDL's digit key codes are consecutive, so the 3 key gives slot 2. Slots count from 0
        // here; messages show them plus one.
        return int(key - SDLK_1);
    }
    switch (key) {
    case SDLK_0: return 9;
    case SDLK_MINUS: return 10;
    case SDLK_EQUALS: return 11;
    default: return -1;
    }
}

void menu_key_down(const SDL_KeyboardEvent& e)
{
    const SDL_Keysym& k = e.keysym;
    // Auto-repeat is dropped, and so is the opening key until its release, or holding it could
    // close the menu straight away.
    if (e.repeat != 0 || (savestate_menu_open_key != 0 && k.sym == savestate_menu_open_key)) {
        return;
    }
    // Slot keys are tested before the menu hotkey, so a hotkey bound to a digit picks a slot in
    // here instead of closing the menu.
    const int slot = slot_for_key(k.sym);
    if (slot >= 0) {
        set_cursor(slot);
    } else if (host_keymap_match_event(HOTKEY_ACTION_SAVE_STATE_MENU, k.sym, k.scancode, uint16_t(k.mod)) ||
               k.sym == SDLK_ESCAPE || k.sym == SDLK_BACKSPACE) {
        close_menu(true);
    } else if (k.sym == SDLK_LEFT || k.sym == SDLK_UP) {
        set_cursor(savestate_menu_slot_ - 1);
    } else if (k.sym == SDLK_RIGHT || k.sym == SDLK_DOWN) {
        set_cursor(savestate_menu_slot_ + 1);
    } else if (k.sym == SDLK_RETURN || k.sym == SDLK_SPACE) {
        // Shift with Return or Space saves; without it they load.
        savestate_menu_submit((k.mod & KMOD_SHIFT) != 0 ? 1 : 0);
    } else if (k.sym == SDLK_l) {
        savestate_menu_submit(0);
    } else if (k.sym == SDLK_s) {
        savestate_menu_submit(1);
    }
}

void drain_menu_events()
{
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        switch (e.type) {
        case SDL_QUIT:
            host_frame_pending::psx_crash_trace_set_exit_origin("sdl_window_close");
            launch_end_run_on_stop();
        case SDL_KEYDOWN:
            menu_key_down(e.key);
            break;
        case SDL_KEYUP:
            // From this release on, the same key can close the menu.
            if (savestate_menu_open_key != 0 && e.key.keysym.sym == savestate_menu_open_key) {
                savestate_menu_open_key = 0;
            }
            break;
        // This loop takes events off SDL's queue, so device changes have to be handled here or
        // they would be lost.
        case SDL_CONTROLLERDEVICEREMOVED:
            player_controller_removed(e.cdevice.which);
            break;
        case SDL_CONTROLLERDEVICEADDED:
            refresh_player_devices();
            break;
        default:
            break;
        }
    }
}

struct MenuPad {
    int back, forward, load, save, cancel;
};

MenuPad read_pad()
{
    // Reports what is held right now, not new presses; without a controller everything reads 0,
    // which also lets the edge tests see a release.
    MenuPad p{};
    SDL_GameController* c = g_players[0].controller;
    if (c == nullptr) {
        return p;
    }
    const int x = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX);
    const auto down = [c](SDL_GameControllerButton b) { return SDL_GameControllerGetButton(c, b) != 0; };
    p.back = down(SDL_CONTROLLER_BUTTON_DPAD_LEFT) || down(SDL_CONTROLLER_BUTTON_DPAD_UP) || x < -STICK_STEP;
    p.forward = down(SDL_CONTROLLER_BUTTON_DPAD_RIGHT) || down(SDL_CONTROLLER_BUTTON_DPAD_DOWN) || x > STICK_STEP;
    p.load = down(SDL_CONTROLLER_BUTTON_A);
    p.save = down(SDL_CONTROLLER_BUTTON_X);
    p.cancel = down(SDL_CONTROLLER_BUTTON_B);
    return p;
}

void menu_pass()
{
    // Comes before the pad is read, because polling events is also what refreshes SDL's controller
    // state.
    drain_menu_events();
    const MenuPad p = read_pad();
    savestate_menu_pad_step(p.back, p.forward, p.load, p.save, p.cancel);
    rewind_pause_present();
    // Sent from here on each pass because the guest makes no progress while the menu is open.
    starvation_watchdog_heartbeat();
    // Yields the processor and limits the loop to about 125 passes per second.
    SDL_Delay(8);
}

// The OpenGL presenter's copy of VRAM and its held picture belong to the old timeline (both
// calls do nothing without a context).
void restage_renderer()
{
    gl_renderer_restage_vram_after_savestate();
    gl_renderer_invalidate_present();
}

}  // namespace

int savestate_menu_is_open() { return savestate_menu_open; }
int savestate_menu_slot() { return savestate_menu_slot_; }

void savestate_menu_toggle(SDL_Keycode open_key)
{
    if (savestate_menu_open) {
        close_menu(true);
        return;
    }
    savestate_menu_open_key = open_key;
    savestate_menu_open = 1;
    savestate_menu_ignore_toggle_release = 1;
    psx_savestate_menu_set_state(1, savestate_menu_slot_);
}

void savestate_menu_pad_step(int back, int forward, int load, int save, int cancel)
{
    const int toggle = hotkey_pad_binding_down(g_hotkey_pad_save_state_menu) ? 1 : 0;
    if (savestate_menu_ignore_toggle_release) {
        if (!toggle) {
            savestate_menu_ignore_toggle_release = 0;
        }
    } else if (toggle && !prev_toggle) {
        // A fresh press of the menu binding is treated as cancel and goes through the same edge
        // test below.
        cancel = 1;
    }
    prev_toggle = toggle;

    // The open flag is tested again for each action, since an earlier one in the same pass may
    // already have closed the menu.
    if (load && !prev_load && savestate_menu_open) {
        savestate_menu_submit(0);
    }
    if (save && !prev_save && savestate_menu_open) {
        if (psx_netplay_active() && !psx_netplay_is_host()) {
            host_only();
        } else if (savestate_request_save(savestate_menu_slot_) && savestate_menu_open) {
            // Closes without a message, because the notify hook reports the outcome of the save.
            close_menu(false);
        }
    }
    if (cancel && !prev_cancel && savestate_menu_open) {
        close_menu(true);
    }
    prev_load = load;
    prev_save = save;
    prev_cancel = cancel;

    if (savestate_menu_open) {
        // Forward wins when both directions are held.
        const int dir = forward ? 1 : (back ? -1 : 0);
        if (dir == 0) {
            // Forgetting the direction makes the next press step at once instead of waiting out
            // the repeat time.
            held_dir = 0;
        } else {
            const uint32_t now = now_ms();
            // After a step at 1000 ms, holding on does nothing at 1159 and steps again at 1160;
            // reversing steps immediately. The unsigned difference stays right when the
            // millisecond clock wraps.
            if (dir != held_dir || now - last_step_ms >= SAVESTATE_MENU_REPEAT_MS) {
                set_cursor(savestate_menu_slot_ + dir);
                held_dir = dir;
                last_step_ms = now;
            }
        }
    }
}

void savestate_menu_run()
{
    while (savestate_menu_open) {
        menu_pass();
    }
    // Armed however the menu was closed, since the button that closed it may still be down when
    // the guest resumes.
    guard_after_load();
}

void savestate_menu_submit(int save)
{
    const int slot = savestate_menu_slot_;
    int accepted = 0;
    if (psx_netplay_active()) {
        // Netplay never runs in this build; a session would route a host's request through it.
        host_only();
        return;
    }
    if (save) {
        accepted = savestate_request_save(slot);
    } else {
        if (!savestate_slot_exists(slot)) {
            char text[32];
            std::snprintf(text, sizeof text, "Slot %d is empty", slot + 1);
            host_osd_push(text, 1200);
            return;
        }
        // Armed before the request so the confirming press is already covered; the notify hook
        // arms it again once the load has succeeded.
        guard_after_load();
        accepted = savestate_request_load(slot);
    }
    if (accepted && savestate_menu_open) {
        close_menu(false);
    }
}

void psx_frontend_on_savestate_notify(int is_load, int slot, int ok)
{
    char text[48];
    const char* format = is_load ? (ok ? "Loaded slot %d" : "Load failed slot %d")
                                 : (ok ? "Saved slot %d" : "Save failed slot %d");
    // Only a successful save changes what the slots hold, so loads and failures leave the menu's
    // view of them alone.
    if (!is_load && ok) {
        psx_savestate_menu_note_slots_changed();
    }
    if (is_load && ok) {
        guard_after_load();
    }
    std::snprintf(text, sizeof text, format, slot + 1);
    host_osd_push(text, 2000);
}

void psx_frontend_on_savestate_loaded()
{
    mod_runtime_on_savestate_loaded();  // first: later hooks see the patched executable
    presentation_note_state_loaded();  // smoothing, forced present, movie cut-over
    // The pacing deadline and the FPS window were measured before the jump, and carrying them over
    // would mix two timelines.
    frame_pacing_reset_deadline();
    host_frame_fps_reset_window();
    g_audio_cycle_resync = 1;
    gpu_depth24_on_savestate_loaded();
    restage_renderer();
    post_load_probe_on_savestate_loaded();
}

void psx_frontend_on_rb_snap_loaded()
{
    // Any one of the three signs counts as a movie. This is worked out before the resets below, so
    // they cannot affect the answer.
    const bool movie = gpu_display_is_depth24() || mdec_recently_active(8) || host_frame_pending::cdrom_xa_stream_active();
    // Lighter than the full load hook: mods, the pacing deadline, the FPS window and the post-load
    // probe are left alone.
    g_audio_cycle_resync = 1;
    gpu_depth24_on_savestate_loaded();
    presentation_note_snapshot_loaded(movie ? 1 : 0);
    restage_renderer();
}

void savestate_menu_front_install()
{
    savestate_set_frontend_hooks(psx_frontend_on_savestate_loaded, psx_frontend_on_savestate_notify);
}

// Affects only the repeat timing of a held direction; the pause between passes still uses
// SDL_Delay.
void savestate_menu_set_ticks(uint32_t (*ticks)()) { s_ticks = ticks; }

void savestate_menu_front_reset_for_test()
{
    savestate_menu_open = 0;
    savestate_menu_slot_ = 0;
    savestate_menu_open_key = 0;
    savestate_menu_ignore_toggle_release = 0;
    prev_toggle = prev_load = prev_save = prev_cancel = 0;
    held_dir = 0;
    last_step_ms = 0;
    s_ticks = nullptr;
}
