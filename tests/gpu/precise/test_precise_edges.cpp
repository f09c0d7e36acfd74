// A slowly rotating triangle, projected by the GTE, stored into a packet in RAM the way generated
// code stores screen words (SWC2), sent to the GPU by DMA and drawn by the OpenGL renderer at
// internal scale 4. With geometry correction on, its left edge sits where the projection's sub-pixel
// vertices put it in every frame; with it off, the vertices snap to whole console pixels and the
// edge jumps between frames.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "coproc/gte.h"
#include "coproc/gte_precision.h"
#include "coproc/pgxp.h"
#include "gpu/gpu.h"
#include "gpu/gpu_gl_api.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_gl_renderer_internal.h"
#include "gpu/gpu_render.h"
#include "platform/sdl_leak_suppressions.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/timers.h"
#include "runtime/recompiled/psx_runtime.h"

namespace {

constexpr int kScale = 4;
constexpr uint32_t kGp0 = 0x1F801810;
constexpr uint32_t kGpuMadr = DMA_MADR_BASE + 16 * DMA_CH_GPU;
constexpr uint32_t kBlockToGpu = 0x01000201;
constexpr uint32_t kPacket = 0x80010000u;
constexpr int kFrames = 40;
// Model units: H / TZ shrinks them about eightfold, so projected positions have every fraction.
constexpr int16_t kEdgeX = -240, kEdgeY = 800, kTipX = 960;
constexpr uint32_t kH = 1000, kTz = 7919;
constexpr int kOfx = 160, kOfy = 120;
constexpr int kRow = 180;  // the console row where the edge is measured

uint32_t xy16(int32_t lo, int32_t hi) { return static_cast<uint32_t>(hi) << 16 | (static_cast<uint32_t>(lo) & 0xFFFF); }

struct Sample {
    double expected;  // the first covered target column of the exact edge
    int measured;
};

class PreciseEdges : public ::testing::Test {
protected:
    void SetUp() override
    {
        pgxp_reset_for_tests();
        gte_precision_reset_for_tests();
        gte_reset_for_tests();
        psx_cycles_reset_for_boot();
        psx_cpu_state_init(&ctx);
        dma_init();
        timers_init();
        interrupts_init();
        psx_icache_reset();
        gl_renderer_set_cpu_auth_dual(0);
        gr_set_backend(GR_OPENGL);
        gpu_init();
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0)
            << "no display for the OpenGL renderer (run under xvfb-run): " << SDL_GetError();
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
        window = SDL_CreateWindow("kestravin precise", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 320, 240,
                                  SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        gr_set_scale(kScale);
        ASSERT_EQ(gl_renderer_init_context(window), 1) << "the OpenGL pipeline could not be built";
        ASSERT_EQ(gr_scale(), kScale);
        // Draw area 320 x 240 at the origin, no offset.
        for (const uint32_t w : {0xE3000000u, 0xE4000000u | 239u << 10 | 319u, 0xE5000000u}) {
            psx_write_word(kGp0, w);
        }
        gte_write_ctrl(&ctx, 7, kTz);
        gte_write_ctrl(&ctx, 24, static_cast<uint32_t>(kOfx) << 16);
        gte_write_ctrl(&ctx, 25, static_cast<uint32_t>(kOfy) << 16);
        gte_write_ctrl(&ctx, 26, kH);
    }

    void TearDown() override
    {
        gl_renderer_shutdown();
        if (window != nullptr) {
            SDL_DestroyWindow(window);
        }
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        gr_set_backend(GR_SOFTWARE);
        gr_set_scale(1);
        pgxp_reset_for_tests();
        gte_precision_reset_for_tests();
        gte_reset_for_tests();
    }

    // Where the GTE puts a model point turned by (c, s) / 4096, in console pixels (16.16 exact).
    static double projected(int16_t vx, int16_t vy, int32_t c, int32_t s, int origin, bool y_axis)
    {
        const int32_t ir = y_axis ? (s * vx + c * vy) >> 12 : (c * vx - s * vy) >> 12;
        uint32_t flag = 0;
        const uint32_t q = Kestravin::GTE::gte_divide(kH, kTz, &flag);
        return double(int64_t{ir} * q + (int64_t{origin} << 16)) / 65536.0;
    }

    // One frame: the triangle turned by angle (radians) is projected, stored, sent and drawn; the
    // left edge's first covered column on the middle target row of console row kRow.
    Sample frame(double angle)
    {
        const auto c = static_cast<int32_t>(std::lround(4096.0 * std::cos(angle)));
        const auto s = static_cast<int32_t>(std::lround(4096.0 * std::sin(angle)));
        gte_write_ctrl(&ctx, 0, xy16(c, -s));
        gte_write_ctrl(&ctx, 1, xy16(0, s));
        gte_write_ctrl(&ctx, 2, xy16(c, 0));
        gte_write_ctrl(&ctx, 3, 0);
        gte_write_ctrl(&ctx, 4, 4096);
        const int16_t vs[3][2] = {{kEdgeX, static_cast<int16_t>(-kEdgeY)}, {kEdgeX, kEdgeY}, {kTipX, 0}};
        for (uint32_t i = 0; i < 3; ++i) {
            gte_write_data(&ctx, 2 * i, xy16(vs[i][0], vs[i][1]));
            gte_write_data(&ctx, 2 * i + 1, 0);
        }
        gte_execute(&ctx, 0x0080030);  // RTPT
        // The packet: a flat white triangle whose vertices come straight from SXY0-SXY2.
        psx_write_word(kPacket, 0x20FFFFFFu);
        for (uint32_t i = 0; i < 3; ++i) {
            psx_op_swc2_effect(&ctx, kPacket + 4 + 4 * i, 12 + i, 0x80001000u);
        }
        psx_write_word(kGp0, 0x02000000u);  // clear the draw area
        psx_write_word(kGp0, 0);
        psx_write_word(kGp0, xy16(320, 240));
        dma_write(DMA_DPCR_ADDR, dma_read(DMA_DPCR_ADDR) | 8u << (4 * DMA_CH_GPU));
        dma_write(kGpuMadr, kPacket);
        dma_write(kGpuMadr + 4, 4u << 16 | 1u);
        dma_write(kGpuMadr + 8, kBlockToGpu);
        for (int guard = 0; guard < 1000 && (dma_read(kGpuMadr + 8) & DMA_CHCR_BUSY); ++guard) {
            const uint32_t d = dma_cycles_to_internal_event();
            dma_advance(d == 0 || d == 0xFFFFFFFFu ? 1 : d);
        }
        gl_renderer_sync_cpu();

        // The exact edge through the two projected edge vertices, at the row's centre.
        const double ax = projected(vs[0][0], vs[0][1], c, s, kOfx, false);
        const double ay = projected(vs[0][0], vs[0][1], c, s, kOfy, true);
        const double bx = projected(vs[1][0], vs[1][1], c, s, kOfx, false);
        const double by = projected(vs[1][0], vs[1][1], c, s, kOfy, true);
        const int row = kRow * kScale + kScale / 2;
        const double y = (row + 0.5) / kScale;
        const double x = ax + (y - ay) * (bx - ax) / (by - ay);

        std::vector<uint8_t> rgba(size_t(320 * kScale) * 4);
        using gl_impl::gl;
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, gl_impl::s_hr_fbo);
        gl.ReadPixels(0, row, 320 * kScale, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        int first = -1;
        for (int i = 0; i < 320 * kScale; ++i) {
            if (rgba[size_t(i) * 4] > 128) {
                first = i;
                break;
            }
        }
        return {x * kScale - 0.5, first};
    }

    // The largest distance, in target pixels, between the measured and the exact edge.
    double worst_error(int* frames_drawn)
    {
        double worst = 0;
        *frames_drawn = 0;
        for (int f = 0; f < kFrames; ++f) {
            const Sample s = frame(0.0025 * f);
            if (s.measured >= 0) {
                ++*frames_drawn;
                worst = std::max(worst, std::fabs(s.measured - std::ceil(s.expected)));
            }
        }
        return worst;
    }

    CPUState ctx{};
    SDL_Window* window = nullptr;
};

TEST_F(PreciseEdges, GeometryCorrectionKeepsTheEdgeWhereTheProjectionPutsIt)
{
    gte_geometry_correction_set(1);
    ASSERT_EQ(pgxp_enabled(), 1u);
    // Every fraction taken, as "[video] pgxp_tolerance = -1" sets it: at the default 0.5 a vertex
    // more than half a pixel past its integer position keeps the integer one.
    pgxp_set_tolerance(-1.0f);
    int drawn = 0;
    const double worst = worst_error(&drawn);
    EXPECT_EQ(drawn, kFrames);
    EXPECT_LE(worst, 1.0) << "the edge follows the sub-pixel vertices in every frame";
    PgxpStats s{};
    pgxp_get_stats(&s);
    EXPECT_EQ(s.dataflow_hit, 3u * kFrames) << "every vertex came from the shadow";
    EXPECT_EQ(s.swc2_stores, 3u * kFrames);
}

// The same frames with whole-pixel vertices: the edge strays by up to a console pixel, so the
// measurement above can tell them apart.
TEST_F(PreciseEdges, WithoutCorrectionTheEdgeSnapsToWholePixels)
{
    gte_geometry_correction_set(0);
    int drawn = 0;
    const double worst = worst_error(&drawn);
    EXPECT_EQ(drawn, kFrames);
    EXPECT_GE(worst, 2.0);
    EXPECT_EQ(pgxp_test_ram_shadow_allocated(), 0);
    EXPECT_EQ(gte_geometry_test_cache_allocated(), 0);
}

}  // namespace
