// A native-wide scene through the whole GPU: the GP0 stream of a game drawing beyond the 4:3
// edges, drawn once by the software renderer and once by OpenGL in dual-raster mode; both show
// the same wide picture.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "debug/debug_server.h"
#include "gl_fixture.h"
#include "gpu/gpu.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_widescreen.h"

namespace {

// 16:9 on a 320 x 240 display: 53 columns on each side.
constexpr int WS_SCENE_W = 426, WS_SCENE_H = 240;
// A 16 x 16 15-bit texture at VRAM (640, 0), never shown.
constexpr int WS_TEX_X = 640;

void ws_scene_words(std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words) {
        gpu_set_gp0_source(0x00040000);  // from RAM, as DMA delivers a list
        gpu_write_gp0(w);
    }
}

uint32_t ws_scene_xy(int x, int y) { return uint32_t(y & 0x7FF) << 16 | uint32_t(x & 0x7FF); }

// The GPU reset onto the current backend, native-wide engaged, and the scene drawn.
void draw_wide_scene()
{
    s_frame_count = 100;
    gpu_ws_reset_for_tests();
    gpu_reset_state(1);
    gpu_write_gp1(0x08000001);  // 320 x 240, 15-bit
    gpu_write_gp1(0x05000000);  // shown from (0, 0)
    gpu_write_gp1(0x03000000);
    ws_scene_words({0xE3000000, 0xE4000000 | 239u << 10 | 319u, 0xE5000000});
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, 2);

    std::vector<uint32_t> texture = {0xA0000000, ws_scene_xy(WS_TEX_X, 0), ws_scene_xy(16, 16)};
    for (uint32_t i = 0; i < 16 * 16 / 2; ++i) {
        texture.push_back(0x7C1F03E0u ^ (i * 0x00210421u & 0x3DEF3DEFu));
    }
    for (uint32_t w : texture) {
        gpu_write_gp0(w);
    }
    ws_scene_words({
        0x02402010, ws_scene_xy(0, 0), ws_scene_xy(320, 240),      // clear: the wide rows too
        0x60102030, ws_scene_xy(0, 0), ws_scene_xy(320, 240),      // full screen: widened
        0x60204080, ws_scene_xy(10, 200), ws_scene_xy(300, 40),    // narrower: not widened
        0x28F08010, ws_scene_xy(-50, 10), ws_scene_xy(100, 10), ws_scene_xy(-50, 40), ws_scene_xy(100, 40),
        0x280000F0, ws_scene_xy(330, 60), ws_scene_xy(372, 60), ws_scene_xy(330, 90), ws_scene_xy(372, 90),
        // A gentle gradient across the right edge.
        0x38604020, ws_scene_xy(250, 130), 0x00704828, ws_scene_xy(372, 130), 0x00684424, ws_scene_xy(250, 230),
        0x0078502C, ws_scene_xy(372, 230),
        0xE1000000 | (2u << 7) | (WS_TEX_X / 64),                    // the texture's page, 15-bit
        0x7D000000, ws_scene_xy(-45, 150), 0x00000000,               // raw 16 x 16 sprites
        0x7D000000, ws_scene_xy(340, 180), 0x00000000,
        0x62FFFFFF, ws_scene_xy(-30, 100), ws_scene_xy(400, 8),    // semi-transparent, clipped
    });
}

// A GP0 colour as the software renderer shows it: 5 bits a channel, widened to 8.
uint32_t ws_scene_rgb(uint32_t colour)
{
    uint32_t rgb = 0;
    for (int sh = 0; sh < 24; sh += 8) {
        const uint32_t c = (colour >> sh & 0xFF) >> 3;
        rgb |= (c << 3 | c >> 2) << (16 - sh);
    }
    return rgb;
}

std::vector<uint32_t> wide_picture()
{
    std::vector<uint32_t> px(size_t(WS_SCENE_W) * WS_SCENE_H, 0);
    EXPECT_EQ(gr_render_wide_display(px.data(), WS_SCENE_W * 4, 0, 0, WS_SCENE_H), WS_SCENE_W * WS_SCENE_H);
    return px;
}

class GlWidescreenScene : public GlRender {
protected:
    void TearDown() override
    {
        gpu_ws_reset_for_tests();
        s_frame_count = 0;
        GlRender::TearDown();
    }
};

TEST_F(GlWidescreenScene, SoftwareAndOpenGLShowTheSameWidePicture)
{
    g_b = &SW_BACKEND;
    draw_wide_scene();
    const std::vector<uint32_t> sw = wide_picture();
    // The scene reaches both margins and keeps the shown area as drawn.
    const auto at = [&](int x, int y) { return sw[size_t(y) * WS_SCENE_W + size_t(x)] & 0xFFFFFF; };
    EXPECT_EQ(at(2, 50), ws_scene_rgb(0x102030)) << "the widened full-screen rectangle";
    EXPECT_EQ(at(10, 20), ws_scene_rgb(0xF08010)) << "the triangle in the left margin";
    EXPECT_EQ(at(2, 210), ws_scene_rgb(0x102030)) << "the band is not widened";
    EXPECT_EQ(at(70, 210), ws_scene_rgb(0x204080)) << "the band";
    EXPECT_EQ(at(415, 75), ws_scene_rgb(0x0000F0)) << "the quad in the right margin";

    gr_set_backend(GR_OPENGL);
    ASSERT_NO_FATAL_FAILURE(start(1, true));
    draw_wide_scene();
    const std::vector<uint32_t> gl = wide_picture();

    // Flat and sprite pixels agree exactly. Gouraud shading may differ as the dual-raster tests
    // allow: the software renderer steps the colour along integer span ends, so pixels near the
    // thin corners of the shaded quad lag by up to two 5-bit steps.
    int differing = 0, largest = 0;
    for (int y = 0; y < WS_SCENE_H; ++y) {
        for (int x = 0; x < WS_SCENE_W; ++x) {
            const uint32_t a = sw[size_t(y) * WS_SCENE_W + size_t(x)], b = gl[size_t(y) * WS_SCENE_W + size_t(x)];
            int d = 0;
            for (int sh = 0; sh < 24; sh += 8) {
                d = std::max(d, std::abs(int(a >> (sh + 3) & 31) - int(b >> (sh + 3) & 31)));
            }
            if (d == 0) {
                continue;
            }
            ++differing;
            largest = std::max(largest, d);
            const bool in_shaded = x >= 53 + 250 && y >= 130 && y < 230;
            EXPECT_TRUE(in_shaded) << "(" << x << ", " << y << "): " << std::hex << a << " vs " << b;
        }
    }
    EXPECT_LE(largest, 2);
    EXPECT_LE(differing, 10000);
}

}  // namespace
