// The host frame: what the host does once per emulated frame. The GPU's vblank tick calls it at the
// end of every guest vblank, on the main thread while the guest is stopped between instructions;
// it is the only way back into the host while the guest runs. It drains the window's events and
// acts on hotkeys, samples input, runs the frame's audio, waits for the pacing deadline and
// presents; headless it only samples (released pads) and never waits or presents.
#pragma once

#include <cstdint>

// What the body hands the wrapper.
struct HostFrameResult {
    int32_t netplay_active;
    int32_t skipped;   // the present was skipped (always when headless)
    int32_t barrier;   // netplay's barrier argument; -1
};

// Settings the host frame reads every frame; the launch's layers and the front-control setters
// write them.
extern int g_low_latency_input;            // re-sample the pads after the pacing wait (default 1)
extern int g_fullscreen;                   // 2 = exclusive fullscreen, else desktop
extern int g_video_scanlines;
extern float g_video_scanline_strength;
extern int g_hotkey_pad_save_state_menu;   // pad chord codes (default Back+RB, Back+RS)
extern int g_hotkey_pad_rewind;
// FMV auto-skip: on/off, the no-XA mode and its hold, the guest's movie id byte and movie-total
// table (0: press Start instead), and the total that marks a movie as finished.
extern int g_auto_skip_fmv;
extern int g_fmv_skip_no_xa;
extern int g_fmv_skip_no_xa_hold;
extern uint32_t g_fmv_skip_movie_id;
extern uint32_t g_fmv_skip_total_table;
extern int g_fmv_skip_end_total;

// Main thread's stack use, sampled every frame; every 128th frame goes into the ring.
inline constexpr uint32_t STACK_PROFILE_RING = 512;
struct StackProfileSample {
    uint32_t frame;
    uint32_t kb;
};
extern uint32_t g_stack_frame_now;
extern uint32_t g_stack_used_now_kb;
extern uint32_t g_stack_used_max_kb;
extern uint32_t g_stack_prof_seq;
extern StackProfileSample g_stack_prof[STACK_PROFILE_RING];

// The vblank callback. Closing the window, or a stop request (SIGINT, SIGTERM), ends the run
// from here: exit trace, teardown, exit code 0.
void sdl_vblank_present();
HostFrameResult sdl_vblank_present_body();

// Per-run state at boot: FPS window and base title, pacer, present and audio counters.
void host_frame_reset_for_boot();

// The FPS readout (PSX_FPS_TELEMETRY, toggled by the DisplayPerf hotkey).
void host_frame_fps_toggle();
// Closes the FPS measuring window (after a load of state).
void host_frame_fps_reset_window();
