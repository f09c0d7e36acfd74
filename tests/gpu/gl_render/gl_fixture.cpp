/*
 * Gives each OpenGL test a hidden window, a core 3.3 context and renderer state reset to known
 * values. SetUp installs the loader and selects the OpenGL backend before gr_init receives the
 * test's VRAM, so drawing works before any context exists. A test then calls start, which opens
 * the window, sets scale and mode, and creates the context last. The loader hands out a counting
 * wrapper for glDrawArrays and can report one entry point as missing. TearDown undoes this in
 * reverse: renderer, window, SDL, then loader.
 */
#include "gl_fixture.h"

#include <SDL2/SDL.h>

#include <cstring>

#include "gpu/gpu_gl_api.h"
#include "gpu/gpu_gl_renderer_internal.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_render.h"
#include "platform/sdl_leak_suppressions.h"

int g_gl_draw_calls = 0;
const char* g_gl_missing_entry = nullptr;

namespace {

PFNGLDRAWARRAYSPROC s_real_draw_arrays = nullptr;

void APIENTRY counting_draw_arrays(GLenum mode, GLint first, GLsizei count)
{
    ++g_gl_draw_calls;
    s_real_draw_arrays(mode, first, count);
}

}  // namespace

void* gl_test_loader(const char* name)
{
    if (g_gl_missing_entry != nullptr && std::strcmp(name, g_gl_missing_entry) == 0) {
        return nullptr;
    }
    void* p = SDL_GL_GetProcAddress(name);
    // The real pointer is kept before the wrapper is returned, because the wrapper forwards to it.
    // A null lookup is passed on as null, so a missing function is not hidden behind a wrapper.
    if (std::strcmp(name, "glDrawArrays") == 0 && p != nullptr) {
        s_real_draw_arrays = reinterpret_cast<PFNGLDRAWARRAYSPROC>(p);
        return reinterpret_cast<void*>(&counting_draw_arrays);
    }
    return p;
}

void GlRender::SetUp()
{
    // What earlier tests of the program scripted or left queued: the display, the counters, the
    // settings a test may switch and the uploads queued while no context was ready.
    g_fake_depth24 = 0;
    g_fake_display_x = g_fake_display_y = 0;
    g_fake_display_w = 320;
    g_fake_display_h = 240;
    g_fake_depth24_span_resets = 0;
    g_gl_draw_calls = 0;
    gl_impl::s_up_nrects = 0;
    gl_impl::gl_api_set_loader(gl_test_loader);
    gr_set_backend(GR_OPENGL);
    ASSERT_EQ(gr_backend(), GR_OPENGL);
    gr_init(vram.data());
    gr_set_texture_filter(0);
    gl_renderer_set_cpu_auth_dual(0);
}

void GlRender::TearDown()
{
    // The error check needs the context, so it comes before the shutdown. A test that never
    // created one skips it.
    if (gl_impl::s_ctx != nullptr) {
        EXPECT_EQ(gl_impl::gl.GetError(), GLenum(GL_NO_ERROR)) << "every GL call of the test was valid";
    }
    gl_renderer_shutdown();
    // Settings and the scripted display back to their start (the next test runs in this process
    // when the program runs whole).
    gr_set_texture_filter(0);
    g_fake_depth24 = 0;
    g_fake_display_x = g_fake_display_y = 0;
    g_fake_display_w = 320;
    g_fake_display_h = 240;
    if (window != nullptr) {
        SDL_DestroyWindow(window);
        window = nullptr;
    }
    SDL_Quit();
    gl_impl::gl_api_set_loader(nullptr);
    g_gl_missing_entry = nullptr;
}

void GlRender::open_window()
{
    // An open window is kept, so start can run again in the same test after gl_renderer_shutdown.
    if (window != nullptr) {
        return;
    }
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0)
        << "no display for the OpenGL tests (run them under xvfb-run): " << SDL_GetError();
    // SDL applies these attributes when the window and its context are created, so they must come
    // before SDL_CreateWindow.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    window = SDL_CreateWindow("kestravin test", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 320, 240,
                              SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << "no OpenGL window: " << SDL_GetError();
}

void GlRender::start(int scale, bool dual)
{
    ASSERT_NO_FATAL_FAILURE(open_window());
    gr_set_scale(scale);
    gl_renderer_set_cpu_auth_dual(dual ? 1 : 0);
    ASSERT_EQ(gl_renderer_init_context(window), 1) << "the OpenGL pipeline could not be built";
}

int GlRender::records_since(uint64_t since, int kind)
{
    int n = 0;
    GlCoherenceRecord r;
    // Records that the ring has already overwritten fail the lookup and are not counted.
    for (uint64_t s = since; s < gl_renderer_coh_total(); ++s) {
        if (gl_renderer_coh_get(s, &r) && r.kind == kind) {
            ++n;
        }
    }
    return n;
}

uint32_t GlRender::diff_count()
{
    uint32_t count = 0;
    // The count stays 0 when no comparison was possible; this check tells that apart from two
    // equal images.
    EXPECT_GE(gl_renderer_vram_diff(&count, nullptr, nullptr, nullptr), 1);
    return count;
}
