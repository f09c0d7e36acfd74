// Temporal frame blending of the OpenGL renderer, with the bezel artwork and the scanline settings
// that every present uses. With blending on, the VRAM and wide presents only capture each guest
// frame; this file then shows mixtures of the previous and the newest capture at the display's
// rate and waits for the end of the guest frame, so it owns the present cadence.
#include <cstdio>

#include "frontend/frame_interpolation.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_gl_renderer_internal.h"
#include "platform/host_time.h"
#include "runtime/core/latency_ring.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_log.h"

namespace gl_impl {

namespace {

// Both rates must stay at or below this, and the source at 1 Hz or more, or
// gl_renderer_set_interpolation leaves blending off.
constexpr double MAX_RATE_HZ = 1000.0;
constexpr double CADENCE_REPORT_SECONDS = 5.0;

bool s_interp_enabled = false;
bool s_interp_suspended = false;
double s_interp_host_hz = 0, s_interp_target_hz = 0, s_interp_source_hz = 0;
bool s_interp_blend_mode = false;
// Indices into s_interp_tex of the newest and the previous capture, and how many captures count (0
// to 2). With one capture both indices are equal, so the mix gets the same picture twice.
int s_interp_cur = 0, s_interp_prev = 0, s_interp_valid = 0;
// Size of the captures in scaled pixels; zero makes the next interp_capture allocate the textures
// again.
int s_interp_w = 0, s_interp_h = 0;
// Present path that the history came from: 0 for VRAM, 1 for wide, -1 for none.
int s_interp_source_path = -1;
bool s_interp_force_4_3 = false, s_interp_linear = false;
FrameInterpolationSchedule s_interp_schedule;
// Running totals that a history reset leaves alone; cadence_report works with their differences.
uint64_t s_interp_captures = 0, s_interp_swaps = 0;
bool s_interp_diag = false;
GLuint s_interp_fbo = 0;
GLuint s_bezel_tex = 0;
bool s_scanline_on = false;
float s_scanline_strength = 0.5f;

// Cadence report span.
bool s_cad_started = false;
uint64_t s_cad_t0 = 0, s_cad_captures0 = 0, s_cad_swaps0 = 0;

// Sleeps in milliseconds while at least 2 ms remain, waking 1 ms early, then spins on the counter.
void wait_until(uint64_t tick)
{
    const uint64_t freq = host_clock_frequency();
    // A clock without a frequency can't be converted to milliseconds, and the division below would
    // be by zero.
    if (freq == 0) {
        return;
    }
    for (;;) {
        const uint64_t now = host_clock_counter();
        if (now >= tick) {
            return;
        }
        // With 10,000,000 ticks a second and 50,000 ticks left this is 5 ms, so the thread sleeps
        // 4 and checks again. A wait beyond the sleep limit takes several rounds.
        const uint64_t ms = (tick - now) * 1000 / freq;
        if (ms >= 2) {
            psx_host_sleep_ms(uint32_t(ms - 1 > PSX_HOST_SLEEP_MS_MAX ? PSX_HOST_SLEEP_MS_MAX : ms - 1));
        }
    }
}

// Shows one mixture of the two captures and swaps. The placement is worked out on each call, so a
// window resized during the interval is followed at the next present.
void draw_blended(float alpha)
{
    const PresentRect r = present_window_rect(s_interp_force_4_3);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.Disable(GL_SCISSOR_TEST);
    gl.Viewport(0, 0, r.win_w, r.win_h);
    // The back buffer has no defined content after a swap, so the margins are cleared and the
    // bezel drawn again every time.
    if (r.has_margin()) {
        gl.ClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        if (s_bezel_tex != 0) {
            present_bezel(r.win_w, r.win_h);
        }
    }
    // Must come after present_bezel, which sets the viewport to the whole window.
    gl.Viewport(r.x, r.y, r.w, r.h);
    const GLint f = s_interp_linear ? GL_LINEAR : GL_NEAREST;
    // Previous on unit 0 and newest on unit 1, the order in which interp_draw_mix sets its
    // samplers.
    const GLuint units[2] = {s_interp_tex[s_interp_prev], s_interp_tex[s_interp_cur]};
    for (int i = 0; i < 2; ++i) {
        gl.ActiveTexture(GLenum(GL_TEXTURE0 + i));
        gl.BindTexture(GL_TEXTURE_2D, units[i]);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
    }
    interp_draw_mix(alpha, s_interp_blend_mode, s_interp_h, s_interp_h, r.h);
    pres_record(4, 0, 0, s_interp_w, s_interp_h, r.x, r.y, r.w, r.h);
    gl_swap_with_osd();
    // Blended swaps are counted here and not in the count that gl_renderer_present_stats returns.
    ++s_interp_swaps;
}

// Called once for each guest interval. The first call only takes the start values; later ones
// print averages once the span is long enough and begin a new span. 300 captures in 5 s print as
// 60.00 captures/s.
void cadence_report()
{
    const uint64_t now = host_clock_counter(), freq = host_clock_frequency();
    if (!s_cad_started) {
        s_cad_started = true;
        s_cad_t0 = now;
        s_cad_captures0 = s_interp_captures;
        s_cad_swaps0 = s_interp_swaps;
        return;
    }
    if (!s_interp_diag || freq == 0) {
        return;
    }
    const double secs = double(now - s_cad_t0) / double(freq);
    if (secs < CADENCE_REPORT_SECONDS) {
        return;
    }
    std::printf("kestravin: GL temporal-blend cadence: %.2f captures/s, %.2f presents/s (single context)\n",
                double(s_interp_captures - s_cad_captures0) / secs, double(s_interp_swaps - s_cad_swaps0) / secs);
    std::fflush(stdout);
    s_cad_t0 = now;
    s_cad_captures0 = s_interp_captures;
    s_cad_swaps0 = s_interp_swaps;
}

}  // namespace

// Forgets the captures but keeps the textures. The zero size matches no real capture, so the next
// interp_capture starts again with one picture and can't mix in an older one.
void interp_reset_history()
{
    s_interp_valid = 0;
    s_interp_w = s_interp_h = 0;
    s_interp_source_path = -1;
    frame_interpolation_schedule_reset(&s_interp_schedule);
}

bool interp_active() { return s_ctx != nullptr && s_interp_enabled && !s_interp_suspended; }

// Copies an area of the given framebuffer, in unscaled pixels, into the history. Callers make sure
// that the width and height are positive.
void interp_capture(GLuint fbo, int x, int y, int w, int h, bool linear, bool force_4_3, int path)
{
    const int s = s_scale;
    const int cw = w * s, ch = h * s;
    // Pictures of another size, source or placement don't line up with the old ones, so a change
    // in one of these starts a new history.
    if (cw != s_interp_w || ch != s_interp_h || path != s_interp_source_path || force_4_3 != s_interp_force_4_3) {
        s_interp_w = cw;
        s_interp_h = ch;
        s_interp_source_path = path;
        s_interp_force_4_3 = force_4_3;
        s_interp_valid = s_interp_cur = s_interp_prev = 0;
        for (GLuint t : s_interp_tex) {
            gl.BindTexture(GL_TEXTURE_2D, t);
            gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, cw, ch, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        }
        gl.BindTexture(GL_TEXTURE_2D, 0);
    }
    // The first capture goes to 0, the second to the other of the two, later ones over the oldest.
    const int target = s_interp_valid == 0 ? 0 : (s_interp_valid == 1 ? 1 - s_interp_cur : s_interp_prev);
    if (s_interp_fbo == 0) {
        gl.GenFramebuffers(1, &s_interp_fbo);
    }
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, s_interp_fbo);
    // The one framebuffer object serves all captures, so the target is attached anew each time.
    gl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s_interp_tex[target], 0);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    // Source and target have the same size, so this is a copy of pixel to pixel.
    gl.BlitFramebuffer(x * s, y * s, x * s + cw, y * s + ch, 0, 0, cw, ch, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    // From an empty history the captures go to 0, 1, 0, 1 and so on. At the third one the target
    // is 0, the old previous; 1 becomes the previous and 0 the newest.
    if (s_interp_valid > 0) {
        s_interp_prev = s_interp_cur;
        s_interp_valid = 2;
    } else {
        s_interp_prev = target;
        s_interp_valid = 1;
    }
    s_interp_cur = target;
    ++s_interp_captures;
    // Not part of the comparison above: filtering is set at each draw, so a change needs no new
    // history.
    s_interp_linear = linear;
}

// Draws into the current viewport. The caller must have bound the previous picture to unit 0 and
// the newest to unit 1; both are unbound afterwards.
void interp_draw_mix(float alpha, bool adaptive, int lines, int src_h, int dst_h)
{
    const bool scanlines = present_scanlines_on(lines, src_h, dst_h);
    const InterpProgram& p = interp_program(scanlines);
    gl.UseProgram(p.prog);
    gl.Uniform1i(p.prev, 0);
    gl.Uniform1i(p.curr, 1);
    gl.Uniform1f(p.alpha, alpha);
    gl.Uniform1i(p.blend_mode, adaptive ? 1 : 0);
    gl.Uniform4f(p.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
    if (scanlines) {
        present_set_scanline(p.scan, lines, src_h, dst_h);
    }
    gl.BindVertexArray(s_present_vao);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    gl.BindVertexArray(0);
    gl.UseProgram(0);
    // Unit 1 goes first so that unit 0 stays active, as present_draw samples unit 0 and unbinds on
    // whichever unit is active.
    gl.ActiveTexture(GL_TEXTURE1);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, 0);
}

// Runs after a capture and blocks until the guest frame is over. The schedule gives a time and a
// mixing weight for each present in the interval.
void interp_present_source_interval()
{
    if (!frame_interpolation_schedule_begin(&s_interp_schedule, host_clock_counter(), host_clock_frequency(),
                                            s_interp_source_hz, s_interp_target_hz)) {
        return;
    }
    uint64_t tick = 0;
    float alpha = 0.0f;
    while (frame_interpolation_schedule_next(&s_interp_schedule, host_clock_counter(), &tick, &alpha)) {
        wait_until(tick);
        latency_ring_mark(2);
        // Tested for each present: if blending stops or the history is emptied, the remaining
        // steps still keep the time but draw nothing.
        if (interp_active() && s_interp_valid > 0) {
            draw_blended(alpha);
        }
        latency_ring_mark(3);
    }
    // The last present can come before the guest frame ends; this wait makes up the rest and so
    // paces the caller.
    wait_until(frame_interpolation_schedule_end(&s_interp_schedule));
    cadence_report();
}

// Stretches the artwork over the whole window. It has to come before the game picture, which is
// drawn over it, and the caller must set its own viewport again.
void present_bezel(int win_w, int win_h)
{
    if (s_bezel_tex == 0) {
        return;
    }
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.Disable(GL_SCISSOR_TEST);
    gl.Disable(GL_BLEND);
    gl.Viewport(0, 0, win_w, win_h);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, s_bezel_tex);
    // Zero lines keep the scanlines off the artwork.
    present_draw_plain(0.0f, 0.0f, 1.0f, 1.0f, 0, 0, 0);
}

// Only forgets the names and makes no GL call; the framebuffer object is generated again at the
// next capture.
void interp_release()
{
    s_interp_fbo = 0;
    s_bezel_tex = 0;
    interp_reset_history();
}

}  // namespace gl_impl

using namespace gl_impl;

// Works out the rates, and drops the history only when the state or a rate changes. Calling it
// again with the same values is therefore harmless to a running blend.
void gl_renderer_set_interpolation(bool enable, double host_hz, double target_hz, double source_hz, int mode)
{
    // Without a target the host rate is used, and the result is never below the source. Host 50
    // and source 60 with no target give 60.
    double target = target_hz > 0 ? target_hz : host_hz;
    if (target < source_hz) {
        target = source_hz;
    }
    const bool on = enable && source_hz >= 1.0 && source_hz <= MAX_RATE_HZ && target <= MAX_RATE_HZ;
    s_interp_diag = psx_switch_decide(psx_env_get("PSX_GL_INTERP_DIAG"), PsxSwitchRule::OnWhenSet);
    // Zero rates while off make repeated calls that disable blending compare as equal.
    const double new_target = on ? target : 0.0, new_source = on ? source_hz : 0.0;
    if (on != s_interp_enabled || new_source != s_interp_source_hz || new_target != s_interp_target_hz) {
        interp_reset_history();
    }
    s_interp_enabled = on;
    s_interp_host_hz = host_hz;
    // The captures are unmixed pictures, so a change of mode needs no reset; values other than 1
    // mean the linear blend.
    s_interp_blend_mode = mode == 1;
    s_interp_target_hz = new_target;
    s_interp_source_hz = new_source;
    if (on) {
        std::printf("kestravin: GL temporal frame blending enabled: %.1f presents/s from %.3f guest frames/s on the "
                    "render thread (%s blend; no motion vectors)\n",
                    target, source_hz, s_interp_blend_mode ? "change-adaptive" : "linear");
    } else {
        std::printf("kestravin: GL temporal frame blending disabled (host %.1f Hz)\n", host_hz);
    }
    std::fflush(stdout);
}

void gl_renderer_set_interpolation_suspended(bool suspended)
{
    // Pictures from before a pause must not be mixed with those after it.
    if (suspended != s_interp_suspended) {
        interp_reset_history();
    }
    s_interp_suspended = suspended;
}

bool gl_renderer_interpolation_owns_cadence() { return interp_active(); }

void gl_renderer_interpolation_diag(bool* enabled, bool* suspended, int* history, double* host_hz, double* target_hz,
                                    uint64_t* swaps)
{
    if (enabled != nullptr) {
        *enabled = s_interp_enabled;
    }
    if (suspended != nullptr) {
        *suspended = s_interp_suspended;
    }
    if (history != nullptr) {
        *history = s_interp_valid;
    }
    if (host_hz != nullptr) {
        *host_hz = s_interp_host_hz;
    }
    if (target_hz != nullptr) {
        *target_hz = s_interp_target_hz;
    }
    if (swaps != nullptr) {
        *swaps = s_interp_swaps;
    }
}

// Replaces or removes the artwork. Returns 1 when the request was met, which includes removal by a
// null image or an empty size, and 0 when no texture could be made. The old artwork is gone in
// either case.
int gl_renderer_set_bezel(const uint8_t* rgba, int width, int height)
{
    if (s_bezel_tex != 0 && s_ctx != nullptr) {
        gl.DeleteTextures(1, &s_bezel_tex);
    }
    s_bezel_tex = 0;
    if (rgba == nullptr || width <= 0 || height <= 0) {
        return 1;
    }
    if (s_ctx == nullptr || !s_raster_ok) {
        return 0;
    }
    GLuint t = 0;
    gl.GenTextures(1, &t);
    if (t == 0) {
        return 0;
    }
    gl.BindTexture(GL_TEXTURE_2D, t);
    // The default minifying filter needs mipmaps, and without them the texture would be
    // incomplete.
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Clamping keeps linear filtering from mixing in the opposite edge.
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    s_bezel_tex = t;
    return 1;
}

bool gl_renderer_has_bezel() { return s_bezel_tex != 0; }

bool gl_renderer_set_scanlines(bool on, float strength)
{
    s_scanline_on = on;
    // Written as a negated comparison so that NaN also becomes 0; 1.7 becomes 1.
    s_scanline_strength = !(strength >= 0.0f) ? 0.0f : (strength > 1.0f ? 1.0f : strength);
    return on;
}

bool gl_renderer_get_scanlines(float* strength)
{
    if (strength != nullptr) {
        *strength = s_scanline_strength;
    }
    return s_scanline_on;
}
