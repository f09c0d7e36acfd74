// The OpenGL entry points of the OpenGL renderer, looked up at run time through SDL (no loader
// library, no link against libGL). Only the renderer's own files include this header: it pulls in
// the GL types and constants of <GL/glcorearb.h>, which declares no functions of its own.
#pragma once

#include <GL/glcorearb.h>

// Each list names one group: X(function pointer type, member name); the looked-up name is "gl"
// followed by the member name.

// OpenGL 1.1 and other entry points every context has; needed before the pipeline is built.
#define KV_GL_BASE_FUNCS(X)                                  \
    X(PFNGLGETSTRINGPROC, GetString)                         \
    X(PFNGLGETERRORPROC, GetError)                           \
    X(PFNGLENABLEPROC, Enable)                               \
    X(PFNGLDISABLEPROC, Disable)                             \
    X(PFNGLCLEARPROC, Clear)                                 \
    X(PFNGLCLEARCOLORPROC, ClearColor)                       \
    X(PFNGLCLEARSTENCILPROC, ClearStencil)                   \
    X(PFNGLVIEWPORTPROC, Viewport)                           \
    X(PFNGLSCISSORPROC, Scissor)                             \
    X(PFNGLSTENCILFUNCPROC, StencilFunc)                     \
    X(PFNGLSTENCILOPPROC, StencilOp)                         \
    X(PFNGLSTENCILMASKPROC, StencilMask)                     \
    X(PFNGLCOLORMASKPROC, ColorMask)                         \
    X(PFNGLDRAWARRAYSPROC, DrawArrays)                       \
    X(PFNGLLINEWIDTHPROC, LineWidth)                         \
    X(PFNGLREADPIXELSPROC, ReadPixels)                       \
    X(PFNGLPIXELSTOREIPROC, PixelStorei)                     \
    X(PFNGLGENTEXTURESPROC, GenTextures)                     \
    X(PFNGLDELETETEXTURESPROC, DeleteTextures)               \
    X(PFNGLBINDTEXTUREPROC, BindTexture)                     \
    X(PFNGLTEXIMAGE2DPROC, TexImage2D)                       \
    X(PFNGLTEXSUBIMAGE2DPROC, TexSubImage2D)                 \
    X(PFNGLTEXPARAMETERIPROC, TexParameteri)                 \
    X(PFNGLFINISHPROC, Finish)

// The programmable pipeline, dual-source blending and framebuffer objects: any missing one makes
// the pipeline unusable.
#define KV_GL_REQUIRED_FUNCS(X)                              \
    X(PFNGLCREATESHADERPROC, CreateShader)                   \
    X(PFNGLSHADERSOURCEPROC, ShaderSource)                   \
    X(PFNGLCOMPILESHADERPROC, CompileShader)                 \
    X(PFNGLGETSHADERIVPROC, GetShaderiv)                     \
    X(PFNGLGETSHADERINFOLOGPROC, GetShaderInfoLog)           \
    X(PFNGLDELETESHADERPROC, DeleteShader)                   \
    X(PFNGLCREATEPROGRAMPROC, CreateProgram)                 \
    X(PFNGLATTACHSHADERPROC, AttachShader)                   \
    X(PFNGLLINKPROGRAMPROC, LinkProgram)                     \
    X(PFNGLGETPROGRAMIVPROC, GetProgramiv)                   \
    X(PFNGLGETPROGRAMINFOLOGPROC, GetProgramInfoLog)         \
    X(PFNGLUSEPROGRAMPROC, UseProgram)                       \
    X(PFNGLGETUNIFORMLOCATIONPROC, GetUniformLocation)       \
    X(PFNGLUNIFORM1IPROC, Uniform1i)                         \
    X(PFNGLUNIFORM1FPROC, Uniform1f)                         \
    X(PFNGLUNIFORM2IPROC, Uniform2i)                         \
    X(PFNGLUNIFORM4IPROC, Uniform4i)                         \
    X(PFNGLUNIFORM2FPROC, Uniform2f)                         \
    X(PFNGLUNIFORM4FPROC, Uniform4f)                         \
    X(PFNGLBLENDCOLORPROC, BlendColor)                       \
    X(PFNGLBLENDFUNCSEPARATEPROC, BlendFuncSeparate)         \
    X(PFNGLBLENDEQUATIONSEPARATEPROC, BlendEquationSeparate) \
    X(PFNGLGENVERTEXARRAYSPROC, GenVertexArrays)             \
    X(PFNGLBINDVERTEXARRAYPROC, BindVertexArray)             \
    X(PFNGLACTIVETEXTUREPROC, ActiveTexture)                 \
    X(PFNGLGENBUFFERSPROC, GenBuffers)                       \
    X(PFNGLBINDBUFFERPROC, BindBuffer)                       \
    X(PFNGLBUFFERDATAPROC, BufferData)                       \
    X(PFNGLVERTEXATTRIBPOINTERPROC, VertexAttribPointer)     \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, EnableVertexAttribArray) \
    X(PFNGLBINDFRAGDATALOCATIONINDEXEDPROC, BindFragDataLocationIndexed) \
    X(PFNGLGENFRAMEBUFFERSPROC, GenFramebuffers)             \
    X(PFNGLBINDFRAMEBUFFERPROC, BindFramebuffer)             \
    X(PFNGLDELETEFRAMEBUFFERSPROC, DeleteFramebuffers)       \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, FramebufferTexture2D)   \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, CheckFramebufferStatus) \
    X(PFNGLBLITFRAMEBUFFERPROC, BlitFramebuffer)             \
    X(PFNGLGENRENDERBUFFERSPROC, GenRenderbuffers)           \
    X(PFNGLDELETERENDERBUFFERSPROC, DeleteRenderbuffers)     \
    X(PFNGLBINDRENDERBUFFERPROC, BindRenderbuffer)           \
    X(PFNGLRENDERBUFFERSTORAGEPROC, RenderbufferStorage)     \
    X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, FramebufferRenderbuffer)

// Timer queries, only for timing diagnostics; null when the driver has none.
#define KV_GL_OPTIONAL_FUNCS(X)                              \
    X(PFNGLBEGINQUERYPROC, BeginQuery)                       \
    X(PFNGLENDQUERYPROC, EndQuery)                           \
    X(PFNGLGETQUERYOBJECTUI64VPROC, GetQueryObjectui64v)     \
    X(PFNGLQUERYCOUNTERPROC, QueryCounter)

namespace gl_impl {

struct GlApi {
#define KV_GL_MEMBER(type, name) type name = nullptr;
    KV_GL_BASE_FUNCS(KV_GL_MEMBER)
    KV_GL_REQUIRED_FUNCS(KV_GL_MEMBER)
    KV_GL_OPTIONAL_FUNCS(KV_GL_MEMBER)
#undef KV_GL_MEMBER
};

// The entry points of the current context.
extern GlApi gl;

// Looks up a group into gl. Each returns the "gl..." name of the first entry point that could
// not be found (all the group's other members still looked up), or nullptr when all were.
const char* gl_api_load_base();
const char* gl_api_load_required();
void gl_api_load_optional();

// The lookup: SDL_GL_GetProcAddress unless a test installs its own (null restores SDL's).
using GlProcLoader = void* (*)(const char* name);
void gl_api_set_loader(GlProcLoader loader);
void* gl_api_lookup(const char* name);

}  // namespace gl_impl
