// A real window on the software present path (under Xvfb), shared by the video tests.
#pragma once

#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <vector>

#include "frontend/launch.h"
#include "frontend/present.h"
#include "frontend/video_bring_up.h"
#include "tests/frontend/video/fake_video_pending.h"

namespace video_window {

inline bool have_display() { return std::getenv("DISPLAY") != nullptr; }

// The window with a failing OpenGL context or the software renderer; the audio device is a dummy.
inline void bring_up(int renderer)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    fake_video::reset();
    g_headless = 0;
    g_video_renderer = renderer;
    video_choose_renderer(false);
    ASSERT_TRUE(video_frontend_bring_up(nullptr, "Kestravin video test"));
}

// The whole window as the last present left it, in window pixels (the logical size is dropped
// so nothing is scaled on the way back).
inline void read_window(std::vector<uint32_t>* px, int* ow, int* oh)
{
    ASSERT_EQ(SDL_GetRendererOutputSize(sdl_renderer, ow, oh), 0);
    SDL_RenderSetLogicalSize(sdl_renderer, 0, 0);
    px->assign(size_t(*ow) * size_t(*oh), 0);
    ASSERT_EQ(SDL_RenderReadPixels(sdl_renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, px->data(), *ow * 4), 0)
        << SDL_GetError();
}

}  // namespace video_window
