/*
 * Runs the host's work for one emulated frame, with sdl_vblank_present_body as the fixed sequence
 * and the helpers above it as its steps. Events and input come first, then load and movie
 * detection, whose results steer the audio step and then pacing and the present. The steps share
 * file-level state: the FPS window, the previous state of the pad chords, the movie-skip hold and
 * the main thread's stack bounds. Self-check overrides come before real pads wherever input is
 * sampled, and re-simulated frames leave out audio, pacing and the CD-ROM boost.
 */
#include "frontend/host_frame.h"

#include <SDL.h>
#include <pthread.h>

#include <cstdio>
#include <string>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_neighbours.h"
#include "coproc/mdec.h"
#include "debug/debug_server.h"
#include "frontend/frame_pacing.h"
#include "frontend/host_frame_pending.h"
#include "frontend/host_osd.h"
#include "frontend/host_signals.h"
#include "frontend/launch.h"
#include "frontend/launch_exit.h"
#include "frontend/psx_sdl_audio.h"
#include "frontend/runtime_perf.h"
#include "gpu/gpu.h"
#include "platform/host_time.h"
#include "runtime/core/clock_neighbours.h"
#include "runtime/core/latency_ring.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/recompiled/fntrace.h"
#include "sio/sio.h"

namespace pending = host_frame_pending;

int g_low_latency_input = 1;
int g_fullscreen = 0;
int g_video_scanlines = 0;
float g_video_scanline_strength = 0.5f;
// Chord codes above 1000 are a button mask plus 1000. 0x7F8 is 2040, so the mask is 1040 = 1024 +
// 16: bits 10 and 4, the right shoulder and Back in SDL's button order.
int g_hotkey_pad_save_state_menu = 0x7F8;
int g_hotkey_pad_rewind = 0x4F8;
int g_auto_skip_fmv = 0;
int g_fmv_skip_no_xa = 0;
int g_fmv_skip_no_xa_hold = 4;
uint32_t g_fmv_skip_movie_id = 0;
uint32_t g_fmv_skip_total_table = 0;
int g_fmv_skip_end_total = 3;

uint32_t g_stack_frame_now = 0;
uint32_t g_stack_used_now_kb = 0;
uint32_t g_stack_used_max_kb = 0;
// Counts the samples ever stored, not the slot: the slot is this value modulo STACK_PROFILE_RING.
// With 512 slots and one sample every 128 frames, the ring spans 65536 frames before old entries
// are overwritten.
uint32_t g_stack_prof_seq = 0;
StackProfileSample g_stack_prof[STACK_PROFILE_RING];

namespace {

// The rate that counts as full speed, 1.00x, in the readout.
constexpr double CONSOLE_FPS = 59.94;
// Pad bits are active low: a set bit is a released button, so all ones means nothing is held and
// clearing bit 3 alone presses Start.
constexpr uint16_t PAD_RELEASED = 0xFFFF;
constexpr uint16_t PAD_START_PRESSED = 0xFFF7;
constexpr int FMV_SKIP_XA_HOLD = 4;

// FPS readout.
int s_fps_telemetry_enabled = -1;
uint64_t s_fps_last_time = 0;  // host clock at the start of the measuring window; 0 = none open
uint64_t s_fps_last_frame = 0;
std::string s_fps_base_title;

// Rising edges of the pad chords.
int s_menu_chord_was_down = 0;
int s_rewind_chord_was_down = 0;

// FMV auto-skip.
uint32_t s_fmv_skip_last_mdec = 0;
int s_fmv_skip_hold = 0;

// The main thread's stack: [low, high), high being its base; found on the first sample.
int s_stack_known = -1;
uintptr_t s_stack_low = 0;
uintptr_t s_stack_high = 0;

// True while a frame is being run again, by netplay or by the self-check. Steps with effects
// outside the guest, such as sound and waiting, test this first.
bool re_simulating() { return psx_netplay_is_resimulating() || pending::psx_selfcheck_resim_active(); }

// ---------------------------------------------------------------------------------------------
// FPS readout.

void fps_tick()
{
    // The flag holds -1 until the environment has been read; host_frame_fps_toggle later writes 0
    // or 1 over it.
    if (!psx_env_switch(&s_fps_telemetry_enabled, "PSX_FPS_TELEMETRY")) {
        return;
    }
    const uint64_t now = host_clock_counter();
    SDL_Window* window = pending::sdl_window();
    // The first call after a reset only opens the window, since a rate needs two points in time.
    // The title is taken now, before the readout is added to it, and only when none is stored.
    if (s_fps_last_time == 0) {
        s_fps_last_time = now;
        s_fps_last_frame = s_frame_count;
        if (window && s_fps_base_title.empty()) {
            s_fps_base_title = SDL_GetWindowTitle(window);
        }
        return;
    }
    const uint64_t freq = host_clock_frequency();
    // Nothing is reported until a full second of host clock has passed. The zero test also keeps
    // the division below from dividing by zero.
    if (freq == 0 || now - s_fps_last_time < freq) {
        return;
    }
    const double seconds = double(now - s_fps_last_time) / double(freq);
    // For example, 60 frames in 1.001 s give 59.94 fps, and dividing by CONSOLE_FPS gives 1.00x.
    const double game = double(s_frame_count - s_fps_last_frame) / seconds;
    const double speed = game / CONSOLE_FPS;
    double display = 0.0;
    // The display rate differs from the game rate only when OpenGL interpolates frames. A
    // configured rate below 1 means the host's refresh rate is shown; a display value of 0 leaves
    // that part out of the text.
    if (g_frame_interpolation && pending::gl_active()) {
        display = g_frame_interpolation_fps >= 1 ? double(g_frame_interpolation_fps) : g_host_refresh_hz;
    }
    if (!g_headless) {
        if (window) {
            char title[256];
            if (display > 0) {
                std::snprintf(title, sizeof title, "%s  [Game %.0f fps %.2fx | Display %.0f fps]",
                              s_fps_base_title.c_str(), game, speed, display);
            } else {
                std::snprintf(title, sizeof title, "%s  [Game %.0f fps %.2fx]", s_fps_base_title.c_str(), game, speed);
            }
            SDL_SetWindowTitle(window, title);
        }
        char status[96];
        if (display > 0) {
            std::snprintf(status, sizeof status, "Game %.0f FPS  %.2fx | Display %.0f FPS", game, speed, display);
        } else {
            std::snprintf(status, sizeof status, "Game %.0f FPS  %.2fx", game, speed);
        }
        pending::host_osd_set_status(status);
    }
    std::fprintf(stderr, "[FPS] game: %.1f fps (%.2fx) | frames: %llu\n", game, speed,
                 (unsigned long long)s_frame_count);
    std::fflush(stderr);
    // The next window starts where this one ended, so no frame falls between two measurements.
    s_fps_last_time = now;
    s_fps_last_frame = s_frame_count;
}

// ---------------------------------------------------------------------------------------------
// Stack sample.

void stack_sample(uintptr_t frame)
{
    // The bounds are looked up once. The state is set to 0 before the attempt, so a failure is not
    // retried every frame and the samples then read 0.
    if (s_stack_known < 0) {
        s_stack_known = 0;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr) {
                s_stack_low = uintptr_t(addr);
                s_stack_high = s_stack_low + size;
                s_stack_known = 1;
            }
            pthread_attr_destroy(&attr);
        }
    }
    // A frame on a guest thread's fiber stack is not the main thread's depth: none is recorded.
    uint32_t kb = 0;
    // The stack grows downwards, so the depth is the distance from the base at the high end. The
    // test for more than 255 bytes keeps the unsigned subtraction below from wrapping. A probe
    // 10495 bytes below the base gives 10240 >> 10 = 10 KB.
    if (s_stack_known && frame >= s_stack_low && frame < s_stack_high && s_stack_high - frame > 255) {
        kb = uint32_t((s_stack_high - frame - 255) >> 10);
    }
    g_stack_frame_now = uint32_t(s_frame_count);
    g_stack_used_now_kb = kb;
    if (kb > g_stack_used_max_kb) {
        g_stack_used_max_kb = kb;
    }
    if (g_stack_frame_now % 128 == 0) {
        g_stack_prof[g_stack_prof_seq % STACK_PROFILE_RING] = StackProfileSample{g_stack_frame_now, kb};
        ++g_stack_prof_seq;
    }
}

// ---------------------------------------------------------------------------------------------
// Events, hotkeys and the pad chords (not headless).

void end_run_window_closed()
{
    // The origin is recorded first because the next call ends the run.
    pending::psx_crash_trace_set_exit_origin("sdl_window_close");
    launch_end_run_on_stop();
}

void toggle_fullscreen()
{
    SDL_Window* window = pending::sdl_window();
    if (!window) {
        return;
    }
    // SDL's desktop fullscreen flag contains the SDL_WINDOW_FULLSCREEN bit, so this one test
    // recognises both fullscreen modes.
    if (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) {
        SDL_SetWindowFullscreen(window, 0);
        pending::host_osd_push("Windowed", 1500);
    } else {
        SDL_SetWindowFullscreen(window, g_fullscreen == 2 ? SDL_WINDOW_FULLSCREEN : SDL_WINDOW_FULLSCREEN_DESKTOP);
        pending::host_osd_push("Fullscreen", 1500);
    }
}

// The first matching action wins; a held key's repeats act only as CD reinsert and volume.
// (Netplay never runs in this build, so Escape has no session to leave.)
void key_down(const SDL_KeyboardEvent& key)
{
    const SDL_Keysym& k = key.keysym;
    const bool repeat = key.repeat != 0;
    // Passes both the keycode and the scancode, so a binding can match by symbol or by physical
    // key. The branches below are tried in order, which decides the winner when two actions share
    // a key.
    const auto is = [&](int action) {
        return pending::host_keymap_match_event(action, k.sym, k.scancode, uint16_t(k.mod));
    };
    if (!repeat && is(pending::HOTKEY_REWIND)) {
        pending::psx_rewind_toggle();
    } else if (!repeat && is(pending::HOTKEY_SAVE_STATE_MENU)) {
        // The menu does not open over an open rewind; the key is still used up by this branch.
        if (!pending::psx_rewind_is_open()) {
            pending::savestate_menu_toggle(k.sym);
        }
    } else if (k.sym == SDLK_c && (k.mod & KMOD_CTRL)) {
        std::fputs("[DEBUG] Forzando reinserción de CD...\n", stdout);
        std::fflush(stdout);
        debug_force_cd_reinsert();
        pending::host_osd_push("CD reinsert", 1500);
    } else if (!repeat && is(pending::HOTKEY_DISPLAY_PERF)) {
        host_frame_fps_toggle();
    } else if (!repeat && is(pending::HOTKEY_SCANLINES)) {
        // Any nonzero setting becomes 0 and 0 becomes 1, so the value handed to the renderer is a
        // plain on or off.
        g_video_scanlines = !g_video_scanlines;
        pending::gl_renderer_set_scanlines(g_video_scanlines, g_video_scanline_strength);
        pending::host_osd_push(g_video_scanlines ? "Scanlines on" : "Scanlines off", 1200);
    } else if (is(pending::HOTKEY_VOLUME_UP)) {
        host_volume_adjust(+5);
    } else if (is(pending::HOTKEY_VOLUME_DOWN)) {
        host_volume_adjust(-5);
    } else if (!repeat && is(pending::HOTKEY_FULLSCREEN)) {
        toggle_fullscreen();
    }
}

void drain_events()
{
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        switch (e.type) {
        case SDL_QUIT:
            end_run_window_closed();
            break;
        case SDL_CONTROLLERDEVICEADDED:
            pending::refresh_player_devices();
            break;
        case SDL_CONTROLLERDEVICEREMOVED:
            // For a removal SDL puts the joystick instance id in this field; for an added device
            // the same field is a device index.
            pending::controller_removed(e.cdevice.which);
            break;
        case SDL_KEYDOWN:
            key_down(e.key);
            break;
        default:
            break;
        }
    }
}

void pad_chords()
{
    const int menu = pending::hotkey_pad_binding_down(g_hotkey_pad_save_state_menu) ? 1 : 0;
    // Acts only on the frame where the chord goes down; without the comparison, holding it would
    // toggle the menu every frame. The 0 says that no key opened the menu.
    if (menu && !s_menu_chord_was_down && !pending::psx_rewind_is_open()) {
        pending::savestate_menu_toggle(0);
    }
    // Stored even when the toggle was held back, so a chord already down while rewind was open
    // does not fire later without being pressed again.
    s_menu_chord_was_down = menu;
    const int rewind = pending::hotkey_pad_binding_down(g_hotkey_pad_rewind) ? 1 : 0;
    if (rewind && !s_rewind_chord_was_down && !pending::psx_rewind_is_open()) {
        pending::psx_rewind_toggle();
    }
    s_rewind_chord_was_down = rewind;
    pending::psx_rewind_frame_tick();
}

// ---------------------------------------------------------------------------------------------
// Input, FMV auto-skip.

void sample_input()
{
    uint16_t pad = PAD_RELEASED;
    // The self-check's pad comes before the headless case, so scripted input also reaches the
    // guest without a window.
    if (pending::psx_selfcheck_mash_override(&pad)) {
        pending::apply_input_override_to_sio(pad);
    } else if (g_headless) {
        sio_set_pad_state_slot(0, PAD_RELEASED);
        sio_set_pad_state_slot(1, PAD_RELEASED);
    } else {
        pending::sample_pad_into_sio();
    }
}

// Fires while a movie decodes (and a few frames after); firing marks the movie finished in the
// game's table, or presses Start.
bool fmv_auto_skip()
{
    if (!g_auto_skip_fmv || psx_netplay_active() || re_simulating()) {
        return false;
    }
    const uint32_t count = mdec_get_decode_count();
    // A changed decode count since the last call is the sign that a movie is being decoded.
    // Comparing for inequality also survives the counter wrapping.
    const bool advanced = count != s_fmv_skip_last_mdec;
    s_fmv_skip_last_mdec = count;
    const bool xa = pending::cdrom_xa_stream_active() != 0;
    bool fire = false;
    if (advanced) {
        if (xa) {
            // Each decoding frame with XA sound rearms the hold at 4. If decoding then pauses
            // while XA still streams, the following frames count 3, 2, 1 and fire, and the fourth
            // reaches 0 and does not.
            s_fmv_skip_hold = FMV_SKIP_XA_HOLD;
            fire = true;
        } else if (g_fmv_skip_no_xa) {
            s_fmv_skip_hold = g_fmv_skip_no_xa_hold;
            // Without XA sound, firing needs the no-XA mode and a positive hold; a hold of 0 keeps
            // this case from firing at all.
            fire = s_fmv_skip_hold > 0;
        } else if (s_fmv_skip_hold > 0) {
            --s_fmv_skip_hold;
        }
    } else if (s_fmv_skip_hold > 0) {
        --s_fmv_skip_hold;
        fire = s_fmv_skip_hold != 0 && (xa || g_fmv_skip_no_xa);
    }
    if (fire) {
        if (g_fmv_skip_total_table != 0) {
            const uint32_t movie = psx_read_byte(g_fmv_skip_movie_id);
            // The table has one 16-bit entry per movie, hence the factor 2: movie 5 is written at
            // offset 10.
            psx_write_half(g_fmv_skip_total_table + 2 * movie, uint16_t(g_fmv_skip_end_total));
        } else {
            // Replaces what was sampled into slot 0 earlier in this frame, so this has to come
            // after sample_input.
            sio_set_pad_state_slot(0, PAD_START_PRESSED);
        }
    }
    return fire;
}

// ---------------------------------------------------------------------------------------------
// Steps 13 to 23: pacing and the present. Returns whether the present step was reached.

bool pace_and_present(bool turbo, bool fmv, HostFrameResult& result)
{
    if (g_headless) {
        result.skipped = 1;
        return false;
    }
    SDL_Window* window = pending::sdl_window();
    if (window) {
        refresh_host_display_cadence(0, 0);
    }
    // Without a window, focus is taken as given. With one, a held turbo key counts only while the
    // window has input focus, so keys meant for another program do not speed up the game.
    const bool focused = !window || (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) != 0;
    const FrameDecimation d = frame_decimate(focused && pending::host_keymap_turbo_down(), turbo, fmv);
    if (d.skip_present) {
        result.skipped = 1;
        return false;
    }
    // Netplay and re-simulated frames skip the pacing wait and the second pad reading but still go
    // on to the present.
    if (!psx_netplay_active() && !re_simulating()) {
        frame_pace_normal(d.paced);
        // The pads are read after the wait, so the guest sees the newest input.
        if (g_low_latency_input && !pending::psx_selfcheck_input_locked()) {
            SDL_GameControllerUpdate();
            // Refreshes SDL's input state without handling events; whatever arrives stays queued
            // for drain_events on the next frame.
            SDL_PumpEvents();
            uint16_t pad = PAD_RELEASED;
            if (pending::psx_selfcheck_mash_override(&pad)) {
                pending::apply_input_override_to_sio(pad);
            } else {
                pending::sample_pad_into_sio();
            }
            // The input has been replaced, so its time in the latency ring is renewed as well.
            latency_ring_restamp_input();
        }
    }
    pending::mod_frame_hooks_run();
    if (window) {
        pending::adaptive_view_update();
    }
    // A held 24-bit picture ends the step here without setting result.skipped: the present was not
    // reached, yet the frame is not reported as skipped.
    if (gpu_depth24_present_hold_tick()) {
        return false;
    }
    pending::widescreen_engage();
    pending::present_frame();
    return true;
}

}  // namespace

HostFrameResult sdl_vblank_present_body()
{
    HostFrameResult result{0, 0, -1};

    // 1-5: frame count, diagnostics, FPS readout, stack sample, overlays.
    psx_scheduler_top_level_resume_clear();
    // Counted before the readout and the stack sample, so both see the number of the frame now
    // running.
    ++s_frame_count;
    runtime_perf_diag_frame_begin();
    fps_tick();
    // A local's address, not __builtin_frame_address: Clang omits the frame pointer there and
    // hands back whatever the register holds.
    volatile char stack_probe = 0;
    stack_sample(uintptr_t(&stack_probe));
    pending::overlay_frame_tick();

    // 6: a stop request ends the run as closing the window does; then the window's events.
    if (host_stop_requested()) {
        // Checked before the events and also when headless, where no window could be closed to end
        // the run.
        launch_end_run_on_stop();
    }
    if (!g_headless) {
        drain_events();
        pad_chords();
        if (pending::savestate_menu_is_open()) {
            pending::savestate_menu_run();  // the guest waits until the menu closes
        }
    }

    // 7-9: input, rumble, latency ring, the CD-ROM's post-load boost.
    if (!pending::psx_selfcheck_replay_input()) {
        // A replay that has already supplied this frame's input must not be overwritten by the
        // live pads.
        sample_input();
    }
    pending::psx_selfcheck_finish_frame(0);
    if (!g_headless) {
        pending::rumble_update();
    }
    latency_ring_frame_begin();
    const bool resim = re_simulating();
    if (!resim) {
        pending::cdrom_savestate_boost_vblank();
    }

    // 10-12: load detection, FMV auto-skip, audio.
    const int load = fntrace_is_game_started() &&
                     (pending::cdrom_load_in_progress() || pending::cdrom_savestate_cd_wait_active());
    const bool turbo = frame_load_detect(load, pending::cdrom_data_read_active());
    // Needs the pads sampled above, and comes before the audio step, which takes its result
    // together with turbo.
    const bool fmv = fmv_auto_skip();
    if (!resim) {
        sdl_audio_frame_step(s_frame_count, fmv, turbo);
    }

    // 13-23: pacing and the present; 24: the end of the frame.
    const bool reached = pace_and_present(turbo, fmv, result);
    runtime_perf_diag_frame_end();
    pending::post_load_probe_on_vblank(turbo, reached);
    return result;
}

void sdl_vblank_present()
{
    (void)sdl_vblank_present_body();
    // Runs after the whole body has returned, so the flush cannot fall between two steps of a
    // frame.
    pending::psx_selfcheck_flush_load();
}

// Clears what one run would otherwise pass to the next. The chord states return to up, and an
// empty base title makes the next readout take the window's title afresh.
void host_frame_reset_for_boot()
{
    s_fps_last_time = 0;
    s_fps_last_frame = 0;
    s_fps_base_title.clear();
    s_menu_chord_was_down = 0;
    s_rewind_chord_was_down = 0;
    s_fmv_skip_hold = 0;
    frame_pacing_reset_for_boot();
    pending::presentation_reset_for_boot();
    sdl_audio_fadein_left = 0;
}

// Flips the cached flag and closes the measuring window, so a rate never spans time when the
// readout was off. When turned off, the plain title is put back before the stored copy is cleared;
// the opposite order would leave nothing to restore.
void host_frame_fps_toggle()
{
    // Never read yet: an unset variable counts as off, so the first toggle turns the readout on.
    const bool on = s_fps_telemetry_enabled < 0
                        ? !psx_switch_decide(psx_env_get("PSX_FPS_TELEMETRY"), PsxSwitchRule::OnWhenSet)
                        : s_fps_telemetry_enabled == 0;
    s_fps_telemetry_enabled = on ? 1 : 0;
    s_fps_last_time = 0;
    s_fps_last_frame = 0;
    if (!on) {
        SDL_Window* window = pending::sdl_window();
        if (window && !s_fps_base_title.empty()) {
            SDL_SetWindowTitle(window, s_fps_base_title.c_str());
        }
        pending::host_osd_set_status(nullptr);
    }
    s_fps_base_title.clear();
    pending::host_osd_push(on ? "FPS readout on" : "FPS readout off", 1500);
}

// Keeps the base title, unlike the toggle: the window's title may already carry the readout, and
// taking it again would stack one readout on another.
void host_frame_fps_reset_window()
{
    s_fps_last_time = 0;
    s_fps_last_frame = 0;
}
