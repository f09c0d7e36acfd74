// Presentation of the OpenGL renderer: the picture of the display area letterboxed into the
// window (from the scaled framebuffer, a wide surface or a CPU frame), black frames, the held last
// frame, the overlays, screenshots and the swap. Unchanged frames are skipped through the present
// tiles that the drawing side sets.
#include <SDL2/SDL_video.h>

#include <cstdlib>
#include <cstring>

#include "frontend/frame_pacing.h"
#include "frontend/host_osd.h"
#include "frontend/present_shot.h"
#include "frontend/video_pending.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_gl_renderer_internal.h"
#include "runtime/core/latency_ring.h"
#include "savestate/savestate_menu.h"

namespace gl_impl {

// One word for each band of 16 lines, one bit for each column of 16 pixels. present_mark_tiles
// sets bits, and a present clears those of the area it has shown.
uint64_t s_present_dirty[PRESENT_BANDS] = {};
uint64_t s_probe_dirty_marks = 0;
uint64_t s_probe_skip = 0, s_probe_swap = 0;
// Path of the last present: 0 VRAM, 1 wide, 2 CPU frame, 3 black, -1 none. A frame is skipped only
// if the same path showed the last one.
int s_last_present_path = -1;
// Number of coming presents that may not be skipped even if nothing changed.
int s_force_present_remaining = 0;
// Size of the storage behind s_present_tex; zero makes the next CPU frame allocate it again.
int s_present_w = 0, s_present_h = 0;
// Tells gl_renderer_present_hold_last which source to draw again.
int s_hold_kind = HOLD_NONE;
GLuint s_present_tex = 0, s_present_vao = 0;
GLuint s_interp_tex[3] = {};
int s_aspect_num = 4, s_aspect_den = 3;

namespace {

constexpr int FORCED_PRESENTS = 8;

// Area of the last VRAM or wide present as the caller gave it; for a wide one it holds the
// surface's base and width.
int s_last_dx = 0, s_last_dy = 0, s_last_dw = 0, s_last_dh = 0;
uint32_t s_fmv_filter_cfg = 0;
GLuint s_hold_tex = 0, s_hold_fbo = 0;
// Allocated size of the held copy in scaled pixels, unlike s_hold_w and s_hold_h.
int s_hold_tw = 0, s_hold_th = 0;
// The held copy: its size in unscaled pixels, placement, filtering and whether a bezel framed it.
int s_hold_w = 0, s_hold_h = 0;
bool s_hold_force_4_3 = false, s_hold_linear = false, s_hold_bezel = false;
// The held CPU frame (still in s_present_tex): size, filter mode, placement, visible width.
int s_hold_cpu_mode = 0, s_hold_cpu_visible = 0;
bool s_hold_cpu_force_4_3 = false;
// One texture for all overlays, allocated again whenever the next image has another size.
GLuint s_osd_tex = 0;
int s_osd_tw = 0, s_osd_th = 0;

void mark_all_tiles() { std::memset(s_present_dirty, 0xFF, sizeof s_present_dirty); }

// Bits c1 to c2, both included, for 0 <= c1 <= c2 <= 63. Columns 2 to 4 give three ones shifted by
// two, 0x1C.
uint64_t column_bits(int c1, int c2)
{
    // A full row is a case of its own because shifting a 64-bit value by 64 is undefined.
    return (c2 - c1 >= 63) ? ~uint64_t(0) : (((uint64_t(1) << (c2 - c1 + 1)) - 1) << c1);
}

// An area with inclusive corners, so a single pixel has x0 equal to x1.
struct Clamped {
    int x0, y0, x1, y1;
    bool empty() const { return x0 > x1 || y0 > y1; }
};

// Cuts the area to VRAM: x -8 with width 24 becomes 0 to 15. A width or height of zero, or an area
// wholly outside, comes out as empty.
Clamped clamp_to_vram(int x, int y, int w, int h)
{
    return {x < 0 ? 0 : x, y < 0 ? 0 : y, x + w - 1 > VRAM_W - 1 ? VRAM_W - 1 : x + w - 1,
            y + h - 1 > VRAM_H - 1 ? VRAM_H - 1 : y + h - 1};
}

bool tiles_dirty(const Clamped& c)
{
    if (c.empty()) {
        return false;
    }
    const uint64_t bits = column_bits(c.x0 >> 4, c.x1 >> 4);
    for (int band = c.y0 >> 4; band <= (c.y1 >> 4); ++band) {
        if (s_present_dirty[band] & bits) {
            return true;
        }
    }
    return false;
}

void clear_tiles(const Clamped& c, bool all_columns)
{
    if (c.empty()) {
        return;
    }
    const uint64_t bits = all_columns ? ~uint64_t(0) : column_bits(c.x0 >> 4, c.x1 >> 4);
    for (int band = c.y0 >> 4; band <= (c.y1 >> 4); ++band) {
        s_present_dirty[band] &= ~bits;
    }
}

// What keeps an unchanged frame from being skipped.
bool present_wanted_anyway()
{
    // With vsync pacing or blending the present also does the waiting, so skipping it would let
    // the guest run ahead.
    return host_osd_needs_present() || psx_present_vsync_owns_cadence() || interp_active();
}

// Called once after each present that showed a new picture; skipped frames and held frames don't
// use up the count.
void lower_force()
{
    if (s_force_present_remaining > 0) {
        --s_force_present_remaining;
    }
}

// Both callers run this before they test the tiles, so drawing that is still queued reaches the
// framebuffer before it is judged, shown or copied.
void flush_before_present()
{
    flush_flat_batch();
    flush_tex_batch();
    flush_uploads_if_pending();
}

// The window framebuffer, no scissor, the whole window as viewport; cleared to opaque black when
// the content leaves a margin (or always).
void begin_window(const PresentRect& r, bool always_clear)
{
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    // A clear obeys the scissor, so one left over from drawing would keep part of the window
    // uncleared.
    gl.Disable(GL_SCISSOR_TEST);
    gl.Viewport(0, 0, r.win_w, r.win_h);
    if (always_clear || r.has_margin()) {
        gl.ClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        gl.Clear(GL_COLOR_BUFFER_BIT);
    }
}

// Leaves the texture bound on the active unit; present_draw relies on that.
void set_filter(GLuint tex, bool linear)
{
    gl.BindTexture(GL_TEXTURE_2D, tex);
    const GLint f = linear ? GL_LINEAR : GL_NEAREST;
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
}

// Allocates only when the size changes, since a copy is held at every VRAM and wide present.
void hold_ensure_tex(int w, int h)
{
    if (s_hold_tex == 0) {
        s_hold_tex = make_texture(GL_RGBA8, 0, 0, GL_RGBA, GL_UNSIGNED_BYTE);
        gl.GenFramebuffers(1, &s_hold_fbo);
        s_hold_tw = s_hold_th = 0;
    }
    if (w != s_hold_tw || h != s_hold_th) {
        gl.BindTexture(GL_TEXTURE_2D, s_hold_tex);
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        gl.BindTexture(GL_TEXTURE_2D, 0);
        gl.BindFramebuffer(GL_FRAMEBUFFER, s_hold_fbo);
        gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s_hold_tex, 0);
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        s_hold_tw = w;
        s_hold_th = h;
    }
}

}  // namespace

// The largest num:den rectangle centred in the window. For 4:3 in 1920x1080 the full height would
// be 1440, too tall, so the width becomes 1440 with x at 240. In 1080x1920 the height is 810 with
// y at 555.
PresentRect present_content_rect(int win_w, int win_h, int num, int den, bool force_4_3)
{
    if (force_4_3 || num <= 0 || den <= 0) {
        num = 4;
        den = 3;
    }
    PresentRect r{0, 0, win_w, win_h, win_w, win_h};
    // Multiplied in 64 bits so that large aspect numbers can't overflow.
    const int full_h = int(int64_t(win_w) * den / num);
    if (win_h < full_h) {
        r.w = int(int64_t(win_h) * num / den);
        r.h = win_h;
        r.x = (win_w - r.w) / 2;
    } else {
        r.h = full_h;
        r.y = (win_h - full_h) / 2;
    }
    return r;
}

// Asks for the drawable size in pixels on each call, so a resize is followed without notice. It
// can differ from the window size on high-density displays.
PresentRect present_window_rect(bool force_4_3)
{
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(s_win, &w, &h);
    return present_content_rect(w, h, s_aspect_num, s_aspect_den, force_4_3);
}

// Fits a frame of a by b pixels into the content rectangle by shrinking it for short frames and
// for frames only partly visible in width.
PresentRect present_cpu_frame_rect(PresentRect r, int a, int b, int visible_width)
{
    // Short frames keep their share of 240 lines instead of filling the height. With 160 lines in
    // a rectangle 1080 high, t is 720 and y moves down by 180.
    if (b >= 1 && b <= 191) {
        int t = int(int64_t(b) * r.h / 240);
        t = t < 1 ? 1 : t;
        r.y += (r.h - t) / 2;
        r.h = t;
    }
    // The left edge stays where it is and only the width shrinks: 300 visible of 320 in a width of
    // 1440 gives 1350.
    if (visible_width >= 1 && visible_width < a) {
        const int cw = int(int64_t(visible_width) * r.w / a);
        r.w = cw < 1 ? 1 : cw;
    }
    return r;
}

OsdLayout osd_layout(int win_h)
{
    // One unit for each full 480 lines of window height, between 1 and 8. A height of 1080 gives
    // unit 2 and margin 16.
    const int u = win_h < 480 ? 1 : (win_h > 4319 ? 8 : win_h / 480);
    return {u, 8 * u};
}

bool present_scanlines_on(int lines, int src_h, int dst_h)
{
    // Up to the source's own height they fade to nothing.
    return gl_renderer_get_scanlines(nullptr) && lines > 0 && src_h > 0 && dst_h > src_h;
}

// A negative location means that the program lacks the uniform. The scale is window pixels per
// source line, so 240 lines shown 720 high give 3.
void present_set_scanline(const ScanlineUniforms& u, int lines, int src_h, int dst_h)
{
    float strength = 0.0f;
    gl_renderer_get_scanlines(&strength);
    if (u.strength >= 0) {
        gl.Uniform1f(u.strength, strength);
    }
    if (u.lines >= 0) {
        gl.Uniform1f(u.lines, float(lines));
    }
    if (u.scale >= 0 && src_h > 0) {
        gl.Uniform1f(u.scale, float(dst_h) / float(src_h));
    }
}

// Draws part of a texture into a window rectangle. The source numbers are used only as shares of
// the texture size, so unscaled ones also suit a scaled texture, as long as all use the same unit.
void present_target_quad(GLuint tex, int tw, int th, int sx, int sy, int sw, int sh, bool linear, int x, int y,
                         int dw, int dh, bool top_down)
{
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.Viewport(x, y, dw, dh);
    gl.ActiveTexture(GL_TEXTURE0);
    set_filter(tex, linear);
    // Half a texel inward on each side, so that linear filtering doesn't pull in what lies next to
    // the area. 320 of 1024 run from 0.5/1024 to 319.5/1024.
    const float ul = (float(sx) + 0.5f) / float(tw), ur = (float(sx + sw) - 0.5f) / float(tw);
    const float va = (float(sy) + 0.5f) / float(th), vb = (float(sy + sh) - 0.5f) / float(th);
    if (top_down) {
        // The line count covers the full texture height, as the coordinates do, while the two
        // heights decide whether scanlines show at all.
        present_draw_plain(ul, va, ur, vb, th, sh, dh);
    } else {
        present_draw_plain(ul, vb, ur, va, 0, 0, 0);
    }
}

// Draws the texture bound on unit 0 into the current viewport. It is unbound afterwards, so every
// draw has to bind its own again.
void present_draw(const PresentDraw& d)
{
    // Decides both the program variant and whether its scanline uniforms are set; the two must
    // agree.
    const bool scanlines = present_scanlines_on(d.lines, d.src_h, d.dst_h);
    const PresentProgram& p = present_program(d.filter, scanlines);
    gl.UseProgram(p.prog);
    gl.Uniform1i(p.tex, 0);
    if (p.tex_size >= 0) {
        gl.Uniform2f(p.tex_size, float(d.tex_w), float(d.tex_h));
    }
    if (p.sharp_scale >= 0) {
        gl.Uniform2f(p.sharp_scale, d.scale_x, d.scale_y);
    }
    if (scanlines) {
        present_set_scanline(p.scan, d.lines, d.src_h, d.dst_h);
    }
    gl.Uniform4f(p.uv_rect, d.u0, d.v0, d.u1, d.v1);
    gl.BindVertexArray(s_present_vao);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    gl.BindVertexArray(0);
    gl.UseProgram(0);
    gl.BindTexture(GL_TEXTURE_2D, 0);
}

void present_draw_plain(float u0, float v0, float u1, float v1, int lines, int src_h, int dst_h)
{
    PresentDraw d{};
    d.u0 = u0;
    d.v0 = v0;
    d.u1 = u1;
    d.v1 = v1;
    d.lines = lines;
    d.src_h = src_h;
    d.dst_h = dst_h;
    present_draw(d);
}

// Uploads an overlay and draws it over the window's picture. The position counts from the top left
// of the window.
void gl_draw_osd_image(const uint32_t* pixels, int iw, int ih, int x, int y, int dw, int dh)
{
    int win_w = 0, win_h = 0;
    SDL_GL_GetDrawableSize(s_win, &win_w, &win_h);
    if (pixels == nullptr || iw <= 0 || ih <= 0 || s_present_progs[PRESENT_PLAIN][0].prog == 0 || win_w <= 0 || win_h <= 0) {
        return;
    }
    if (s_osd_tex == 0) {
        s_osd_tex = make_texture(GL_RGBA8, 0, 0, GL_RGBA, GL_UNSIGNED_BYTE);
        s_osd_tw = s_osd_th = 0;
    }
    gl.BindTexture(GL_TEXTURE_2D, s_osd_tex);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (iw == s_osd_tw && ih == s_osd_th) {
        gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, iw, ih, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    } else {
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, iw, ih, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
        s_osd_tw = iw;
        s_osd_th = ih;
    }
    gl.BindTexture(GL_TEXTURE_2D, 0);
    // At the right and bottom edges the target shrinks while the whole image is still drawn, so it
    // is squeezed and not cut.
    if (dw > win_w - x) {
        dw = win_w - x;
    }
    if (dh > win_h - y) {
        dh = win_h - y;
    }
    if (dw <= 0 || dh <= 0) {
        return;
    }
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    // Tests and blending left on by earlier drawing would hide or mix the overlay; with blending
    // off its pixels replace what is below.
    gl.Disable(GL_SCISSOR_TEST);
    gl.Disable(GL_STENCIL_TEST);
    gl.Disable(GL_DEPTH_TEST);
    gl.Disable(GL_BLEND);
    gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    // GL counts from the bottom: y 16 and height 100 in a window of 1080 become 964.
    gl.Viewport(x, win_h - y - dh, dw, dh);
    gl.ActiveTexture(GL_TEXTURE0);
    set_filter(s_osd_tex, false);
    present_draw_plain(0.0f, 0.0f, 1.0f, 1.0f, 0, 0, 0);
}

namespace {

// Reads the finished picture back when a screenshot was asked for. It has to run before the swap,
// after which the back buffer is undefined.
void take_screenshot(int win_w, int win_h)
{
    char path[PRESENT_SHOT_PATH_MAX];
    if (!present_shot_take(path, sizeof path)) {
        return;
    }
    // Stays 0 if memory runs out; present_shot_done is told the result either way, so a request
    // that was taken is always answered.
    int ok = 0;
    const size_t row = size_t(win_w) * 3;
    uint8_t* rgb = win_w > 0 && win_h > 0 ? static_cast<uint8_t*>(std::malloc(row * size_t(win_h))) : nullptr;
    uint8_t* tmp = rgb != nullptr ? static_cast<uint8_t*>(std::malloc(row)) : nullptr;
    if (rgb != nullptr && tmp != nullptr) {
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        // Rows of three-byte pixels need not end on a multiple of four, and padding would break
        // the row size used below.
        gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
        gl.ReadPixels(0, 0, win_w, win_h, GL_RGB, GL_UNSIGNED_BYTE, rgb);
        gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
        // The window's rows run bottom-up; the file's top-down.
        for (int a = 0, b = win_h - 1; a < b; ++a, --b) {
            std::memcpy(tmp, rgb + size_t(a) * row, row);
            std::memcpy(rgb + size_t(a) * row, rgb + size_t(b) * row, row);
            std::memcpy(rgb + size_t(b) * row, tmp, row);
        }
        ok = present_shot_write_png(path, rgb, win_w, win_h);
    }
    std::free(tmp);
    std::free(rgb);
    present_shot_done(ok);
}

}  // namespace

// Every present ends here. The overlays are drawn from back to front: messages, volume, rewind
// strip, and the savestate menu over the whole window.
void gl_swap_with_osd()
{
    int win_w = 0, win_h = 0;
    SDL_GL_GetDrawableSize(s_win, &win_w, &win_h);
    // Without the plain program or a window area the overlays are left out, but the swap still
    // takes place.
    if (s_present_progs[PRESENT_PLAIN][0].prog != 0 && win_w > 0 && win_h > 0) {
        const OsdLayout o = osd_layout(win_h);
        const uint32_t* px = nullptr;
        int iw = 0, ih = 0;
        if (host_osd_image(&px, &iw, &ih) && px != nullptr) {
            gl_draw_osd_image(px, iw, ih, o.margin, o.margin, iw * o.unit, ih * o.unit);
        }
        if (host_osd_volume_image(&px, &iw, &ih) && px != nullptr) {
            const int w = iw * o.unit, h = ih * o.unit;
            // Placed at the right edge, or at the left margin if the window is too narrow. A width
            // of 64 in 1920 with margin 16 gives x 1840.
            const int x = win_w - w - o.margin >= o.margin ? win_w - w - o.margin : o.margin;
            const int y = h <= win_h ? (win_h - h) / 2 : o.margin;
            gl_draw_osd_image(px, iw, ih, x, y, w, h);
        }
        if (video_pending::psx_rewind_overlay_image(&px, &iw, &ih) && px != nullptr && ih > 0) {
            // The strip grows with the window, but if that would give fewer than 8 pixels it keeps
            // its own height. An image 96 high in a window of 1080 becomes 216.
            const int g = int64_t(win_h) * ih < 3840 ? ih : int(int64_t(win_h) * ih / 480);
            // A slide of 0 puts the top at the window's lower edge, and larger values raise it. At
            // 0.5 a strip of 216 starts at 972.
            const int top = win_h - int(double(g) * video_pending::psx_rewind_slide() + 0.5);
            gl_draw_osd_image(px, iw, ih, 0, top, win_w, g);
        }
        if (psx_savestate_menu_overlay_image(&px, &iw, &ih) && px != nullptr) {
            gl_draw_osd_image(px, iw, ih, 0, 0, win_w, win_h);
        }
    }
    host_osd_present_done();
    take_screenshot(win_w, win_h);
    SDL_GL_SwapWindow(s_win);
}

namespace {

// Latency stamps, swap and its count: the end of every unblended present.
void finish_present()
{
    latency_ring_mark(2);
    gl_swap_with_osd();
    latency_ring_mark(3);
    ++s_probe_swap;
}

}  // namespace

// Keeps a copy of the shown area, because the guest goes on drawing into the source. An empty area
// leaves the earlier held frame in place.
void hold_capture_native_fbo(GLuint fbo, int x, int y, int w, int h, bool force_4_3, bool linear, bool bezel)
{
    const int s = s_scale;
    if (w <= 0 || h <= 0) {
        return;
    }
    hold_ensure_tex(w * s, h * s);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, s_hold_fbo);
    gl.BlitFramebuffer(x * s, y * s, (x + w) * s, (y + h) * s, 0, 0, w * s, h * s, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    s_hold_kind = HOLD_COPY;
    s_hold_w = w;
    s_hold_h = h;
    s_hold_force_4_3 = force_4_3;
    s_hold_linear = linear;
    s_hold_bezel = bezel;
}

// Takes size, mode and visible width from the saved state, so that a first present and a later
// held one look the same. The frame must already be in s_present_tex and its size above zero.
PresentRect draw_cpu_frame(const PresentRect& content)
{
    const int a = s_present_w, b = s_present_h, visible_width = s_hold_cpu_visible, mode = s_hold_cpu_mode;
    const PresentRect r = present_cpu_frame_rect(content, a, b, visible_width);
    const bool cropped = visible_width >= 1 && visible_width < a;
    gl.ActiveTexture(GL_TEXTURE0);
    set_filter(s_present_tex, mode != 0);
    gl.Viewport(r.x, r.y, r.w, r.h);
    // With 300 of 320 columns visible this is 0.9375, and the half texel taken off below keeps the
    // hidden column next to it out of the filter.
    const float right = cropped ? float(visible_width) / float(a) : 1.0f;
    PresentDraw d{};
    d.u0 = 0.5f / float(a);
    d.v0 = 0.5f / float(b);
    d.u1 = right - 0.5f / float(a);
    d.v1 = 1.0f - 0.5f / float(b);
    // Modes 0 and 1 both use the plain program and differ in nearest or linear sampling; 2 and 3
    // select programs 1 and 2.
    d.filter = mode >= 2 ? mode - 1 : PRESENT_PLAIN;
    d.tex_w = a;
    d.tex_h = b;
    d.scale_x = float(r.w) / float(a);
    d.scale_y = float(r.h) / float(b);
    d.lines = b;
    d.src_h = b;
    d.dst_h = r.h;
    present_draw(d);
    return r;
}

// Corners are inclusive and must lie inside VRAM, as nothing is clamped here.
void present_mark_tiles(int x1, int y1, int x2, int y2)
{
    const uint64_t bits = column_bits(x1 >> 4, x2 >> 4);
    for (int band = y1 >> 4; band <= (y2 >> 4); ++band) {
        s_present_dirty[band] |= bits;
    }
}

void present_forget_size()
{
    s_present_w = 0;
    s_present_h = 0;
}

// No path matches -1, so the next VRAM or wide present is drawn in full.
void present_reset()
{
    s_last_present_path = -1;
    mark_all_tiles();
}

// Forgets the object names without a GL call. The hold and overlay textures are made again when
// next needed.
void present_release()
{
    present_forget_size();
    s_hold_kind = HOLD_NONE;
    s_present_tex = 0;
    s_present_vao = 0;
    s_hold_tex = s_hold_fbo = 0;
    s_hold_tw = s_hold_th = 0;
    s_osd_tex = 0;
    s_osd_tw = s_osd_th = 0;
    std::memset(s_interp_tex, 0, sizeof s_interp_tex);
    interp_release();
}

}  // namespace gl_impl

using namespace gl_impl;

// Makes everything shown so far count as stale. The held frame goes too, so
// gl_renderer_present_hold_last returns 0 until something new is presented.
void gl_renderer_invalidate_present()
{
    s_last_present_path = -1;
    s_force_present_remaining = FORCED_PRESENTS;
    s_hold_kind = HOLD_NONE;
    interp_reset_history();
    mark_all_tiles();
}

// Shows an area of VRAM, or skips it if the last present showed the same area and no tile in it
// has changed. With blending on it returns only when the guest frame is over.
void gl_renderer_present_vram(int x, int y, int w, int h, bool linear, bool force_4_3)
{
    if (s_ctx == nullptr || !s_raster_ok) {
        return;
    }
    flush_before_present();
    const Clamped c = clamp_to_vram(x, y, w, h);
    if (s_force_present_remaining <= 0 && s_last_present_path == 0 && x == s_last_dx && y == s_last_dy &&
        w == s_last_dw && h == s_last_dh && !tiles_dirty(c) && !present_wanted_anyway()) {
        ++s_probe_skip;
        present_latch_diag();
        return;
    }
    present_latch_diag();
    const PresentRect r = present_window_rect(force_4_3);
    begin_window(r, false);
    // Run after the picture is out, so the tiles count as shown only then and the next call can
    // compare against this area.
    const auto remember = [&] {
        clear_tiles(c, false);
        lower_force();
        s_last_present_path = 0;
        s_last_dx = x;
        s_last_dy = y;
        s_last_dw = w;
        s_last_dh = h;
    };
    if (interp_active() && s_hr_fbo != 0 && w > 0 && h > 0) {
        interp_capture(s_hr_fbo, x, y, w, h, linear, force_4_3, 0);
        // Held before the interval starts, so the newest frame is already available to a hold when
        // the interval is over.
        hold_capture_native_fbo(s_hr_fbo, x, y, w, h, force_4_3, linear, true);
        interp_present_source_interval();
        remember();
        return;
    }
    // Drawn before the picture, because it covers the whole window.
    if (gl_renderer_has_bezel() && r.has_margin()) {
        present_bezel(r.win_w, r.win_h);
    }
    present_target_quad(s_hr_tex, VRAM_W, VRAM_H, x, y, w, h, linear, r.x, r.y, r.w, r.h, true);
    hold_capture_native_fbo(s_hr_fbo, x, y, w, h, force_4_3, linear, true);
    pres_record(0, x, y, w, h, r.x, r.y, r.w, r.h);
    finish_present();
    remember();
    coh_record(8, x, y, x + w - 1, y + h - 1);
}

// Returns 0 when there is no wide surface for this base, so that the caller can present another
// way; 1 means shown or rightly skipped.
int gl_renderer_present_wide_fbo(int base_x, int y, int h, bool linear)
{
    if (s_ctx == nullptr || !s_raster_ok || g_wide_w <= 0) {
        return 0;
    }
    const WideSlot* slot = wide_slot_of(base_x);
    if (slot == nullptr) {
        return 0;
    }
    flush_before_present();
    const int ww = g_wide_w;
    // The test takes in the full width of VRAM, so a change anywhere in these lines brings a new
    // present.
    const Clamped bands = clamp_to_vram(0, y, VRAM_W, h);
    if (s_force_present_remaining <= 0 && s_last_present_path == 1 && base_x == s_last_dx && y == s_last_dy &&
        ww == s_last_dw && h == s_last_dh && !tiles_dirty(bands) && !present_wanted_anyway()) {
        ++s_probe_skip;
        present_latch_diag();
        return 1;
    }
    present_latch_diag();
    const PresentRect r = present_window_rect(false);
    // The centre of the wide picture is the normal 4:3 picture.
    wide_blit_center(*slot, base_x);
    const int s = s_scale;
    begin_window(r, false);
    const auto remember = [&] {
        clear_tiles(bands, true);
        lower_force();
        s_last_present_path = 1;
        s_last_dx = base_x;
        s_last_dy = y;
        s_last_dw = ww;
        s_last_dh = h;
    };
    if (interp_active() && h > 0) {
        interp_capture(slot->fbo, 0, y, ww, h, linear, false, 1);
        hold_capture_native_fbo(slot->fbo, 0, y, ww, h, false, linear, true);
        interp_present_source_interval();
        remember();
        return 1;
    }
    present_target_quad(slot->tex, ww * s, VRAM_H * s, 0, y * s, ww * s, h * s, linear, r.x, r.y, r.w, r.h, true);
    hold_capture_native_fbo(slot->fbo, 0, y, ww, h, false, linear, false);
    pres_record(1, 0, y, ww, h, r.x, r.y, r.w, r.h);
    finish_present();
    remember();
    coh_record(8, 0, y, ww - 1, y + h - 1);
    return 1;
}

// Shows a frame from CPU memory and never skips it. Blending is not used here, and its history is
// dropped so that later captures don't mix with pictures from before.
void gl_renderer_present(const uint32_t* pixels, int a, int b, bool filter, bool force_4_3, int visible_width)
{
    if (s_ctx == nullptr) {
        return;
    }
    interp_reset_history();
    const PresentRect whole = present_window_rect(force_4_3);
    begin_window(whole, true);
    PresentRect r = whole;
    // Black is assumed until a frame has really been uploaded, so missing pixels or an empty size
    // show and hold black.
    s_hold_kind = HOLD_BLACK;
    if (pixels != nullptr && a > 0 && b > 0 && whole.w > 0 && whole.h > 0) {
        gl.ActiveTexture(GL_TEXTURE0);
        gl.BindTexture(GL_TEXTURE_2D, s_present_tex);
        gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
        // The same size reuses the storage; another size has to allocate it.
        if (a == s_present_w && b == s_present_h) {
            gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, a, b, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
        } else {
            gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, a, b, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
            s_present_w = a;
            s_present_h = b;
        }
        s_hold_kind = HOLD_CPU_FRAME;
        // Saved before the draw because draw_cpu_frame reads these values instead of taking
        // arguments.
        s_hold_cpu_mode = filter ? int(s_fmv_filter_cfg) : 0;
        s_hold_cpu_force_4_3 = force_4_3;
        s_hold_cpu_visible = visible_width;
        r = draw_cpu_frame(whole);
    }
    pres_record(2, 0, 0, a, b, r.x, r.y, r.w, r.h);
    finish_present();
    lower_force();
    s_last_present_path = 2;
}

void gl_renderer_present_blank()
{
    if (s_ctx == nullptr) {
        return;
    }
    interp_reset_history();
    const PresentRect r = present_window_rect(false);
    begin_window(r, true);
    s_hold_kind = HOLD_BLACK;
    pres_record(3, 0, 0, 0, 0, 0, 0, r.win_w, r.win_h);
    finish_present();
    lower_force();
    s_last_present_path = 3;
}

// Draws the last picture again, for example after a resize, and returns 0 if there is nothing to
// show. The tiles, last path and forced count stay as they are, so it doesn't disturb the skip
// test.
int gl_renderer_present_hold_last()
{
    if (s_ctx == nullptr || s_win == nullptr || s_hold_kind == HOLD_NONE) {
        return 0;
    }
    int win_w = 0, win_h = 0;
    SDL_GL_GetDrawableSize(s_win, &win_w, &win_h);
    if (win_w <= 0 || win_h <= 0) {
        return 0;
    }
    // Laid out anew for the window as it is now, from the held source.
    if (s_hold_kind == HOLD_COPY && s_hold_tex != 0) {
        const PresentRect r = present_window_rect(s_hold_force_4_3);
        begin_window(r, true);
        if (s_hold_bezel && gl_renderer_has_bezel() && r.has_margin()) {
            present_bezel(r.win_w, r.win_h);
        }
        present_target_quad(s_hold_tex, s_hold_w, s_hold_h, 0, 0, s_hold_w, s_hold_h, s_hold_linear, r.x, r.y, r.w,
                            r.h, true);
    } else if (s_hold_kind == HOLD_CPU_FRAME && s_present_w > 0 && s_present_h > 0) {
        const PresentRect r = present_window_rect(s_hold_cpu_force_4_3);
        begin_window(r, true);
        if (r.w > 0 && r.h > 0) {
            draw_cpu_frame(r);
        }
    } else {
        begin_window(present_content_rect(win_w, win_h, 4, 3, true), true);
    }
    latency_ring_mark(2);
    gl_swap_with_osd();
    latency_ring_mark(3);
    ++s_probe_swap;
    return 1;
}

// Only asks and clears nothing, so it can be called before a present without affecting it.
int gl_renderer_present_rect_dirty(int x, int y, int w, int h)
{
    if (!s_raster_ok || w <= 0 || h <= 0) {
        return 0;
    }
    return tiles_dirty(clamp_to_vram(x, y, w, h)) ? 1 : 0;
}

void gl_renderer_set_display_aspect(int num, int den)
{
    // One bad number replaces both, so 16:0 becomes 4:3 and not 16:3.
    if (num <= 0 || den <= 0) {
        num = 4;
        den = 3;
    }
    s_aspect_num = num;
    s_aspect_den = den;
}

void gl_renderer_set_fmv_filter(uint32_t mode)
{
    // Values above 3 are ignored and the earlier mode stays.
    if (mode <= 3) {
        s_fmv_filter_cfg = mode;
    }
}

void gl_renderer_set_swap_interval(int interval)
{
    s_swap_interval = interval;
    // A negative interval asks for adaptive vsync, which not every driver offers; plain vsync then
    // takes its place and is what gets remembered. Without a context the wish is only stored.
    if (s_ctx != nullptr && SDL_GL_SetSwapInterval(interval) != 0 && interval < 0) {
        SDL_GL_SetSwapInterval(1);
        s_swap_interval = 1;
    }
}

void gl_renderer_set_wide_fast(bool on) { s_wide_fast = on; }
bool gl_renderer_get_wide_fast() { return s_wide_fast; }

// The swaps include held frames but not blended ones, which gl_renderer_interpolation_diag
// reports.
void gl_renderer_present_stats(uint64_t* skipped, uint64_t* swaps)
{
    if (skipped != nullptr) {
        *skipped = s_probe_skip;
    }
    if (swaps != nullptr) {
        *swaps = s_probe_swap;
    }
}
