#include "frontend/front_control.h"

#include <string>
#include <vector>

#include "frontend/frame_pacing.h"
#include "frontend/frame_smoothing.h"
#include "frontend/host_frame.h"
#include "frontend/launch.h"
#include "frontend/pad_sampling.h"
#include "frontend/present.h"
#include "frontend/video_bring_up.h"
#include "frontend/video_pending.h"
#include "gpu/gpu_render.h"
#include "runtime/core/psx_log.h"

int g_mod_load_wall_multiplier = -1;
int g_mod_load_release_frames = -1;
int g_mod_disc_speed_divisor = -1;
int g_mod_disc_instant_rate = -1;
int g_mod_controller_mode_override[2] = {-1, -1};

namespace {

std::vector<ModFrameHook>& mod_frame_hooks()
{
    static std::vector<ModFrameHook> hooks;
    return hooks;
}

bool pad_mode_valid(uint32_t mode) { return mode == PAD_MODE_ANALOG || mode == PAD_MODE_DIGITAL; }

}  // namespace

void front_control_reset_mod_owned()
{
    g_mod_load_wall_multiplier = -1;
    g_mod_load_release_frames = -1;
    g_mod_disc_speed_divisor = -1;
    g_mod_disc_instant_rate = -1;
    g_mod_controller_mode_override[0] = g_mod_controller_mode_override[1] = -1;
    for (ControllerPolicySlot& slot : g_mod_controller_policy) {
        slot = {nullptr, PAD_MODE_ANALOG, 0};
    }
    g_frame_interpolation_blend = 0;
}

int psx_smooth_60fps_set(int on)
{
    g_smooth_60fps = on != 0 ? 1 : 0;
    return g_smooth_60fps;
}

// The presenter takes the switch and the strength now in force; without an OpenGL presenter in
// this build there is nothing that could refuse them.
int psx_video_set_scanlines(int on, float strength)
{
    g_video_scanlines = on != 0 ? 1 : 0;
    if (strength >= 0.0f && strength <= 1.0f) {  // false for a NaN
        g_video_scanline_strength = strength;
    }
    video_pending::gl_renderer_set_scanlines(g_video_scanlines, g_video_scanline_strength);
    return 1;
}

int psx_video_get_scanlines(float* strength_out)
{
    if (strength_out != nullptr) {
        *strength_out = g_video_scanline_strength;
    }
    return g_video_scanlines;
}

void debug_get_fmv_config(uint32_t* enabled, uint32_t* total_table, uint32_t* movie_id, uint32_t* no_xa_hold,
                          const char** config_path)
{
    if (enabled != nullptr) {
        *enabled = uint32_t(g_auto_skip_fmv);
    }
    if (total_table != nullptr) {
        *total_table = g_fmv_skip_total_table;
    }
    if (movie_id != nullptr) {
        *movie_id = g_fmv_skip_movie_id;
    }
    if (no_xa_hold != nullptr) {
        *no_xa_hold = uint32_t(g_fmv_skip_no_xa_hold);
    }
    if (config_path != nullptr) {
        *config_path = g_active_config_path != nullptr ? g_active_config_path : "(null)";
    }
}

bool front_control_aspect_valid(uint32_t num, uint32_t den)
{
    // Each side below 100 first, so the products cannot overflow.
    return num >= 1 && num <= 99 && den >= 1 && den <= 99 && 3 * num >= 4 * den && 32 * den >= 9 * num;
}

int psx_mod_set_fixed_display_aspect(uint32_t num, uint32_t den)
{
    if (!front_control_aspect_valid(num, den)) {
        psx_log_err("mod rejected invalid display aspect %u:%u", num, den);
        return 0;
    }
    g_video_aspect_num = int(num);
    g_video_aspect_den = int(den);
    g_ws_adaptive_view = 0;
    psx_log("mod selected fixed display aspect %u:%u", num, den);
    return 1;
}

int psx_mod_set_adaptive_display_aspect(uint32_t max_num, uint32_t max_den)
{
    if (!front_control_aspect_valid(max_num, max_den)) {
        psx_log_err("mod rejected invalid adaptive display aspect %u:%u", max_num, max_den);
        return 0;
    }
    g_ws_adaptive_max_num = int(max_num);
    g_ws_adaptive_max_den = int(max_den);
    g_ws_adaptive_view = 1;
    psx_log("mod selected adaptive display aspect (initial %d:%d, range 4:3 through %u:%u)", g_video_aspect_num,
            g_video_aspect_den, max_num, max_den);
    return 1;
}

int psx_mod_set_native_vblank_rate(uint32_t rate_hz)
{
    if (rate_hz != 0 && (rate_hz < 60 || rate_hz > 1000)) {
        psx_log_err("mod rejected invalid native VBlank rate %u FPS", rate_hz);
        return 0;
    }
    if (rate_hz == 0) {
        g_frame_period_ms = g_guest_frame_period_ms = 0.0;
        g_video_vsync = 0;
        psx_log("mod selected uncapped native guest VBlank pacing");
        return 1;
    }
    g_frame_period_ms = g_guest_frame_period_ms = 1000.0 / double(rate_hz);
    if (rate_hz != 60) {
        g_video_vsync = 0;
    }
    psx_log("mod selected native guest VBlank pacing at %u FPS (%.4f ms/frame)", rate_hz, g_frame_period_ms);
    return 1;
}

int psx_mod_set_frame_interpolation(uint32_t presents_per_sec)
{
    if (presents_per_sec != 0 && (presents_per_sec < 60 || presents_per_sec > 1000)) {
        psx_log_err("mod rejected invalid interpolated frame rate %u FPS", presents_per_sec);
        return 0;
    }
    g_video_renderer = GR_OPENGL;
    g_video_vsync = 0;
    g_frame_interpolation = 1;
    g_frame_interpolation_fps = int(presents_per_sec);
    if (presents_per_sec == 0) {
        psx_log("mod selected display-refresh presentation-only temporal blending; guest timing remains stock (no "
                "motion vectors)");
    } else {
        psx_log("mod selected presentation-only temporal blending at %u presents/s; guest timing remains stock (no "
                "motion vectors)",
                presents_per_sec);
    }
    return 1;
}

int psx_mod_set_frame_interpolation_blend(uint32_t blend)
{
    if (blend > 1) {
        psx_log_err("mod rejected invalid frame-interpolation blend %u", blend);
        return 0;
    }
    g_frame_interpolation_blend = int(blend);
    psx_log("frame-interpolation blend = %s", blend == 0 ? "linear crossfade" : "motion-adaptive clarity");
    return 1;
}

int psx_mod_set_auto_skip_fmv(uint32_t on)
{
    if (on > 1) {
        psx_log_err("mod rejected invalid auto-skip-FMV value %d", int(on));
        return 0;
    }
    g_auto_skip_fmv = int(on);
    psx_log("mod %s automatic FMV skipping", on != 0 ? "enabled" : "disabled");
    return 1;
}

int psx_mod_set_bezel_artwork(const char* path)
{
    if (path == nullptr || path[0] == '\0') {
        psx_log_err("mod rejected empty bezel artwork path");
        return 0;
    }
    g_bezel_path = path;
    g_video_renderer = GR_OPENGL;
    psx_log("mod selected bezel artwork %s", path);
    return 1;
}

int psx_mod_set_load_acceleration(uint32_t wall_multiplier, uint32_t release_frames)
{
    if (wall_multiplier > 1024 || release_frames > 60) {
        psx_log_err("mod rejected load acceleration (multiplier %u, release frames %u)", wall_multiplier,
                    release_frames);
        return 0;
    }
    g_mod_load_wall_multiplier = int(wall_multiplier);
    g_mod_load_release_frames = int(release_frames);
    return 1;
}

int psx_mod_set_disc_speed(uint32_t divisor, uint32_t instant_budget)
{
    const bool paced = divisor >= 1 && divisor <= 1024;
    const bool instant = divisor == 0 && instant_budget >= 1 && instant_budget <= 256;
    if (!paced && !instant) {
        psx_log_err("mod rejected disc speed (divisor %u, instant budget %u)", divisor, instant_budget);
        return 0;
    }
    g_mod_disc_speed_divisor = int(divisor);
    g_mod_disc_instant_rate = paced ? -1 : int(instant_budget);
    return 1;
}

int psx_mod_set_controller_mode_override(uint32_t player, uint32_t mode)
{
    if (player > 1 || !pad_mode_valid(mode)) {
        psx_log_err("mod rejected controller-mode override (player %u, mode %u)", player, mode);
        return 0;
    }
    g_mod_controller_mode_override[player] = int(mode);
    return 1;
}

int psx_mod_set_controller_presentation_policy(uint32_t player, uint32_t (*fn)(const ControllerPolicyQuery*),
                                               uint32_t initial_mode, int config_capable)
{
    if (player > 1 || fn == nullptr || !pad_mode_valid(initial_mode)) {
        psx_log_err("mod rejected controller-presentation policy (player %u, initial mode %u)", player, initial_mode);
        return 0;
    }
    g_mod_controller_policy[player] = {fn, int32_t(initial_mode), config_capable != 0 ? 1 : 0};
    return 1;
}

void psx_ws_set_native_wide(int on)
{
    g_ws_native_wide = on != 0 ? 1 : 0;
    g_ws_projection_mode = -1;
    refresh_widescreen_projection();
}

int psx_ws_get_native_wide() { return g_ws_native_wide; }

void mod_register_frame_hook(ModFrameHook hook)
{
    if (hook != nullptr) {
        mod_frame_hooks().push_back(hook);
    }
}

void mod_frame_hooks_run()
{
    // By index up to the count at the start: a hook may register another, which can move the list.
    std::vector<ModFrameHook>& hooks = mod_frame_hooks();
    const size_t count = hooks.size();
    for (size_t i = 0; i < count; ++i) {
        hooks[i]();
    }
}
