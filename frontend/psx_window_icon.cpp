#include "frontend/psx_window_icon.h"

#include <SDL.h>

#include <string>
#include <system_error>

#include "frontend/png_image.h"
#include "frontend/runtime_paths.h"

namespace fs = std::filesystem;

namespace {

// The program's directory as the launch finds it; when even argv0 says nothing, SDL's idea of it,
// and only then the working directory.
fs::path icon_base_dir(const char* argv0)
{
    fs::path base = exe_dir_from_argv(argv0);
    if (base != fs::path(".")) {
        return base;
    }
    if (char* sdl_base = SDL_GetBasePath()) {
        const std::string text = sdl_base;
        SDL_free(sdl_base);
        if (!text.empty()) {
            return fs::path(text);
        }
    }
    return base;
}

}  // namespace

fs::path window_icon_candidate(const fs::path& base)
{
    const fs::path candidates[] = {base / "assets" / "kestravin.png", base / "kestravin.png",
                                   base / ".." / "assets" / "kestravin.png"};
    for (const fs::path& p : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) {
            return p;
        }
    }
    return {};
}

const char* psx_window_icon_path(const char* argv0)
{
    static std::string cached;
    static bool resolved = false;
    if (!resolved) {
        cached = window_icon_candidate(icon_base_dir(argv0)).string();
        resolved = true;
    }
    return cached.c_str();
}

void psx_apply_window_icon(SDL_Window* window, const char* argv0)
{
    if (!window) {
        return;
    }
    const char* path = psx_window_icon_path(argv0);
    if (!*path) {
        return;
    }
    PngRgba icon;
    if (!png_rgba_load_file(path, &icon)) {
        return;
    }
    // R, G, B, A bytes in memory are these masks on a little-endian host.
    SDL_Surface* surface = SDL_CreateRGBSurfaceFrom(icon.pixels, icon.width, icon.height, 32, icon.width * 4,
                                                    0x000000FFu, 0x0000FF00u, 0x00FF0000u, 0xFF000000u);
    if (surface) {
        SDL_SetWindowIcon(window, surface);
        SDL_FreeSurface(surface);
    }
    png_rgba_free(&icon);
}
