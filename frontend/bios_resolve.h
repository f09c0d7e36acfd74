// Which BIOS image file a run uses: the build's own image beside the executable when the game
// allows it and no other image could be chosen; otherwise the one named on the command line or
// in settings.toml, else the choice remembered in bios.cfg, else one picked on first run (then
// remembered). Also the remembered-choice files (bios.cfg, disc.cfg) and the picker's use.
#pragma once

#include <filesystem>
#include <string>

// Whether the build's own image may be used (game.toml [runtime] openbios; default true).
void bios_resolve_set_own_image_allowed(bool allowed);
// The game name shown in first-run texts (default "Kestravin"); empty keeps the current one.
void bios_resolve_set_game_name(const std::string& name);
// That name, for the disc's first-run texts too.
const std::string& picker_game_name();
// Both back to their defaults (tests).
void bios_resolve_reset_for_test();

// The accepted BIOS file, whose backend is now active; empty when there is none (the launch ends).
// `explicit_choice`: `text` came from the command line or settings.toml, not the built-in default.
std::filesystem::path resolve_bios_for_runtime(const char* text, const char* argv0, bool explicit_choice);

// A path to try for a BIOS file name: as given (when it exists), by its model token beside it,
// beside or above the executable, or under "kestravin-v4/" above it. Empty only for empty text;
// the result need not exist.
std::filesystem::path resolve_bios_path(const char* text, const char* argv0);

// The remembered path in `name` ("bios.cfg", "disc.cfg") beside the executable: its first line
// without trailing CR/LF. Empty when there is none.
std::filesystem::path read_cached_path(const char* argv0, const char* name);
// Remembers `path` there (replacing the file in one step); a failed write is reported on stderr
// and the launch goes on.
void write_cached_path(const char* argv0, const char* name, const std::filesystem::path& path);
