// Presentation: letterboxing, skipped unchanged frames, screenshots, frame blending on an injected
// clock, scanline and bezel settings, the pictures of the present programs, and the window picture
// against the software renderer's.
#include <SDL2/SDL.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "frontend/png_image.h"
#include "frontend/present_shot.h"
#include "gl_fixture.h"
#include "tests/gpu/sw_render/golden_png.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_gl_renderer_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "platform/host_time.h"

#include <unistd.h>

namespace {

using gl_impl::PresentRect;

// Works the rectangle out from four windows. At 1920x1080 with 4:3 the height limits: 1080 * 4 / 3
// = 1440 wide, leaving (1920 - 1440) / 2 = 240 on each side. At 1280x1024 the width limits: 1280 *
// 3 / 4 = 960 high, leaving 32 above and below. The last case asks for 16:9 but forces 4:3, and
// the forced aspect wins.
TEST(GlPresentLayout, ContentRectangleLetterboxesToTheAspect)
{
    struct Case {
        int win_w, win_h, num, den;
        bool force_4_3;
        PresentRect want;
    };
    const Case cases[] = {
        {1920, 1080, 4, 3, false, {240, 0, 1440, 1080, 1920, 1080}},
        {1280, 1024, 4, 3, false, {0, 32, 1280, 960, 1280, 1024}},
        {1920, 1080, 16, 9, false, {0, 0, 1920, 1080, 1920, 1080}},
        {1920, 1080, 16, 9, true, {240, 0, 1440, 1080, 1920, 1080}},
    };
    // The last two numbers of each expected rectangle repeat the window size; only position and
    // size are compared here.
    for (const Case& c : cases) {
        const PresentRect r = gl_impl::present_content_rect(c.win_w, c.win_h, c.num, c.den, c.force_4_3);
        EXPECT_EQ(r.x, c.want.x) << c.win_w << "x" << c.win_h;
        EXPECT_EQ(r.y, c.want.y) << c.win_w << "x" << c.win_h;
        EXPECT_EQ(r.w, c.want.w) << c.win_w << "x" << c.win_h;
        EXPECT_EQ(r.h, c.want.h) << c.win_w << "x" << c.win_h;
    }
}

TEST(GlPresentLayout, ShortCpuFrameKeepsItsHeightOnA240LineScaleCentred)
{
    const PresentRect content{240, 0, 1440, 1080, 1920, 1080};
    // 176 lines at 1080 / 240 = 4.5 window rows per line give 792 rows, so 144 rows stay free
    // above and below. The width is not scaled with the height: the frame still spans the full
    // 1440 columns of the content.
    const PresentRect r = gl_impl::present_cpu_frame_rect(content, 320, 176, 0);
    EXPECT_EQ(r.h, 792);
    EXPECT_EQ(r.y, (1080 - 792) / 2);
    EXPECT_EQ(r.x, 240);
    EXPECT_EQ(r.w, 1440);
    const PresentRect full = gl_impl::present_cpu_frame_rect(content, 320, 240, 0);
    EXPECT_EQ(full.h, 1080) << "a full frame fills the content";
    // The fourth argument is the visible width, and 0 means uncropped. With 320 of 368 columns
    // visible the width is 320 * 1440 / 368 = 1252 in integer division; multiplying first keeps
    // the precision that 1440 / 368 would lose.
    const PresentRect cropped = gl_impl::present_cpu_frame_rect(content, 368, 240, 320);
    EXPECT_EQ(cropped.w, 320 * 1440 / 368) << "only the visible width is shown";
}

TEST(GlPresentLayout, OverlayUnitFollowsTheWindowHeight)
{
    struct Case {
        int win_h, unit, margin;
    };
    // In all three cases the margin is eight units, so it grows in step with the unit.
    const Case cases[] = {{300, 1, 8}, {1000, 2, 16}, {5000, 8, 64}};
    for (const Case& c : cases) {
        const gl_impl::OsdLayout o = gl_impl::osd_layout(c.win_h);
        EXPECT_EQ(o.unit, c.unit) << c.win_h;
        EXPECT_EQ(o.margin, c.margin) << c.win_h;
    }
}

TEST(GlPresentSettings, AspectScanlinesAndBezelWithoutAContext)
{
    // A zero numerator makes the whole ratio fall back to 4:3, so the 9 given with it is dropped
    // as well.
    gl_renderer_set_display_aspect(0, 9);
    EXPECT_EQ(gl_impl::s_aspect_num, 4);
    EXPECT_EQ(gl_impl::s_aspect_den, 3);
    gl_renderer_set_display_aspect(16, 9);
    EXPECT_EQ(gl_impl::s_aspect_num, 16);
    // The aspect is global state that outlives this test, so the 4:3 that later tests expect is
    // put back.
    gl_renderer_set_display_aspect(4, 3);

    struct Case {
        float in, want;
    };
    // Strengths are clamped to 0..1. NAN needs its own case because every ordered comparison with
    // it is false, so a plain pair of range checks could let it through; it has to come out as 0.
    const Case cases[] = {{1.5f, 1.0f}, {-0.2f, 0.0f}, {0.25f, 0.25f}, {NAN, 0.0f}};
    for (const Case& c : cases) {
        EXPECT_TRUE(gl_renderer_set_scanlines(true, c.in));
        // Starts outside the valid range, so a getter that reports success without writing is
        // caught.
        float got = -1.0f;
        EXPECT_TRUE(gl_renderer_get_scanlines(&got));
        EXPECT_EQ(got, c.want) << c.in;
    }
    // The return value is the resulting on/off state, not success: switching off returns false. It
    // also leaves scanlines off for the tests that follow.
    EXPECT_FALSE(gl_renderer_set_scanlines(false, 0.5f));

    EXPECT_EQ(gl_renderer_set_bezel(nullptr, 0, 0), 1) << "clearing needs no context";
    EXPECT_FALSE(gl_renderer_has_bezel());
    const uint8_t px[4] = {1, 2, 3, 255};
    EXPECT_EQ(gl_renderer_set_bezel(px, 1, 1), 0) << "no texture without a context";
}

TEST(GlPresentSettings, BlendingRatesAreValidated)
{
    struct Case {
        const char* name;
        double host, target, source;
        bool on;
        double want_target;
    };
    // A target of 0 means "use the host rate", hence 144 in the first case. A target of 30 below a
    // source of 60 is raised to 60. In the last case the host rate of 2000 becomes the target and
    // exceeds the limit, which switches blending off and reports a target of 0.
    const Case cases[] = {
        {"host rate", 144.0, 0.0, 59.94, true, 144.0},
        {"too slow a source", 144.0, 0.0, 0.5, false, 0.0},
        {"target raised to the source", 144.0, 30.0, 60.0, true, 60.0},
        {"target above 1000", 2000.0, 0.0, 60.0, false, 0.0},
    };
    for (const Case& c : cases) {
        gl_renderer_set_interpolation(true, c.host, c.target, c.source, 0);
        // Both outputs start at values the case does not expect, so a call that leaves them
        // unwritten fails. Null pointers stand for the diagnostics this test does not need.
        bool on = !c.on;
        double target = -1;
        gl_renderer_interpolation_diag(&on, nullptr, nullptr, nullptr, &target, nullptr);
        EXPECT_EQ(on, c.on) << c.name;
        EXPECT_EQ(target, c.want_target) << c.name;
    }
    gl_renderer_set_interpolation(false, 60.0, 0.0, 60.0, 0);
    EXPECT_FALSE(gl_renderer_interpolation_owns_cadence());
}

class GlPresent : public GlRender {
protected:
    // Undoes every global setting these tests touch before the base class tears down. The
    // framework runs this even after a failed ASSERT, so a test that stops early does not pass its
    // blending, clock or pending screenshot on to the next one.
    void TearDown() override
    {
        gl_renderer_set_interpolation(false, 60.0, 0.0, 60.0, 0);
        gl_renderer_set_interpolation_suspended(false);
        gl_renderer_set_scanlines(false, 0.5f);
        host_clock_install(nullptr);
        present_shot_reset_for_tests();
        GlRender::TearDown();
    }
    // The count runs on across presents and tests, so callers take a value first and compare
    // differences with it.
    static uint64_t skipped()
    {
        uint64_t n = 0;
        gl_renderer_present_stats(&n, nullptr);
        return n;
    }
};

TEST_F(GlPresent, UnchangedFramesAreSkippedExceptTheEightAfterAnInvalidation)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // Without a swap interval the presents do not wait for the display's refresh.
    gl_renderer_set_swap_interval(0);
    // Starts the run of eight forced presents afresh, whatever start() has already presented.
    gl_renderer_invalidate_present();
    const uint64_t before = skipped();
    for (int i = 0; i < 8; ++i) {
        gl_renderer_present_vram(0, 0, 320, 240, false, false);
    }
    EXPECT_EQ(skipped(), before) << "the forced presents are never skipped";
    gl_renderer_present_vram(0, 0, 320, 240, false, false);
    EXPECT_EQ(skipped(), before + 1) << "the ninth unchanged present is skipped";

    // Columns 400 to 415 lie right of the displayed 0 to 319, so this drawing must not cause a
    // present.
    gr_fill_rect(400, 0, 16, 16, 0x001F);  // outside the display rectangle's columns
    gl_renderer_present_vram(0, 0, 320, 240, false, false);
    EXPECT_EQ(skipped(), before + 2) << "drawing beside the display area changes nothing shown";
    // The skipped present left the mark outside its rectangle in place: the area still counts as
    // dirty for a later present that shows it.
    EXPECT_EQ(gl_renderer_present_rect_dirty(400, 0, 16, 16), 1);

    gr_fill_rect(100, 100, 8, 8, 0x001F);
    gl_renderer_present_vram(0, 0, 320, 240, false, false);
    EXPECT_EQ(skipped(), before + 2) << "drawing inside is presented";
    // Nothing was drawn since the last present; the width alone, 256 after 320, makes the frame
    // count as changed.
    gl_renderer_present_vram(0, 0, 256, 240, false, false);
    EXPECT_EQ(skipped(), before + 2) << "a new rectangle is presented";
}

// Reads the one IDAT chunk of a PNG file.
std::vector<uint8_t> idat_of(const std::vector<uint8_t>& png)
{
    // The eight-byte PNG signature comes before the first chunk.
    size_t pos = 8;
    // A chunk takes 12 bytes besides its data: length, type and CRC, four each. The length is
    // big-endian and counts the data only.
    while (pos + 12 <= png.size()) {
        const uint32_t len = uint32_t(png[pos]) << 24 | uint32_t(png[pos + 1]) << 16 | uint32_t(png[pos + 2]) << 8 |
                             png[pos + 3];
        if (std::memcmp(&png[pos + 4], "IDAT", 4) == 0 && pos + 8 + len <= png.size()) {
            return {png.begin() + long(pos + 8), png.begin() + long(pos + 8 + len)};
        }
        pos += 12 + len;
    }
    // An empty result makes the caller's size check fail before it indexes into the stream.
    return {};
}

TEST_F(GlPresent, ScreenshotOfAOneLineWindowIsOneStoredBlock)
{
    ASSERT_NO_FATAL_FAILURE(start());
    SDL_SetWindowSize(window, 100, 1);
    int w = 0, h = 0;
    // The drawable size is what counts, since a window manager may refuse a window one row high;
    // the expected byte counts below hold only for 100x1.
    SDL_GL_GetDrawableSize(window, &w, &h);
    if (w != 100 || h != 1) {
        GTEST_SKIP() << "the window manager kept the window at " << w << "x" << h;
    }
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kv_gl_shot_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "shot.png").string();
    // Read before the request, so that the increase by exactly one can be pinned to this
    // screenshot.
    const uint32_t seq = present_shot_seq();
    ASSERT_EQ(present_shot_request(path.c_str()), 1);
    // The request only arms the screenshot; the next present takes it and writes the file.
    gl_renderer_present_blank();
    EXPECT_EQ(present_shot_seq(), seq + 1);
    EXPECT_EQ(present_shot_ok(), 1u);

    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<uint8_t> z = idat_of(png);
    // One row is a filter byte and 100 pixels of three bytes, 301 in all. Around it stand two
    // bytes of zlib header, five of stored-block header and four of Adler-32, which makes 312.
    ASSERT_GE(z.size(), 2u + 5u + 301u + 4u);
    EXPECT_EQ(z[0], 0x78);
    EXPECT_EQ(z[2], 1) << "one final stored block";
    // The stored block's length is little-endian: 301 is 0x012D, so the bytes are 0x2D and 0x01.
    EXPECT_EQ(z[3] | z[4] << 8, 301);
    EXPECT_EQ(z.size(), 2u + 5u + 301u + 4u);
    // zlib checks the stream, its Adler-32 included.
    std::vector<uint8_t> raw(400);
    // Goes in as the buffer's capacity and comes back as the unpacked size. The buffer is larger
    // than the 301 bytes expected, so a somewhat longer stream shows up as a wrong size.
    uLongf raw_len = raw.size();
    ASSERT_EQ(uncompress(raw.data(), &raw_len, z.data(), uLong(z.size())), Z_OK);
    EXPECT_EQ(raw_len, 301u);
    EXPECT_EQ(raw[0], 0) << "filter byte";
    PngRgba img;
    ASSERT_TRUE(png_rgba_load_file(path, &img));
    EXPECT_EQ(img.width, 100);
    EXPECT_EQ(img.height, 1);
    EXPECT_EQ(img.pixels[0], 0);
    EXPECT_EQ(img.pixels[3], 255);
    png_rgba_free(&img);
    std::filesystem::remove_all(dir);
}

// A clock that moves only when slept on, and a little at every read, so spins end.
uint64_t s_fake_now = 0;
// At 1000000000 ticks per second each read moves the clock on by one microsecond, so a loop that
// polls for a deadline reaches it.
uint64_t fake_counter() { return s_fake_now += 1000; }
void fake_sleep_until(uint64_t deadline)
{
    // A deadline already passed leaves the clock alone, so time does not run backwards.
    if (deadline > s_fake_now) {
        s_fake_now = deadline;
    }
}

TEST_F(GlPresent, BlendingPresentsAtTheHostRateOnAnInjectedClock)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // The real swaps must not block, so that the injected clock alone sets the pace.
    gl_renderer_set_swap_interval(0);
    const HostClock clock{fake_counter, 1000000000ull, fake_sleep_until};
    host_clock_install(&clock);
    gl_renderer_set_interpolation(true, 144.0, 0.0, 59.94, 1);
    ASSERT_TRUE(gl_renderer_interpolation_owns_cadence());
    uint64_t swaps0 = 0;
    gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &swaps0);
    const uint64_t t0 = s_fake_now;
    for (int frame = 0; frame < 120; ++frame) {
        // The colour differs from that of the frame before, also where it wraps from 31 to 0, so
        // each guest frame brings a new picture.
        gr_fill_rect(0, 0, 320, 240, uint32_t(frame & 31));
        gl_renderer_present_vram(0, 0, 320, 240, false, false);
    }
    uint64_t swaps = 0;
    int history = 0;
    gl_renderer_interpolation_diag(nullptr, nullptr, &history, nullptr, nullptr, &swaps);
    // 120 frames at 59.94 per second last about 2.002 seconds of fake time, in which 144 presents
    // per second make about 288 swaps, or 2.4 for each guest frame.
    const double secs = double(s_fake_now - t0) / 1e9;
    EXPECT_NEAR(secs, 120 / 59.94, 0.01) << "each guest frame takes its period";
    EXPECT_NEAR(double(swaps - swaps0) / secs, 144.0, 2.0);
    EXPECT_EQ(history, 2);

    gl_renderer_set_interpolation_suspended(true);
    gl_renderer_interpolation_diag(nullptr, nullptr, &history, nullptr, nullptr, nullptr);
    EXPECT_EQ(history, 0) << "suspending restarts the history";
    // Blending is still enabled here, but while suspended it gives up the pacing of frames.
    EXPECT_FALSE(gl_renderer_interpolation_owns_cadence());
}

// Each present program against the picture it gave when one program chose its sampling and the
// scanlines at run time: an 8 x 6 picture shown five times enlarged through the plain program
// (the texture filtered nearest and linear), sharp bilinear and bicubic, and mixed with a second
// picture by the frame-blending program (linear and change-adaptive), each without and with
// scanlines.
TEST_F(GlPresent, EveryPresentProgramKeepsItsPicture)
{
    using namespace gl_impl;
    ASSERT_NO_FATAL_FAILURE(start());
    constexpr int SW = 8, SH = 6, DW = 40, DH = 30;
    // Hard edges between saturated colours (where the filters part ways) and a ramp.
    std::vector<uint8_t> pictures[2];
    for (int k = 0; k < 2; ++k) {
        for (int y = 0; y < SH; ++y) {
            for (int x = 0; x < SW; ++x) {
                // The checkerboard is flipped between the two pictures, so red differs strongly at
                // every texel, while the green ramp is the same in both. That gives the
                // change-adaptive mix both changing and steady channels.
                const bool odd = ((x + y + k) & 1) != 0;
                // The ramps stay within a byte: at most 5 * 50 = 250 for green and 7 * 36 = 252
                // for blue.
                const uint8_t r = uint8_t(odd ? 255 : 20), g = uint8_t(y * 50), b = uint8_t(x * 36);
                pictures[k].insert(pictures[k].end(), {r, g, uint8_t(k ? 255 - b : b), 255});
            }
        }
    }
    GLuint tex[2] = {};
    for (int k = 0; k < 2; ++k) {
        tex[k] = make_texture(GL_RGBA8, SW, SH, GL_RGBA, GL_UNSIGNED_BYTE);
        gl.BindTexture(GL_TEXTURE_2D, tex[k]);
        gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, SW, SH, GL_RGBA, GL_UNSIGNED_BYTE, pictures[k].data());
    }
    const GLuint target = make_texture(GL_RGBA8, DW, DH, GL_RGBA, GL_UNSIGNED_BYTE);
    GLuint fbo = 0;
    ASSERT_EQ(make_fbo(&fbo, target, 0), 1);

    struct Case {
        const char* name;
        int filter;
        bool linear;
        int blend;  // -1 none, 0 linear mix, 1 change-adaptive mix
    };
    const Case cases[] = {
        {"nearest", PRESENT_PLAIN, false, -1}, {"linear", PRESENT_PLAIN, true, -1},
        {"sharp", PRESENT_SHARP, true, -1},    {"bicubic", PRESENT_BICUBIC, true, -1},
        {"blend", PRESENT_PLAIN, false, 0},    {"blend_adaptive", PRESENT_PLAIN, false, 1},
    };
    for (const Case& c : cases) {
        for (const bool scanlines : {false, true}) {
            const std::string name = std::string("present_") + c.name + (scanlines ? "_scanlines" : "");
            SCOPED_TRACE(name);
            gl_renderer_set_scanlines(scanlines, 0.5f);
            gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
            gl.Viewport(0, 0, DW, DH);
            // Counts down so that unit 0, holding the first picture, is the active one when the
            // drawing starts. The filters belong to the texture objects, so each case sets them
            // again instead of inheriting those of the case before.
            for (int k = 1; k >= 0; --k) {
                gl.ActiveTexture(GLenum(GL_TEXTURE0 + k));
                gl.BindTexture(GL_TEXTURE_2D, tex[k]);
                gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, c.linear ? GL_LINEAR : GL_NEAREST);
                gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, c.linear ? GL_LINEAR : GL_NEAREST);
            }
            if (c.blend < 0) {
                PresentDraw d{};
                // The coordinates run from the centre of the first texel to the centre of the
                // last, 0.0625 to 0.9375 across, so linear filtering at the borders does not reach
                // past the picture.
                d.u0 = 0.5f / SW;
                d.v0 = 0.5f / SH;
                d.u1 = 1.0f - 0.5f / SW;
                d.v1 = 1.0f - 0.5f / SH;
                d.filter = c.filter;
                d.tex_w = SW;
                d.tex_h = SH;
                d.scale_x = float(DW) / SW;
                d.scale_y = float(DH) / SH;
                d.lines = SH;
                d.src_h = SH;
                d.dst_h = DH;
                present_draw(d);
            } else {
                // No texture is passed: the two pictures are the ones bound to units 0 and 1
                // above. The mix weight is 0.3, uneven so that swapped pictures would give a
                // different result.
                interp_draw_mix(0.3f, c.blend == 1, SH, SH, DH);
            }
            std::vector<uint8_t> rgba(size_t(DW) * DH * 4);
            // ReadPixels reads the bound framebuffer, so the target is bound again instead of
            // relying on what the draw left.
            gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
            gl.ReadPixels(0, 0, DW, DH, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
            gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
            // Window rows run bottom-up, the picture's top-down.
            std::vector<uint32_t> argb(size_t(DW) * DH);
            for (int y = 0; y < DH; ++y) {
                for (int x = 0; x < DW; ++x) {
                    // Row 0 of the picture comes from row 29 of the pixels read back.
                    const uint8_t* p = &rgba[(size_t(DH - 1 - y) * DW + size_t(x)) * 4];
                    argb[size_t(y) * DW + size_t(x)] = 0xFF000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
                }
            }
            EXPECT_TRUE(matches_golden_within("tests/gpu/gl_render/golden", name, "gl_" + name, argb, DW, DH,
                                              GoldenTolerance{1, 0}));
        }
    }
    gl.DeleteFramebuffers(1, &fbo);
    gl.DeleteTextures(1, &target);
    gl.DeleteTextures(2, tex);
}

// The window's picture at the next swap that `present` makes, as RGBA bytes; empty when none.
template <typename F>
std::vector<uint8_t> window_at_next_swap(F&& present)
{
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kv_gl_hold_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "shot.png").string();
    std::vector<uint8_t> out;
    // The result stays empty when the request is refused, the screenshot fails or the file cannot
    // be loaded. A `present` that is skipped makes no swap and so gives no picture either.
    if (present_shot_request(path.c_str()) == 1) {
        present();
        PngRgba pic;
        if (present_shot_ok() == 1 && png_rgba_load_file(path, &pic)) {
            // The pixels are copied out before the image is freed.
            out.assign(pic.pixels, pic.pixels + size_t(pic.width) * size_t(pic.height) * 4);
            png_rgba_free(&pic);
        }
    }
    std::filesystem::remove_all(dir);
    return out;
}

// Presenting the last frame again (the save-state menu's pause) shows what the last present showed,
// though the picture's source has changed since.
TEST_F(GlPresent, HoldingShowsTheLastPresentAgain)
{
    ASSERT_NO_FATAL_FAILURE(start(2));
    gl_renderer_set_swap_interval(0);
    gr_set_draw_area(0, 0, 1023, 511);
    std::vector<uint32_t> frame(256 * 240);
    for (size_t i = 0; i < frame.size(); ++i) {
        // Multiplying by a large odd constant scatters the colours, so a shifted, cropped or
        // differently scaled picture cannot pass for the same one. Entry 1 becomes 0xFF9E3779; the
        // OR keeps alpha at 255 whatever bits land there.
        frame[i] = 0xFF000000u | uint32_t(i * 2654435761u >> 8);
    }
    struct Case {
        const char* name;
        std::function<void()> present;
    };
    // The CPU frame cases capture `frame` by reference, so they present whatever it holds at the
    // time of the call.
    const Case cases[] = {
        {"display area", [] { gl_renderer_present_vram(0, 0, 320, 240, false, false); }},
        {"linear, 4:3 forced", [] { gl_renderer_present_vram(0, 0, 320, 240, true, true); }},
        {"CPU frame", [&] { gl_renderer_present(frame.data(), 256, 240, false, false, 0); }},
        {"CPU frame, cropped", [&] { gl_renderer_present(frame.data(), 256, 240, true, false, 200); }},
        {"black frame", [] { gl_renderer_present_blank(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drawn anew in each round, because the round before ended with this area painted green.
        gr_fill_rect(0, 0, 320, 240, 0x1084);
        gr_draw_gouraud_triangle(10, 20, 0x001F, 310, 40, 0x7C00, 120, 230, 0x7FFF);
        // Forces the present, since a skipped one would leave the screenshot without a swap.
        gl_renderer_invalidate_present();
        const std::vector<uint8_t> shown = window_at_next_swap(c.present);
        ASSERT_FALSE(shown.empty());
        gr_fill_rect(0, 0, 320, 240, 0x03E0);  // the next frame, not presented
        // Both possible sources, VRAM and the CPU frame, are now plain green, so holding can match
        // only if it shows what was kept from the last present.
        std::fill(frame.begin(), frame.end(), 0xFF00FF00u);
        const std::vector<uint8_t> held = window_at_next_swap([] { EXPECT_EQ(gl_renderer_present_hold_last(), 1); });
        EXPECT_TRUE(held == shown);
        // Restores the pattern for the next case that presents the CPU frame.
        for (size_t i = 0; i < frame.size(); ++i) {
            frame[i] = 0xFF000000u | uint32_t(i * 2654435761u >> 8);
        }
    }
    gl_renderer_invalidate_present();
    EXPECT_EQ(gl_renderer_present_hold_last(), 0) << "nothing is held after an invalidation";
}

TEST_F(GlPresent, WindowPictureMatchesTheSoftwareRenderer)
{
    ASSERT_NO_FATAL_FAILURE(start(1, true));  // software image of record, GL draws the same
    gl_renderer_set_swap_interval(0);
    gr_set_draw_area(0, 0, 319, 239);
    gr_fill_rect(0, 0, 320, 240, 0x1084);
    gr_draw_flat_triangle(10, 10, 300, 30, 60, 220, 0x03E0);
    gr_draw_gouraud_triangle(200, 20, 0x001F, 310, 230, 0x7C00, 120, 200, 0x7FFF);
    gr_fill_rect(150, 100, 40, 40, 0x7C1F);

    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kv_gl_cmp_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "gl.png").string();
    ASSERT_EQ(present_shot_request(path.c_str()), 1);
    // Makes sure that the present below really swaps, as the screenshot is taken there.
    gl_renderer_invalidate_present();
    gl_renderer_present_vram(0, 0, 320, 240, false, false);
    ASSERT_EQ(present_shot_ok(), 1u);
    PngRgba gl_pic;
    ASSERT_TRUE(png_rgba_load_file(path, &gl_pic));
    std::filesystem::remove_all(dir);
    // The screenshot has the window's size; the comparison pairs pixels by index and so needs
    // exactly one window pixel for each of the 320x240 display pixels.
    ASSERT_EQ(gl_pic.width, 320);
    ASSERT_EQ(gl_pic.height, 240);

    std::vector<uint32_t> sw(320 * 240);
    // The second argument is the row pitch in bytes, four for each pixel.
    sw_render_display(sw.data(), 320 * 4, 0, 0, 320, 240);
    // Stated tolerance: 16 levels per channel, and at most 1% of pixels beyond it (triangle edges).
    // Flat areas agree exactly; GL shades gradients at 8 bits where the software renderer steps in
    // 5-bit levels (8.2 apart), which puts gouraud pixels up to about 12 levels apart.
    int beyond = 0;
    for (int i = 0; i < 320 * 240; ++i) {
        const uint8_t* g = gl_pic.pixels + size_t(i) * 4;
        // The software picture packs red, green and blue into one word from bit 16 down, while the
        // PNG holds them as separate bytes in that order.
        const int r = int(sw[size_t(i)] >> 16 & 0xFF), gg = int(sw[size_t(i)] >> 8 & 0xFF), b = int(sw[size_t(i)] & 0xFF);
        // A pixel counts once, however many of its channels are out of tolerance.
        if (std::abs(g[0] - r) > 16 || std::abs(g[1] - gg) > 16 || std::abs(g[2] - b) > 16) {
            ++beyond;
        }
    }
    png_rgba_free(&gl_pic);
    // One percent of 76800 pixels allows 768.
    EXPECT_LE(beyond, 320 * 240 / 100);
}

}  // namespace
