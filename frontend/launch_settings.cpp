/*
 * Merges the launch options of several sources into one set of values, a later source replacing
 * just what it provides. Results land partly in the LaunchValues passed along and partly in
 * globals or setters of other modules, so a second run starts from what the first left. The game
 * layer has to come first: it stores the game pointer, disc list, pad modes and mode lock that the
 * settings layer consults. Clamps then force several globals back before the environment is read.
 * The plugin functions work on the same globals, and the disc speed step pushes its result into
 * the drive.
 */
#include "frontend/launch_settings.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <system_error>

#include "config/config_loader.h"
#include "frontend/bios_resolve.h"
#include "frontend/controller_map.h"
#include "cdrom/cdrom.h"
#include "frontend/disc_resolve.h"
#include "frontend/front_control.h"
#include "frontend/frame_pacing.h"
#include "frontend/frame_smoothing.h"
#include "frontend/host_dialogs.h"
#include "frontend/host_frame.h"
#include "frontend/launch_pending.h"
#include "frontend/launch_values.h"
#include "frontend/launch_widescreen.h"
#include "frontend/load_accel_setup.h"
#include "frontend/pad_sampling.h"
#include "frontend/present.h"
#include "frontend/psx_sdl_audio.h"
#include "frontend/runtime_paths.h"
#include "frontend/video_bring_up.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_log.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/text_guard.h"
#include "sio/sio.h"
#include "xlate/text_xlate.h"

namespace fs = std::filesystem;
using KestravinV4::GameConfig;
using KestravinV4::RuntimeConfig;
using KestravinV4::UserSettings;

namespace {

// As pad codes both defaults, 1272 and 2040 in decimal, lie above 1000, so launch_hotkey_pad_code
// would accept them unchanged.
constexpr int32_t kHotkeyRewindDefault = 0x4F8;
constexpr int32_t kHotkeySaveStateMenuDefault = 0x7F8;
// Drops the top three address bits, so the segment mirrors of RAM compare equal: 0x80010000
// becomes 0x00010000.
constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
// A floor must reach past the first 64 KiB of RAM to mean anything.
constexpr uint32_t kFloorBits = 0x1FFF0000u;

// Both parameters deduce T, so setting and target must have the same type. Fields that need a
// conversion, such as bool to int, test `present` by hand instead.
template <class T>
void take(const KestravinV4::Setting<T>& s, T& out)
{
    // An absent setting leaves the target untouched; this is how the value of an earlier layer
    // survives.
    if (s.present) {
        out = s.value;
    }
}

int s_local_viewport_aspect = 0;

// Two pads are handled here, so a count of 0 becomes 1 and a count of 4 becomes 2.
int32_t clamp_players(int32_t count) { return std::clamp(count, int32_t(1), int32_t(2)); }

// Three sources set the floor, the last valid one winning: the end of the game's text, the
// configuration key, then the environment variable.
void apply_overlay_region(const GameConfig& game)
{
    // Loading at 0x80010000 with a text size of 0x80000 ends at 0x80090000, which the mask turns
    // into a floor of 0x90000.
    const uint32_t text_end = (game.load_address + game.text_size) & kPhysMask;
    if (text_end > 0x10000) {
        g_overlay_region_floor = text_end;
    }
    // Compared with the floor as it stands before the two overrides below, which do not revisit
    // this choice. A load address of exactly 0x10000 fails the test and leaves g_text_image_lo
    // alone.
    const uint32_t load = game.load_address & kPhysMask;
    if (load > 0x10000 && load < g_overlay_region_floor) {
        g_text_image_lo = load;
    }
    // The bit test looks at bits 16 to 28 only: 0x8000 and 0x80000000 are both ignored, while
    // 0x80090000 passes and is stored as 0x90000.
    if (game.runtime.overlay_region_floor.present && (game.runtime.overlay_region_floor.value & kFloorBits) != 0) {
        g_overlay_region_floor = game.runtime.overlay_region_floor.value & kPhysMask;
    }
    if (const char* env = psx_env_get("PSX_OVERLAY_REGION_FLOOR"); env != nullptr && env[0] != '\0') {
        // Base 0 accepts decimal, 0x-prefixed hex and octal with a leading 0. Text that is no
        // number gives 0, which the bit test then rejects.
        const uint32_t floor = uint32_t(std::strtoul(env, nullptr, 0));
        if ((floor & kFloorBits) != 0) {
            g_overlay_region_floor = floor & kPhysMask;
        }
    }
    psx_log("overlay_region_floor = 0x%05X (game text end), text_image_lo = 0x%05X", g_overlay_region_floor,
            g_text_image_lo);
}

// These fields carry a value whether or not the file named them, so this overwrites the globals
// outright, unlike the settings layer, which tests presence first.
void apply_game_video(const RuntimeConfig& rc)
{
    g_video_scale = rc.supersampling;
    g_video_win_w = rc.window_width;
    // A width of zero or less is stored but does not count as a width somebody asked for.
    g_video_win_w_explicit = rc.window_width > 0 ? 1 : 0;
    g_video_aa = rc.antialiasing ? 1 : 0;
    g_video_pgxp_tolerance = float(rc.pgxp_tolerance);
    g_video_scanline_strength = float(rc.scanline_strength);
    g_video_texfilter = rc.texture_filtering;
    g_video_fmv_filter = rc.fmv_filter;
    g_video_geometry_correction = rc.geometry_correction ? 1 : 0;
    g_video_perspective_texturing = rc.perspective_texturing ? 1 : 0;
    g_video_pgxp_cpu_mode = rc.pgxp_cpu_mode ? 1 : 0;
    g_video_renderer = rc.renderer;
    g_video_screen = rc.crt_filter;
    g_video_scanlines = rc.scanlines ? 1 : 0;
    g_video_aspect_num = rc.aspect_ratio[0];
    g_video_aspect_den = rc.aspect_ratio[1];
    g_low_latency_input = rc.low_latency_input ? 1 : 0;
    g_video_vsync = rc.vsync;
    g_frame_interpolation = rc.frame_interpolation ? 1 : 0;
    g_frame_interpolation_fps = rc.frame_interpolation_fps;
    g_fmv_skip_total_table = rc.fmv_skip_total_table;
    g_fmv_skip_movie_id = rc.fmv_skip_movie_id;
    g_fmv_skip_no_xa = rc.fmv_skip_no_xa ? 1 : 0;
    g_fmv_skip_no_xa_hold = int(rc.fmv_skip_no_xa_hold);
    // Zero counts as not given here, so the total already in the global stays.
    if (rc.fmv_skip_end_total != 0) {
        g_fmv_skip_end_total = int(rc.fmv_skip_end_total);
    }
}

void apply_game_controller(const RuntimeConfig& rc, LaunchValues& v)
{
    if (rc.pad_config_set) {
        // The modes are stored twice: the player's copy may be replaced by the user's settings,
        // while game_modes keeps the game's choice for the mode lock to put back.
        v.players[0].mode = v.game_modes[0] = rc.p1_mode;
        v.players[1].mode = v.game_modes[1] = rc.p2_mode;
    }
    take(rc.p1_device, v.players[0].device);
    take(rc.p2_device, v.players[1].device);
    v.lock_mode = rc.lock_mode;
    if (rc.deadzone.present) {
        // One game value seeds the global deadzone and both players; the user's settings can later
        // change the three separately.
        v.global_deadzone = v.players[0].deadzone = v.players[1].deadzone = rc.deadzone.value;
    }
    take(rc.anti_deadzone, controller_anti_deadzone);
    if (rc.multitap_port.present) {
        // The configuration counts ports from 1 and the setter from 0: 2 becomes 1, and any other
        // value selects port 0.
        sio_set_multitap_port(rc.multitap_port.value == 2 ? 1 : 0);
    }
    if (rc.multitap_analog.present) {
        sio_set_multitap_analog(rc.multitap_analog.value ? 1 : 0);
    }
}

// The list entry whose upper-cased stem equals that of `path`: its 1-based number, 0 when none.
int disc_number_of(const std::vector<fs::path>& discs, const fs::path& path)
{
    // Folder, extension and ASCII case do not matter: "Game (Disc 2).cue" matches a listed "game
    // (disc 2).bin". Of two entries with the same stem the first wins.
    const std::string stem = uppercase_ascii(path.stem().string());
    for (size_t i = 0; i < discs.size(); ++i) {
        if (uppercase_ascii(discs[i].stem().string()) == stem) {
            return int(i) + 1;
        }
    }
    return 0;
}

// Settles two values that can come from different sources: configured_disc, the path, and
// disc_number, the 1-based place in the game's list. A disc from the command line keeps this
// function from touching the path, though the number is still set.
void select_disc(const UserSettings& s, LaunchValues& v)
{
    const int count = int(v.discs.size());
    const bool selected = s.disc_selected.present;
    // With three discs a stored 5 becomes 3 and a stored 0 becomes 1. The empty list is handled
    // apart because std::clamp is undefined when its upper bound is below its lower one.
    const int clamped = count > 0 ? std::clamp(s.disc_selected.value, 1, count) : 1;
    const bool cli_disc = v.cli.disc_path.has_value();
    // Reads configured_disc when called, so a caller that changes the path must do so first. With
    // fewer than two discs and no selection the number stays as it was.
    auto number_from_settings = [&] {
        if (selected) {
            v.disc_number = clamped;
        } else if (count >= 2) {
            const int n = disc_number_of(v.discs, v.configured_disc);
            v.disc_number = n > 0 ? n : 1;
        }
    };
    if (!s.disc_path.present) {
        if (count > 0) {
            // Provisional for a list of two or more without a selection: unless the command line
            // named a disc, the number is looked up again below from the configured path.
            v.disc_number = selected ? clamped : 1;
        }
        if (cli_disc || count < 2) {
            return;
        }
        if (selected) {
            const fs::path& entry = v.discs[size_t(clamped - 1)];
            // When the selected entry has the same stem as the configured path, that path is kept
            // as written. After the game layer configured disc 1, selecting 1 changes nothing,
            // while selecting 2 swaps in the second entry.
            const bool same = !v.configured_disc.empty() &&
                              uppercase_ascii(fs::path(v.configured_disc).stem().string()) ==
                                  uppercase_ascii(entry.stem().string());
            if (!same && !entry.empty()) {
                v.configured_disc = normalize_disc_path_for_launch(entry).string();
            }
        } else {
            number_from_settings();
        }
        return;
    }
    if (!cli_disc) {
        // A path in the settings outranks the selection as the disc to use; the selection, if
        // present, still supplies the number.
        v.configured_disc = normalize_disc_path_for_launch(s.disc_path.value).string();
        if (count > 0) {
            number_from_settings();
        }
        return;
    }
    // Reached when both the settings and the command line name a disc: the settings' path is
    // dropped and just the number is taken.
    v.disc_number = (count > 0 && selected) ? clamped : 1;
}

void apply_user_controller(const UserSettings& s, LaunchValues& v)
{
    for (int i = 0; i < 2; ++i) {
        if (s.pad_device.present[i]) {
            v.players[i].device = s.pad_device.value[i];
        }
        if (s.pad_mode.present[i]) {
            v.players[i].mode = s.pad_mode.value[i];
        }
        if (s.pad_deadzone.present[i]) {
            v.players[i].deadzone = s.pad_deadzone.value[i];
        }
    }
    // Changes the global value alone and does not spread to the players, unlike the game layer's
    // deadzone.
    take(s.deadzone, v.global_deadzone);
}

void warn_settings_syntax_error(const fs::path& path)
{
    fs::path moved;
    std::string text = "settings.toml has a TOML syntax error, so ALL settings in it were ignored this run "
                       "(renderer, BIOS/disc paths, everything).\n\n";
    // `moved` is filled in on success only, so the failure branch names the original path.
    if (launch_move_settings_aside(path, &moved)) {
        text += "The broken file was preserved as:\n" + moved.string();
    } else {
        text += "The broken file was left at:\n" + path.string();
    }
    text += "\n\nFix the syntax error and restore the file, or set your options again from the launcher (a fresh "
            "settings.toml will be written).";
    launcher_warning("Settings file ignored", text);
}

// atoi of a variable that is set (an empty one reads as 0).
bool env_atoi(const char* name, int64_t* out)
{
    const char* value = psx_env_get(name);
    // False means unset and leaves `out` alone, so callers look at the result before the number.
    // An empty variable counts as set: PSX_VSYNC= stores 0.
    if (value == nullptr) {
        return false;
    }
    *out = 0;
    // The zero stored beforehand stands whenever the parser writes nothing.
    psx_parse_atoi(value, out);
    return true;
}

}  // namespace

int launch_local_viewport_aspect_choice() { return s_local_viewport_aspect; }

int32_t launch_hotkey_pad_code(int64_t value, int32_t fallback)
{
    // Negative codes, 22 to 99, 112 to 1000 and anything beyond INT32_MAX take the fallback, so 50
    // for rewind gives 0x4F8. The upper limit also keeps the cast below from truncating.
    const bool kept = value == 0 || (value >= 1 && value <= 21) || (value >= 100 && value <= 111) ||
                      (value > 1000 && value <= INT32_MAX);
    return kept ? int32_t(value) : fallback;
}

bool launch_move_settings_aside(const fs::path& path, fs::path* moved_to)
{
    // An older broken file may be the only copy of the user's settings: take the first free name.
    std::error_code ec;
    fs::path target = path;
    target += ".bad";
    // symlink_status does not follow links, so even a dangling link counts as a taken name.
    for (int n = 1; fs::symlink_status(target, ec).type() != fs::file_type::not_found; ++n) {
        // A name that was not found has already ended the loop, so an error seen here is a
        // different one, such as denied access. Names up to ".bad.999" are tried before giving up.
        if (ec || n > 999) {
            return false;
        }
        // Rebuilt from the original path every round; appending to the previous candidate would
        // pile up suffixes.
        target = path;
        target += ".bad." + std::to_string(n);
    }
    // A rename can silently replace an existing file on POSIX systems, which is why a free name is
    // searched for first.
    fs::rename(path, target, ec);
    if (ec) {
        return false;
    }
    *moved_to = target;
    return true;
}

void launch_apply_game_layer(const GameConfig& game, LaunchValues& v)
{
    const RuntimeConfig& rc = game.runtime;
    // Kept as a pointer, not a copy, so the GameConfig must outlive `v`; the settings layer reads
    // the Vulkan offer through it.
    v.game = &game;
    // 1. Identity and players.
    v.game_name = game.name;
    v.game_id = game.id;
    v.game_region = game.region;
    v.player_count = game.players;
    g_offline_pad_count = clamp_players(game.players);
    if (game.has_disc_crc) {
        v.disc_crc_expected = true;
        v.disc_crc = game.disc_crc;
    }
    // 2. Netplay's split-screen choice (the rest of the netplay expectations is inert here).
    g_netplay_local_viewport = game.local_viewport == "vertical_split" ? 1 : 0;
    const std::string& aspect = game.local_viewport_aspect;
    s_local_viewport_aspect = aspect == "16:9" ? 1 : aspect == "21:9" ? 2 : aspect == "adaptive" ? 3 : 0;
    // 3. Discs.
    v.discs = game.discs;
    disc_serials_fill(game.discs, game.disc_serials);
    // The first listed disc is the starting choice, which select_disc may replace. An empty list
    // leaves the earlier value in place.
    if (!game.discs.empty()) {
        v.configured_disc = game.discs.front().string();
    }
    // 4. Writable state and title.
    take(rc.memcard_dir, v.memcard_dir);
    take(rc.window_title, v.window_title);
    // 5. Language and the translation tables.
    v.language = rc.language;
    text_xlate_init(game.project_root.string().c_str(), v.language.c_str());
    // 6. Disc speed; the warm routes are read from the configuration when the disc is mounted.
    take(rc.disc_speed, v.disc_speed);
    if (rc.instant_max_per_frame.present) {
        v.instant_max_per_frame = int32_t(rc.instant_max_per_frame.value);
    }
    // 7. Retired load acceleration keys; the opt-in audio sink.
    const bool turbo = rc.turbo_loads.present && rc.turbo_loads.value;
    const bool offer = rc.offer_turbo_loads.present && rc.offer_turbo_loads.value;
    if (turbo || offer) {
        // With both keys on, the line names them as "turbo_loads / offer_turbo_loads"; with one,
        // the separator and second name are empty strings.
        psx_log("game.toml [runtime] %s%s%s is DEPRECATED and ignored; load acceleration is off unless the player "
                "enables the \"Fast Loading (host pacing)\" mod. Remove the key from game.toml.",
                turbo ? "turbo_loads" : "offer_turbo_loads", turbo && offer ? " / " : "",
                turbo && offer ? "offer_turbo_loads" : "");
    }
    if (rc.turbo_audio_sink) {
        // Remembered besides the global because launch_reset_mod_owned restores the global from
        // it.
        v.turbo_audio_sink_config = true;
        g_turbo_audio_sink_enabled = 1;
        psx_log("turbo_audio_sink enabled (opt-in)");
    }
    // 8. Idle skip: the environment alone decides when set.
    const char* idle_env = psx_env_get("PSX_IDLE_SKIP");
    // Once the variable is set the configuration is not consulted: "0" or an empty value disables
    // idle skip even if the game enables it. The first character alone decides.
    const bool idle = idle_env != nullptr ? idle_env[0] == '1' : rc.idle_skip;
    g_idle_skip_enabled = idle ? 1 : 0;
    psx_log("idle_skip %s%s", idle ? "enabled" : "disabled", idle_env != nullptr ? " (environment override)" : "");
    psx_precise_slice_init_from_env();
    // 9. Where the vsync-query shortcut may stop a wait early, and its routine when one is named.
    launch_configure_vsync_query(game);
    // 10-12. Video, the widescreen tables, audio, FMV skipping.
    apply_game_video(rc);
    launch_apply_widescreen(game);
    v.audio_spu_hq = rc.spu_hq;
    g_auto_skip_fmv = rc.auto_skip_fmv ? 1 : 0;
    // 13-14. Controllers; the CPU present.
    apply_game_controller(rc, v);
    if (const char* cpu = psx_env_get("PSX_GL_FORCE_CPU_PRESENT"); psx_switch_decide(cpu, PsxSwitchRule::OnWhenSet)) {
        g_gl_fbo_present = 0;
    }
    // 15. Program, BIOS switches, scheduler; the interpreter's counted sites.
    v.game_exe = game.exe_path;
    bios_resolve_set_own_image_allowed(rc.openbios);
    v.load_address = game.load_address;
    v.entry_pc = game.entry_pc;
    v.bios_hle = rc.bios_hle;
    v.bios_hle_keep_intro = rc.bios_hle_keep_intro;
    v.fast_boot = rc.fast_boot;
    psx_hle_scheduler_set_default(rc.hle_scheduler ? 1 : 0);
    if (rc.interp_hot_sites.present) {
        dirty_ram_hot_sites_set(rc.interp_hot_sites.value[0], rc.interp_hot_sites.value[1]);
    }
    // 16. Where overlays may live.
    apply_overlay_region(game);
}

void launch_apply_settings_file(const fs::path& path, LaunchValues& v)
{
    const UserSettings settings = KestravinV4::load_user_settings(path);
    if (settings.syntax_error) {
        warn_settings_syntax_error(path);
    }
    // Runs after a syntax error too, because some of its steps, such as the pad count and the mode
    // lock, do not depend on the file.
    launch_apply_settings_layer(settings, v);
}

void launch_apply_settings_layer(const UserSettings& s, LaunchValues& v)
{
    // 2. Renderer; Vulkan only where the game offers it.
    if (s.renderer.present) {
        g_video_renderer = s.renderer.value;
        // Either of two places in the game's configuration may make the offer, and without a game
        // there is none. The check covers a renderer named by the settings, not one the game layer
        // chose.
        const bool offered = v.game != nullptr && (v.game->offer_vulkan || v.game->runtime.offer_vulkan);
        if (g_video_renderer == 2 && !offered) {
            g_video_renderer = 1;
            psx_log("settings requested Vulkan, but this game does not offer Vulkan in the launcher; using OpenGL.");
        }
    }
    // 3. Netplay name (inert).
    take(s.player_name, v.netplay_player_name);
    // 4. Video, audio, rewind.
    take(s.supersampling, g_video_scale);
    if (s.window_width.present) {
        g_video_win_w = s.window_width.value;
        // The flag follows the user's width in both directions: a width of 0 withdraws an explicit
        // width from the game layer.
        g_video_win_w_explicit = s.window_width.value > 0 ? 1 : 0;
    }
    if (s.antialiasing.present) {
        g_video_aa = s.antialiasing.value ? 1 : 0;
    }
    take(s.texture_filtering, g_video_texfilter);
    take(s.fmv_filter, g_video_fmv_filter);
    if (s.geometry_correction.present) {
        g_video_geometry_correction = s.geometry_correction.value ? 1 : 0;
    }
    if (s.perspective_texturing.present) {
        g_video_perspective_texturing = s.perspective_texturing.value ? 1 : 0;
    }
    take(s.crt_filter, g_video_screen);
    if (s.scanlines.present) {
        g_video_scanlines = s.scanlines.value ? 1 : 0;
    }
    if (s.scanline_strength.present) {
        g_video_scanline_strength = float(s.scanline_strength.value);
    }
    if (s.auto_skip_fmv.present) {
        g_auto_skip_fmv = s.auto_skip_fmv.value ? 1 : 0;
    }
    take(s.fast_boot, v.fast_boot);
    take(s.bios_hle, v.bios_hle);
    take(s.fullscreen, g_fullscreen);
    // Stored for now; launch_apply_mod_clamps_and_env turns anything but 4:3 back into 4:3.
    if (s.aspect_ratio.present) {
        g_video_aspect_num = s.aspect_ratio.value[0];
        g_video_aspect_den = s.aspect_ratio.value[1];
    }
    take(s.frequency, g_audio_freq);
    take(s.spu_hq, v.audio_spu_hq);
    take(s.rewind, v.rewind_enabled);
    take(s.rewind_depth, v.rewind_depth);
    take(s.rewind_interval, v.rewind_interval);
    if (s.turbo_loads.present && s.turbo_loads.value) {
        psx_log("settings.toml [video] turbo_loads = true is DEPRECATED and ignored; enable the \"Fast Loading "
                "(host pacing)\" mod instead. The stale key is dropped on the next settings save.");
    }
    // 5. Pad hotkeys.
    if (s.rewind_pad.present) {
        g_hotkey_pad_rewind = launch_hotkey_pad_code(s.rewind_pad.value, kHotkeyRewindDefault);
    }
    if (s.save_state_menu_pad.present) {
        g_hotkey_pad_save_state_menu = launch_hotkey_pad_code(s.save_state_menu_pad.value, kHotkeySaveStateMenuDefault);
    }
    // 6. BIOS path, unless the command line chose one.
    if (s.bios_path.present && !s.bios_path.value.empty() && !v.bios_explicit) {
        v.bios_path = s.bios_path.value.string();
        v.bios_explicit = true;
    }
    // 7. Disc.
    select_disc(s, v);
    // 8. Memory cards.
    take(s.memcard_dir, v.memcard_dir);
    take(s.card1, v.card1);
    take(s.card2, v.card2);
    take(s.enable1, v.card1_enabled);
    take(s.enable2, v.card2_enabled);
    // 9-12. Controllers, language, player count.
    if (s.multitap_analog.present) {
        sio_set_multitap_analog(s.multitap_analog.value ? 1 : 0);
    }
    take(s.language, v.language);
    apply_user_controller(s, v);
    // The count still comes from the game; the settings contribute none.
    g_offline_pad_count = clamp_players(v.player_count);
    // 13. Pacing and interpolation.
    if (s.low_latency_input.present) {
        g_low_latency_input = s.low_latency_input.value ? 1 : 0;
    }
    take(s.vsync, g_video_vsync);
    if (s.frame_interpolation.present) {
        g_frame_interpolation = s.frame_interpolation.value ? 1 : 0;
    }
    take(s.frame_interpolation_fps, g_frame_interpolation_fps);
    // 14. The game may lock its pad modes.
    if (v.lock_mode) {
        v.players[0].mode = v.game_modes[0];
        v.players[1].mode = v.game_modes[1];
        // With both pads locked to digital, the multitap's analog choice made earlier in this
        // function is switched off too.
        if (v.game_modes[0] == KestravinV4::PAD_MODE_DIGITAL && v.game_modes[1] == KestravinV4::PAD_MODE_DIGITAL) {
            sio_set_multitap_analog(0);
        }
    }
}

// The order matters: the environment comes after the clamps, so PSX_FRAME_INTERPOLATION=1 can turn
// on again what the clamp just cleared.
void launch_apply_mod_clamps_and_env(LaunchValues&)
{
    if (g_auto_skip_fmv != 0) {
        g_auto_skip_fmv = 0;
        psx_log("Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value");
    }
    if (g_turbo_loads_enabled != 0) {
        g_turbo_loads_enabled = 0;
        psx_log("Turbo loads is mod-owned on PSX; ignoring the legacy value");
    }
    // Either value alone triggers the clamp, so a leftover rate is cleared even when interpolation
    // itself is off.
    if (g_frame_interpolation != 0 || g_frame_interpolation_fps != 0) {
        g_frame_interpolation = 0;
        g_frame_interpolation_fps = 0;
        psx_log("Frame interpolation is mod-owned for this title; ignoring the legacy Settings value");
    }
    // Numerator and denominator are compared as written, not as a ratio, so 8:6 is also rewritten
    // to 4:3.
    if (g_video_aspect_num != 4 || g_video_aspect_den != 3) {
        psx_log("widescreen is mod-owned on PSX; clamping display aspect %d:%d -> 4:3", g_video_aspect_num,
                g_video_aspect_den);
        g_video_aspect_num = 4;
        g_video_aspect_den = 3;
    }
    // Shared by all the reads below; each uses it only after env_atoi has returned true and stored
    // a new number.
    int64_t n = 0;
    if (env_atoi("PSX_LOW_LATENCY_INPUT", &n)) {
        g_low_latency_input = n != 0 ? 1 : 0;
    }
    if (env_atoi("PSX_VSYNC", &n)) {
        // Passed through as a number, not reduced to 0 or 1 like its neighbours.
        g_video_vsync = int(n);
    }
    if (env_atoi("PSX_SMOOTH_60FPS", &n)) {
        g_smooth_60fps = n != 0 ? 1 : 0;
    }
    if (env_atoi("PSX_FRAME_INTERPOLATION", &n)) {
        g_frame_interpolation = n != 0 ? 1 : 0;
    }
    // Rates from 1 to 89 would interpolate slower than the guest draws.
    if (env_atoi("PSX_FRAME_INTERPOLATION_FPS", &n) && (n == 0 || n > 89)) {
        // A rejected rate such as 60, or a negative one, leaves the global as it is, while 120 is
        // stored. The minimum keeps the conversion to int in range.
        g_frame_interpolation_fps = int(std::min<int64_t>(n, INT32_MAX));
    }
}

// Sets the baseline that launch_read_back_plugins relies on: when no plugin chose load
// acceleration, that function returns early and these values stand.
void launch_reset_mod_owned(const LaunchValues& v)
{
    front_control_reset_mod_owned();
    g_turbo_audio_sink_enabled = v.turbo_audio_sink_config ? 1 : 0;
    g_turbo_loads_enabled = 0;
    g_turbo_load_wall_multiplier = 0;
    g_turbo_load_release_frames = 6;
}

void launch_read_back_plugins(LaunchValues& v)
{
    for (int i = 0; i < 2; ++i) {
        // Negative means no plugin choice. The game's mode lock is not consulted here, so a
        // plugin's mode replaces a locked one.
        if (g_mod_controller_mode_override[i] >= 0) {
            v.players[i].mode = g_mod_controller_mode_override[i];
        }
    }
    if (g_mod_load_wall_multiplier < 0) {
        return;
    }
    g_turbo_loads_enabled = 1;
    g_turbo_load_wall_multiplier = g_mod_load_wall_multiplier;
    g_turbo_load_release_frames = g_mod_load_release_frames;
    // A multiplier of 4 turns the sink on; 1 and 0 turn it off, even when the configuration had
    // opted in.
    g_turbo_audio_sink_enabled = g_mod_load_wall_multiplier > 1 ? 1 : 0;
    if (g_mod_load_wall_multiplier == 0) {
        psx_log("mod selected uncapped load acceleration (%d release frames)", g_mod_load_release_frames);
    } else {
        psx_log("mod selected %dx load acceleration (%d release frames)", g_mod_load_wall_multiplier,
                g_mod_load_release_frames);
    }
}

void launch_disc_speed_setup(const LaunchValues& v)
{
    // Stays 1 for any string other than the three below, and the comparison is exact, so "4X" also
    // gives 1.
    int32_t divisor = 1;
    if (v.disc_speed == "instant") {
        divisor = 0;
    } else if (v.disc_speed == "4x") {
        divisor = 4;
    } else if (v.disc_speed == "2x") {
        divisor = 2;
    }
    // Zero is a real choice here, the same divisor as "instant", hence the test against negative
    // values: "2x" with a plugin value of 0 ends up as 0.
    if (g_mod_disc_speed_divisor >= 0) {
        divisor = g_mod_disc_speed_divisor;
    }
    int32_t rate = 0;
    // For the rate, zero means unset: a plugin's 40 beats a configured 20, and a plugin's 0 lets
    // the 20 through.
    if (g_mod_disc_instant_rate > 0) {
        rate = g_mod_disc_instant_rate;
    } else if (v.instant_max_per_frame > 0) {
        rate = v.instant_max_per_frame;
    }
    cdrom_set_game_speed(divisor);
    // With no rate from either source the setter is not called, so the drive keeps the one it has.
    if (rate > 0) {
        cdrom_set_instant_rate(rate);
    }
    if (divisor != 1) {
        // The rate is read back from the drive, so the line shows the one in force even when none
        // was set here.
        psx_log("disc speed divisor=%d (applied post-BIOS, instant budget %d/frame)", divisor,
                cdrom_get_instant_rate());
    }
}
