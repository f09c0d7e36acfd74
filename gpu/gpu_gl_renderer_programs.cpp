// Shader sources (GLSL 3.30) of the OpenGL renderer and the building of programs, textures and
// framebuffers. Positions arrive in VRAM pixels; VRAM row 0 is the first row of every target.
#include <cstdio>
#include <cstring>
#include <string>

#include "gpu/gpu_gl_renderer_internal.h"
#include "runtime/core/psx_log.h"

namespace gl_impl {

GeoProgram s_geo_prog;
TexProgram s_tex_prog;
TexProgram s_tex_progs[2];
BlitProgram s_blit_prog;
PackProgram s_pack_prog;
StencilProgram s_stencil_prog;
PresentProgram s_present_progs[PRESENT_FILTERS][2];
InterpProgram s_interp_progs[2];

namespace {

#define KV_GLSL_HEADER "#version 330 core\n"

// VRAM position to clip position for the flat and textured programs, with the optional
// horizontal stretch of native-wide drawing: u_xscale >= 0 scales about u_xcenter; a negative
// value keeps the band of half-width u_xhalf / -u_xscale around the centre and stretches only
// what lies beyond it ("textured edges").
#define KV_GLSL_XFORM                                                                   \
    "uniform float u_shift;\n"                                                          \
    "uniform float u_xoff;\n"                                                           \
    "uniform float u_xhalf;\n"                                                          \
    "uniform float u_xscale;\n"                                                         \
    "uniform float u_xcenter;\n"                                                        \
    "float wide_x(float x) {\n"                                                         \
    "    if (u_xscale >= 0.0) return (x - u_xcenter) * u_xscale + u_xcenter;\n"        \
    "    float s = -u_xscale;\n"                                                        \
    "    float h = u_xhalf / s;\n"                                                      \
    "    float lo = u_xcenter - h, hi = u_xcenter + h;\n"                               \
    "    if (x < lo) return lo + (x - lo) * s;\n"                                       \
    "    if (x > hi) return hi + (x - hi) * s;\n"                                       \
    "    return x;\n"                                                                   \
    "}\n"                                                                               \
    "vec2 vram_to_clip(vec2 p) {\n"                                                     \
    "    return vec2((wide_x(p.x) + u_shift + u_xoff) / u_xhalf - 1.0,\n"               \
    "                (p.y + u_shift) / 256.0 - 1.0);\n"                                 \
    "}\n"

// One triangle over the whole viewport from the vertex index alone.
#define KV_GLSL_FULLSCREEN_POS                                                          \
    "vec2 fullscreen_pos() {\n"                                                         \
    "    return vec2(float((gl_VertexID & 1) << 2) - 1.0, float((gl_VertexID & 2) << 1) - 1.0);\n" \
    "}\n"

const char* const GEO_VS = KV_GLSL_HEADER
    "layout(location = 0) in vec2 a_pos;\n"
    "layout(location = 1) in vec4 a_col;\n"
    "noperspective out vec4 v_col;\n" KV_GLSL_XFORM
    "void main() {\n"
    "    gl_Position = vec4(vram_to_clip(a_pos), 0.0, 1.0);\n"
    "    v_col = a_col;\n"
    "}\n";

// Linear in screen space, written unchanged (alpha = the mask bit); no dithering.
const char* const GEO_FS = KV_GLSL_HEADER
    "noperspective in vec4 v_col;\n"
    "out vec4 frag;\n"
    "void main() { frag = v_col; }\n";

// The textured program. The vertex stage rounds the integer attributes once; with a weight q > 0
// the clip position is multiplied by w = 1/q, so the perspective copy of the texture coordinate
// is interpolated hyperbolically while the position stays where it was. The vertex colour goes
// on as the 5-bit modulation steps that the 1x software image uses (floor of byte / 8).
const char* const TEX_VS = KV_GLSL_HEADER
    "layout(location = 0) in vec2 a_pos;\n"
    "layout(location = 1) in vec2 a_uv;\n"
    "layout(location = 2) in vec4 a_col;\n"
    "layout(location = 3) in vec2 a_tpage;\n"
    "layout(location = 4) in vec2 a_clut;\n"
    "layout(location = 5) in float a_depth;\n"
    "layout(location = 6) in float a_raw;\n"
    "layout(location = 7) in vec4 a_limits;\n"
    "layout(location = 8) in float a_semi;\n"
    "layout(location = 9) in float a_q;\n"
    "noperspective out vec2 v_uv_affine;\n"
    "smooth out vec2 v_uv_persp;\n"
    "noperspective out vec3 v_mod;\n"
    "flat out ivec4 v_page_clut;\n"
    "flat out ivec4 v_limits;\n"
    "flat out ivec4 v_flags;\n" KV_GLSL_XFORM
    "void main() {\n"
    "    v_uv_affine = a_uv;\n"
    "    v_uv_persp = a_uv;\n"
    "    v_mod = floor(floor(a_col.rgb * 255.0 + 0.5) / 8.0);\n"
    "    v_page_clut = ivec4(floor(vec4(a_tpage, a_clut) + 0.5));\n"
    "    v_limits = ivec4(floor(a_limits + 0.5));\n"
    "    bool persp = a_q > 0.0;\n"
    "    v_flags = ivec4(int(floor(a_depth + 0.5)), int(floor(a_raw + 0.5)), int(floor(a_semi + 0.5)),\n"
    "                    persp ? 1 : 0);\n"
    "    float w = persp ? 1.0 / a_q : 1.0;\n"
    "    gl_Position = vec4(vram_to_clip(a_pos), 0.0, 1.0) * w;\n"
    "}\n";

// Texels straight from the raw 1x mirror: texture window or UV limits, 4/8-bit CLUT lookups,
// every access wrapping at 1024 x 512. Texel 0 is transparent, bit 15 the semi-transparency flag.
// Colours go out as the 8-bit values every other path writes (c << 3), so that blends and the
// pack land on the console's 5-bit results. Nearest texels, or (KV_FILTER 1) the bilinear mix of
// four. The three texel depths share one fetch of the page word: a software OpenGL runs every
// branch for every pixel.
const char* const TEX_FS_BODY =
    "noperspective in vec2 v_uv_affine;\n"
    "smooth in vec2 v_uv_persp;\n"
    "noperspective in vec3 v_mod;\n"
    "flat in ivec4 v_page_clut;\n"
    "flat in ivec4 v_limits;\n"
    "flat in ivec4 v_flags;\n"
    "uniform usampler2D u_vram;\n"
    "uniform int u_semipass;\n"
    "uniform int u_semimode;\n"
    "uniform ivec4 u_twin;\n"
    "uniform int u_maskset;\n"
    "uniform float u_shift;\n"
    "out vec4 frag;\n"
    "out vec4 blend_factor;\n"
    "uint word_at(int x, int y) { return texelFetch(u_vram, ivec2(x & 1023, y & 511), 0).r; }\n"
    "uint texel(int u, int v) {\n"
    "    u &= 255;\n"
    "    v &= 255;\n"
    "    if (u_twin.x != 0 || u_twin.y != 0) {\n"
    "        u = (u & ~(u_twin.x * 8)) | ((u_twin.z & u_twin.x) * 8);\n"
    "        v = (v & ~(u_twin.y * 8)) | ((u_twin.w & u_twin.y) * 8);\n"
    "    } else {\n"
    "        u = clamp(u, v_limits.x, v_limits.z);\n"
    "        v = clamp(v, v_limits.y, v_limits.w);\n"
    "    }\n"
    "    // Texels per word, as a shift: 2 for 4-bit, 1 for 8-bit, 0 for 15-bit.\n"
    "    int per = v_flags.x == 0 ? 2 : (v_flags.x == 1 ? 1 : 0);\n"
    "    uint w = word_at(v_page_clut.x + (u >> per), v_page_clut.y + v);\n"
    "    if (per == 0) return w;\n"
    "    int bits = 16 >> per;\n"
    "    uint i = (w >> uint((u & ((1 << per) - 1)) * bits)) & uint((1 << bits) - 1);\n"
    "    return word_at(v_page_clut.z + int(i), v_page_clut.w);\n"
    "}\n"
    "vec3 channels(uint t) { return vec3(uvec3(t, t >> 5u, t >> 10u) & 31u); }\n"
    "void main() {\n"
    "    vec2 uv = v_flags.w != 0 ? v_uv_persp : v_uv_affine;\n"
    "    vec3 c;\n"
    "    bool stp;\n"
    "#if KV_FILTER == 0\n"
    "    uint t = texel(int(floor(uv.x)), int(floor(uv.y)));\n"
    "    if (t == 0u) discard;\n"
    "    c = channels(t);\n"
    "    stp = (t & 0x8000u) != 0u;\n"
    "#else\n"
    "    {\n"
    "        uv += u_shift;\n"
    "        ivec2 i = ivec2(floor(uv));\n"
    "        vec2 f = uv - vec2(i) - 0.5;\n"
    "        ivec2 n = i + ivec2(f.x < 0.0 ? -1 : 1, f.y < 0.0 ? -1 : 1);\n"
    "        f = abs(f);\n"
    "        uint t0 = texel(i.x, i.y);\n"
    "        if (t0 == 0u) discard;\n"
    "        uint t1 = texel(n.x, i.y), t2 = texel(i.x, n.y), t3 = texel(n.x, n.y);\n"
    "        vec4 w = vec4((1.0 - f.x) * (1.0 - f.y), f.x * (1.0 - f.y), (1.0 - f.x) * f.y, f.x * f.y);\n"
    "        w *= vec4(1.0, t1 != 0u ? 1.0 : 0.0, t2 != 0u ? 1.0 : 0.0, t3 != 0u ? 1.0 : 0.0);\n"
    "        float sum = w.x + w.y + w.z + w.w;\n"
    "        c = (channels(t0) * w.x + channels(t1) * w.y + channels(t2) * w.z + channels(t3) * w.w) / sum;\n"
    "        vec4 s = vec4(uvec4(t0, t1, t2, t3) >> 15u);\n"
    "        stp = dot(s, w) >= 0.5 * sum;\n"
    "    }\n"
    "#endif\n"
    "    if (u_semipass == 1 && stp) discard;\n"
    "    if (u_semipass == 2 && !stp) discard;\n"
    "    if (v_flags.y == 0) {\n"
    "        // Texel x vertex colour x 2, in the 1x image's 5-bit steps.\n"
    "        c = min(c * floor(v_mod + 0.001) / 16.0, vec3(31.0));\n"
    "#if KV_FILTER == 0\n"
    "        c = floor(c);\n"
    "#endif\n"
    "    }\n"
    "    c *= 8.0 / 255.0;\n"
    "    float factor = 0.0;\n"
    "    if (u_semimode == 4 && stp) {\n"
    "        if (v_flags.z == 1) { c *= 0.5; factor = 0.5; }\n"
    "        else if (v_flags.z == 4) { c *= 0.25; factor = 1.0; }\n"
    "        else if (v_flags.z == 2) { factor = 1.0; }\n"
    "    }\n"
    "    frag = vec4(c, (stp || u_maskset != 0) ? 1.0 : 0.0);\n"
    "    blend_factor = vec4(0.0, 0.0, 0.0, factor);\n"
    "}\n";

const char* const BLIT_VS = KV_GLSL_HEADER
    "layout(location = 0) in vec2 a_pos;\n"
    "uniform float u_shift;\n"
    "void main() {\n"
    "    gl_Position = vec4((a_pos.x + u_shift) / 512.0 - 1.0, (a_pos.y + u_shift) / 256.0 - 1.0, 0.0, 1.0);\n"
    "}\n";

// Target pixel p takes source texel p / u_src_div + u_src_off exactly. Pass 1 keeps texels
// whose bit 15 (alpha) is clear, pass 2 those with it set, 0 all.
const char* const BLIT_FS = KV_GLSL_HEADER
    "uniform sampler2D u_src;\n"
    "uniform int u_stp_pass;\n"
    "uniform int u_maskset;\n"
    "uniform int u_src_div;\n"
    "uniform ivec2 u_src_off;\n"
    "out vec4 frag;\n"
    "void main() {\n"
    "    ivec2 p = ivec2(gl_FragCoord.xy);\n"
    "    vec4 c = texelFetch(u_src, p / u_src_div + u_src_off, 0);\n"
    "    bool stp = c.a >= 0.5;\n"
    "    if (u_stp_pass == 1 && stp) discard;\n"
    "    if (u_stp_pass == 2 && !stp) discard;\n"
    "    frag = vec4(c.rgb, (stp || u_maskset != 0) ? 1.0 : 0.0);\n"
    "}\n";

const char* const FULLSCREEN_VS = KV_GLSL_HEADER KV_GLSL_FULLSCREEN_POS
    "void main() { gl_Position = vec4(fullscreen_pos(), 0.0, 1.0); }\n";

// Raw texel p from the top-left sample of its S x S block: 5 bits per channel, bit 15 from alpha.
const char* const PACK_FS = KV_GLSL_HEADER
    "uniform sampler2D u_hr;\n"
    "uniform int u_scale;\n"
    "out uint word;\n"
    "void main() {\n"
    "    vec4 c = texelFetch(u_hr, ivec2(gl_FragCoord.xy) * u_scale, 0);\n"
    "    uvec3 v = uvec3(c.rgb * 255.0 + 0.5) >> 3u;\n"
    "    word = v.r | (v.g << 5u) | (v.b << 10u) | (c.a >= 0.5 ? 0x8000u : 0u);\n"
    "}\n";

// Writes stencil only, where the source's alpha (the mask bit) is set.
const char* const STENCIL_FS = KV_GLSL_HEADER
    "uniform sampler2D u_src;\n"
    "void main() {\n"
    "    if (texelFetch(u_src, ivec2(gl_FragCoord.xy), 0).a < 0.5) discard;\n"
    "}\n";

// The viewport's left, top, right and bottom edges sample u_uv_rect = (uL, vT, uR, vB).
const char* const PRESENT_VS = KV_GLSL_HEADER KV_GLSL_FULLSCREEN_POS
    "uniform vec4 u_uv_rect;\n"
    "out vec2 v_uv;\n"
    "void main() {\n"
    "    vec2 p = fullscreen_pos();\n"
    "    vec2 t = p * 0.5 + 0.5;\n"
    "    v_uv = vec2(mix(u_uv_rect.x, u_uv_rect.z, t.x), mix(u_uv_rect.w, u_uv_rect.y, t.y));\n"
    "    gl_Position = vec4(p, 0.0, 1.0);\n"
    "}\n";

// Scanlines darken each source line towards its edges, once the picture is enlarged (faded in
// between one and two times). Without KV_SCANLINES the picture passes unchanged.
#define KV_GLSL_SCANLINE                                                                \
    "#if KV_SCANLINES\n"                                                                \
    "uniform float u_scanline_strength;\n"                                              \
    "uniform float u_scanline_lines;\n"                                                 \
    "uniform float u_scanline_scale;\n"                                                 \
    "vec3 scanline(vec3 c, float v) {\n"                                                \
    "    float gate = clamp(u_scanline_scale - 1.0, 0.0, 1.0);\n"                       \
    "    float beam = sin(3.14159265 * fract(v * u_scanline_lines));\n"                 \
    "    return c * (1.0 - u_scanline_strength * gate * (1.0 - beam));\n"               \
    "}\n"                                                                               \
    "#else\n"                                                                           \
    "vec3 scanline(vec3 c, float v) { return c; }\n"                                    \
    "#endif\n"

// The fragment programs below are built once per variant, the defines (KV_FILTER, KV_SCANLINES)
// ahead of the text: a software OpenGL runs every branch of a shader for every pixel, so choices
// made at run time would cost each present the sampling of all of them.

// The texture's own filtering (KV_FILTER 0), sharp bilinear (1) or bicubic from nine bilinear
// taps (2); then scanlines.
const char* const PRESENT_FS_BODY =
    "in vec2 v_uv;\n"
    "out vec4 frag;\n"
    "uniform sampler2D u_tex;\n"
    "uniform vec4 u_uv_rect;\n"
    "uniform vec2 u_tex_size;\n"
    "uniform vec2 u_sharp_scale;\n" KV_GLSL_SCANLINE
    "#if KV_FILTER == 1\n"
    "vec4 sample_picture(vec2 uv) {\n"
    "    vec2 s = max(u_sharp_scale, vec2(1.0));\n"
    "    vec2 p = uv * u_tex_size;\n"
    "    vec2 f0 = floor(p);\n"
    "    vec2 d = (p - f0) - 0.5;\n"
    "    vec2 band = 0.5 - 0.5 / s;\n"
    "    vec2 f = (d - clamp(d, -band, band)) * s + 0.5;\n"
    "    vec2 lo = min(u_uv_rect.xy, u_uv_rect.zw), hi = max(u_uv_rect.xy, u_uv_rect.zw);\n"
    "    return texture(u_tex, clamp((f0 + f) / u_tex_size, lo, hi));\n"
    "}\n"
    "#elif KV_FILTER == 2\n"
    "vec4 sample_picture(vec2 uv) {\n"
    "    vec2 p = uv * u_tex_size;\n"
    "    vec2 t1 = floor(p - 0.5) + 0.5;\n"
    "    vec2 f = p - t1;\n"
    "    vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));\n"
    "    vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);\n"
    "    vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));\n"
    "    vec2 w3 = f * f * (-0.5 + 0.5 * f);\n"
    "    vec2 w12 = w1 + w2;\n"
    "    vec2 a = (t1 - 1.0) / u_tex_size;\n"
    "    vec2 m = (t1 + w2 / w12) / u_tex_size;\n"
    "    vec2 b = (t1 + 2.0) / u_tex_size;\n"
    "    return (texture(u_tex, vec2(a.x, a.y)) * w0.x + texture(u_tex, vec2(m.x, a.y)) * w12.x +\n"
    "            texture(u_tex, vec2(b.x, a.y)) * w3.x) * w0.y +\n"
    "           (texture(u_tex, vec2(a.x, m.y)) * w0.x + texture(u_tex, vec2(m.x, m.y)) * w12.x +\n"
    "            texture(u_tex, vec2(b.x, m.y)) * w3.x) * w12.y +\n"
    "           (texture(u_tex, vec2(a.x, b.y)) * w0.x + texture(u_tex, vec2(m.x, b.y)) * w12.x +\n"
    "            texture(u_tex, vec2(b.x, b.y)) * w3.x) * w3.y;\n"
    "}\n"
    "#else\n"
    "vec4 sample_picture(vec2 uv) { return texture(u_tex, uv); }\n"
    "#endif\n"
    "void main() {\n"
    "    vec4 c = sample_picture(v_uv);\n"
    "    frag = vec4(scanline(c.rgb, v_uv.y), c.a);\n"
    "}\n";

// Linear mix of two captures, or change-adaptive: strongly changing pixels snap to the nearer
// frame, quiet ones blend; then scanlines.
const char* const INTERP_FS_BODY =
    "in vec2 v_uv;\n"
    "out vec4 frag;\n"
    "uniform sampler2D u_prev;\n"
    "uniform sampler2D u_curr;\n"
    "uniform float u_alpha;\n"
    "uniform int u_blend_mode;\n" KV_GLSL_SCANLINE
    "void main() {\n"
    "    vec4 p = texture(u_prev, v_uv);\n"
    "    vec4 c = texture(u_curr, v_uv);\n"
    "    float a = u_alpha;\n"
    "    if (u_blend_mode == 1) {\n"
    "        vec3 d = abs(c.rgb - p.rgb);\n"
    "        float safe = 1.0 - smoothstep(0.08, 0.20, max(d.r, max(d.g, d.b)));\n"
    "        a = mix(step(0.5, u_alpha), u_alpha, safe);\n"
    "    }\n"
    "    vec4 o = mix(p, c, a);\n"
    "    frag = vec4(scanline(o.rgb, v_uv.y), o.a);\n"
    "}\n";

#undef KV_GLSL_SCANLINE
#undef KV_GLSL_FULLSCREEN_POS
#undef KV_GLSL_XFORM
#undef KV_GLSL_HEADER

constexpr int INFO_LOG_MAX = 1024;

XformUniforms xform_uniforms(GLuint p)
{
    return {gl.GetUniformLocation(p, "u_shift"), gl.GetUniformLocation(p, "u_xoff"),
            gl.GetUniformLocation(p, "u_xhalf"), gl.GetUniformLocation(p, "u_xscale"),
            gl.GetUniformLocation(p, "u_xcenter")};
}

ScanlineUniforms scanline_uniforms(GLuint p)
{
    return {gl.GetUniformLocation(p, "u_scanline_strength"), gl.GetUniformLocation(p, "u_scanline_lines"),
            gl.GetUniformLocation(p, "u_scanline_scale")};
}

// Built variants; a variant that failed to build is not tried again (until the next context).
bool s_present_tried[PRESENT_FILTERS][2] = {};
bool s_interp_tried[2] = {};
bool s_tex_tried[2] = {};

// A program whose fragment stage is the body after the variant's defines.
GLuint build_variant(const char* vertex_source, const char* body, int filter, bool scanlines, int dual_source)
{
    char defines[96];
    std::snprintf(defines, sizeof defines, "#version 330 core\n#define KV_FILTER %d\n#define KV_SCANLINES %d\n", filter,
                  scanlines ? 1 : 0);
    const std::string source = std::string(defines) + body;
    return build_program_ex(vertex_source, source.c_str(), dual_source);
}

bool build_present_variant(int filter, bool scanlines)
{
    s_present_tried[filter][scanlines] = true;
    const GLuint p = build_variant(PRESENT_VS, PRESENT_FS_BODY, filter, scanlines, 0);
    if (p == 0) {
        return false;
    }
    s_present_progs[filter][scanlines] = {p,
                                          gl.GetUniformLocation(p, "u_tex"),
                                          gl.GetUniformLocation(p, "u_uv_rect"),
                                          gl.GetUniformLocation(p, "u_tex_size"),
                                          gl.GetUniformLocation(p, "u_sharp_scale"),
                                          scanline_uniforms(p)};
    return true;
}

bool build_tex_variant(int filter)
{
    s_tex_tried[filter] = true;
    const GLuint p = build_variant(TEX_VS, TEX_FS_BODY, filter, false, 1);
    if (p == 0) {
        return false;
    }
    s_tex_progs[filter] = {p,
                           xform_uniforms(p),
                           gl.GetUniformLocation(p, "u_vram"),
                           gl.GetUniformLocation(p, "u_semipass"),
                           gl.GetUniformLocation(p, "u_semimode"),
                           gl.GetUniformLocation(p, "u_twin"),
                           gl.GetUniformLocation(p, "u_maskset")};
    set_xform_defaults(p, s_tex_progs[filter].x, shift_for_scale(s_scale));
    gl.UseProgram(0);
    return true;
}

bool build_interp_variant(bool scanlines)
{
    s_interp_tried[scanlines] = true;
    const GLuint p = build_variant(PRESENT_VS, INTERP_FS_BODY, 0, scanlines, 0);
    if (p == 0) {
        return false;
    }
    s_interp_progs[scanlines] = {p,
                                 gl.GetUniformLocation(p, "u_prev"),
                                 gl.GetUniformLocation(p, "u_curr"),
                                 gl.GetUniformLocation(p, "u_alpha"),
                                 gl.GetUniformLocation(p, "u_blend_mode"),
                                 gl.GetUniformLocation(p, "u_uv_rect"),
                                 scanline_uniforms(p)};
    return true;
}

}  // namespace

GLuint compile_shader(GLenum stage, const char* source)
{
    const GLuint sh = gl.CreateShader(stage);
    if (sh == 0) {
        return 0;
    }
    gl.ShaderSource(sh, 1, &source, nullptr);
    gl.CompileShader(sh);
    GLint ok = 0;
    gl.GetShaderiv(sh, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[INFO_LOG_MAX] = {};
        gl.GetShaderInfoLog(sh, INFO_LOG_MAX, nullptr, log);
        psx_log("GL shader compile failed: %s", log);
        gl.DeleteShader(sh);
        return 0;
    }
    return sh;
}

GLuint build_program_ex(const char* vertex_source, const char* fragment_source, int dual_source)
{
    const GLuint vs = compile_shader(GL_VERTEX_SHADER, vertex_source);
    if (vs == 0) {
        return 0;
    }
    const GLuint fs = compile_shader(GL_FRAGMENT_SHADER, fragment_source);
    if (fs == 0) {
        gl.DeleteShader(vs);
        return 0;
    }
    const GLuint p = gl.CreateProgram();
    if (p == 0) {
        gl.DeleteShader(vs);
        gl.DeleteShader(fs);
        return 0;
    }
    gl.AttachShader(p, vs);
    gl.AttachShader(p, fs);
    if (dual_source) {
        gl.BindFragDataLocationIndexed(p, 0, 0, "frag");
        gl.BindFragDataLocationIndexed(p, 0, 1, "blend_factor");
    }
    gl.LinkProgram(p);
    gl.DeleteShader(vs);
    gl.DeleteShader(fs);
    GLint ok = 0;
    gl.GetProgramiv(p, GL_LINK_STATUS, &ok);
    if (!ok) {
        char log[INFO_LOG_MAX] = {};
        gl.GetProgramInfoLog(p, INFO_LOG_MAX, nullptr, log);
        psx_log("GL program link failed: %s", log);
        return 0;
    }
    return p;
}

int make_fbo(GLuint* fbo, GLuint colour_tex, GLuint depth_stencil_rb)
{
    gl.GenFramebuffers(1, fbo);
    gl.BindFramebuffer(GL_FRAMEBUFFER, *fbo);
    gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour_tex, 0);
    if (depth_stencil_rb != 0) {
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth_stencil_rb);
    }
    const GLenum status = gl.CheckFramebufferStatus(GL_FRAMEBUFFER);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        psx_log("GL FBO incomplete (0x%X)", unsigned(status));
        return 0;
    }
    return 1;
}

void clear_target(GLuint fbo)
{
    gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
    gl.Disable(GL_SCISSOR_TEST);
    gl.StencilMask(0xFF);
    gl.ClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    gl.ClearStencil(0);
    gl.Clear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

GLuint make_texture(GLint internal_format, int w, int h, GLenum format, GLenum type)
{
    GLuint t = 0;
    gl.GenTextures(1, &t);
    gl.BindTexture(GL_TEXTURE_2D, t);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    if (w > 0 && h > 0) {
        gl.TexImage2D(GL_TEXTURE_2D, 0, internal_format, w, h, 0, format, type, nullptr);
    }
    gl.BindTexture(GL_TEXTURE_2D, 0);
    return t;
}

int build_present_programs()
{
    for (int f = 0; f < PRESENT_FILTERS; ++f) {
        for (int k = 0; k < 2; ++k) {
            s_present_progs[f][k] = PresentProgram{};
            s_present_tried[f][k] = false;
        }
    }
    for (int k = 0; k < 2; ++k) {
        s_interp_progs[k] = InterpProgram{};
        s_interp_tried[k] = false;
    }
    // The plain programs without scanlines now; the others when a present first asks for them.
    return build_present_variant(PRESENT_PLAIN, false) && build_interp_variant(false) ? 1 : 0;
}

const PresentProgram& present_program(int filter, bool scanlines)
{
    const int f = filter < 0 || filter >= PRESENT_FILTERS ? PRESENT_PLAIN : filter;
    if (s_present_progs[f][scanlines].prog == 0 && !s_present_tried[f][scanlines]) {
        build_present_variant(f, scanlines);
    }
    return s_present_progs[f][scanlines].prog != 0 ? s_present_progs[f][scanlines]
                                                   : s_present_progs[PRESENT_PLAIN][0];
}

const InterpProgram& interp_program(bool scanlines)
{
    if (s_interp_progs[scanlines].prog == 0 && !s_interp_tried[scanlines]) {
        build_interp_variant(scanlines);
    }
    return s_interp_progs[scanlines].prog != 0 ? s_interp_progs[scanlines] : s_interp_progs[0];
}

void set_xform_defaults(GLuint prog, const XformUniforms& u, float shift)
{
    gl.UseProgram(prog);
    gl.Uniform1f(u.xscale, 1.0f);
    gl.Uniform1f(u.xcenter, 0.0f);
    gl.Uniform1f(u.shift, shift);
    gl.Uniform1f(u.xoff, 0.0f);
    gl.Uniform1f(u.xhalf, 512.0f);
}

const TexProgram& tex_program(int filter)
{
    const int f = filter != 0 ? 1 : 0;
    if (s_tex_progs[f].prog == 0 && !s_tex_tried[f]) {
        build_tex_variant(f);
    }
    return s_tex_progs[f].prog != 0 ? s_tex_progs[f] : s_tex_progs[0];
}

int build_draw_programs()
{
    for (int f = 0; f < 2; ++f) {
        s_tex_progs[f] = TexProgram{};
        s_tex_tried[f] = false;
    }
    // The nearest textured program now, the filtering one when a batch first asks for it.
    if (!build_tex_variant(0)) {
        return 0;
    }
    s_tex_prog = s_tex_progs[0];
    const GLuint geo = build_program_ex(GEO_VS, GEO_FS, 0);
    const GLuint blit = build_program_ex(BLIT_VS, BLIT_FS, 0);
    const GLuint pack = build_program_ex(FULLSCREEN_VS, PACK_FS, 0);
    const GLuint stencil = build_program_ex(FULLSCREEN_VS, STENCIL_FS, 0);
    if (geo == 0 || blit == 0 || pack == 0 || stencil == 0) {
        return 0;
    }
    s_geo_prog = {geo, xform_uniforms(geo)};
    s_blit_prog = {blit,
                   gl.GetUniformLocation(blit, "u_src"),
                   gl.GetUniformLocation(blit, "u_stp_pass"),
                   gl.GetUniformLocation(blit, "u_maskset"),
                   gl.GetUniformLocation(blit, "u_src_div"),
                   gl.GetUniformLocation(blit, "u_src_off"),
                   gl.GetUniformLocation(blit, "u_shift")};
    s_pack_prog = {pack, gl.GetUniformLocation(pack, "u_hr"), gl.GetUniformLocation(pack, "u_scale")};
    s_stencil_prog = {stencil, gl.GetUniformLocation(stencil, "u_src")};
    return 1;
}

}  // namespace gl_impl
