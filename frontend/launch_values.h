// The values a launch is made with, gathered from the layers (built-in defaults, game.toml,
// settings.toml, environment, command line) and read by the start-up steps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "frontend/launch_cli.h"

namespace KestravinV4 {
struct GameConfig;
}

struct LaunchValues {
    const char* argv0 = nullptr;
    std::filesystem::path program_dir;
    LaunchCommandLine cli;

    // Game configuration in effect; null without one.
    const KestravinV4::GameConfig* game = nullptr;
    std::string game_id;
    std::string game_name;
    std::string game_region;
    int32_t player_count = 1;
    bool disc_crc_expected = false;
    uint32_t disc_crc = 0;
    std::string language = "en";
    std::string window_title = "Bramblecoil Recompiled";
    std::filesystem::path game_exe;
    uint32_t load_address = 0;
    uint32_t entry_pc = 0;
    std::vector<std::filesystem::path> discs;

    // BIOS.
    std::string bios_path;
    bool bios_explicit = false;
    bool bios_hle = false;
    bool bios_hle_keep_intro = false;
    bool fast_boot = false;

    // Disc: the configured path (game.toml, settings.toml), the one chosen at launch, and the one
    // mounted (a mod may mount a private copy).
    std::string configured_disc;
    int disc_number = 1;
    std::string disc_path;
    std::string mount_disc_path;
    // Disc speed text ("instant", "4x", "2x", else 1x) and the instant budget (0: none).
    std::string disc_speed;
    int32_t instant_max_per_frame = 0;

    // Audio and the (inert) rewind settings.
    bool audio_spu_hq = false;
    bool turbo_audio_sink_config = false;  // game.toml's opt-in fast-forward audio sink
    bool rewind_enabled = false;
    int32_t rewind_depth = 50;
    int32_t rewind_interval = 15;
    std::string netplay_player_name;

    // Writable state: memory-card directory and cards.
    std::filesystem::path memcard_dir;
    std::filesystem::path card1;
    std::filesystem::path card2;
    bool card1_enabled = true;
    bool card2_enabled = true;

    // Players 1 and 2: device text ("keyboard", "none", "auto", or a controller GUID), pad mode
    // (1 analog, 2 digital) and dead zone.
    struct Player {
        std::string device;
        int32_t mode = 1;
        int32_t deadzone = 3277;
    };
    Player players[2] = {{"keyboard"}, {"none"}};
    int32_t global_deadzone = -1;  // -1: none given
    // The game's [controller] lock_mode: its pad modes win over the user's.
    bool lock_mode = false;
    int32_t game_modes[2] = {1, 1};
};
