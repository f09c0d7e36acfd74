/*
 * Decides how long each guest frame lasts on the host and which frames are shown. The display
 * probe compares the panel's rate with the guest's and sets the pacing period and swap interval
 * from the result. Per frame, load detection supplies the turbo flag that frame_decimate takes,
 * and decimation's `paced` result tells frame_pace_normal whether a wait has already been made.
 * Fast-forward, accelerated loads and normal play share one pacer deadline, so changing between
 * them continues from the same point in time.
 */
#include "frontend/frame_pacing.h"

#include <SDL.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "debug/debug_server.h"
#include "frontend/host_frame_pending.h"
#include "frontend/runtime_perf.h"
#include "platform/host_time.h"
#include "runtime/core/latency_ring.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_log.h"
#include "runtime/core/clock_neighbours.h"
#include "runtime/recompiled/bios_hle.h"

namespace pending = host_frame_pending;

double g_guest_frame_period_ms = GUEST_FRAME_PERIOD_NTSC_MS;
// The period actually waited for: the guest's own, or the panel's when the two are close enough.
// Zero or less means no pacing.
double g_frame_period_ms = GUEST_FRAME_PERIOD_NTSC_MS;
double g_host_refresh_hz = 0.0;
// -2 differs from both a real display and the -1 of a missing window, so the first probe is seen
// as a display change.
int g_host_refresh_display_idx = -2;
uint64_t g_host_refresh_last_probe_ms = 0;
int g_video_vsync = 1;
int g_present_vsync_disabled = 0;
int g_netplay_vsync_forced_off = 0;
int g_frame_interpolation = 0;
int g_frame_interpolation_fps = 0;
int g_turbo_loads_enabled = 0;
int g_turbo_load_wall_multiplier = 0;
int g_turbo_load_release_frames = 6;
uint64_t g_turbo_loads_frames = 0;

namespace {

FramePacer s_frame_pacer;

// Fast-forward: speed (-2 unread), key edge, present counter.
int s_ff_speed = -2;
// Remembers that the key was down on the previous frame, so the on-screen message appears once per
// press.
int s_turbo_was_down = 0;
int s_turbo_skip = 0;
// Load acceleration and the FMV skip's thinning.
int s_load_run = 0;
// Accelerated frames still to come after the load signal has dropped.
int s_release_run = 0;
int s_turbo_present_skip = 0;
int s_fmv_skip_present_skip = 0;

// The load-transition log, allocated when the first record is written.
LoadTransitionRecord* s_load_transitions = nullptr;
// Counts all records ever written; modulo the ring size it also gives the next slot.
uint64_t s_load_transition_total = 0;
// -1 equals neither 0 nor 1, so the first frame is logged whatever its state.
int s_prev_read = -1;
int s_prev_load = -1;
int s_prev_turbo = -1;

int window_display_index()
{
    SDL_Window* window = pending::sdl_window();
    return window ? SDL_GetWindowDisplayIndex(window) : -1;
}

int display_refresh_hz(int display)
{
    SDL_DisplayMode mode{};
    return SDL_GetCurrentDisplayMode(display, &mode) == 0 ? mode.refresh_rate : 0;
}

constexpr HostDisplayProbe WINDOW_PROBE{window_display_index, display_refresh_hz};
HostDisplayProbe s_probe = WINDOW_PROBE;

double guest_rate() { return g_guest_frame_period_ms > 0 ? 1000.0 / g_guest_frame_period_ms : 0.0; }

// The tolerance is a fraction of the guest rate, so it scales with NTSC and PAL. A guest period of
// zero matches no panel.
bool panel_matches_guest(double hz)
{
    const double guest = guest_rate();
    return g_guest_frame_period_ms > 0 && std::fabs(hz - guest) <= PANEL_MATCH_FRACTION * guest;
}

// A rate of 0 makes present_vsync_owns_cadence false, so applying the cadence turns driver vsync
// off and leaves timing to the pacer. The values must be set before that call.
void cadence_unknown(int display)
{
    g_host_refresh_display_idx = display;
    g_host_refresh_hz = 0.0;
    g_frame_period_ms = g_guest_frame_period_ms;
    psx_log("host refresh unknown; keeping %.2f Hz pacing", guest_rate());
    apply_present_cadence();
}

void log_load_transition(int read, int load, int turbo)
{
    // Records changes of state, not frames, so a long load takes up few slots in the ring.
    if (read == s_prev_read && load == s_prev_load && turbo == s_prev_turbo) {
        return;
    }
    if (!s_load_transitions) {
        s_load_transitions = new LoadTransitionRecord[LOAD_TRANSITION_RING]();
    }
    LoadTransitionRecord& r = s_load_transitions[s_load_transition_total % LOAD_TRANSITION_RING];
    r.frame = uint32_t(s_frame_count);
    r.ticks_ms = uint32_t(psx_host_mono_ms());
    // The run counter can exceed 16 bits, so it is capped at 65535 instead of wrapping to a small
    // number.
    r.load_frames = uint16_t(s_load_run < 0xFFFF ? s_load_run : 0xFFFF);
    r.read_active = uint8_t(read);
    r.load = uint8_t(load);
    r.accelerated = uint8_t(turbo);
    ++s_load_transition_total;
    s_prev_read = read;
    s_prev_load = load;
    s_prev_turbo = turbo;
}

void wait_paced(double period_ms, FrameDecimation& d)
{
    frame_pacer_wait(&s_frame_pacer, period_ms);
    latency_ring_mark(1);
    d.paced = true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pacer.

uint32_t frame_pacing_sleep_ms(uint64_t now, uint64_t deadline, uint64_t freq, uint64_t cap)
{
    if (now >= deadline || freq == 0) {
        return 0;
    }
    // The cap bounds a single sleep even if the deadline lies far ahead.
    const uint64_t left = deadline - now < cap ? deadline - now : cap;
    // The product is formed in 128 bits because ticks times 1000 could overflow 64.
    const uint64_t m = uint64_t((unsigned __int128)left * 1000 / freq);
    // One millisecond is held back because a sleep may overrun. At 1,000,000 ticks per second,
    // 5500 ticks left give 5 and a sleep of 4 ms; below 2 ms the result is 0 and the caller spins.
    return m > 1 ? uint32_t(m - 1) : 0;
}

void frame_pacer_wait(FramePacer* pacer, double period_ms)
{
    const uint64_t f = host_clock_frequency();
    const uint64_t period = period_ms > 0 ? uint64_t(period_ms / 1000.0 * double(f)) : 0;
    uint64_t now = host_clock_counter();
    const uint64_t wait_start = now;
    // A fresh pacer, or one too far behind, restarts from now without waiting. Otherwise a long
    // stall would be followed by a burst of unpaced frames catching up.
    if (pacer->deadline == 0 || now >= pacer->deadline + FRAME_PACER_REBASE_PERIODS * period) {
        pacer->deadline = now + period;
        return;
    }
    if (now < pacer->deadline) {
        // Whole milliseconds on the timer while more than about two remain, then the counter.
        for (;;) {
            // The clock is read again each round because a sleep can last longer than requested.
            now = host_clock_counter();
            const uint32_t ms = frame_pacing_sleep_ms(now, pacer->deadline, f, period);
            if (ms == 0) {
                break;
            }
            psx_host_sleep_ms(ms);
        }
        // Spins through the remainder, which is too short to trust to the timer.
        while (host_clock_counter() < pacer->deadline) {
        }
        runtime_perf_note_pacer(wait_start);
    }
    // One period after the old deadline, not after now, so a late frame keeps the cadence.
    pacer->deadline += period;
}

// Zero marks the pacer as fresh, so the next wait returns at once and sets a new deadline.
void frame_pacing_reset_deadline() { s_frame_pacer.deadline = 0; }

// Clears per-run counters and the deadline but keeps the fast-forward speed, the load log and the
// settings.
void frame_pacing_reset_for_boot()
{
    s_frame_pacer = FramePacer{};
    s_turbo_was_down = 0;
    s_turbo_skip = 0;
    s_load_run = 0;
    s_release_run = 0;
    s_turbo_present_skip = 0;
    s_fmv_skip_present_skip = 0;
}

void frame_pacing_reset_for_test()
{
    frame_pacing_reset_for_boot();
    s_ff_speed = -2;
    delete[] s_load_transitions;
    s_load_transitions = nullptr;
    s_load_transition_total = 0;
    s_prev_read = s_prev_load = s_prev_turbo = -1;
    s_probe = WINDOW_PROBE;
    g_guest_frame_period_ms = GUEST_FRAME_PERIOD_NTSC_MS;
    g_frame_period_ms = GUEST_FRAME_PERIOD_NTSC_MS;
    g_host_refresh_hz = 0.0;
    g_host_refresh_display_idx = -2;
    g_host_refresh_last_probe_ms = 0;
    g_video_vsync = 1;
    g_present_vsync_disabled = 0;
    g_netplay_vsync_forced_off = 0;
    g_frame_interpolation = 0;
    g_frame_interpolation_fps = 0;
    g_turbo_loads_enabled = 0;
    g_turbo_load_wall_multiplier = 0;
    g_turbo_load_release_frames = 6;
    g_turbo_loads_frames = 0;
}

// ---------------------------------------------------------------------------------------------
// Display cadence.

void host_display_probe_install(const HostDisplayProbe* probe) { s_probe = probe ? *probe : WINDOW_PROBE; }

void refresh_host_display_cadence(int force, int initial)
{
    const int64_t t = psx_host_mono_ms();
    const int display = s_probe.display_index();
    // The same display is queried at most once a second, while a change of display is handled at
    // once. `force` does not lift this limit, only the unchanged-rate test further down; `initial`
    // skips the limit.
    if (!initial) {
        if (display != g_host_refresh_display_idx) {
            if (display < 0) {
                cadence_unknown(display);
                return;
            }
        } else if (uint64_t(t) - g_host_refresh_last_probe_ms < 1000) {
            return;
        }
    }
    g_host_refresh_last_probe_ms = t != 0 ? uint64_t(t) : 1;
    int hz = display >= 0 ? s_probe.refresh_hz(display) : 0;
    if (hz < 0) {
        hz = 0;
    }
    // An unchanged rate on the same display leaves the cadence alone and avoids setting the swap
    // interval again.
    if (display == g_host_refresh_display_idx && !force && std::fabs(double(hz) - g_host_refresh_hz) <= 0.05) {
        return;
    }
    if (hz == 0) {
        cadence_unknown(display);
        return;
    }
    g_host_refresh_display_idx = display;
    g_host_refresh_hz = double(hz);
    // Starts from the guest's period so that moving to a panel that does not match discards the
    // period of the previous one.
    g_frame_period_ms = g_guest_frame_period_ms;
    if (panel_matches_guest(g_host_refresh_hz)) {
        // When a 60 Hz panel matches, for example, the period becomes 1000 / 60 = 16.6667 ms, so
        // pacer and panel do not drift apart.
        g_frame_period_ms = 1000.0 / g_host_refresh_hz;
        psx_log("sync-to-host-refresh: pacing to %.1f Hz panel (%.4f ms/frame)", g_host_refresh_hz,
                g_frame_period_ms);
    } else {
        psx_log("host panel %.1f Hz does not match guest cadence; keeping %.2f Hz pacing", g_host_refresh_hz,
                guest_rate());
    }
    apply_present_cadence();
}

// Driver vsync may time frames only if the panel runs at the guest's rate and nothing else governs
// timing; interpolation, netplay or an unknown refresh rate each rule it out.
bool present_vsync_owns_cadence()
{
    return g_video_vsync != 0 && g_frame_period_ms > 0 && !g_present_vsync_disabled && !g_frame_interpolation &&
           !g_netplay_vsync_forced_off && !psx_netplay_active() && g_host_refresh_hz > 0 &&
           panel_matches_guest(g_host_refresh_hz);
}

bool psx_present_vsync_owns_cadence() { return present_vsync_owns_cadence(); }

int present_effective_swap_interval() { return present_vsync_owns_cadence() ? g_video_vsync : 0; }

void apply_present_cadence()
{
    const int interval = present_effective_swap_interval();
    if (pending::gl_active()) {
        pending::gl_renderer_set_swap_interval(interval);
    }
    // The SDL renderer is only switched on or off, while the GL path receives the interval itself.
    if (SDL_Renderer* renderer = pending::sdl_renderer()) {
        SDL_RenderSetVSync(renderer, interval != 0 ? 1 : 0);
    }
    latency_ring_set_present_mode(interval);
}

void report_present_cadence()
{
    if (present_vsync_owns_cadence()) {
        psx_log("present cadence: driver vsync (%.1f Hz panel; wall-clock cap %.4f ms/frame)", g_host_refresh_hz,
                g_frame_period_ms);
    } else if (g_frame_period_ms <= 0) {
        psx_log("present cadence: uncapped (no pacer, no vsync)");
    } else if (g_video_vsync && !g_frame_interpolation && !g_netplay_vsync_forced_off) {
        if (g_host_refresh_hz > 0) {
            psx_log("present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off on %.0f Hz panel",
                    g_frame_period_ms, g_host_refresh_hz);
        } else {
            psx_log("present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off (host refresh unknown)",
                    g_frame_period_ms);
        }
    } else {
        psx_log("present cadence: wall-clock pacer (%.4f ms/frame)", g_frame_period_ms);
    }
}

// ---------------------------------------------------------------------------------------------
// Load detection.

bool frame_load_detect(int load, int read_active)
{
    load = load ? 1 : 0;
    bool active = false;
    if (g_turbo_loads_enabled && !psx_netplay_active() && !pending::psx_selfcheck_resim_active()) {
        if (load) {
            if (s_load_run < 0xFFFFF) {
                ++s_load_run;
            }
            // Acceleration starts on the fourth load frame in a row, so short reads do not trigger
            // it, but a load that resumes during the release resumes it at once. With 6 release
            // frames, a 10-frame load accelerates frames 4 to 10 and the 6 after it.
            if (s_load_run > 3 || s_release_run > 0) {
                s_release_run = g_turbo_load_release_frames;
                active = true;
            }
        } else {
            s_load_run = 0;
            if (s_release_run > 0) {
                --s_release_run;
                active = true;
            }
        }
    } else {
        // Clearing both counters keeps a half-finished release from carrying on when acceleration
        // becomes allowed again.
        s_load_run = 0;
        s_release_run = 0;
    }
    // The BIOS boot turbo is added afterwards and so does not depend on the setting or the netplay
    // test.
    const bool turbo = active || psx_bios_hle_boot_turbo_active();
    log_load_transition(read_active ? 1 : 0, load, turbo ? 1 : 0);
    return turbo;
}

uint64_t load_transition_total() { return s_load_transition_total; }

bool load_transition_get(uint64_t index, LoadTransitionRecord* out)
{
    // Refuses records not yet written and those already overwritten: with 10 written and a ring of
    // 4, indexes 6 to 9 are readable.
    if (!out || index >= s_load_transition_total || s_load_transition_total - index > LOAD_TRANSITION_RING) {
        return false;
    }
    *out = s_load_transitions[index % LOAD_TRANSITION_RING];
    return true;
}

// ---------------------------------------------------------------------------------------------
// Faster than real time, and the normal wait.

int fast_forward_speed_parse(const char* text)
{
    if (!text || !*text) {
        return FAST_FORWARD_DEFAULT_SPEED;
    }
    if (std::strcmp(text, "max") == 0 || std::strcmp(text, "MAX") == 0 || std::strcmp(text, "0") == 0) {
        return FAST_FORWARD_UNPACED;
    }
    int64_t v = 0;
    // "8" gives 8, while "1", "17" or text that is not a number gives the default.
    return psx_parse_number(text, &v) && v >= 2 && v <= 16 ? int(v) : FAST_FORWARD_DEFAULT_SPEED;
}

int fast_forward_speed()
{
    // The environment is read on first use and the result kept, so later changes to it have no
    // effect.
    if (s_ff_speed == -2) {
        s_ff_speed = fast_forward_speed_parse(psx_env_get("PSX_FAST_FORWARD_SPEED"));
    }
    return s_ff_speed;
}

FrameDecimation frame_decimate(bool turbo_key_held, bool turbo, bool fmv)
{
    FrameDecimation d{};
    if (turbo_key_held) {
        const int speed = fast_forward_speed();
        if (!s_turbo_was_down) {
            char text[32];
            if (speed == FAST_FORWARD_UNPACED) {
                std::snprintf(text, sizeof text, "Fast forward: max");
            } else {
                std::snprintf(text, sizeof text, "Fast forward: %dx", speed);
            }
            pending::host_osd_push(text, 900);
            s_turbo_was_down = 1;
        }
        // The wait precedes the choice to skip, so hidden frames are timed too and the speed
        // holds: at 4x each frame gets a quarter of the normal period.
        if (speed != FAST_FORWARD_UNPACED && g_frame_period_ms > 0) {
            wait_paced(g_frame_period_ms / speed, d);
        }
        // Paced speeds up to 4 show every second frame; faster or unpaced ones show every fourth.
        const int divisor = speed != FAST_FORWARD_UNPACED && speed <= 4 ? 2 : 4;
        s_turbo_skip = (s_turbo_skip + 1) % divisor;
        if (s_turbo_skip != 0) {
            d.skip_present = true;
            return d;
        }
    } else {
        s_turbo_skip = 0;
        s_turbo_was_down = 0;
    }
    // A fast-forward frame that was not skipped also arrives here, so load thinning can still hide
    // it.
    if (turbo) {
        ++g_turbo_loads_frames;
        if (g_turbo_load_wall_multiplier > 1 && g_frame_period_ms > 0) {
            wait_paced(g_frame_period_ms / g_turbo_load_wall_multiplier, d);
        }
        // The counter advances before the test, so of each LOAD_PRESENT_INTERVAL accelerated
        // frames the last one is shown.
        s_turbo_present_skip = (s_turbo_present_skip + 1) % LOAD_PRESENT_INTERVAL;
        if (s_turbo_present_skip != 0) {
            d.skip_present = true;
            return d;
        }
    }
    if (fmv) {
        s_fmv_skip_present_skip = (s_fmv_skip_present_skip + 1) % LOAD_PRESENT_INTERVAL;
        d.skip_present = s_fmv_skip_present_skip != 0;
    }
    return d;
}

void frame_pace_normal(bool paced)
{
    // An interpolating GL renderer that times its own output must not be delayed a second time by
    // the pacer.
    const bool interpolation_owns =
        g_frame_interpolation && pending::gl_active() && pending::gl_renderer_interpolation_owns_cadence();
    // Driver vsync is not tested here: the wall-clock wait stays in force as a cap while vsync
    // owns the cadence.
    if (!paced && !interpolation_owns && g_frame_period_ms > 0) {
        frame_pacer_wait(&s_frame_pacer, g_frame_period_ms);
    }
    // The mark is made even when no wait took place, so the latency record still gets this stage.
    latency_ring_mark(1);
}
