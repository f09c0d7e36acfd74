// Which disc image a run boots from: the one named on the command line, else the configured one,
// else the choice remembered in disc.cfg, else one picked on first run (then remembered). Every
// candidate is brought into one canonical form and validated: only an image that cannot be read
// is refused; a wrong or unrecognised one is used after a warning.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

// Upper-cased disc file stem → the serial that disc must carry (game.toml `discs` paired with
// `disc_serials`). Empty: the game names no per-disc serials.
extern std::unordered_map<std::string, std::string> g_disc_serials;

// Refills g_disc_serials: entry i of `discs` with entry i of `serials`, up to the shorter list;
// empty serials add nothing; a later pair with the same stem wins.
void disc_serials_fill(const std::vector<std::filesystem::path>& discs, const std::vector<std::string>& serials);

// The serial expected of `disc_path`: `fallback` when the table is empty, else the table's entry
// for the path's stem (empty when it has none: then no serial is checked).
std::string expected_serial_for_disc(const std::filesystem::path& disc_path, const std::string& fallback);

// Absolute (against the working directory); a cue sheet Game.cue becomes the Game.bin (or
// Game.BIN) beside it when that exists. Never fails.
std::filesystem::path normalize_disc_path_for_launch(const std::filesystem::path& path);

// False, after "Disc Image Not Found", when the image cannot be opened; true otherwise, after
// "Disc Image Warning" when it lacks an ISO 9660 header or the expected serial.
bool validate_disc_for_launch(const std::filesystem::path& disc_path, const std::string& game_id);

// The disc to boot; empty when there is none (cancelled, headless without a source, or an
// unreadable command-line disc). `cli_disc` is null when --disc was not given.
std::filesystem::path resolve_disc_for_runtime(const std::string& configured, const char* cli_disc,
                                               const std::string& game_id, const char* argv0);
