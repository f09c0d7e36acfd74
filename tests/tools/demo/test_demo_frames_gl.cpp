// The demo's pictures through the OpenGL renderer: the whole machine runs the demo disc with the
// OpenGL renderer drawing at internal scale 1 on a hidden window's context (made the way the
// launch makes it), the same frames as the software renderer's golden test are taken from what
// it drew (read back into the CPU's copy of VRAM, as the launch does for its last frame), and
// each must match its golden frame within a stated tolerance. Needs an X display (scripts/test
// runs the suite under Xvfb, where Mesa's llvmpipe draws).
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <map>
#include <string>

#include "coproc/gte_precision.h"
#include "coproc/pgxp.h"
#include "gpu/gpu.h"
#include "gpu/gpu_gl_api.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_gl_renderer_internal.h"
#include "gpu/gpu_render.h"
#include "tests/gpu/sw_render/golden_png.h"
#include "tests/tools/demo/demo_machine.h"

namespace {

// Tolerances against the golden frames, which the software renderer made. OpenGL interpolates
// Gouraud colours in floating point and writes them without the console's dithering, rounded to
// 5 bits per channel, so a shaded pixel (the cube's lighting, the shaded lines) lands one or two
// 5-bit steps (8 or 16 levels of 255) away: 16 levels are allowed in any pixel. Beyond that, it
// interpolates a textured triangle's texture coordinates in floating point too: where a texel
// boundary falls close to a pixel it can take the neighbouring texel from the console's integer
// stepping, which on the cube's high-contrast textures is a large difference, and triangle edges
// may cover a pixel more or less. Measured: 730, 551 and 1,053 of the 76,800 pixels of the early,
// 31st and last frames are beyond 16 levels, most on the cube; at most 2% (1,536) may be,
// twice the 1% the renderer's own comparison with the software renderer allows for untextured
// triangles. A lost sprite, panel or fill, a wrong CLUT or blend, or a shifted picture exceeds it
// by far. The 24-bit frame shows the MDEC picture, a CPU upload the renderer keeps as written, and
// must be exact.
struct GlFrameTolerance {
    const char* name;
    GoldenTolerance tolerance;
};
constexpr size_t kGlEdgePixels = 320 * 240 * 2 / 100;
const GlFrameTolerance kGlFrameTolerances[] = {
    {"demo_frame_early", {16, kGlEdgePixels}},
    {"demo_frame_30", {16, kGlEdgePixels}},
    {"demo_frame_24bit", {0, 0}},
    {"demo_frame_last", {16, kGlEdgePixels}},
};

ChosenFrames* g_gl_frames = nullptr;
SDL_Window* g_gl_window = nullptr;

class DemoFramesGl : public ::testing::Test {
protected:
    void SetUp() override
    {
        // As the launch chooses it: the OpenGL table before the GPU comes up, no dual raster.
        gl_renderer_set_cpu_auth_dual(0);
        gr_set_backend(GR_OPENGL);
        ASSERT_EQ(gr_backend(), GR_OPENGL);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0)
            << "no display for the OpenGL renderer (run under xvfb-run): " << SDL_GetError();
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
        g_gl_window = SDL_CreateWindow("kestravin demo", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 320,
                                       240, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        ASSERT_NE(g_gl_window, nullptr) << "no OpenGL window: " << SDL_GetError();
    }

    // The software renderer current again for the program's other tests.
    void TearDown() override
    {
        gpu_set_vblank_callback(nullptr);
        gl_renderer_shutdown();
        if (g_gl_window != nullptr) {
            SDL_DestroyWindow(g_gl_window);
            g_gl_window = nullptr;
        }
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        gr_set_backend(GR_SOFTWARE);
        gr_set_scale(1);
        g_gl_frames = nullptr;
        pgxp_reset_for_tests();
        gte_precision_reset_for_tests();
    }
};

// Once the GPU is up (it handed its VRAM to the renderer), the context at internal scale 1.
void prepare_gl_frames(CPUState*)
{
    gr_set_scale(1);
    ASSERT_EQ(gl_renderer_init_context(g_gl_window), 1) << "the OpenGL pipeline could not be built";
    ASSERT_EQ(gr_backend(), GR_OPENGL);
    ASSERT_EQ(gr_scale(), 1);
    choose_demo_frames(g_gl_frames);
}

// Primitives the OpenGL renderer drew among the coherence records it still keeps.
int gl_draw_records()
{
    int draws = 0;
    const uint64_t total = gl_renderer_coh_total();
    GlCoherenceRecord r{};
    for (uint64_t s = total > 65536 ? total - 65536 : 0; s < total; ++s) {
        draws += gl_renderer_coh_get(s, &r) != 0 && r.kind == 5 ? 1 : 0;
    }
    return draws;
}

TEST_F(DemoFramesGl, OpenGlRendererMatchesTheGoldenFramesWithinTolerance)
{
    ChosenFrames frames;
    g_gl_frames = &frames;
    CPUState ctx;
    demo_boot(DEMO_DISC, &ctx, true, prepare_gl_frames);
    ASSERT_FALSE(HasFatalFailure());
    expect_demo_passed(ctx);
    EXPECT_GT(gl_draw_records(), 0) << "the OpenGL renderer drew the scene, not the software fallback";
    frames.chosen["demo_frame_last"] = displayed();
    ASSERT_EQ(frames.chosen.size(), 4u) << "the early, later, 24-bit and last frames were all shown";
    EXPECT_TRUE(frames.chosen["demo_frame_24bit"].depth24);
    for (const GlFrameTolerance& t : kGlFrameTolerances) {
        const Picture& p = frames.chosen[t.name];
        EXPECT_EQ(p.w, 320) << t.name;
        EXPECT_EQ(p.h, 240) << t.name;
        // A failing frame is written as <name>.gl.actual.png with its difference picture.
        EXPECT_TRUE(matches_golden_within("tests/tools/demo/golden", t.name, std::string(t.name) + ".gl", p.argb, p.w,
                                          p.h, t.tolerance))
            << t.name;
    }
}

// The demo with precise vertices (geometry correction, as "[video] geometry_correction" or the
// settings switch turn it on) through the OpenGL renderer at internal scale 2: the cube's and the
// pyramid's corners come from the precise-vertex shadow, which follows the screen words the demo
// stores straight from the GTE into its packets. The part of the scaled picture where the cube and
// the pyramid turn (416 x 200 target pixels) in the early, the 31st and the last frame is golden;
// the pictures were looked at before they were kept.
constexpr int kPgxpScale = 2;
constexpr int kSceneX = 56, kSceneY = 104, kSceneW = 416, kSceneH = 200;  // target pixels
std::map<std::string, Picture>* g_pgxp_frames = nullptr;
int g_pgxp_shown = 0;

// The scene's part of the displayed area of the scaled image, as the renderer drew it.
Picture scaled_scene()
{
    gl_renderer_sync_cpu();
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    Picture p;
    p.w = kSceneW;
    p.h = kSceneH;
    std::vector<uint8_t> rgba(size_t(p.w) * size_t(p.h) * 4);
    using gl_impl::gl;
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, gl_impl::s_hr_fbo);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.ReadPixels(info.display_x * kPgxpScale + kSceneX, info.display_y * kPgxpScale + kSceneY, p.w, p.h, GL_RGBA,
                  GL_UNSIGNED_BYTE, rgba.data());
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    p.argb.resize(size_t(p.w) * size_t(p.h));
    for (size_t i = 0; i < p.argb.size(); ++i) {
        const uint8_t* c = &rgba[i * 4];
        p.argb[i] = 0xFF000000u | uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2];
    }
    return p;
}

void take_pgxp_frame()
{
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    if (info.disabled != 0 || info.depth24 != 0) {
        return;
    }
    ++g_pgxp_shown;
    if (g_pgxp_shown == 2) {
        (*g_pgxp_frames)["demo_pgxp_frame_early"] = scaled_scene();
    } else if (g_pgxp_shown == 31) {
        (*g_pgxp_frames)["demo_pgxp_frame_30"] = scaled_scene();
    }
}

void prepare_pgxp_frames(CPUState*)
{
    gr_set_scale(kPgxpScale);
    ASSERT_EQ(gl_renderer_init_context(g_gl_window), 1) << "the OpenGL pipeline could not be built";
    ASSERT_EQ(gr_scale(), kPgxpScale);
    gte_geometry_correction_set(1);
    ASSERT_EQ(pgxp_enabled(), 1u);
    pgxp_set_tolerance(-1.0f);  // every fraction taken ("[video] pgxp_tolerance = -1")
    g_pgxp_shown = 0;
    gpu_set_vblank_callback(take_pgxp_frame);
}

TEST_F(DemoFramesGl, PreciseVerticesAtScaleTwoMatchTheGoldenFrames)
{
    std::map<std::string, Picture> frames;
    g_pgxp_frames = &frames;
    CPUState ctx;
    demo_boot(DEMO_DISC, &ctx, true, prepare_pgxp_frames);
    ASSERT_FALSE(HasFatalFailure());
    expect_demo_passed(ctx);
    frames["demo_pgxp_frame_last"] = scaled_scene();
    ASSERT_EQ(frames.size(), 3u);
    PgxpStats s{};
    pgxp_get_stats(&s);
    EXPECT_GT(s.lookups, 500u);
    EXPECT_EQ(s.dataflow_hit, s.lookups) << "every polygon corner came from the shadow";
    EXPECT_GT(s.swc2_stores, 500u);
    // Within what llvmpipe may vary between builds: a few edge pixels.
    constexpr GoldenTolerance kPgxpTolerance{16, kSceneW * kSceneH / 200};
    for (const auto& [name, p] : frames) {
        EXPECT_TRUE(matches_golden_within("tests/tools/demo/golden", name, name + ".gl", p.argb, p.w, p.h,
                                          kPgxpTolerance))
            << name;
    }
    g_pgxp_frames = nullptr;
}

}  // namespace
