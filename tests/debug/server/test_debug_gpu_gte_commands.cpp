// The GPU, screenshot, GTE, MDEC and precise-vertex commands over loopback. Every reply must read
// as one JSON object; screenshots are read back as PNG.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "coproc/gte_precision.h"
#include "coproc/gte_widescreen.h"
#include "coproc/mdec.h"
#include "coproc/pgxp.h"
#include "debug/debug_server.h"
#include "frontend/launch.h"
#include "frontend/png_image.h"
#include "frontend/present_shot.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws_backdrop.h"
#include "gpu/gpu_ws_bg2d.h"
#include "gpu/gpu_ws_ui.h"
#include "gpu/gpu_ws_cull.h"
#include "runtime/core/cpu_state.h"
#include "tests/debug/server/debug_harness.h"

namespace {

using debug_test::Json;
namespace fs = std::filesystem;

// A renderer table like the software one whose high-resolution scan-out can be steered: at scale
// 2 it fills every pixel with the colour of the VRAM word below; at "refuse" it delivers nothing.
int s_fake_scale = 2;
// While set, fake_hires delivers no pixels although fake_scale still reports s_fake_scale, so a
// test can have a renderer that promises a scale and then fails to supply it.
bool s_fake_refuse = false;
int fake_scale() { return s_fake_scale; }
// Follows the scan-out contract the screenshot command relies on: pitch counts bytes, hence the
// division by 4 to step in 32-bit pixels, and the result is the number of pixels written, with 0
// meaning nothing was delivered. At scale 2 a 320 x 240 request yields 640 * 480 = 307200.
int fake_hires(uint32_t* dst, int pitch, int x, int y, int w, int h)
{
    if (s_fake_refuse) {
        return 0;
    }
    for (int row = 0; row < h * s_fake_scale; ++row) {
        for (int col = 0; col < w * s_fake_scale; ++col) {
            // The comparison holds just while col / s_fake_scale is 0, so the first source column
            // comes out red and the rest blue. At scale 2 that makes output columns 0 and 1 red
            // and column 2 the first blue one, which lets a test see where one source column ends.
            dst[size_t(row) * size_t(pitch / 4) + size_t(col)] =
                (x + col / s_fake_scale) == x ? 0x00FF0000u : 0x000000FFu;
        }
    }
    (void)y;
    return w * s_fake_scale * h * s_fake_scale;
}
// Has static storage because g_b points at it while the server answers. The test fills it from
// SW_BACKEND, and TearDown points g_b back at the real table.
RenderBackend s_fake_table;

// Puts the GPU, GTE, MDEC and widescreen globals into a known state around each test, since they
// belong to the process and would otherwise carry settings from one test to the next.
class GpuGteCommands : public debug_test::ServerTest {
protected:
    // The base SetUp comes last, so that the globals are settled before the base fixture's own
    // preparation runs and no request can meet state left by an earlier test.
    void SetUp() override
    {
        gpu_init();
        gpu_reset_state(1);
        gpu_diag_reset_for_tests();
        present_shot_reset_for_tests();
        gte_ws_reset_for_tests();
        pgxp_reset_for_tests();
        gte_precision_reset_for_tests();
        mdec_debug_clear();
        gpu_impl::ws_cull_reset_for_tests();
        saved_headless_ = g_headless;
        // Headless mode makes present_shot refuse its request, so the tests start with it off, and
        // the one that needs the refusal turns it on itself.
        g_headless = 0;
        g_b = &SW_BACKEND;
        // With no CPU registered gte_state must answer with an error; the test of that command
        // relies on starting from here.
        debug_server_set_cpu(nullptr);
        debug_test::ServerTest::SetUp();
    }
    // Runs the steps of SetUp the other way round: the base fixture is taken down first, and the
    // globals its requests read are put back afterwards.
    void TearDown() override
    {
        debug_test::ServerTest::TearDown();
        g_headless = saved_headless_;
        g_b = &SW_BACKEND;
        // The gte_state test registers a CPUState from its own stack. Dropping the pointer keeps a
        // later test from reading through it after that frame has gone.
        debug_server_set_cpu(nullptr);
        present_shot_reset_for_tests();
        gte_ws_reset_for_tests();
        pgxp_reset_for_tests();
        gte_precision_reset_for_tests();
        gpu_impl::ws_cull_reset_for_tests();
    }
    // Returns a copy of the text, so it can be called directly on the temporary that ask()
    // returns.
    static std::string error_of(const Json& reply) { return reply["error"].text; }

    // A 15-bit display at (16, 8): `hres1` picks the dot clock, the ranges give its size.
    static void show_display(uint32_t hres1, uint32_t x1, uint32_t x2)
    {
        // GP1 command 08h sets the display mode. hres1 lands in bits 0-1, where 1 selects 320 and
        // 3 selects 640 dots; the bits for 24-bit colour, interlace and double height stay clear.
        gpu_write_gp1(0x08000000u | hres1);
        // Command 05h takes the VRAM origin, x in the low ten bits and y from bit 10 on. Tests
        // that look up a pixel in VRAM must add this (16, 8).
        gpu_write_gp1(0x05000000u | (8u << 10) | 16u);
        // Command 06h takes the horizontal range in GPU clocks, not dots, as two 12-bit fields, so
        // x1 and x2 must not exceed 0xFFF.
        gpu_write_gp1(0x06000000u | (x2 << 12) | x1);
        // Command 07h gives the scanline range: from 16 to 256 makes 240 lines.
        gpu_write_gp1(0x07000000u | (256u << 10) | 16u);
        // In command 03h a clear bit 0 switches the display on. Without this the screenshot
        // commands would answer that it is disabled.
        gpu_write_gp1(0x03000000u);
    }
    // The 320 x 240 display, with a red pixel at (5, 7) of it and a blue one at (319, 239).
    static GpuDisplayInfo show_320x240()
    {
        // In 320 mode a dot lasts 8 GPU clocks, so the range from 608 to 608 + 2560 = 3168 is 320
        // dots wide and still fits the 12-bit fields.
        show_display(1, 0x260, 0x260 + 320 * 8);
        // VRAM rows are 1024 words long, and red sits in the low five bits. Display pixel (5, 7)
        // is VRAM (21, 15), which is word 15 * 1024 + 21 = 15381.
        gpu_get_vram()[(8 + 7) * 1024 + 16 + 5] = 0x001F;
        // Blue sits in bits 10-14. This is the last pixel of the last row, VRAM (335, 247), so a
        // picture cut short by one column or row would lose it.
        gpu_get_vram()[(8 + 239) * 1024 + 16 + 319] = 0x7C00;
        GpuDisplayInfo info{};
        gpu_get_display_info(&info);
        return info;
    }
    // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a
    // value. The caller therefore checks the size before touching pixels, and releases the image
    // with png_rgba_free.
    PngRgba load(const char* name)
    {
        PngRgba image;
        EXPECT_TRUE(png_rgba_load_file(dir_.path() / name, &image)) << name;
        return image;
    }

    // The value g_headless had before SetUp cleared it, put back by TearDown.
    int saved_headless_ = 0;
};

TEST_F(GpuGteCommands, ScreenshotFileWritesTheDisplayAreaCutTo640)
{
    // Bit 0 set in command 03h turns the display off, which must be refused before a file is
    // created.
    gpu_write_gp1(0x03000001u);
    EXPECT_EQ(error_of(ask("{\"cmd\":\"screenshot_file\",\"id\":1}")), "display disabled");
    EXPECT_FALSE(fs::exists(dir_.path() / "psx_screenshot.png"));

    const GpuDisplayInfo info = show_320x240();
    ASSERT_EQ(info.width, 320);
    ASSERT_EQ(info.height, 240);
    Json reply = ask("{\"cmd\":\"screenshot_file\",\"id\":2}");
    ASSERT_TRUE(reply["ok"].boolean) << reply["error"].text;
    EXPECT_EQ(reply["path"].text, "psx_screenshot.png");
    EXPECT_EQ(reply["width"].number, 320);
    EXPECT_EQ(reply["height"].number, 240);
    PngRgba image = load("psx_screenshot.png");
    ASSERT_EQ(image.width, 320);
    ASSERT_EQ(image.height, 240);
    // Pixels are four bytes each in R, G, B, A order, so this one starts at byte (7 * 320 + 5) * 4
    // = 8980.
    const uint8_t* red = image.pixels + (7 * 320 + 5) * 4;
    // A full 5-bit channel is 31, and 31 << 3 is 0xF8. The exact value shows that this path shifts
    // without copying the high bits into the low three.
    EXPECT_EQ(red[0], 0xF8);
    EXPECT_EQ(red[1], 0);
    EXPECT_EQ(red[2], 0);
    const uint8_t* blue = image.pixels + (239 * 320 + 319) * 4;
    EXPECT_EQ(blue[2], 0xF8);
    EXPECT_EQ(blue[0], 0);
    // The variable is used again for the wide picture, so the first buffer has to be released
    // here.
    png_rgba_free(&image);

    // A 640-mode display over the whole range is 1024 dots wide: 640 columns reach the file.
    show_display(3, 0, 0xFFF);
    // The command does not create directories itself, as the request for missing/x.png further
    // down shows, so the test has to make this one.
    fs::create_directory(dir_.path() / "shots");
    reply = ask("{\"cmd\":\"screenshot_file\",\"id\":3,\"path\":\"shots/wide.png\"}");
    ASSERT_TRUE(reply["ok"].boolean) << reply["error"].text;
    EXPECT_EQ(reply["width"].number, 640);
    image = load("shots/wide.png");
    EXPECT_EQ(image.width, 640);
    EXPECT_EQ(image.height, 240);
    png_rgba_free(&image);

    EXPECT_EQ(error_of(ask("{\"cmd\":\"screenshot_file\",\"id\":4,\"path\":\"missing/x.png\"}")),
              "cannot open file");
    EXPECT_EQ(error_of(ask("{\"cmd\":\"screenshot_file\",\"id\":5,\"path\":\"../out.png\"}")),
              kDebugPathRefused);
    // The error text alone would not prove that nothing was written outside the test directory,
    // hence the look at its parent.
    EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "out.png"));
}

TEST_F(GpuGteCommands, ScreenshotHiresUsesTheRendererScaleOrFallsBackTo1x)
{
    show_320x240();
    // Starting from a full copy of the software table keeps the other entries working; just the
    // scale and the high-resolution scan-out are replaced.
    s_fake_table = SW_BACKEND;
    s_fake_table.scale = fake_scale;
    s_fake_table.render_display_hires = fake_hires;
    g_b = &s_fake_table;
    s_fake_scale = 2;
    s_fake_refuse = false;
    Json reply = ask("{\"cmd\":\"screenshot_hires\",\"id\":1}");
    ASSERT_TRUE(reply["ok"].boolean) << reply["error"].text;
    EXPECT_EQ(reply["width"].number, 640);
    EXPECT_EQ(reply["height"].number, 480);
    EXPECT_EQ(reply["scale"].number, 2);
    PngRgba image = load("psx_screenshot_hires.png");
    ASSERT_EQ(image.width, 640);
    ASSERT_EQ(image.height, 480);
    EXPECT_EQ(image.pixels[0], 0xFF);  // 0x00RRGGBB: red
    // Output column 1 is 1 / 2 = 0 in source columns and so still red. Row 1 is used to show that
    // the pitch was honoured for a row after the first.
    EXPECT_EQ(image.pixels[(1 * 640 + 1) * 4 + 0], 0xFF);
    EXPECT_EQ(image.pixels[(1 * 640 + 2) * 4 + 2], 0xFF);  // the next source column: blue
    png_rgba_free(&image);

    // fake_scale still reports 2 from here on, so the 320 x 240 reply with scale 1 proves that the
    // fallback follows the empty delivery and not the advertised scale.
    s_fake_refuse = true;
    reply = ask("{\"cmd\":\"screenshot_hires\",\"id\":2,\"path\":\"low.png\"}");
    ASSERT_TRUE(reply["ok"].boolean) << reply["error"].text;
    EXPECT_EQ(reply["width"].number, 320);
    EXPECT_EQ(reply["height"].number, 240);
    EXPECT_EQ(reply["scale"].number, 1);
    image = load("low.png");
    EXPECT_EQ(image.width, 320);
    // The lower bound accepts both ways of widening 31 to eight bits, 0xF8 by shifting and 0xFF by
    // repeating the high bits.
    EXPECT_GE(image.pixels[(7 * 320 + 5) * 4], 0xF8);  // the renderer's own widening of 5 bits
    EXPECT_EQ(image.pixels[(7 * 320 + 5) * 4 + 2], 0);
    png_rgba_free(&image);
}

// The command merely stages a path; the file appears once the presenting side takes it. The test
// plays that side itself with present_shot_take, present_shot_write_png and present_shot_done.
TEST_F(GpuGteCommands, PresentShotIsStagedForThePresenterAndRefusedHeadless)
{
    g_headless = 1;
    EXPECT_EQ(error_of(ask("{\"cmd\":\"present_shot\",\"id\":1}")),
              "present_shot unavailable (headless, or the Vulkan backend which has no present readback)");
    g_headless = 0;
    Json first = ask("{\"cmd\":\"present_shot\",\"id\":2,\"path\":\"one.png\"}");
    ASSERT_TRUE(first["ok"].boolean) << first["error"].text;
    EXPECT_TRUE(first["staged"].boolean);
    // Kept to compare with the counter later: the second request raises it by one, so the final
    // number must be seq + 1.
    const double seq = first["seq"].number;
    Json second = ask("{\"cmd\":\"present_shot\",\"id\":3,\"path\":\"two.png\"}");
    ASSERT_TRUE(second["ok"].boolean);
    EXPECT_EQ(second["path"].text, "two.png");

    // One present takes the newer request.
    char path[PRESENT_SHOT_PATH_MAX];
    // Taking fills path and empties the slot, which is why the same call returns 0 a few lines
    // below.
    ASSERT_EQ(present_shot_take(path, sizeof path), 1);
    const uint8_t rgb[3] = {1, 2, 3};
    // A picture of one pixel is enough, three bytes of RGB. The result of the write is handed to
    // present_shot_done, which is what present_shot_seq later reports as wrote.
    present_shot_done(present_shot_write_png(path, rgb, 1, 1));
    EXPECT_EQ(present_shot_take(path, sizeof path), 0);
    EXPECT_TRUE(fs::exists(dir_.path() / "two.png"));
    // The first request was replaced before any present took it, so its file must not exist.
    EXPECT_FALSE(fs::exists(dir_.path() / "one.png"));
    const Json done = ask("{\"cmd\":\"present_shot_seq\",\"id\":4}");
    EXPECT_EQ(done["seq"].number, seq + 1);
    EXPECT_EQ(done["wrote"].number, 1);

    // Absolute paths are refused with the same message as those that climb out through "..".
    EXPECT_EQ(error_of(ask("{\"cmd\":\"present_shot\",\"id\":5,\"path\":\"/tmp/x.png\"}")), kDebugPathRefused);
}

TEST_F(GpuGteCommands, TraceVramAndDisplayRingReplies)
{
    EXPECT_EQ(error_of(ask("{\"cmd\":\"gpu_frame_dump\",\"id\":1}")), "missing frame");
    // A frame without records is no error: the reply has count 0 and an empty list, unlike the
    // request that leaves the frame out.
    Json reply = ask("{\"cmd\":\"gpu_frame_dump\",\"id\":2,\"frame\":123456}");
    EXPECT_EQ(reply["count"].number, 0);
    EXPECT_TRUE(reply["entries"].items.empty());

    // Fills the last four columns of row 3 with A000 to A003, so that a peek starting at 1020 runs
    // over the right edge of VRAM.
    for (int x = 1020; x < 1024; ++x) {
        gpu_get_vram()[3 * 1024 + x] = uint16_t(0xA000 + x - 1020);
    }
    reply = ask("{\"cmd\":\"vram_peek\",\"id\":3,\"x\":1020,\"y\":3,\"w\":8}");
    // Columns 1024 to 1027 read as zero; they wrap neither to the start of the row nor into the
    // next one. The omitted height gives a single row.
    EXPECT_EQ(reply["hex"].text, "a000a001a002a0030000000000000000");  // four real words, four outside
    // Sizes out of range are adjusted instead of refused: 500 is cut to 128 and 0 is raised to 1.
    reply = ask("{\"cmd\":\"vram_peek\",\"id\":4,\"w\":500,\"h\":0}");
    EXPECT_EQ(reply["w"].number, 128);
    EXPECT_EQ(reply["h"].number, 1);

    reply = ask("{\"cmd\":\"display_ring_stats\",\"id\":5}");
    EXPECT_EQ(reply["capacity"].number, 64);
    EXPECT_EQ(reply["valid"].number, 0);
    const struct {
        const char* request;
        const char* error;
    } refusals[] = {
        {"{\"cmd\":\"display_ring_get\",\"id\":6,\"path\":\"a.png\"}", "missing frame"},
        {"{\"cmd\":\"display_ring_get\",\"id\":7,\"frame\":3}", "missing path"},
        {"{\"cmd\":\"display_ring_aux\",\"id\":8,\"frame\":3,\"path\":\"a.raw\"}", "display ring not started"},
    };
    // The first two requests each lack an argument and get that error although the ring is not
    // running either. The third has both, so it gets as far as the check for a started ring.
    for (const auto& c : refusals) {
        EXPECT_EQ(error_of(ask(c.request)), c.error) << c.request;
    }
    reply = ask("{\"cmd\":\"gp1_dump\",\"id\":10}");
    EXPECT_EQ(reply["total"].number, 0);
    EXPECT_TRUE(reply["entries"].items.empty());
    // Nothing is drawn between this request and the next, so the capture must come back empty.
    ask("{\"cmd\":\"capture_quads\",\"id\":11}");
    reply = ask("{\"cmd\":\"get_quads\",\"id\":12}");
    EXPECT_EQ(reply["count"].number, 0);
    EXPECT_TRUE(reply["quads"].items.empty());
    reply = ask("{\"cmd\":\"gpu_ring_stats\",\"id\":9}");
    EXPECT_EQ(reply["max_words"].number, 12);
    EXPECT_EQ(reply["capacity"].number, 1048576);
}

TEST_F(GpuGteCommands, GteStateListsBothRegisterFilesOnlyWithACpu)
{
    EXPECT_EQ(error_of(ask("{\"cmd\":\"gte_state\",\"id\":1}")), "no cpu");
    CPUState cpu{};
    // The first data register and the last control register are set, so a swapped file or a
    // shifted index would show. The small value also checks the padding to eight digits.
    cpu.gte_data[0] = 0x12AB;
    cpu.gte_ctrl[31] = 0x80000000u;
    debug_server_set_cpu(&cpu);
    const Json reply = ask("{\"cmd\":\"gte_state\",\"id\":2}");
    ASSERT_EQ(reply["gte_ctrl"].items.size(), 32u);
    ASSERT_EQ(reply["gte_data"].items.size(), 32u);
    EXPECT_EQ(reply["gte_data"][0].text, "0x000012AB");
    EXPECT_EQ(reply["gte_ctrl"][31].text, "0x80000000");
    EXPECT_EQ(reply["gte_exec"].number, 0);
}

TEST_F(GpuGteCommands, RecorderlessRingsAndTheMdecTraceAnswerEmpty)
{
    // The counts 0 and 600 and the offset -4 probe odd arguments: each must still give a normal
    // reply with no entries.
    for (const char* request : {"{\"cmd\":\"gte_ring_dump\",\"id\":1,\"count\":0}",
                                "{\"cmd\":\"gte_ring_dump\",\"id\":2,\"count\":600}",
                                "{\"cmd\":\"gte_intpl_dump\",\"id\":3,\"offset\":-4}",
                                "{\"cmd\":\"gte_latch_dump\",\"id\":4}"}) {
        const Json reply = ask(request);
        EXPECT_TRUE(reply["ok"].boolean) << request;
        EXPECT_EQ(reply["emitted"].number, 0) << request;
        EXPECT_TRUE(reply["entries"].items.empty()) << request;
    }
    // The reply states the offset that was used, so a negative one comes back as 0.
    EXPECT_EQ(ask("{\"cmd\":\"gte_intpl_dump\",\"id\":5,\"offset\":-4}")["offset"].number, 0);
    EXPECT_TRUE(ask("{\"cmd\":\"gte_frame_stats\",\"id\":6}")["frames"].items.empty());

    // The sequence bound is sent as a hexadecimal string and must come back as the number 16. The
    // trace is empty because SetUp cleared it.
    const Json trace = ask("{\"cmd\":\"mdec_trace\",\"id\":7,\"seq_lo\":\"0x10\"}");
    EXPECT_EQ(trace["total"].number, 0);
    EXPECT_EQ(trace["seq_lo"].number, 16);
    EXPECT_EQ(trace["emitted"].number, 0);
    EXPECT_TRUE(trace["entries"].items.empty());
    EXPECT_EQ(ask("{\"cmd\":\"mdec_state\",\"id\":8}")["trace_total"].number, 0);
    EXPECT_TRUE(ask("{\"cmd\":\"mdec_trace_clear\",\"id\":9}")["ok"].boolean);
}

TEST_F(GpuGteCommands, PgxpReadsTheToleranceLikeTheOriginalParser)
{
    // The text goes into the request unchanged, colon included, so the rows can hold things that
    // are not valid JSON. They run in order against the same setting: the two that are no numbers
    // expect 0.25, which is also what the row before them has just set.
    const struct {
        const char* tolerance;  // the text after the key
        double expected;
    } cases[] = {
        {":0.75", 0.75}, {":\"1.5\"", 1.5}, {": -2", -2.0}, {":.25", 0.25}, {":abc", 0.25}, {":true", 0.25},
    };
    for (const auto& c : cases) {
        const std::string request = std::string("{\"cmd\":\"pgxp\",\"id\":1,\"tolerance\"") + c.tolerance + "}";
        const Json reply = ask(request);
        EXPECT_NEAR(reply["tolerance"].number, c.expected, 1e-6) << request;
    }
    // Geometry without texture keeps texture correction as it was.
    const int texture = gpu_texture_correction_enabled();
    // The request has no texture key. The earlier value was read beforehand, so the comparison
    // holds whatever the default is.
    const Json reply = ask("{\"cmd\":\"pgxp\",\"id\":2,\"geometry\":1}");
    EXPECT_TRUE(reply["ok"].boolean);
    EXPECT_EQ(gte_geometry_correction_enabled(), 1);
    EXPECT_EQ(gpu_texture_correction_enabled(), texture);
    // Reads the switch back through another command, which shows that both look at the same
    // setting.
    const Json stats = ask("{\"cmd\":\"geom_correction\",\"id\":3}");
    EXPECT_EQ(stats["geometry_correction"].number, 1);
    EXPECT_EQ(stats["pgxp"]["lookups"].number, 0);
}

TEST_F(GpuGteCommands, WidescreenProjectionCommands)
{
    Json reply = ask("{\"cmd\":\"ws_far_threshold\",\"id\":1,\"t\":900}");
    EXPECT_EQ(reply["threshold"].number, 900);
    reply = ask("{\"cmd\":\"ws_far_threshold\",\"id\":2,\"t\":-123456789}");
    EXPECT_EQ(reply["threshold"].number, 900);  // the absent marker leaves it
    EXPECT_EQ(reply["sz_n"].number, 0);
    EXPECT_EQ(reply["sz_min"].number, 0);

    // Both halves of the ratio are needed; a numerator without a denominator is refused.
    EXPECT_EQ(error_of(ask("{\"cmd\":\"ws_aspect\",\"id\":3,\"num\":16}")), "need num>0 den>0 (4 3 = squash off)");
    EXPECT_EQ(ask("{\"cmd\":\"ws_aspect\",\"id\":4,\"num\":16,\"den\":9}")["den"].number, 9);
    // A nonzero switch is reduced to 1, and num still shows the 16 set by the ws_aspect request
    // before it.
    reply = ask("{\"cmd\":\"ws_dome\",\"id\":5,\"on\":7}");
    EXPECT_EQ(reply["on"].number, 1);
    EXPECT_EQ(reply["num"].number, 16);

    reply = ask("{\"cmd\":\"ws_dome_probe\",\"id\":6,\"on\":1}");
    EXPECT_EQ(reply["n"].number, 0);
    EXPECT_TRUE(reply["funcs"].items.empty());
    // Switches the probe off again, so it does not stay armed after the check.
    ask("{\"cmd\":\"ws_dome_probe\",\"id\":7,\"on\":0}");

    EXPECT_EQ(error_of(ask("{\"cmd\":\"ws_census\",\"id\":8}")), "missing start/end (or action on|off)");
    reply = ask("{\"cmd\":\"ws_census\",\"id\":9,\"start\":0,\"end\":10,\"out\":\"census.csv\"}");
    EXPECT_EQ(reply["rows"].number, 0);
    // With no rows to write, the file named by out is not created at all.
    EXPECT_FALSE(fs::exists(dir_.path() / "census.csv"));
    // This range has no rows either, yet the path is refused, so the check on the path does not
    // depend on having something to write.
    EXPECT_EQ(error_of(ask("{\"cmd\":\"ws_census\",\"id\":10,\"start\":0,\"end\":1,\"out\":\"../c.csv\"}")),
              kDebugPathRefused);
}

TEST_F(GpuGteCommands, RendererSwitchesAndRingsWithoutAnOpenGlPipeline)
{
    // Without native-wide columns the screenshot is the display screenshot.
    show_320x240();
    Json reply = ask("{\"cmd\":\"screenshot\",\"id\":1}");
    ASSERT_TRUE(reply["ok"].boolean) << reply["error"].text;
    EXPECT_EQ(reply["path"].text, "psx_screenshot.png");
    EXPECT_EQ(reply["width"].number, 320);
    EXPECT_EQ(error_of(ask("{\"cmd\":\"wide_shot\",\"id\":2}")),
              "native-wide not engaged (extra=0; need a wide game frame)");
    EXPECT_EQ(error_of(ask("{\"cmd\":\"wide_full\",\"id\":3}")), "no wide surface (SW backend? native-wide engaged?)");
    // The x argument is left out and the dump starts at column 0 of VRAM, not at the display's
    // left edge.
    reply = ask("{\"cmd\":\"dump_buffer\",\"id\":4,\"y\":8,\"path\":\"buf.png\"}");
    ASSERT_TRUE(reply["ok"].boolean) << reply["error"].text;
    PngRgba image = load("buf.png");
    EXPECT_EQ(image.width, 512);
    EXPECT_EQ(image.height, 240);
    // The red word at VRAM (21, 15) appears in row 15 - 8 = 7 of the dump but keeps column 16 + 5,
    // because y was moved and x was not.
    EXPECT_EQ(image.pixels[(7 * 512 + 16 + 5) * 4], 0xF8);
    png_rgba_free(&image);

    EXPECT_EQ(ask("{\"cmd\":\"gl_ws_ablate\",\"id\":5,\"mode\":2}")["mode"].number, 2);
    // A mode of -1 just asks for the current one, so the 2 set before stays. The 7 in the next
    // request is out of range and selects 0.
    EXPECT_EQ(ask("{\"cmd\":\"gl_ws_ablate\",\"id\":6,\"mode\":-1}")["mode"].number, 2);
    EXPECT_EQ(ask("{\"cmd\":\"gl_ws_ablate\",\"id\":7,\"mode\":7}")["mode"].number, 0);
    reply = ask("{\"cmd\":\"scanline\",\"id\":8,\"on\":1,\"pct\":40}");
    EXPECT_EQ(reply["scanlines"].number, 1);
    EXPECT_EQ(reply["strength_pct"].number, 40);
    // The two arguments are judged separately: on takes effect, while 150 percent is ignored and
    // not cut to 100, so the strength stays at 40.
    reply = ask("{\"cmd\":\"scanline\",\"id\":9,\"on\":0,\"pct\":150}");
    EXPECT_EQ(reply["scanlines"].number, 0);
    EXPECT_EQ(reply["strength_pct"].number, 40);

    // The software backend is active throughout this test, so the commands that need OpenGL must
    // answer with an error and not touch a missing pipeline.
    EXPECT_EQ(error_of(ask("{\"cmd\":\"gl_vram_diff\",\"id\":10}")), "GL pipeline inactive");
    EXPECT_EQ(error_of(ask("{\"cmd\":\"gl_fbo_peek\",\"id\":11}")), "GL pipeline inactive or rect out of range");
    EXPECT_EQ(error_of(ask("{\"cmd\":\"frame_perf\",\"id\":12}")),
              "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)");
    EXPECT_EQ(ask("{\"cmd\":\"vk_perf\",\"id\":13}")["vk_perf"].type, Json::Array);
    // Just the well-formed reply is checked, since what these rings hold is not set up here.
    for (const char* ring : {"present_ring", "gl_present_ring", "gl_coh_ring", "disp_ring"}) {
        reply = ask(std::string("{\"cmd\":\"") + ring + "\",\"id\":14,\"n\":5}");
        EXPECT_TRUE(reply["ok"].boolean) << ring;
    }
    EXPECT_TRUE(ask("{\"cmd\":\"gl_interp\",\"id\":15}")["ok"].boolean);
    EXPECT_TRUE(ask("{\"cmd\":\"fmv_state\",\"id\":16}")["ok"].boolean);
    EXPECT_EQ(error_of(ask("{\"cmd\":\"ws_hud_mode\",\"id\":17}")), "missing tag_rects (0|1)");
    EXPECT_EQ(ask("{\"cmd\":\"ws_hud_mode\",\"id\":18,\"tag_rects\":5}")["tag_rects"].number, 1);
    // Returns the switch to 0 so that the tagging does not stay on for later tests.
    ask("{\"cmd\":\"ws_hud_mode\",\"id\":19,\"tag_rects\":0}");
    EXPECT_TRUE(ask("{\"cmd\":\"ws_nw\",\"id\":20}")["ok"].boolean);
}

TEST_F(GpuGteCommands, GpuStateAndWidescreenMarginAndConeSites)
{
    show_320x240();
    Json reply = ask("{\"cmd\":\"gpu_state\",\"id\":1}");
    ASSERT_TRUE(reply["ok"].boolean);
    EXPECT_EQ(reply["width"].number, 320);
    // show_display leaves the 24-bit colour bit clear, hence 15.
    EXPECT_EQ(reply["depth"].number, 15);
    EXPECT_EQ(reply["h_display"].items.size(), 2u);
    EXPECT_EQ(reply["ws"]["aspect_cone"]["queue_highwater"].items.size(), 3u);
    // Ten characters are "0x" and eight digits. The length is checked and not the value, which
    // depends on many status bits.
    EXPECT_EQ(reply["gpustat"].text.size(), 10u);

    EXPECT_EQ(error_of(ask("{\"cmd\":\"ws_margin\",\"id\":2}")), "missing value (>=0 to force, -1 to clear)");
    reply = ask("{\"cmd\":\"ws_margin\",\"id\":3,\"value\":-1}");
    EXPECT_EQ(reply["override"].number, -1);

    EXPECT_EQ(error_of(ask("{\"cmd\":\"ws_aspect_cone_site\",\"id\":4}")), "missing address");
    // The address is well formed but no site is registered yet, so this must run before the
    // gpu_ws_set_aspect_cone call below.
    EXPECT_EQ(error_of(ask("{\"cmd\":\"ws_aspect_cone_site\",\"id\":5,\"address\":\"0x80012340\"}")),
              "aspect-cone site not configured");
    const uint32_t site = 0x00012340;
    const uint32_t expected = 0;
    const int regs[1] = {4};
    // Registers a single site. The five register lists can share one array because each needs just
    // one element, and the arrays stay alive through the request that follows.
    gpu_ws_set_aspect_cone(&site, &expected, regs, regs, regs, regs, regs, nullptr, 1, 0, 0, 0, 0, nullptr, nullptr,
                           nullptr);
    // The address is the uncached mirror of the site: without its segment bits 0xA0012340 is
    // 0x00012340, which matches the registration. The reply names it in the cached segment, as
    // 0x80012340.
    reply = ask("{\"cmd\":\"ws_aspect_cone_site\",\"id\":6,\"address\":\"0xA0012340\"}");
    ASSERT_TRUE(reply["ok"].boolean) << reply["error"].text;
    EXPECT_EQ(reply["address"].text, "0x80012340");
    EXPECT_EQ(reply["calls"].number, 0);
}

TEST_F(GpuGteCommands, BackdropSettingsAndTheirRings)
{
    // The common SetUp does not reset these three modules, so this test does it before reading any
    // of their rings.
    gpu_impl::ws_backdrop_reset_for_tests();
    gpu_impl::ws_ui_reset_for_tests();
    gpu_impl::ws_bg2d_reset_for_tests();
    // These globals are changed through the commands below, so their values are kept and written
    // back at the end.
    const int saved[4] = {g_ws_bd_stretch_on, g_ws_bd_stretch_pct, g_ws_bd_phase_mode, g_ws_bd_phase_thresh};
    g_ws_bd_stretch_on = 0;
    g_ws_bd_phase_mode = 0;

    // The rows depend on their order, as each request acts on the margin left by the one before.
    // The marker -123456789 and a missing argument both leave it alone, so they repeat the -3 and
    // the 5 of the rows above them.
    const struct {
        const char* m;  // the argument text, empty for none
        int margin;
        const char* mode;
    } margins[] = {{"0", 0, "off"}, {"-3", -3, "whole-row"}, {"-123456789", -3, "whole-row"}, {"5", 5, "widen-cols"},
                   {"", 5, "widen-cols"}};
    for (const auto& c : margins) {
        // An empty m drops the whole key from the request, so the last row tests an absent
        // argument and not an empty one.
        const std::string request = std::string("{\"cmd\":\"ws_backdrop_margin\",\"id\":1") +
                                    (c.m[0] != '\0' ? std::string(",\"m\":") + c.m : "") + "}";
        const Json reply = ask(request);
        EXPECT_EQ(reply["margin"].number, c.margin) << request;
        EXPECT_EQ(reply["mode"].text, c.mode) << request;
    }

    // Both globals were set to 0 above, so mode 3 is seen to turn on the stretch and the phase
    // mode together. The address loses its segment bits, and the clut, read as hexadecimal without
    // a prefix, keeps its low 16 bits: 1234abcd becomes abcd.
    Json reply = ask("{\"cmd\":\"ws_dbg_stretch\",\"id\":2,\"mode\":3,\"lo\":\"0x80012345\",\"clut\":\"1234abcd\"}");
    EXPECT_EQ(reply["mode"].number, 3);
    EXPECT_EQ(reply["on"].number, 1);
    EXPECT_EQ(g_ws_bd_phase_mode, 1);
    EXPECT_EQ(reply["lo"].text, "00012345");
    EXPECT_EQ(reply["clut"].text, "abcd");
    // Here -1 means leave as it is: on stays at the 1 set by the previous request while pct
    // changes.
    reply = ask("{\"cmd\":\"ws_backdrop_stretch\",\"id\":3,\"pct\":40,\"on\":-1}");
    EXPECT_EQ(reply["pct"].number, 40);
    EXPECT_EQ(reply["on"].number, 1);
    EXPECT_EQ(reply["dbg"]["src_lo"].text.size(), 8u);

    for (const char* ring : {"ws_backdrop_ring", "ws_ui_groups"}) {
        EXPECT_TRUE(ask(std::string("{\"cmd\":\"") + ring + "\",\"id\":4}")["ok"].boolean) << ring;
    }
    reply = ask("{\"cmd\":\"qalt_freshfix\",\"id\":5}");
    EXPECT_EQ(reply["validate_total"].number, 0);
    EXPECT_EQ(reply["validate_bad"].number, -1);

    gpu_impl::ws_backdrop_reset_for_tests();
    // Written after the reset, so the saved values are the ones that remain for the next test.
    g_ws_bd_stretch_on = saved[0];
    g_ws_bd_stretch_pct = saved[1];
    g_ws_bd_phase_mode = saved[2];
    g_ws_bd_phase_thresh = saved[3];
}

}  // namespace
