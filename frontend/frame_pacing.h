// Frame pacing and display cadence: the wait that holds the guest to its frame rate once per
// vblank, where the frame period comes from (the console's rate, a matching panel, a plugin's
// rate), who owns the cadence when driver vsync could, and the three ways the host frame runs
// faster than real time (fast-forward, load acceleration, FMV auto-skip) with their present
// decimation. Also the load-transition log.
//
// Main thread only. Time comes from platform/host_time (injectable for tests).
#pragma once

#include <cstdint>

// The next deadline on the host clock; 0 = none yet (the first wait returns at once).
struct FramePacer {
    uint64_t deadline = 0;
};

inline constexpr double GUEST_FRAME_PERIOD_NTSC_MS = 1000.0 / 59.94;
inline constexpr double GUEST_FRAME_PERIOD_PAL_MS = 20.0;
// Lateness at which the schedule is rebased rather than caught up, in periods.
inline constexpr uint64_t FRAME_PACER_REBASE_PERIODS = 12;
// A panel paces the guest when its refresh lies within this fraction of the guest rate.
inline constexpr double PANEL_MATCH_FRACTION = 0.02;
inline constexpr uint32_t LOAD_TRANSITION_RING = 512;
// Fast-forward speed when PSX_FAST_FORWARD_SPEED says nothing usable; -1 = unpaced.
inline constexpr int FAST_FORWARD_DEFAULT_SPEED = 4;
inline constexpr int FAST_FORWARD_UNPACED = -1;
// One present in this many frames while a load is accelerated or an FMV skipped.
inline constexpr int LOAD_PRESENT_INTERVAL = 30;

// The console's frame period (59.94 Hz, or 20 ms for PAL), and the period the pacer waits for:
// the guest's, or one panel refresh when the panel matches. 0 or less: no pacing.
extern double g_guest_frame_period_ms;
extern double g_frame_period_ms;
extern double g_host_refresh_hz;            // the window's display refresh, 0 = unknown
extern int g_host_refresh_display_idx;      // display last probed, -2 = none yet
extern uint64_t g_host_refresh_last_probe_ms;
extern int g_video_vsync;                   // the user's swap interval request (default 1)
extern int g_present_vsync_disabled;        // slow software presents turned vsync off
extern int g_netplay_vsync_forced_off;
extern int g_frame_interpolation;
extern int g_frame_interpolation_fps;
// Load acceleration (the mod's setting): enabled, wall-clock multiplier, frames it outlasts a load.
extern int g_turbo_loads_enabled;
extern int g_turbo_load_wall_multiplier;
extern int g_turbo_load_release_frames;
extern uint64_t g_turbo_loads_frames;       // frames run accelerated

// --- Pacer. ---

// Waits for the deadline and moves it one period on. Late by less than twelve periods: no wait,
// the deadline still moves one period (later frames catch up); later than that, or the first
// call: no wait, the deadline becomes now + one period. Sleeps in whole milliseconds until less
// than about two remain, then spins on the counter.
void frame_pacer_wait(FramePacer* pacer, double period_ms);
// Whole milliseconds worth sleeping before `deadline`, one less than min(deadline - now, cap)
// converted at `freq`; 0 when that is 1 or less, when now >= deadline or freq is 0.
uint32_t frame_pacing_sleep_ms(uint64_t now, uint64_t deadline, uint64_t freq, uint64_t cap);

// The host frame's pacer: its deadline dropped (after a load of state, at boot).
void frame_pacing_reset_deadline();
// Per-run state at boot: the pacer and the fast-forward, load-acceleration and FMV counters.
void frame_pacing_reset_for_boot();
// That, and every setting, the fast-forward speed, the load-transition log and the panel probe as
// at start (tests).
void frame_pacing_reset_for_test();

// --- Display cadence. ---

// Where the panel probe looks: the window's display index (< 0 unknown) and that display's
// refresh in whole hertz (<= 0 unknown). Tests install their own; null restores the window's.
struct HostDisplayProbe {
    int (*display_index)();
    int (*refresh_hz)(int display);
};
void host_display_probe_install(const HostDisplayProbe* probe);

// Probes the panel refresh and sets the pacing period: at start-up (1, 1) and every host frame
// while a window exists (0, 0), where it probes at most once a second unless the window moved
// to another display.
void refresh_host_display_cadence(int force, int initial);
// Driver vsync does the waiting: vsync asked for, pacing on, nothing forces it off, the panel
// known and within 2 % of the guest rate.
bool present_vsync_owns_cadence();
bool psx_present_vsync_owns_cadence();
// g_video_vsync when vsync owns the cadence, else 0.
int present_effective_swap_interval();
// Hands the effective swap interval to every present path that exists.
void apply_present_cadence();
// The start-up line that says who holds the cadence (standard output).
void report_present_cadence();

// --- Load detection (host frame step 10). ---

struct LoadTransitionRecord {
    uint32_t frame;         // low half of the host frame counter
    uint32_t ticks_ms;      // host milliseconds, low half
    uint16_t load_frames;   // consecutive load frames, capped at 65535
    uint8_t read_active;
    uint8_t load;
    uint8_t accelerated;
};

// One frame of load detection. `load`: the game has started and the drive is loading (or the
// post-load boost still waits); `read_active`: a data read is running. Accelerates from the fourth
// consecutive load frame until g_turbo_load_release_frames after the load; the result also holds
// while the BIOS boot is accelerated. Logs every change of (read, load, accelerated).
bool frame_load_detect(int load, int read_active);
uint64_t load_transition_total();
// Record `index` (0 = first ever); false when it was never written or has been overwritten.
bool load_transition_get(uint64_t index, LoadTransitionRecord* out);

// --- Faster than real time (host frame step 15) and the normal wait (step 17). ---

// The speed of PSX_FAST_FORWARD_SPEED's value (null: unset): 2..16, FAST_FORWARD_UNPACED for
// "max", "MAX" or "0", else the default.
int fast_forward_speed_parse(const char* text);
int fast_forward_speed();  // the variable's, read once

// What the decimation of one frame decided.
struct FrameDecimation {
    bool paced;         // this frame already waited
    bool skip_present;
};
// Fast-forward (the Turbo key held, with the window focused or no window), then load
// acceleration (`turbo`), then the FMV skip's thinning (`fmv`); the first that skips the present
// decides, and what follows it does not run.
FrameDecimation frame_decimate(bool turbo_key_held, bool turbo, bool fmv);
// The normal wait for a frame that has not waited yet, unless frame interpolation owns the
// cadence; then the latency ring's paced mark.
void frame_pace_normal(bool paced);
