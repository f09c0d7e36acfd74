// The OpenGL renderer's context: creation and its log lines, the fall-back to software when the
// driver lacks dual-source blending, the backend table, and the internal scale.
#include <SDL2/SDL.h>

#include <string>

#include "gl_fixture.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_gl_renderer_internal.h"
#include "gpu/gpu_render.h"

namespace {

TEST_F(GlRender, CreationLogsTheReadyLineOfEachMode)
{
    struct Case {
        bool dual;
        const char* ready;
    };
    const Case cases[] = {
        {false, "kestravin: GL GPU pipeline ready (internal scale 1x, mask-bit stencil, texture window, GPU "
                "copy/upload)\n"},
        {true, "kestravin: GL GPU pipeline ready (dual-raster, internal scale 1x, SW@1x authority, no FBO "
               "readback)\n"},
    };
    ASSERT_NO_FATAL_FAILURE(open_window());
    // One window serves both modes. The mode is set before creation because the ready line depends
    // on it, and each context is shut down before the next is made.
    for (const Case& c : cases) {
        gl_renderer_set_cpu_auth_dual(c.dual);
        testing::internal::CaptureStdout();
        const int ok = gl_renderer_init_context(window);
        // Capturing ends before the first assertion, so a failure message reaches the real output
        // and can include the captured log.
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(ok, 1) << out;
        EXPECT_NE(out.find("kestravin: OpenGL context created ("), std::string::npos) << out;
        EXPECT_NE(out.find(c.ready), std::string::npos) << out;
        EXPECT_NE(SDL_GL_GetCurrentContext(), nullptr);
        gl_renderer_shutdown();
        EXPECT_EQ(SDL_GL_GetCurrentContext(), nullptr);
    }
}

TEST_F(GlRender, WithoutDualSourceBlendingTheSoftwareRendererTakesOver)
{
    ASSERT_NO_FATAL_FAILURE(open_window());
    // From here the test loader returns null for this name. The window is already open, so it is
    // the pipeline setup that fails, and TearDown clears the name for the next test.
    g_gl_missing_entry = "glBindFragDataLocationIndexed";
    testing::internal::CaptureStdout();
    const int ok = gl_renderer_init_context(window);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, 0);
    EXPECT_NE(out.find("kestravin: GL pipeline init failed — falling back to software renderer\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("pipeline ready"), std::string::npos) << out;
    EXPECT_EQ(SDL_GL_GetCurrentContext(), nullptr) << "the context is deleted";
    // Without a context there is no GPU image to compare, which the result 0 reports.
    EXPECT_EQ(gl_renderer_vram_diff(nullptr, nullptr, nullptr, nullptr), 0);

    // The table's operations are the software renderer's now.
    gr_draw_flat_rect(10, 10, 4, 4, 0x001F);
    gr_fill_rect(100, 0, 2, 1, 0x03E0);
    // The rectangle covers 10 to 13 on both axes, so (12, 12) lies inside it; the fill covers x
    // 100 and 101. One result is read straight from memory, the other through the table.
    EXPECT_EQ(at(12, 12), 0x001F);
    EXPECT_EQ(gr_vram_read(101, 0), 0x03E0);
}

TEST_F(GlRender, TheTableFillsEverySlot)
{
    const RenderBackend* table = gl_backend_get();
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(table->name, "opengl");
    // The slots are walked as an array of pointers below. That works only while the struct is the
    // name pointer followed by exactly RENDER_BACKEND_SLOTS pointers, so a new field that is not
    // counted stops the build here.
    static_assert(sizeof(RenderBackend) == sizeof(void*) * (RENDER_BACKEND_SLOTS + 1));
    // Adding 1 steps over the name, so index 0 is the first operation; the failure message counts
    // from 1 for the same reason.
    const auto* slots = reinterpret_cast<void* const*>(table) + 1;
    for (int i = 0; i < RENDER_BACKEND_SLOTS; ++i) {
        EXPECT_NE(slots[i], nullptr) << "slot " << i + 1;
    }
    EXPECT_EQ(gr_wide_supported(), 1);
}

TEST_F(GlRender, ScaleRequestsAreClampedAndTakeEffectAtCreation)
{
    struct Case {
        int request, requested;
    };
    // Requests are held to 1 to 4: 0 and -3 become 1, 9 becomes 4, and 2 and 3 pass unchanged.
    const Case cases[] = {{0, 1}, {9, 4}, {-3, 1}, {3, 3}, {2, 2}};
    for (const Case& c : cases) {
        gr_set_scale(c.request);
        EXPECT_EQ(gl_impl::s_req_scale, c.requested) << c.request;
        // The request is only stored. The scale in use stays 1 until a context is created with it.
        EXPECT_EQ(gr_scale(), 1) << "no context yet";
    }
    ASSERT_NO_FATAL_FAILURE(start(2));
    EXPECT_EQ(gr_scale(), 2);
    gr_set_scale(4);
    EXPECT_EQ(gr_scale(), 2) << "a request after creation waits for the next context";
}

TEST_F(GlRender, TheFirstFlushShowsWhatSoftwareDrewBeforeTheWindowExisted)
{
    gr_draw_flat_rect(20, 30, 40, 10, 0x7C00);
    // Bit 15 is set in this word, so the comparison also covers the mask bit on its way to the
    // GPU.
    gr_vram_write(5, 6, 0x8123);
    EXPECT_EQ(at(25, 35), 0x7C00);
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(diff_count(), 0u);
}

TEST_F(GlRender, TheScaledImagePacksToTheSameWords)
{
    // At scale 2 every VRAM pixel is a 2 x 2 block; uploads, fills and flat rectangles pack back
    // to the words the software renderer writes.
    ASSERT_NO_FATAL_FAILURE(start(2, true));
    for (int i = 0; i < 64; ++i) {
        // 0x0421 has the lowest bit of each five-bit colour field set, so i = 3 gives 3 in all
        // three fields, 0x0C63, and odd pixels add bit 15: 0x8C63. Above 31 the fields carry into
        // one another and the cast keeps the low 16 bits.
        at(i, 0) = uint16_t(i * 0x0421 + (i & 1) * 0x8000);
    }
    gr_vram_transfer_in(0, 0, 64, 1, vram.data());
    gr_fill_rect(100, 100, 30, 20, 0x2108);
    gr_set_semi_transparency(1, 1);
    // This rectangle lies partly over the fill and partly over black, so blending is compared on
    // both backgrounds.
    gr_draw_flat_rect(110, 90, 40, 20, 0x0C63);
    EXPECT_EQ(diff_count(), 0u);
}

}  // namespace
