/*
 * Turns the configured video settings into a running display in two stages that share the g_video_
 * globals. video_choose_renderer comes first: it settles the renderer, calls gpu_init, fixes the
 * scale and pushes the options on, writing the scale actually taken back into its global.
 * video_frontend_bring_up then reads those globals to start SDL, create the window and its
 * context, and prepare the present path. A failed OpenGL context drops to the software path,
 * whereas a missing window or staging buffer ends the start-up with false.
 */
#include "frontend/video_bring_up.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "frontend/frame_pacing.h"
#include "frontend/host_frame.h"
#include "frontend/launch.h"
#include "frontend/png_image.h"
#include "frontend/present.h"
#include "frontend/psx_sdl_audio.h"
#include "frontend/psx_window_icon.h"
#include "frontend/video_pending.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_vk_renderer.h"
#include "runtime/core/latency_ring.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_log.h"

namespace pending = video_pending;

// video_choose_renderer rewrites this setting, so from then on it is neither Vulkan nor out of
// range when window_flags picks the window type.
int g_video_renderer = GR_OPENGL;
int g_video_texfilter = 0;
int g_video_geometry_correction = 0;
int g_video_perspective_texturing = 0;
int g_video_pgxp_cpu_mode = 0;
float g_video_pgxp_tolerance = 0.5f;
int g_video_screen = 0;
int g_video_win_w = 0;
int g_video_win_w_explicit = 0;
std::string g_bezel_path;
int g_frame_interpolation_blend = 0;
bool g_vk_active = false;

namespace {

// Lower bound for a configured width only; a narrower display still wins. A setting of 300 gives
// 640, but on a display 500 wide it gives 500.
constexpr int WINDOW_MIN_W = 640;
constexpr int WINDOW_DEFAULT_W = 1280;

const char* on_off(bool on) { return on ? "on" : "off"; }

// A switch from the environment replaces the setting when it is set at all.
void env_switch_override(const char* name, int* setting)
{
    if (const char* value = psx_env_get(name)) {
        *setting = psx_switch_decide(value, PsxSwitchRule::OnWhenSet) ? 1 : 0;
    }
}

// Environment switches are applied before the setters run, so the modules receive the final
// values. The scale must already be settled, because the supersampling remark tests it.
void video_options()
{
    env_switch_override("PSX_GEOMETRY_CORRECTION", &g_video_geometry_correction);
    env_switch_override("PSX_PERSPECTIVE_TEXTURING", &g_video_perspective_texturing);
    env_switch_override("PSX_PGXP_CPU_MODE", &g_video_pgxp_cpu_mode);
    pending::gte_geometry_correction_set(g_video_geometry_correction);
    pending::gpu_texture_correction_set(g_video_perspective_texturing);
    pending::pgxp_set_cpu_mode(g_video_pgxp_cpu_mode);
    pending::pgxp_set_tolerance(g_video_pgxp_tolerance);

    env_switch_override("PSX_SCANLINES", &g_video_scanlines);
    if (const char* value = psx_env_get("PSX_SCANLINE_STRENGTH")) {
        // atof gives 0 for text that is not a number, which passes the range check and sets the
        // strength to 0. A value outside 0 to 1, such as 1.5, leaves the configured strength
        // alone.
        const double strength = std::atof(value);
        if (strength >= 0.0 && strength <= 1.0) {
            g_video_scanline_strength = float(strength);
        }
    }
    pending::gl_renderer_set_scanlines(g_video_scanlines, g_video_scanline_strength);

    if (g_video_geometry_correction || g_video_perspective_texturing) {
        psx_log("geometry correction %s, perspective texturing %s%s", on_off(g_video_geometry_correction),
                on_off(g_video_perspective_texturing),
                g_video_geometry_correction && g_video_scale < 2
                    ? " (needs [video] supersampling >= 2 to be visible)"
                    : "");
    }
}

void display_options()
{
    pending::gl_renderer_set_display_aspect(g_video_aspect_num, g_video_aspect_den);
    // Cross-multiplying compares the ratios without division, so 8:6 counts as 4:3 (24 and 24)
    // while 16:9 does not (48 and 36).
    if (g_video_aspect_num * 3 != g_video_aspect_den * 4) {
        // The boot screens stay 4:3; the projection engages when the game starts.
        g_ws_engaged = 0;
        psx_log("widescreen %d:%d (%s%s%s; engages at game entry)", g_video_aspect_num, g_video_aspect_den,
                g_ws_native_wide ? "native-wide, present 1:1" : "GTE X-squash + stretched present",
                g_ws_anchor_addr != 0 ? " + sprite tags" : "", g_ws_hud_sprt ? " + HUD squash" : "");
    }
    gpu_set_screen_kind(g_video_screen);
    if (g_video_scale >= 2 || g_video_texfilter == 1) {
        psx_log("supersampling %dx (antialiasing %s, texture filter %s)", g_video_scale, on_off(g_video_aa),
                g_video_texfilter == 1 ? "bilinear" : "nearest");
    }
    static const char* const kScreens[] = {"raw", "crt", "composite", "trinitron"};
    if (g_video_screen >= 1 && g_video_screen <= 3) {
        psx_log("screen-colour model %s", kScreens[g_video_screen]);
    }
}

// Turns the frame period in milliseconds into a rate: 20 ms gives 50. A period of zero or less
// falls back to 59.94, which also avoids dividing by zero.
double guest_fps() { return g_frame_period_ms > 0 ? 1000.0 / g_frame_period_ms : 59.94; }

// Must run before SDL_Init and before the software texture is made, because SDL reads the
// controller hints when it starts its joystick drivers and the scale quality when it creates a
// texture.
void set_hints()
{
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, g_video_aa ? "1" : "0");
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "1");
    SDL_SetHint("SDL_JOYSTICK_RAWINPUT", "0");
    // Override priority makes this hold even when an environment variable of the same name says
    // otherwise; a plain SDL_SetHint gives way to the environment.
    SDL_SetHintWithPriority(SDL_HINT_JOYSTICK_HIDAPI_PS5_RUMBLE, "1", SDL_HINT_OVERRIDE);
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI_XBOX, "1");
}

Uint32 window_flags()
{
    Uint32 flags = SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE;
    if (g_video_renderer == GR_OPENGL) {
        // SDL applies these attributes when it creates the window and the context, so they have to
        // be in place before SDL_CreateWindow.
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
        flags |= SDL_WINDOW_OPENGL;
    } else if (g_video_renderer == GR_VULKAN) {
        flags |= SDL_WINDOW_VULKAN;
    }
    if (g_fullscreen == 1) {
        flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    } else if (g_fullscreen == 2) {
        flags |= SDL_WINDOW_FULLSCREEN;
    }
    return flags;
}

// Needs the window made with SDL_WINDOW_OPENGL. g_gl_active records whether the context came up,
// and bring_up_sw_present reads it to decide whether to create an SDL renderer.
void bring_up_gl(SDL_Window* window)
{
    pending::gl_renderer_set_swap_interval(present_effective_swap_interval());
    g_gl_active = pending::gl_renderer_init_context(window) != 0;
    if (g_gl_active && !g_bezel_path.empty()) {
        video_load_bezel(g_bezel_path);
    }
    // Without a context the OpenGL choices are undone together: the backend, the dual raster that
    // netplay may have switched on, and the framebuffer present.
    if (!g_gl_active) {
        gr_set_backend(GR_SOFTWARE);
        pending::gl_renderer_set_cpu_auth_dual(0);
        g_gl_fbo_present = 0;
    }
    // Read again because the backend may have just changed; the staging buffer is sized from this
    // value next.
    g_video_scale = gr_scale();
    pending::gl_renderer_set_interpolation(g_frame_interpolation, g_host_refresh_hz, g_frame_interpolation_fps,
                                           guest_fps(), g_frame_interpolation_blend);
}

// The software present's renderer, texture and staging buffer, reported in the start-up's words.
bool bring_up_sw_present(SDL_Window* window)
{
    const int s = g_video_scale;
    const bool software = !g_gl_active && !g_vk_active;
    if (software) {
        sdl_renderer = present_create_sw_renderer(window);
        if (!sdl_renderer) {
            std::fprintf(stderr, "SDL_CreateRenderer failed: %s\n", SDL_GetError());
            return false;
        }
        present_set_logical_size(s);
    }
    // Allocated under OpenGL too, unlike the renderer and the texture, so its failure ends the
    // start-up for either backend.
    if (!present_alloc_staging(s)) {
        std::fprintf(stderr, "failed to allocate %dx staging buffer\n", s);
        return false;
    }
    if (software) {
        sdl_texture = present_create_sw_texture(sdl_renderer, s);
        if (!sdl_texture) {
            std::fprintf(stderr, "SDL_CreateTexture failed: %s\n", SDL_GetError());
            return false;
        }
    }
    return true;
}

}  // namespace

// Derives the height from the width, then works back from the usable height if the result is too
// tall. With 1920x1040 usable, no width set and 4:3, the height would be 1440, so the width
// becomes 1040 * 4 / 3 = 1386 and the height 1386 * 3 / 4 = 1039. A num or den of zero or less is
// replaced by 4:3, which keeps the divisions defined.
VideoWindowPlan video_window_plan(int usable_w, int usable_h, int win_w, bool win_w_explicit, int fullscreen,
                                  int num, int den)
{
    if (num <= 0 || den <= 0) {
        num = 4;
        den = 3;
    }
    VideoWindowPlan plan{};
    if (usable_w > 0 && usable_h > 0) {
        plan.width = win_w > 0 ? std::min(std::max(win_w, WINDOW_MIN_W), usable_w) : usable_w;
        // The product is taken in 64 bits, so a large aspect term cannot overflow int before the
        // division.
        plan.height = int(int64_t(plan.width) * den / num);
        if (plan.height > usable_h) {
            plan.width = int(int64_t(usable_h) * num / den);
            plan.height = int(int64_t(plan.width) * den / num);
        }
    } else {
        plan.width = win_w > 0 ? std::max(win_w, WINDOW_MIN_W) : WINDOW_DEFAULT_W;
        plan.height = int(int64_t(plan.width) * den / num);
    }
    plan.maximise = fullscreen == 0 && !win_w_explicit;
    return plan;
}

// Sets the backend before gpu_init, and the scale and filter after it. In netplay, OpenGL is
// paired with the dual raster, while any other choice simulates on the software backend alone.
void video_choose_renderer(bool netplay)
{
    if (g_video_renderer == GR_VULKAN) {
        psx_log("Vulkan renderer is not available in this build (PSX_ENABLE_VULKAN=OFF); using OpenGL instead.");
        g_video_renderer = GR_OPENGL;
    }
    pending::gl_renderer_set_cpu_auth_dual(0);
    static const char* const kNames[] = {"software", "opengl", "vulkan"};
    if (g_video_renderer < GR_SOFTWARE || g_video_renderer > GR_VULKAN) {
        g_video_renderer = GR_SOFTWARE;
    }
    if (!netplay) {
        gr_set_backend(g_video_renderer);
        psx_log("renderer backend requested: %s", kNames[g_video_renderer]);
    } else if (g_video_renderer == GR_OPENGL) {
        pending::gl_renderer_set_cpu_auth_dual(1);
        gr_set_backend(GR_OPENGL);
        psx_log("renderer backend requested: opengl (netplay dual-raster)");
    } else {
        gr_set_backend(GR_SOFTWARE);
        psx_log("renderer backend requested: software (netplay sim)");
    }
    gpu_init();

    const int wanted = std::clamp(g_video_scale, 1, 4);
    if (netplay) {
        // The simulation stays at 1x so every peer computes the same pictures.
        if (g_video_renderer == GR_OPENGL) {
            psx_log("netplay GL present supersampling %dx (SW authority stays 1x)", wanted);
        } else {
            psx_log("netplay sim supersampling clamped to 1x (settings %dx kept for offline)", wanted);
        }
        gr_set_scale(1);
    } else {
        gr_set_scale(wanted);
    }
    // Keeps the scale that the backend reports rather than the one requested; the option steps
    // below and the later buffers go by it.
    g_video_scale = gr_scale();
    gr_set_texture_filter(g_video_texfilter);
    video_options();
    display_options();
}

bool video_frontend_bring_up(const char* argv0, const char* title)
{
    if (g_headless) {
        audio_output_bring_up(true);
        psx_log("headless frontend enabled");
        return true;
    }

    // 1-2. Hints and SDL.
    set_hints();
    if (SDL_WasInit(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) == 0 &&
        SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
        std::fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
        return false;
    }

    // 3-7. Input mapping and devices, then the audio device (silence when none opens).
    pending::input_bring_up(argv0);
    audio_output_bring_up(false);

    // 8-10. The window.
    const Uint32 flags = window_flags();
    SDL_Rect usable{};
    if (SDL_GetDisplayUsableBounds(0, &usable) != 0) {
        // Clears whatever the failed call left, because video_window_plan takes a zero size as
        // unknown bounds.
        usable = SDL_Rect{};
    }
    const VideoWindowPlan plan = video_window_plan(usable.w, usable.h, g_video_win_w, g_video_win_w_explicit != 0,
                                                   g_fullscreen, g_video_aspect_num, g_video_aspect_den);
    SDL_Window* window = SDL_CreateWindow(title ? title : "", SDL_WINDOWPOS_CENTERED_DISPLAY(0),
                                          SDL_WINDOWPOS_CENTERED_DISPLAY(0), plan.width, plan.height, flags);
    if (!window) {
        std::fprintf(stderr, "SDL_CreateWindow failed: %s\n", SDL_GetError());
        return false;
    }
    sdl_window = window;
    psx_apply_window_icon(window, argv0);
    if (plan.maximise) {
        SDL_MaximizeWindow(window);
    }
    refresh_host_display_cadence(1, 1);

    // 11-12. The OpenGL context, or the Vulkan one (a Vulkan request became OpenGL earlier).
    if (g_video_renderer == GR_OPENGL) {
        bring_up_gl(window);
    } else if (g_video_renderer == GR_VULKAN) {
        vk_renderer_set_present_mode(present_effective_swap_interval());
        g_vk_active = vk_renderer_init_context(window) != 0;
        if (!g_vk_active) {
            gr_set_backend(GR_SOFTWARE);
        }
    }

    // 13-15. The present path.
    latency_ring_set_backend(g_vk_active ? "vulkan" : g_gl_active ? "opengl" : "software");
    latency_ring_set_present_mode(present_effective_swap_interval());
    if (!bring_up_sw_present(window)) {
        return false;
    }

    // 16. Who holds the cadence; the launch registers the vblank callback next.
    report_present_cadence();
    return true;
}

// Decodes the file to RGBA, offers it to the renderer and logs the outcome. bring_up_gl ignores
// the result, so missing artwork does not stop the launch.
bool video_load_bezel(const std::string& path)
{
    PngRgba art;
    if (!png_rgba_load_file(path, &art)) {
        psx_log("bezel artwork not loaded: %s", path.c_str());
        return false;
    }
    // The renderer can refuse the texture (no context, too large for the driver).
    const bool taken = pending::gl_renderer_set_bezel(art.pixels, art.width, art.height) != 0;
    if (taken) {
        psx_log("bezel artwork %dx%d from %s", art.width, art.height, path.c_str());
    } else {
        psx_log("bezel artwork not loaded: %s", path.c_str());
    }
    // Runs whether the renderer took the artwork or refused it, so the decoded pixels are released
    // on both paths.
    png_rgba_free(&art);
    return taken;
}
