// The window's icon: "kestravin.png", looked up once near the program and handed to SDL. A missing
// or broken icon is no error: the window keeps SDL's default icon and nothing is said.
#pragma once

#include <filesystem>

struct SDL_Window;

// The icon's path, or "" when none was found. The search runs on the first call only (later
// calls return the same text, even ""); the text lives until the program ends. argv0 may be null.
// Main thread only.
const char* psx_window_icon_path(const char* argv0);
// Sets the window's icon from that file; does nothing for a null window or on any failure.
void psx_apply_window_icon(SDL_Window* window, const char* argv0);

// The first regular file among base/assets/kestravin.png, base/kestravin.png and
// base/../assets/kestravin.png; empty when none is.
std::filesystem::path window_icon_candidate(const std::filesystem::path& base);
