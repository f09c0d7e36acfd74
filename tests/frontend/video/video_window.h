// Shared by the video tests: a GPU display to show, and a real window on the software present path
// (under Xvfb).
#pragma once

#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <vector>

#include "frontend/host_frame.h"
#include "frontend/launch.h"
#include "frontend/present.h"
#include "frontend/psx_sdl_audio.h"
#include "frontend/video_bring_up.h"
#include "gpu/gpu.h"
#include "tests/frontend/video/fake_video_pending.h"

namespace video_window {

// Each test leaves the video settings it may change as it found them, and no window, audio device
// or SDL subsystem open: the next test starts as in a process of its own.
class FreshVideo : public ::testing::Test {
protected:
    void SetUp() override { saved_ = Settings::now(); }
    void TearDown() override
    {
        presentation_release();
        audio_output_shutdown();
        SDL_Quit();
        saved_.put_back();
    }

private:
    struct Settings {
        int renderer, scale, aspect_num, aspect_den, headless;
        uint8_t ws_engaged;
        float scanline_strength;
        bool vk_active;
        static Settings now()
        {
            return {g_video_renderer, g_video_scale, g_video_aspect_num, g_video_aspect_den,
                    g_headless,       g_ws_engaged,  g_video_scanline_strength, g_vk_active};
        }
        void put_back() const
        {
            g_video_renderer = renderer;
            g_video_scale = scale;
            g_video_aspect_num = aspect_num;
            g_video_aspect_den = aspect_den;
            g_headless = headless;
            g_ws_engaged = ws_engaged;
            g_video_scanline_strength = scanline_strength;
            g_vk_active = vk_active;
        }
    };
    Settings saved_{};
};

// GP1 words: a 320-pixel NTSC display of `lines` lines from VRAM (0, 0), shown or not.
inline void show_display(int lines, bool enabled)
{
    gpu_write_gp1(0x08000001);                                    // 320 wide, 15-bit, progressive
    gpu_write_gp1(0x05000000);                                    // from VRAM (0, 0)
    gpu_write_gp1(0x06000000 | (0xC60u << 12) | 0x260u);          // 2560 cycles: 320 pixels
    gpu_write_gp1(0x07000000 | uint32_t(24 + lines) << 10 | 24u);  // lines 24 .. 24 + lines
    gpu_write_gp1(enabled ? 0x03000000 : 0x03000001);
}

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
