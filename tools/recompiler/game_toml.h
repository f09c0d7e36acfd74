// A game built in from its game.toml (the build's KESTRAVIN_GAME): the file is checked with the
// runtime's own loader, names the executable to translate, and is written again beside the program
// with every path made absolute, since relative paths resolve against the project root of the file
// that holds them and the copy lives elsewhere.
#pragma once

#include <filesystem>
#include <string>

// The game's executable ([game] exe, else rom, resolved as the loader resolves it). Throws
// std::runtime_error with the loader's message when the file is no valid game.toml.
std::filesystem::path game_toml_executable(const std::filesystem::path& game_toml);

// The text of the copy: the same tables and values, with [game] exe/rom/disc/discs, [recompiler]
// seeds/bios_thunks/bios_config/out_dir and [runtime] memcard_dir absolute; nothing is added that
// the original does not set. Throws like game_toml_executable.
std::string bundled_game_toml(const std::filesystem::path& game_toml);
