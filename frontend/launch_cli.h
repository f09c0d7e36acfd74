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

enum class LaunchCliResult {
    Run,    // go on with the launch
    Help,   // --help or -h: show launch_usage_text() and end with 0
    Error,  // an unknown option, or one without its value: `error` says which; end with 2
};

// Parses argv[1..argc-1] into `out` (whose netplay record is updated, not reset), then applies
// PSX_HEADLESS. Stops at the first --help/-h or the first argument starting with '-' that is no
// option of the program (a misspelt option must not start a run that ignores it). Surplus
// positional arguments are reported on standard error and do not stop the launch.
LaunchCliResult launch_parse_command_line(int argc, char** argv, LaunchCommandLine& out,
                                          std::string* error = nullptr);

// Every option, one line each.
const char* launch_usage_text();
