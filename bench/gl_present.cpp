// Cost of one present of the OpenGL renderer, per configuration: the 320 x 240 display area of VRAM
// into the window (nearest, linear, with scanlines), a 320 x 240 CPU frame with each of its four
// filters with and without scanlines, and a black frame (clear, hold copy and swap: what every
// present pays besides its picture). The window is the size the program takes on the README's
// virtual screen (Xvfb 1280 x 1024: 1280 x 960); each present is forced (none is skipped as
// unchanged) and waited for (glFinish), and the swap is part of it. Wall-clock milliseconds, since
// a software OpenGL draws on threads of its own: the median of the presents of each configuration.
// Needs a display (run it under xvfb-run).
// Usage: bench_gl_present [presents per configuration, default 60] [window width, default 1280]
#include <SDL2/SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gpu/gpu_gl_api.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_gl_renderer_internal.h"
#include "gpu/gpu_render.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Config {
    const char* name;
    int kind;  // 0 VRAM, 1 CPU frame, 2 black
    bool linear;
    int fmv_filter;
    bool scanlines;
};

const Config kConfigs[] = {
    {"vram nearest", 0, false, 0, false},          {"vram linear", 0, true, 0, false},
    {"vram nearest + scanlines", 0, false, 0, true}, {"cpu nearest", 1, false, 0, false},
    {"cpu bilinear", 1, false, 1, false},          {"cpu sharp", 1, false, 2, false},
    {"cpu bicubic", 1, false, 3, false},           {"cpu bicubic + scanlines", 1, false, 3, true},
    {"black frame", 2, false, 0, false},
};

double present_ms(const Config& c, const std::vector<uint32_t>& frame)
{
    gl_renderer_set_scanlines(c.scanlines, 0.5f);
    gl_renderer_set_fmv_filter(uint32_t(c.fmv_filter));
    gl_renderer_invalidate_present();
    const Clock::time_point t0 = Clock::now();
    if (c.kind == 0) {
        gl_renderer_present_vram(0, 0, 320, 240, c.linear, false);
    } else if (c.kind == 1) {
        gl_renderer_present(frame.data(), 320, 240, true, false, 0);
    } else {
        gl_renderer_present_blank();
    }
    gl_impl::gl.Finish();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const int presents = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const int width = argc > 2 ? std::max(64, std::atoi(argv[2])) : 1280;
    const int height = width * 3 / 4;
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::printf("bench_gl_present needs a display (run it under xvfb-run): %s\n", SDL_GetError());
        return 0;
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    SDL_Window* window = SDL_CreateWindow("bench_gl_present", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width,
                                          height, SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
    std::vector<uint16_t> vram(1024 * 512);
    for (size_t i = 0; i < vram.size(); ++i) {
        vram[i] = uint16_t((i * 2654435761u) >> 17) & 0x7FFF;
    }
    gr_set_backend(GR_OPENGL);
    gr_init(vram.data());
    gr_set_scale(1);
    gl_renderer_set_swap_interval(0);
    if (window == nullptr || gl_renderer_init_context(window) != 1) {
        std::printf("bench_gl_present: no OpenGL context (%s)\n", SDL_GetError());
        return 1;
    }
    std::vector<uint32_t> frame(320 * 240);
    for (size_t i = 0; i < frame.size(); ++i) {
        frame[i] = 0xFF000000u | (uint32_t(i * 2246822519u) >> 8);
    }
    std::printf("OpenGL present, window %d x %d, internal scale 1, %d presents each (median ms)\n", width, height,
                presents);
    for (const Config& c : kConfigs) {
        present_ms(c, frame);  // programs built, textures sized
        std::vector<double> ms;
        for (int i = 0; i < presents; ++i) {
            ms.push_back(present_ms(c, frame));
        }
        std::sort(ms.begin(), ms.end());
        std::printf("  %-26s %7.2f ms  (best %.2f)\n", c.name, ms[ms.size() / 2], ms.front());
    }
    gl_renderer_shutdown();
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
