// Launch messages and the first-run file picker. Messages always reach standard error; unless
// headless they are also shown in a modal box (SDL's, which fails quietly without a display).
// The picker is a prompt on the terminal when one is attached.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

enum class HostBoxIcon { Information, Warning };

// Writes "title: text" to standard error, then (unless headless) shows the box and waits for it
// to be closed.
void launch_notice(HostBoxIcon icon, const char* title, const std::string& text);

// A launch problem the user must act on: launch_notice with the warning icon.
void launcher_warning(const char* title, const std::string& text);

struct PickerFilter {
    const char* label;    // "PlayStation BIOS (*.bin)"
    const char* pattern;  // "*.bin"
};

// Asks the user for an existing file. Headless, or without a terminal to ask on, it says which
// command-line option supplies the file and returns false. Returns false as well when the user
// cancels (an empty answer or end of input) or a stop is requested; `out` is written only on
// success.
bool pick_runtime_file(const std::string& title, const std::vector<PickerFilter>& filters,
                       std::filesystem::path& out, const char* option);
