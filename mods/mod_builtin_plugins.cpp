// The plugins the program brings itself: disc speed, load acceleration, precise vertices and the
// bezel artwork. Each reads its package's options (or its own resource) and hands the result to a
// front-control setter, which checks and logs what it refuses.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coproc/gte_precision.h"
#include "coproc/pgxp.h"
#include "frontend/front_control.h"
#include "frontend/video_bring_up.h"
#include "gpu/gpu_diag.h"
#include "mods/mod_plugins.h"
#include "mods/mod_registry.h"

namespace {

constexpr uint32_t kFlagBuffer = 16;
constexpr uint32_t kNumberBuffer = 32;
constexpr uint32_t kPathBuffer = 1024;

// Exactly "true"; anything else, absent or too long included, is off.
bool option_flag(const char* package, const char* feature, const char* option)
{
    char value[kFlagBuffer] = {};
    return psx_mod_option_value(package, feature, option, value, sizeof value) != 0 &&
           std::strcmp(value, "true") == 0;
}

// A whole base-10 number above 0, else `fallback`.
uint32_t option_number(const char* package, const char* feature, const char* option, uint32_t fallback)
{
    char value[kNumberBuffer] = {};
    if (psx_mod_option_value(package, feature, option, value, sizeof value) == 0 || value[0] == '\0') {
        return fallback;
    }
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(value, &end, 10);
    if (end == value || *end != '\0' || n <= 0) {
        return fallback;
    }
    // Too large for the setter's argument: still too large there, so it is refused, not wrapped.
    return errno == ERANGE || n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
}

void builtin_cd_speed_activate()
{
    const char* package = "psx.enhancement.cd-speed";
    const char* feature = "cd-speed";
    if (option_flag(package, feature, "instant")) {
        psx_mod_set_disc_speed(0, option_number(package, feature, "instant_budget", 32));
    } else {
        psx_mod_set_disc_speed(option_number(package, feature, "multiplier", 4), 0);
    }
}

void builtin_fast_loading_activate()
{
    const char* package = "psx.enhancement.fast-loading";
    const char* feature = "fast-loading";
    if (option_flag(package, feature, "uncapped")) {
        psx_mod_set_load_acceleration(0, 0);
    } else {
        psx_mod_set_load_acceleration(option_number(package, feature, "multiplier", 4), 0);
    }
}

void builtin_pgxp_activate()
{
    const int cpu_mode = option_flag("psx.enhancement.pgxp", "pgxp", "cpu_mode") ? 1 : 0;
    gte_geometry_correction_set(1);
    gpu_texture_correction_set(1);
    pgxp_set_cpu_mode(cpu_mode);
    // The launch applies the video settings after the plugins have run; these keep the switches
    // this plugin set from being turned back off there.
    g_video_geometry_correction = 1;
    g_video_perspective_texturing = 1;
    g_video_pgxp_cpu_mode = cpu_mode;
}

void builtin_bezel_activate()
{
    char path[kPathBuffer] = {};
    if (psx_mod_current_resource_path("artwork", path, sizeof path) == 0) {
        std::fputs("kestravin: bezel artwork enabled with no image selected\n", stdout);
        return;
    }
    psx_mod_set_bezel_artwork(path);
}

void psx_register_builtin_speed_plugins()
{
    psx_mod_register_activation_plugin("psx.fast-loading", builtin_fast_loading_activate);
    psx_mod_register_activation_plugin("psx.cd-speed", builtin_cd_speed_activate);
}

void psx_register_builtin_pgxp_plugin() { psx_mod_register_activation_plugin("psx.pgxp", builtin_pgxp_activate); }

void psx_register_builtin_bezel_plugin() { psx_mod_register_activation_plugin("psx.bezel", builtin_bezel_activate); }

}  // namespace

void KestravinV4::mod_register_builtin_plugins()
{
    psx_register_builtin_speed_plugins();
    psx_register_builtin_pgxp_plugin();
    psx_register_builtin_bezel_plugin();
}
