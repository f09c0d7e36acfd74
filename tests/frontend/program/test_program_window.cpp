// The main job in a window, as scripts/run starts it when a display is there, with the software and
// the OpenGL presenter: the program opens its
// window on the (virtual) display and shows the demo's scene. A screenshot of the screen must hold
// the scene's picture: its background over much of the window, the MDEC picture's flat red
// corner and the panel's white text.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <cstdlib>
#include <vector>

#include "frontend/png_image.h"
#include "tests/frontend/launch_test_util.h"
#include "tests/tools/demo/changed_demo_disc.h"

using namespace launch_test;
using namespace std::chrono_literals;

namespace {

struct Census {
    double background = 0;  // share of the screen in the scene's clear colour
    long red = 0;           // pixels of the picture's red corner
    long white = 0;
    std::vector<uint8_t> rgb;  // the screen
    int w = 0, h = 0;
};

bool near(int v, int want) { return v >= want - 12 && v <= want + 12; }

// The whole screen of `display`; false when it cannot be read.
bool take_census(const char* display, Census* c)
{
    Display* d = XOpenDisplay(display);
    if (d == nullptr) {
        return false;
    }
    const Window root = DefaultRootWindow(d);
    XWindowAttributes a{};
    XGetWindowAttributes(d, root, &a);
    XImage* img = XGetImage(d, root, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (img == nullptr) {
        XCloseDisplay(d);
        return false;
    }
    long background = 0;
    *c = Census{};
    c->w = a.width;
    c->h = a.height;
    c->rgb.reserve(size_t(a.width) * size_t(a.height) * 3);
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            const unsigned long p = XGetPixel(img, x, y);
            const int r = int(p >> 16 & 0xFF), g = int(p >> 8 & 0xFF), b = int(p & 0xFF);
            c->rgb.insert(c->rgb.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
            background += near(r, 16) && near(g, 24) && near(b, 49);
            c->red += near(r, 200) && near(g, 64) && near(b, 40);
            c->white += r > 240 && g > 240 && b > 240;
        }
    }
    c->background = double(background) / (double(a.width) * double(a.height));
    XDestroyImage(img);
    XCloseDisplay(d);
    return true;
}

}  // namespace

TEST(ProgramWindow, TheDemoPlaysInAWindow)
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        GTEST_SKIP() << "no display (scripts/test runs the suite under Xvfb)";
    }
    TempDir dir;
    const fs::path program = install_with_bios_and_game(dir.path());
    // The compiled demo with a scene long enough to look at.
    demo_test::DemoFiles demo = demo_test::built_demo_files();
    demo.frames = 100000;
    const fs::path disc = dir / "long.cue";
    std::string error;
    ASSERT_TRUE(demo_test::write_demo_disc(demo, read_binary(demo.exe), disc, error)) << error;

    // Both presenters show the same scene: the software SDL present and the OpenGL one.
    // Under the sanitizers, the window's X and driver libraries that SDL loads and unloads leave
    // allocations the leak checker cannot attribute; the program's own leaks are checked by the
    // headless runs of the program tests.
    for (const char* renderer : {"software", "opengl"}) {
        SCOPED_TRACE(renderer);
        ProgramRun run = start_program(program, dir.path(), {"--renderer", renderer, "--disc", disc.string()},
                                       {"DISPLAY=" + std::string(display), "SDL_AUDIODRIVER=dummy",
                                        "ASAN_OPTIONS=detect_leaks=0"});
        Census c;
        bool seen = false;
        for (int i = 0; i < 60 && !seen; ++i) {
            std::this_thread::sleep_for(500ms);
            ASSERT_TRUE(take_census(display, &c));
            seen = c.background > 0.2 && c.red > 100 && c.white > 200;
        }
        // The screenshot, for a person to look at.
        const fs::path out_dir = fs::path(KESTRAVIN_BINARY_DIR) / "test-output";
        fs::create_directories(out_dir);
        EXPECT_TRUE(png_write_rgb_file(out_dir / ("demo_window_" + std::string(renderer) + ".png"), c.rgb.data(),
                                       c.w, c.h));
        kill(run.pid, SIGTERM);
        EXPECT_EQ(run.wait(60s), 0) << run.out() << run.err();
        EXPECT_TRUE(seen) << "background share " << c.background << ", red corner pixels " << c.red << ", white "
                          << c.white << "\n"
                          << run.out() << run.err();
        EXPECT_NE(run.out().find("kestravin: exit trace: "), std::string::npos) << run.out();
        if (std::string(renderer) == "opengl") {
            EXPECT_NE(run.out().find("GL GPU pipeline ready"), std::string::npos) << run.out();
        }
    }
}
