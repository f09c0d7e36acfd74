// The OpenGL renderer's context, render targets, backend table, scale and filter.
#include "gpu/gpu_gl_renderer.h"

#include <SDL2/SDL_video.h>

#include <cstdlib>

#include "gpu/gpu_gl_renderer_internal.h"
#include "gpu/gpu_neighbours.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "runtime/core/psx_log.h"

// Creates the OpenGL context on a window, builds the programs, textures, framebuffers and vertex
// arrays on it, and hands out the table through which the rest of the program draws.
// gl_renderer_init_context loads the entry points, runs build_pipeline and sets s_raster_ok last;
// a failure on the way, once the context is current, goes through pipeline_failed. glb_init and
// the drawing functions test that flag before they touch GL, so the table works with no context. A
// scale or filter set beforehand is kept in the statics, and shutdown saves newer GPU pixels
// before it deletes the context.
int g_ws_bd_stretch_on = 1;
int g_ws_bd_stretch_pct = 0;

namespace gl_impl {

SDL_Window* s_win = nullptr;
void* s_ctx = nullptr;
int s_raster_ok = 0;
// The requested scale and the one the targets were built with; they can differ until
// build_pipeline copies the first into the second.
int s_req_scale = 1, s_scale = 1;
int s_tex_filter = 0;
int s_swap_interval = 1;
// Borrowed from the caller of glb_init, so it is not freed here; s_conv below is allocated by
// build_pipeline and owned by this renderer.
uint16_t* s_vram = nullptr;
uint8_t* s_conv = nullptr;

GLuint s_hr_fbo = 0, s_hr_tex = 0, s_hr_rb = 0;
GLuint s_scratch_fbo = 0, s_scratch_tex = 0;
GLuint s_up_tex = 0;
GLuint s_raw_fbo = 0, s_raw_tex = 0;
GLuint s_geo_vao = 0, s_geo_vbo = 0, s_tex_vao = 0, s_tex_vbo = 0, s_blit_vao = 0, s_blit_vbo = 0, s_empty_vao = 0;

namespace {

// Room for a whole VRAM image at four bytes per pixel: 1024 * 512 * 4 = 2,097,152 bytes.
constexpr size_t CONV_BYTES = size_t(VRAM_W) * VRAM_H * 4;

// Unbinds the context before deleting it. The null test and the reset make a second call harmless,
// as when shutdown follows a failed start.
void delete_context()
{
    if (s_ctx != nullptr) {
        SDL_GL_MakeCurrent(s_win, nullptr);
        SDL_GL_DeleteContext(static_cast<SDL_GLContext>(s_ctx));
        s_ctx = nullptr;
    }
}

// Returns 0 in every case so that the caller can return its result directly. It may run before
// s_conv was allocated, since free accepts null.
int pipeline_failed()
{
    psx_log("GL pipeline init failed — falling back to software renderer");
    delete_context();
    std::free(s_conv);
    s_conv = nullptr;
    s_raster_ok = 0;
    return 0;
}

// A vertex array over its own stream buffer: attributes of the given float counts, in order.
void make_vertex_array(GLuint* vao, GLuint* vbo, const int* sizes, int count, int stride_floats)
{
    gl.GenVertexArrays(1, vao);
    gl.GenBuffers(1, vbo);
    gl.BindVertexArray(*vao);
    gl.BindBuffer(GL_ARRAY_BUFFER, *vbo);
    const GLsizei stride = GLsizei(stride_floats * sizeof(float));
    size_t offset = 0;
    for (int i = 0; i < count; ++i) {
        gl.EnableVertexAttribArray(GLuint(i));
        // Records the buffer bound to GL_ARRAY_BUFFER at this moment in the vertex array, so the
        // buffer has to be bound before the loop.
        gl.VertexAttribPointer(GLuint(i), sizes[i], GL_FLOAT, GL_FALSE, stride,
                               reinterpret_cast<const void*>(offset * sizeof(float)));
        // The offset counts floats, not bytes: sizes {2, 4} put attribute 0 at byte 0 and
        // attribute 1 at byte 8.
        offset += size_t(sizes[i]);
    }
    gl.BindVertexArray(0);
    gl.BindBuffer(GL_ARRAY_BUFFER, 0);
}

// Steps 8 to 17 of the creation; 0 on the first failure.
int build_pipeline()
{
    if (!build_present_programs()) {
        return 0;
    }
    s_present_tex = make_texture(GL_RGBA8, 0, 0, GL_RGBA, GL_UNSIGNED_BYTE);
    gl.GenVertexArrays(1, &s_present_vao);
    for (GLuint& t : s_interp_tex) {
        t = make_texture(GL_RGBA8, 0, 0, GL_RGBA, GL_UNSIGNED_BYTE);
    }

    // The requested scale takes effect here, before the scaled textures are sized and the shift is
    // derived from it.
    s_scale = s_req_scale;
    const int s = s_scale;
    if (!build_draw_programs()) {
        return 0;
    }
    s_conv = static_cast<uint8_t*>(std::malloc(CONV_BYTES));
    if (s_conv == nullptr) {
        return 0;
    }

    // At scale 4 the scaled targets are 4096 by 2048 texels; the upload and raw textures below
    // stay at 1024 by 512.
    const int tw = VRAM_W * s, th = VRAM_H * s;
    s_hr_tex = make_texture(GL_RGBA8, tw, th, GL_RGBA, GL_UNSIGNED_BYTE);
    s_scratch_tex = make_texture(GL_RGBA8, tw, th, GL_RGBA, GL_UNSIGNED_BYTE);
    s_up_tex = make_texture(GL_RGBA8, VRAM_W, VRAM_H, GL_RGBA, GL_UNSIGNED_BYTE);
    s_raw_tex = make_texture(GL_R16UI, VRAM_W, VRAM_H, GL_RED_INTEGER, GL_UNSIGNED_SHORT);
    // One texel each, so the driver has really allocated them before the first draw.
    const uint8_t zero_rgba[4] = {};
    const uint16_t zero_word = 0;
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.BindTexture(GL_TEXTURE_2D, s_up_tex);
    gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, zero_rgba);
    gl.BindTexture(GL_TEXTURE_2D, s_raw_tex);
    gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT, &zero_word);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl.Finish();
    gl.GenRenderbuffers(1, &s_hr_rb);
    gl.BindRenderbuffer(GL_RENDERBUFFER, s_hr_rb);
    // Depth testing is switched off, so only the stencil half is used, for the mask bit. The
    // scaled framebuffer alone gets this buffer; the raw and scratch ones have colour only.
    gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, tw, th);
    gl.BindRenderbuffer(GL_RENDERBUFFER, 0);

    if (!make_fbo(&s_hr_fbo, s_hr_tex, s_hr_rb) || !make_fbo(&s_raw_fbo, s_raw_tex, 0) ||
        !make_fbo(&s_scratch_fbo, s_scratch_tex, 0)) {
        return 0;
    }

    const float shift = shift_for_scale(s);
    set_xform_defaults(s_geo_prog.prog, s_geo_prog.x, shift);
    gl.UseProgram(s_blit_prog.prog);
    gl.Uniform1f(s_blit_prog.shift, shift);
    gl.UseProgram(0);

    // Must match the order in which put_vertex writes: x and y, then red, green, blue and the mask
    // value.
    const int geo_sizes[] = {2, 4};
    make_vertex_array(&s_geo_vao, &s_geo_vbo, geo_sizes, 2, FLAT_VERTEX_FLOATS);
    const int tex_sizes[] = {2, 2, 4, 2, 2, 1, 1, 4, 1, 1};
    make_vertex_array(&s_tex_vao, &s_tex_vbo, tex_sizes, 10, TEX_VERTEX_FLOATS);
    const int blit_sizes[] = {2};
    make_vertex_array(&s_blit_vao, &s_blit_vbo, blit_sizes, 1, 2);
    // A core profile refuses to draw without a bound vertex array, even when the vertices have no
    // attributes, as in rebuild_target_stencil.
    gl.GenVertexArrays(1, &s_empty_vao);

    clear_target(s_hr_fbo);

    authority_reset();
    tex_batch_discard();
    // Alpha and stencil count as agreeing from here on, so switching the mask check on needs no
    // rebuild until something clears this flag.
    s_stencil_valid = 1;
    present_reset();
    wide_reset();
    return 1;
}

}  // namespace

}  // namespace gl_impl

using namespace gl_impl;

int gl_renderer_init_context(SDL_Window* window)
{
    present_forget_size();
    s_win = window;
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);

    // A null window never reaches SDL, and the message then says so instead of quoting an
    // unrelated SDL error.
    SDL_GLContext ctx = window != nullptr ? SDL_GL_CreateContext(window) : nullptr;
    if (ctx == nullptr) {
        psx_log("GL context creation failed (%s)", window != nullptr ? SDL_GetError() : "no window");
        return 0;
    }
    s_ctx = ctx;
    if (SDL_GL_MakeCurrent(window, ctx) != 0) {
        psx_log("MakeCurrent failed (%s)", SDL_GetError());
        SDL_GL_DeleteContext(ctx);
        s_ctx = nullptr;
        return 0;
    }
    // Only a refused negative interval is retried. Storing 1 keeps the next context from asking
    // for the refused value again.
    if (SDL_GL_SetSwapInterval(s_swap_interval) != 0 && s_swap_interval < 0) {
        SDL_GL_SetSwapInterval(1);
        s_swap_interval = 1;
    }
    // The OpenGL 1.1 entry points come before anything else can be asked of the context.
    if (gl_api_load_base() != nullptr) {
        return pipeline_failed();
    }
    gl.Disable(GL_DEPTH_TEST);
    // Triangles arrive with either winding: the two halves that glb_draw_flat_rect queues wind in
    // opposite directions, so culling would drop one of them.
    gl.Disable(GL_CULL_FACE);
    const GLubyte* version = gl.GetString(GL_VERSION);
    psx_log("OpenGL context created (%s)", version != nullptr ? reinterpret_cast<const char*>(version) : "?");

    // As with the base loader, null means success and anything else is a failure.
    if (gl_api_load_required() != nullptr) {
        return pipeline_failed();
    }
    gl_api_load_optional();
    if (!build_pipeline()) {
        return pipeline_failed();
    }
    s_raster_ok = 1;
    if (s_cpu_auth_dual) {
        psx_log("GL GPU pipeline ready (dual-raster, internal scale %dx, SW@1x authority, no FBO readback)", s_scale);
    } else {
        psx_log("GL GPU pipeline ready (internal scale %dx, mask-bit stencil, texture window, GPU copy/upload)",
                s_scale);
    }
    return 1;
}

void gl_renderer_shutdown()
{
    if (s_ctx != nullptr) {
        // Has to run while the context still exists, because ensure_cpu reads from it. In
        // dual-raster mode or netplay the CPU copy stands as it is and the flag is simply dropped.
        if (s_raster_ok && s_gpu_dirty) {
            if (s_cpu_auth_dual || psx_netplay_active()) {
                s_gpu_dirty = 0;
            } else {
                ensure_cpu();
            }
        }
        delete_context();
    }
    std::free(s_conv);
    s_conv = nullptr;
    s_raster_ok = 0;
    present_release();
    s_depth24_skip_up = 0;
    s_d24_skip_fb.valid = 0;
    // Writes queued for the GPU that is gone: a new context starts from the whole of VRAM anyway.
    s_up_nrects = 0;
}

namespace {

void glb_init(uint16_t* vram)
{
    // The software twin resets its draw state here; the shadows follow it so both stay equal.
    if (s_raster_ok) {
        // Queued triangles are clipped to the draw area in force when they are flushed, so they go
        // out before draw_state_reset widens it.
        flush_tex_batch();
        flush_flat_batch();
    }
    s_vram = vram;
    draw_state_reset();
    sw_renderer_init(vram);
}

void glb_set_scale(int scale)
{
    // Out-of-range requests are clamped: 0 becomes 1 and 9 becomes 4. Existing targets are not
    // resized.
    s_req_scale = scale < 1 ? 1 : (scale > 4 ? 4 : scale);
    sw_renderer_set_scale(1);  // the raster behind this backend always works at 1x
}

// Reports the scale in use, not the one last requested.
int glb_scale() { return s_scale; }

void glb_set_texture_filter(int on)
{
    s_tex_filter = on != 0;
    sw_set_texture_filter(on);
}

int glb_texture_filter() { return s_tex_filter; }

}  // namespace


namespace {

// The entries are matched to the slots by position alone. Swapping two of the same signature, such
// as glb_set_scale and glb_set_texture_filter, would still compile.
const RenderBackend GL_BACKEND = {
    "opengl",
    glb_init,
    glb_set_scale,
    glb_scale,
    glb_set_texture_filter,
    glb_texture_filter,
    glb_set_semi_transparency,
    glb_set_mask_bits,
    glb_set_texture_window,
    glb_set_color_modulation,
    glb_set_precise_triangle,
    glb_set_perspective_triangle,
    glb_fill_rect,
    glb_copy_rect,
    glb_draw_flat_triangle,
    glb_draw_gouraud_triangle,
    glb_draw_textured_triangle,
    glb_draw_shaded_textured_triangle,
    glb_draw_flat_rect,
    glb_draw_textured_rect,
    glb_draw_textured_rect_scaled,
    glb_draw_line,
    glb_draw_shaded_line,
    glb_render_display,
    glb_render_display_hires,
    glb_vram_write,
    glb_vram_read,
    glb_vram_transfer_in,
    glb_vram_transfer_out,
    glb_set_draw_area,
    glb_get_draw_area,
    glb_set_draw_offset,
    glb_wide_configure,
    glb_wide_set_target,
    glb_wide_disable_target,
    glb_wide_clear,
    glb_wide_clear_margins,
    glb_render_wide_display,
    glb_wide_dump_full,
};

}  // namespace

const RenderBackend* gl_backend_get() { return &GL_BACKEND; }
