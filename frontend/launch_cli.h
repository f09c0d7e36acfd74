// The command line: what the program is told to run with. Parsing only records values; the
// start-up sequence applies them (the command line overrides both configuration files).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "savestate/psx_netplay.h"

inline constexpr const char* LAUNCH_DEFAULT_BIOS_PATH = "bios/SCPH1001.BIN";

struct LaunchCommandLine {
    std::string bios_path = LAUNCH_DEFAULT_BIOS_PATH;
    bool bios_explicit = false;        // --bios or a positional argument chose it
    std::optional<std::string> game_path;
    std::optional<std::string> disc_path;
    std::optional<std::string> memcard_dir;
    std::optional<std::string> window_title;
    int renderer = -1;                 // -1 not given, 0 software, 1 OpenGL, 2 Vulkan
    bool headless = false;             // --headless or PSX_HEADLESS
    // The netplay module gives it its defaults and environment values before the command line is
    // read; the --net* options update it in place. This build has no netplay transport, so any
    // request ends the launch.
    NetplayConfig netplay;
};

// Parses argv[1..argc-1] into `out` (whose netplay record is updated, not reset), then applies
// PSX_HEADLESS. Never fails: unknown options and missing values are ignored, and surplus
// positional arguments are reported on standard error.
void launch_parse_command_line(int argc, char** argv, LaunchCommandLine& out);
