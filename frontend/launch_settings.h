// The configuration layers of a launch, applied in their order, each overriding only what it
// sets: built-in defaults, the game's game.toml, the user's settings.toml, then the mod-owned
// clamps and the PSX_ environment overrides. Values go to the launch values or straight to the
// setters and settings of the modules that read them.
//
// Main thread, at start-up only.
#pragma once

#include <cstdint>
#include <filesystem>

struct LaunchValues;

namespace KestravinV4 {
struct GameConfig;
struct UserSettings;
}

// game.toml, as loaded (its own defaults included).
void launch_apply_game_layer(const KestravinV4::GameConfig& game, LaunchValues& v);

// Reads settings.toml at `path` and applies it. A file with a TOML syntax error is moved aside to
// "<name>.bad" (an older .bad is kept as ".bad.1", ".bad.2", …) with a warning, and the launch goes
// on without it; a file that cannot be read is left where it is.
void launch_apply_settings_file(const std::filesystem::path& path, LaunchValues& v);
void launch_apply_settings_layer(const KestravinV4::UserSettings& s, LaunchValues& v);

// The values plugins own are cleared with a line each, then the environment overrides.
void launch_apply_mod_clamps_and_env(LaunchValues& v);

// Around plugin activation: the values plugins own are reset to "not set" (load acceleration off,
// the audio sink back to the configuration's choice) before, and what they chose is read back
// after (pad mode overrides, load acceleration with its line).
void launch_reset_mod_owned(const LaunchValues& v);
void launch_read_back_plugins(LaunchValues& v);

// The disc speed divisor and instant rate: a plugin's choice wins over the configuration's.
void launch_disc_speed_setup(const LaunchValues& v);

// The game's [netplay] local_viewport_aspect: 0 none, 1 "16:9", 2 "21:9", 3 "adaptive".
int launch_local_viewport_aspect_choice();

// A pad hotkey code of settings.toml: 0 (off), 1..21, 100..111 and codes above 1000 stay; others
// become `fallback`.
int32_t launch_hotkey_pad_code(int64_t value, int32_t fallback);

// Moves a broken settings file aside; the name used is stored in `moved_to`. False when no free
// name could be had or the rename failed.
bool launch_move_settings_aside(const std::filesystem::path& path, std::filesystem::path* moved_to);
