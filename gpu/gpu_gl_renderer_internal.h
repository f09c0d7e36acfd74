// The OpenGL renderer's state and routines, shared by its own files only.
//
// Files: gpu_gl_renderer.cpp (context, targets, backend table, scale and filter),
// gpu_gl_renderer_programs.cpp (shader sources, program and framebuffer building),
// gpu_gl_renderer_draw.cpp (draw state, blending, mask bit, untextured primitives),
// gpu_gl_renderer_vram.cpp (VRAM authority, uploads, pack, read-back, fills, copies, CPU writes),
// gpu_gl_renderer_present.cpp (presentation), gpu_gl_renderer_interp.cpp (frame blending, bezel,
// scanlines), gpu_gl_renderer_diag.cpp (coherence and present rings, comparisons, read-outs),
// gpu_gl_renderer_tex.cpp (textured primitives), gpu_gl_renderer_wide.cpp (native-wide surfaces).
//
// Conventions: every drawing step leaves the GL state as it found it (blending off with add
// equations, stencil and scissor tests off, colour writes on, no program, vertex array or
// framebuffer bound); VRAM row 0 is the first row of every target (nothing is flipped).
#pragma once

#include <cstdint>

#include "gpu/gpu_gl_api.h"

struct SDL_Window;

namespace gl_impl {

inline constexpr int VRAM_W = 1024, VRAM_H = 512;
inline constexpr int WIDE_SLOTS = 4;
inline constexpr int UP_MAX_RECTS = 16;
inline constexpr int FLAT_BATCH_VERTS = 8190;  // 2730 triangles
inline constexpr int FLAT_VERTEX_FLOATS = 6;   // x, y, r, g, b, a
inline constexpr int TEX_VERTEX_FLOATS = 20;   // the textured record, 10 attributes
inline constexpr int COH_RING = 65536;
inline constexpr int PRES_RING = 4096;
inline constexpr int PRESENT_BANDS = 32;       // 16 rows each; bit j of a band: columns 16j..16j+15

// ---- context (gpu_gl_renderer.cpp) ----
extern SDL_Window* s_win;
extern void* s_ctx;  // SDL_GLContext; null without a context
extern int s_raster_ok;
extern int s_req_scale, s_scale;
extern int s_tex_filter;
extern int s_swap_interval;
extern uint16_t* s_vram;
extern uint8_t* s_conv;  // 1024 x 512 x 4 bytes of staging

// Render targets and vertex arrays.
extern GLuint s_hr_fbo, s_hr_tex, s_hr_rb;
extern GLuint s_scratch_fbo, s_scratch_tex;
extern GLuint s_up_tex;
extern GLuint s_raw_fbo, s_raw_tex;
extern GLuint s_geo_vao, s_geo_vbo, s_tex_vao, s_tex_vbo, s_blit_vao, s_blit_vbo, s_empty_vao;

// ---- programs and their uniform locations (gpu_gl_renderer_programs.cpp) ----
// The vertex transform shared by the flat and textured programs (wide placement included).
struct XformUniforms {
    GLint shift, xoff, xhalf, xscale, xcenter;
};
struct GeoProgram {
    GLuint prog;
    XformUniforms x;
};
struct TexProgram {
    GLuint prog;
    XformUniforms x;
    GLint vram, semipass, semimode, twin, maskset;
};
struct BlitProgram {
    GLuint prog;
    GLint src, stp_pass, maskset, src_div, src_off, shift;
};
struct PackProgram {
    GLuint prog;
    GLint hr, scale;
};
struct StencilProgram {
    GLuint prog;
    GLint src;
};
// Scanline inputs (-1 in a program built without scanlines).
struct ScanlineUniforms {
    GLint strength, lines, scale;
};
// Sampling of the present programs: the texture's own filtering, sharp bilinear, bicubic.
enum PresentFilter { PRESENT_PLAIN = 0, PRESENT_SHARP = 1, PRESENT_BICUBIC = 2 };
inline constexpr int PRESENT_FILTERS = 3;
struct PresentProgram {
    GLuint prog;
    GLint tex, uv_rect, tex_size, sharp_scale;
    ScanlineUniforms scan;
};
struct InterpProgram {
    GLuint prog;
    GLint prev, curr, alpha, blend_mode, uv_rect;
    ScanlineUniforms scan;
};
extern GeoProgram s_geo_prog;
// The textured program of the batch being drawn: one of s_tex_progs, by texture filtering (off,
// on; a name of 0 is not built yet).
extern TexProgram s_tex_prog;
extern TexProgram s_tex_progs[2];
extern BlitProgram s_blit_prog;
extern PackProgram s_pack_prog;
extern StencilProgram s_stencil_prog;
// The present programs by filter and scanlines (off, on), and the frame-blending programs by
// scanlines; a name of 0 is not built (yet).
extern PresentProgram s_present_progs[PRESENT_FILTERS][2];
extern InterpProgram s_interp_progs[2];

// Shader or 0 (the info log is logged); program or 0; 1 when the framebuffer is complete.
GLuint compile_shader(GLenum stage, const char* source);
GLuint build_program_ex(const char* vertex_source, const char* fragment_source, int dual_source);
int make_fbo(GLuint* fbo, GLuint colour_tex, GLuint depth_stencil_rb);
// The whole framebuffer to transparent black, stencil 0.
void clear_target(GLuint fbo);
// A 2D texture with nearest filtering and clamp-to-edge wrapping, storage of w x h (no data).
GLuint make_texture(GLint internal_format, int w, int h, GLenum format, GLenum type);
// The plain present and frame-blending programs without scanlines / the five drawing programs (the
// textured one without filtering), with their uniform locations; every other variant is
// forgotten. 1 when all were built.
int build_present_programs();
int build_draw_programs();
// The variant asked for, built on its first use; the plain program without scanlines when it
// cannot be built.
const PresentProgram& present_program(int filter, bool scanlines);
const InterpProgram& interp_program(bool scanlines);
// The textured program for texture filtering off (0) or on, built (with the transform's defaults)
// on its first use; the one without filtering when it cannot be built.
const TexProgram& tex_program(int filter);
// The transform's uniforms of a program at rest: no stretch, no wide offset, the scale's shift.
// Leaves the program in use.
void set_xform_defaults(GLuint prog, const XformUniforms& u, float shift);
// u_shift for the internal scale: just under half a target pixel, in VRAM pixels.
inline float shift_for_scale(int s) { return 0.5f / float(s) - 0.015625f; }

// ---- draw state, blending, mask bit, untextured primitives (gpu_gl_renderer_draw.cpp) ----
extern int s_semi_en, s_semi_mode;
extern int s_mask_set, s_mask_check;
extern int s_tw_mask_x, s_tw_mask_y, s_tw_off_x, s_tw_off_y;
extern int s_mod_r, s_mod_g, s_mod_b, s_mod_raw;
extern int s_area_x1, s_area_y1, s_area_x2, s_area_y2;
extern int s_pc_valid;
extern float s_pc_x[3], s_pc_y[3];
extern int s_pq_valid;
extern float s_pq[3];
extern int s_stencil_valid;

// Every shadow back to its initial value (the software twin resets its own).
void draw_state_reset();
// The mode of the next primitive: the semi-transparency mode when enabled, else -1 (opaque).
inline int prim_semi_mode() { return s_semi_en ? (s_semi_mode & 3) : -1; }
// Blending on with the console's mode (0 B/2+F/2, 1 B+F, 2 B-F, 3 B+F/4); the alpha channel
// always takes the fragment's (the mask bit).
void apply_psx_blend(int mode);
// Blending for a primitive's mode: off for -1.
void apply_prim_blend(int mode);
// Stencil test on, write mask 1, for a draw that writes mask bit m under the current mask check.
void apply_stencil_rule(int m);
// Binds the scaled framebuffer, full viewport, scissor on (to the draw area x S when area != 0).
void hr_begin(int area);
// Back to the conventional state.
void restore_state();
// Stencil bit 0 of the target := (alpha >= 0.5), through the scratch framebuffer.
void rebuild_target_stencil(GLuint fbo, int width, int height);
void flush_flat_batch();

// ---- VRAM authority (gpu_gl_renderer_vram.cpp) ----
extern int s_cpu_auth_dual;
extern int s_gpu_dirty;
struct UpRect {
    int32_t x1, y1, x2, y2;  // inclusive
};
extern UpRect s_up_rects[UP_MAX_RECTS];
extern int s_up_nrects;
struct VramBox {
    int32_t x1, y1, x2, y2, valid;  // inclusive
};
extern VramBox s_pack_dirty;
extern VramBox s_d24_skip_fb;
extern int s_depth24_skip_up;
extern uint64_t s_rt_up_diag[6];  // flushes, rectangles, pixels, conversion / upload / blit ticks
extern uint64_t s_scene_prims;

// Queue CPU-written VRAM for the GPU: an inclusive rectangle / a block transfer that wraps.
void up_add(int x1, int y1, int x2, int y2);
void up_add_transfer(int x, int y, int w, int h);
// Only when ready and the list is not empty.
void flush_cpu_upload();
// When ready and anything is queued.
void flush_uploads_if_pending();
// Scaled framebuffer down to the raw mirror over the pack box (only when it is valid).
void pack_flush();
void pack_box_merge(int x1, int y1, int x2, int y2);
// The whole raw mirror read back into `vram`.
void ensure_cpu();
// Before a CPU read: a read-back when the GPU image is newer (except in dual-raster mode).
void read_guard();
// Whether an operation runs its software twin first: in dual-raster mode and before the pipeline
// is ready. In dual-raster mode the CPU writes still queued reach the GPU now, before the twin
// changes `vram` under them: an upload taken afterwards would carry the operation's own result
// onto the GPU, and GL would then blend or copy it a second time.
bool software_twin_first();
// A primitive's bounding box (three points) into the pack box, the GPU-newer flag and a record.
void mark_prim_dirty(const int xs[3], const int ys[3]);
// A coherence record (gpu_gl_renderer_diag.cpp); kinds 1, 2, 4 and 5 also set present tiles.
void coh_record(int kind, int x1, int y1, int x2, int y2);
void depth24_upload_policy();
void depth24_mark_scanout_band();
// The bookkeeping of a fresh pipeline: nothing packed or dirty, the whole of VRAM queued.
void authority_reset();

// ---- presentation (gpu_gl_renderer_present.cpp) ----
extern uint64_t s_present_dirty[PRESENT_BANDS];
extern uint64_t s_probe_dirty_marks;
extern uint64_t s_probe_skip, s_probe_swap;
extern int s_aspect_num, s_aspect_den;
extern int s_last_present_path;
extern int s_force_present_remaining;
extern int s_present_w, s_present_h;
// What the last present showed, for presenting it again: nothing, a copy of its picture in the
// hold texture, the CPU frame still in the present texture, a black frame.
enum HoldKind { HOLD_NONE = 0, HOLD_COPY = 1, HOLD_CPU_FRAME = 2, HOLD_BLACK = 3 };
extern int s_hold_kind;
extern GLuint s_present_tex, s_present_vao;
extern GLuint s_interp_tex[3];
// Sets the tiles of an inclusive VRAM rectangle (already inside VRAM).
void present_mark_tiles(int x1, int y1, int x2, int y2);
void present_forget_size();
// A fresh pipeline: no last present, every tile dirty.
void present_reset();
// Context gone: CPU frame size, overlay image and held frame forgotten.
void present_release();
// Where the picture goes in a window of win_w x win_h: the largest rectangle of the aspect
// (num:den, or 4:3 when forced or not positive), centred; integer divisions.
struct PresentRect {
    int x, y, w, h;  // GL window coordinates (y from the bottom; the centring makes it symmetric)
    int win_w, win_h;
    bool has_margin() const { return w < win_w || h < win_h; }
};
PresentRect present_content_rect(int win_w, int win_h, int num, int den, bool force_4_3);
// The same for the window's drawable size and the display aspect.
PresentRect present_window_rect(bool force_4_3);
// A CPU frame of a x b pixels inside the content rectangle: short frames (1..191 lines) keep their
// height on a 240-line scale, centred; a visible width below a keeps that share of the width.
PresentRect present_cpu_frame_rect(PresentRect content, int a, int b, int visible_width);
// Overlay scale unit and margin (pixels) for a window height.
struct OsdLayout {
    int unit, margin;
};
OsdLayout osd_layout(int win_h);
// Whether a draw of lines / source height / destination height shows scanlines: they are switched
// on, lines and the source height are positive and the picture is enlarged.
bool present_scanlines_on(int lines, int src_h, int dst_h);
// The scanline inputs of a program built with scanlines.
void present_set_scanline(const ScanlineUniforms& u, int lines, int src_h, int dst_h);
// Texture rectangle (sx, sy, sw, sh) of a tw x th texture into the window viewport (x, y, dw, dh);
// top_down for VRAM-ordered sources, bottom-up for copies of the window.
void present_target_quad(GLuint tex, int tw, int th, int sx, int sy, int sw, int sh, bool linear, int x, int y,
                         int dw, int dh, bool top_down);
// One present draw: the (u0, v0)-(u1, v1) rectangle of the texture on unit 0 over the whole
// viewport; the texture's size and the viewport's scale over it (sharp and bicubic only); the
// scanline inputs as for present_set_scanline.
struct PresentDraw {
    float u0, v0, u1, v1;
    int filter;
    int tex_w, tex_h;
    float scale_x, scale_y;
    int lines, src_h, dst_h;
};
// Leaves program and texture unbound.
void present_draw(const PresentDraw& d);
// The same with the plain program.
void present_draw_plain(float u0, float v0, float u1, float v1, int lines, int src_h, int dst_h);
// Overlay image (0xAARRGGBB, iw x ih) drawn opaque at dw x dh, top-left (x, y) from the window's
// top-left.
void gl_draw_osd_image(const uint32_t* pixels, int iw, int ih, int x, int y, int dw, int dh);
// Overlays, a waiting screenshot, then the buffer swap.
void gl_swap_with_osd();
// The display rectangle (unscaled pixels) of a VRAM-ordered framebuffer into the hold texture,
// with how it was shown (bezel: framed by the bezel artwork where the picture leaves a margin).
// A copy at the internal scale, not of the window: the window's back buffer is costly to read.
void hold_capture_native_fbo(GLuint fbo, int x, int y, int w, int h, bool force_4_3, bool linear, bool bezel);
// The CPU frame in the present texture, as the held CPU frame's settings show it, into the content
// rectangle; the rectangle it took.
PresentRect draw_cpu_frame(const PresentRect& content);

// ---- textured primitives (gpu_gl_renderer_tex.cpp) ----
inline constexpr int TEX_BATCH_VERTS = 8190;  // 2730 triangles
inline constexpr int TEX_FLUSH_REASONS = 7;
// Textured batches drawn; flushes a primitive caused, by reason: 0 semi-transparent primitive,
// 1 opaque after semi-transparent, 2 mask-set, 3 filter, 4 backdrop gate, 5 texture window,
// 6 batch full; textured primitives queued.
extern uint64_t s_batch_total;
extern uint64_t s_batch_reason[TEX_FLUSH_REASONS];
extern uint64_t s_scene_prims_tex;
// One textured triangle as the batch takes it: colours 0xBBGGRR, semi -1 or the mode 0..3,
// limits (u min, v min, u max, v max) or null to derive them; use_precise lets the one-shot
// precise positions and perspective weights apply (rectangles never use them).
struct TexTriangle {
    int xs[3], ys[3], us[3], vs[3];
    uint32_t colours[3];
    uint16_t tpage, clut_x, clut_y;
    int raw, semi;
    const int* limits;
    bool use_precise;
};
// The inclusive limits of one texture axis of a triangle (cs: the three coordinates, raised by
// one when they fall along the screen axis they follow) / of a rectangle from corner c0 to c1.
void tex_uv_limits(const int xs[3], const int ys[3], int cs[3], int* lo, int* hi);
void rect_uv_limits(int c0, int c1, int* lo, int* hi);
void gpu_textured_triangle(const TexTriangle& t);
// Corners (u0, v0) to (u1, v1); a corner pair that runs backwards mirrors the sprite.
void gpu_textured_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x, uint16_t clut_y,
                       uint16_t tpage);
void flush_tex_batch();
// With the textured program, vertex array and the batch's uniforms set: the passes of semi
// (-1 opaque, 0..3 two passes, 4 one dual-source pass).
void tex_batch_draw_passes(int count, int semi);
// Vertices queued for a context that is gone are dropped.
void tex_batch_discard();

// ---- native-wide surfaces (gpu_gl_renderer_wide.cpp) ----
struct WideSlot {
    GLuint fbo, tex, rb;
    int base;  // -1 free
};
extern WideSlot s_wide[WIDE_SLOTS];
extern int g_wide_w, g_wide_off, g_wide_cur_base;
extern GLuint g_wide_cur;
// Batches wholly inside the display area are left to the centre copy at present time.
extern bool s_wide_fast;
// Set while a full-width flat rectangle goes into the flat batch: that flush is not mirrored.
extern int s_wide_suppress;
// The gate of the draw being mirrored (0 none, 1 stretch, 2 textured edges).
extern int s_bd_gate;
extern uint32_t s_ws_ablate;
// Primitives marked and stretched draws since the last present; the clear x published per present.
extern int s_bdg_prims, s_bdg_applied, s_bdg_clearx;
// Context made or gone: every slot forgotten (their names died with the old context).
void wide_reset();
// The slot of a base (never created here), or null.
const WideSlot* wide_slot_of(int base);
// The display area of the scaled framebuffer into the centre of a surface (wide fast mode only).
void wide_blit_center(const WideSlot& slot, int base);
// After a flat-batch flush or a line drew into the scaled framebuffer, with its program, vertex
// array, blending and stencil still set: the same vertices into the current wide surface.
void wide_mirror_flat(GLenum mode, int count, const float* verts);
// After a textured batch drew into the scaled framebuffer, with its program, vertex array and
// uniforms still set: the same passes into the current wide surface.
void wide_mirror_tex(const float* verts, int count, int semi, int gate);
// The backdrop gate of a textured primitive (0 no stretch, 1 stretch, 2 textured edges).
int tex_backdrop_gate(const int xs[3]);
// Whether a flat rectangle from x, w wide covers the whole display width of the current surface.
bool wide_rect_spans_display(int x, int w);
// Six flat vertices (wide x 0..width, the rectangle's rows) drawn over the whole current surface.
void wide_draw_full_width(const float* verts, int semi);

// ---- diagnostics (gpu_gl_renderer_diag.cpp) ----
// PSX_GL_PRESENT_PROBE, read once (-1 unread).
extern int s_pres_probe_switch;
// PSX_RUNTIME_PERF_DIAG for the upload statistics, read once (-1 unread).
extern int s_perf_diag;
// A present into the ring: path 0 vram, 1 wide, 2 cpu, 3 blank, 4 interp; the source rectangle
// and the destination in window pixels from the bottom-left. Call after drawing, before the swap.
void pres_record(int path, int sx, int sy, int sw, int sh, int dx, int dy, int dw, int dh);
// Backdrop-gate counters and the wide target published for the debug server, once per present.
void present_latch_diag();

// ---- frame blending, bezel, scanlines (gpu_gl_renderer_interp.cpp) ----
void interp_reset_history();
// A context, blending enabled and not suspended.
bool interp_active();
// A capture of rectangle (x, y, w, h) (unscaled pixels) of a VRAM-ordered framebuffer; path 0 the
// scaled framebuffer, 1 a wide surface.
void interp_capture(GLuint fbo, int x, int y, int w, int h, bool linear, bool force_4_3, int path);
// The mixture of the captures on units 0 (previous) and 1 (newest) at alpha, linear or
// change-adaptive, over the whole viewport; scanlines as for present_set_scanline. Leaves program
// and textures unbound.
void interp_draw_mix(float alpha, bool adaptive, int lines, int src_h, int dst_h);
// Presents the blended frames of this guest frame at their times and waits for its end.
void interp_present_source_interval();
// The bezel artwork stretched over the whole window.
void present_bezel(int win_w, int win_h);
// Context gone: capture textures, bezel and history forgotten.
void interp_release();

// ---- backend operations of GL_BACKEND defined outside gpu_gl_renderer.cpp, in slot order ----
void glb_set_semi_transparency(int enabled, int mode);
void glb_set_mask_bits(int set, int check);
void glb_set_texture_window(uint32_t window);
void glb_set_color_modulation(int r, int g, int b, int raw);
int glb_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
int glb_set_perspective_triangle(int valid, float q0, float q1, float q2);
void glb_fill_rect(int x, int y, int w, int h, uint16_t colour);
void glb_copy_rect(int src_x, int src_y, int dst_x, int dst_y, int w, int h);
void glb_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour);
void glb_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                               uint16_t c2);
void glb_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                int u2, int v2, uint16_t clut_x, uint16_t clut_y, uint16_t tpage);
void glb_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                       uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, uint16_t clut_x,
                                       uint16_t clut_y, uint16_t tpage, int raw);
void glb_draw_flat_rect(int x, int y, int w, int h, uint16_t colour);
void glb_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y,
                            uint16_t tpage);
void glb_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                   uint16_t clut_y, uint16_t tpage);
void glb_draw_line(int x0, int y0, int x1, int y1, uint16_t colour);
void glb_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
int glb_render_display(uint32_t* dst, int pitch, int x, int y, int w, int h);
int glb_render_display_hires(uint32_t* dst, int pitch, int x, int y, int w, int h);
void glb_vram_write(int x, int y, uint16_t word);
uint16_t glb_vram_read(int x, int y);
void glb_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src);
void glb_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst);
void glb_set_draw_area(int x1, int y1, int x2, int y2);
void glb_get_draw_area(int* x1, int* y1, int* x2, int* y2);
void glb_set_draw_offset(int x, int y);
void glb_wide_configure(int width, int margin);
void* glb_wide_set_target(int base);
void glb_wide_disable_target();
int glb_wide_clear(int base, int y, int h, uint16_t colour);
void glb_wide_clear_margins(int base, int y, int h, uint16_t colour, int sides);
int glb_render_wide_display(uint32_t* dst, int pitch, int base, int y, int rows);
int glb_wide_dump_full(uint32_t* dst, int capacity, int* out_w, int* out_h, int base);

}  // namespace gl_impl
