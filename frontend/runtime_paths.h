// Finding the files that lie beside the executable (BIOS image, game.toml, bios.cfg, input.ini)
// and paths that the user gives relative to the current directory, the executable's directory or
// any directory above it. Nothing here is cached.
#pragma once

#include <filesystem>
#include <string>

// True when asking for the path's status works and finds something (any type; links followed).
bool runtime_path_exists(const std::filesystem::path& path);

// The absolute form of `path`; `path` itself when the current directory cannot be asked.
std::filesystem::path absolute_or_same(const std::filesystem::path& path);

// The directory of the running executable: the system's answer, else the directory of $APPIMAGE
// (when set and not empty), else that of `argv0`, else ".". Never empty.
std::filesystem::path exe_dir_from_argv(const char* argv0);

// The nearest directory, from `start` (a file's own directory when `start` is no directory) up
// through its parents, that holds `rel`; the directory itself, not the joined path. Empty when
// none does.
std::filesystem::path find_upward(std::filesystem::path start, const std::filesystem::path& rel);

// The absolute path of an existing `text`, looked for in the current directory, beside the
// executable and in the executable's ancestors, in that order. Absolute paths are only checked,
// never searched for. Empty when nothing is found or `text` is null or empty.
std::filesystem::path resolve_existing_runtime_path(const char* text, const char* argv0);

// A copy without leading and trailing white space (isspace).
std::string trim_copy(const std::string& text);

// ASCII letters upper-cased; other bytes unchanged.
std::string uppercase_ascii(std::string text);
// ASCII letters lower-cased; other bytes unchanged.
std::string lowercase_ascii(std::string text);
