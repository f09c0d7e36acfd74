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

    // Writable state: memory-card directory and cards.
    std::filesystem::path memcard_dir;
    std::filesystem::path card1;
    std::filesystem::path card2;
    bool card1_enabled = true;
    bool card2_enabled = true;

    // The float shadow mix of the SPU ([audio] spu_hq).
    bool spu_hq = false;

    // Players 1 and 2: device text ("keyboard", "none", "auto", or a controller GUID), pad mode
    // (1 analog, 2 digital) and dead zone.
    struct Player {
        std::string device;
        int32_t mode = 1;
        int32_t deadzone = 3277;
    };
    Player players[2] = {{"keyboard"}, {"none"}};
};
