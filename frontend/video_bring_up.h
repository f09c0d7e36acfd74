// Video bring-up: the start-up steps that choose the renderer and hand the video options to the
// GPU, GTE and renderer modules (around gpu_init), and that bring up the host front end (SDL, the
// input mapping, the audio device, the window, the OpenGL context or the SDL renderer, the staging
// buffer and texture). Headless, the front end creates no SDL object at all.
//
// Main thread only.
#pragma once

#include <string>

// Video settings of the layered configuration, read here (the present's own are in present.h).
extern int g_video_renderer;             // 0 software, 1 OpenGL (default), 2 Vulkan
extern int g_video_texfilter;            // 0 nearest, 1 bilinear
extern int g_video_geometry_correction;
extern int g_video_perspective_texturing;
extern int g_video_pgxp_cpu_mode;
extern float g_video_pgxp_tolerance;     // default 0.5
extern int g_video_screen;               // 0 raw, 1 crt, 2 composite, 3 trinitron
extern int g_video_win_w;                // window width, 0 automatic
extern int g_video_win_w_explicit;       // the width was given: the window is not maximised
extern std::string g_bezel_path;         // OpenGL bezel artwork, "" none
extern int g_frame_interpolation_blend;
extern bool g_vk_active;

// The window's size and whether it is maximised after creation.
struct VideoWindowPlan {
    int width;
    int height;
    bool maximise;
};
// From the usable bounds of display 0 (0 or less: unknown), the width setting and the display
// aspect num:den. Integer divisions throughout, as the window's height follows its width. Only a
// windowed window without an explicit width is maximised.
VideoWindowPlan video_window_plan(int usable_w, int usable_h, int win_w, bool win_w_explicit, int fullscreen,
                                  int num, int den);

// Renderer choice and video options, after the BIOS is loaded; calls gpu_init. `netplay`: a
// netplay session was asked for (it ends the launch later).
void video_choose_renderer(bool netplay);

// The front end. Headless: the audio trace and pump, and the "headless frontend enabled" line.
// Otherwise SDL and everything on it; false (after the message on standard error) when SDL, the
// window, the SDL renderer, the staging buffer or the texture cannot be had, and the launch ends
// with 1. A failed OpenGL context is no failure: the software present takes over.
bool video_frontend_bring_up(const char* argv0, const char* title);

// Loads the OpenGL bezel artwork named by `path` and hands it to the presenter; says on standard
// output whether it was loaded. False when it was not.
bool video_load_bezel(const std::string& path);
