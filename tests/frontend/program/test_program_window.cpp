// The main job in a window, as scripts/run starts it when a display is there, with the software and
// the OpenGL presenter: the program opens its
// window on the (virtual) display and shows the demo's scene. A screenshot of the screen must hold
// the scene's picture: its background over much of the window, the MDEC picture's flat red
// corner and the panel's white text. The window carries the icon the build drew. The demo's mod
// package's bezel frames a window wider than the picture.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "frontend/png_image.h"
#include "tests/gpu/sw_render/golden_png.h"
#include "tests/frontend/launch_test_util.h"
#include "tests/frontend/program/demo_mod_install.h"
#include "tests/frontend/program/overlay_run.h"
#include "tests/frontend/play/own_display.h"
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
    int left = 0, right = -1, top = 0, bottom = -1;  // the box around the background's pixels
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
            const bool bg = near(r, 16) && near(g, 24) && near(b, 49);
            background += bg;
            if (bg) {
                c->left = c->right < 0 ? x : std::min(c->left, x);
                c->top = c->bottom < 0 ? y : std::min(c->top, y);
                c->right = std::max(c->right, x);
                c->bottom = std::max(c->bottom, y);
            }
            c->red += near(r, 200) && near(g, 64) && near(b, 40);
            c->white += r > 240 && g > 240 && b > 240;
        }
    }
    c->background = double(background) / (double(a.width) * double(a.height));
    XDestroyImage(img);
    XCloseDisplay(d);
    return true;
}

// The top-level window that process `pid` made (by its _NET_WM_PID), or None.
Window window_of(Display* d, pid_t pid)
{
    const Atom wm_pid = XInternAtom(d, "_NET_WM_PID", False);
    Window root = 0, parent = 0, found = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && found == None; ++i) {
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                                   &data) != Success || data == nullptr) {
                continue;
            }
            // 32-bit properties come to the client as longs.
            if (format == 32 && items == 1 && pid_t(*reinterpret_cast<unsigned long*>(data)) == pid) {
                found = children[i];
            }
            XFree(data);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

// The icon (_NET_WM_ICON: width, height, then ARGB pixels) of the top-level window that process
// `pid` made; false while it has none.
bool window_icon_of(const char* display, pid_t pid, int* w, int* h, std::vector<uint32_t>* argb)
{
    Display* d = XOpenDisplay(display);
    if (d == nullptr) {
        return false;
    }
    const Atom wm_icon = XInternAtom(d, "_NET_WM_ICON", False);
    const Window win = window_of(d, pid);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (win != None && XGetWindowProperty(d, win, wm_icon, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &items,
                                          &after, &data) == Success && data != nullptr) {
        const unsigned long* v = reinterpret_cast<unsigned long*>(data);
        if (format == 32 && items >= 2 && items == 2 + v[0] * v[1]) {
            *w = int(v[0]);
            *h = int(v[1]);
            argb->assign(v + 2, v + items);
            found = true;
        }
        XFree(data);
    }
    XCloseDisplay(d);
    return found;
}

// Resizes the window of process `pid` as a user dragging its border would, and gives where its
// top-left corner lies on the screen; false while it has no window.
bool resize_window_of(const char* display, pid_t pid, int w, int h, int* x, int* y)
{
    Display* d = XOpenDisplay(display);
    if (d == nullptr) {
        return false;
    }
    const Window win = window_of(d, pid);
    Window child = 0;
    const bool found = win != None && XResizeWindow(d, win, unsigned(w), unsigned(h)) &&
                       XTranslateCoordinates(d, win, DefaultRootWindow(d), 0, 0, x, y, &child);
    XSync(d, False);
    XCloseDisplay(d);
    return found;
}

}  // namespace

// The build draws the icon into assets/ beside the program, the first place the program looks;
// laid out that way, the program's window carries it.
TEST(ProgramWindow, TheWindowCarriesTheBuiltIcon)
{
    // A screen of the test's own: the census reads the whole screen, where another test's window
    // would count too.
    play_test::OwnDisplay screen("1280x1024x24");
    ASSERT_FALSE(screen.name.empty()) << screen.error;
    const char* display = screen.name.c_str();
    const fs::path built_icon = fs::path(KESTRAVIN_BINARY_DIR) / "assets" / "kestravin.png";
    PngRgba icon;
    ASSERT_TRUE(png_rgba_load_file(built_icon, &icon)) << "the build drew no icon at " << built_icon;
    std::vector<uint32_t> want;
    for (int i = 0; i < icon.width * icon.height; ++i) {
        const uint8_t* p = icon.pixels + size_t(i) * 4;
        want.push_back(uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    }
    const int want_w = icon.width, want_h = icon.height;
    png_rgba_free(&icon);

    TempDir dir;
    const fs::path program = install_with_bios_and_game(dir.path());
    fs::create_directories(dir / "assets");
    fs::copy_file(built_icon, dir / "assets" / "kestravin.png");
    demo_test::DemoFiles demo = demo_test::built_demo_files();
    demo.frames = 100000;
    const fs::path disc = dir / "long.cue";
    std::string error;
    ASSERT_TRUE(demo_test::write_demo_disc(demo, read_binary(demo.exe), disc, error)) << error;
    ProgramRun run = start_program(program, dir.path(), {"--renderer", "software", "--disc", disc.string()},
                                   {"DISPLAY=" + std::string(display), "SDL_AUDIODRIVER=dummy",
                                    "ASAN_OPTIONS=detect_leaks=0"});
    int w = 0, h = 0;
    std::vector<uint32_t> argb;
    bool seen = false;
    for (int i = 0; i < 300 && !seen; ++i) {
        std::this_thread::sleep_for(200ms);
        seen = window_icon_of(display, run.pid, &w, &h, &argb);
    }
    // Stopped once it runs the game, past its start-up.
    EXPECT_TRUE(run.wait_for_output("executing from PC=", 60s)) << run.out() << run.err();
    kill(run.pid, SIGTERM);
    EXPECT_EQ(run.wait(60s), 0) << run.out() << run.err();
    ASSERT_TRUE(seen) << "no window of the program with an icon\n" << run.out() << run.err();
    EXPECT_EQ(w, want_w);
    EXPECT_EQ(h, want_h);
    EXPECT_TRUE(argb == want) << "the window's icon is the built picture";
}

TEST(ProgramWindow, TheDemoPlaysInAWindow)
{
    // A screen of the test's own: the census reads the whole screen, where another test's window
    // would count too.
    play_test::OwnDisplay screen("1280x1024x24");
    ASSERT_FALSE(screen.name.empty()) << screen.error;
    const char* display = screen.name.c_str();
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

// The demo's mod package with its panel colour and bezel turned on (its scene change is made for
// the short disc), in a window made wider than the picture: the OpenGL presenter fills the bands
// beside the 4:3 picture with the package's artwork (a purple field), where without a bezel they
// stay black.
TEST(ProgramWindow, TheDemoModsBezelFramesAWideWindow)
{
    // A screen of the test's own: the census reads the whole screen, where another test's window
    // would count too.
    play_test::OwnDisplay screen("1280x1024x24");
    ASSERT_FALSE(screen.name.empty()) << screen.error;
    const char* display = screen.name.c_str();
    TempDir dir;
    const fs::path program = install_with_bios_and_game(dir.path());
    std::string error;
    ASSERT_TRUE(demo_mod_test::install_demo_mod(dir.path(), {true, false, true}, &error)) << error;
    demo_test::DemoFiles demo = demo_test::built_demo_files();
    demo.frames = 100000;
    const fs::path disc = dir / "long.cue";
    ASSERT_TRUE(demo_test::write_demo_disc(demo, read_binary(demo.exe), disc, error)) << error;
    ProgramRun run = start_program(program, dir.path(), {"--renderer", "opengl", "--disc", disc.string()},
                                   {"DISPLAY=" + std::string(display), "SDL_AUDIODRIVER=dummy",
                                    "ASAN_OPTIONS=detect_leaks=0"});
    constexpr int kWinW = 1280, kWinH = 720;  // 16:9: the 4:3 picture is 960 wide, 160 a side left over
    int wx = 0, wy = 0;
    bool resized = false;
    for (int i = 0; i < 300 && !resized; ++i) {
        std::this_thread::sleep_for(200ms);
        resized = resize_window_of(display, run.pid, kWinW, kWinH, &wx, &wy);
    }
    // The artwork's purple in the band left of the picture (inside its gold edge), once presented.
    auto purple = [](const uint8_t* p) { return p[0] > 60 && p[1] < 60 && p[2] > p[0]; };
    Census c;
    long band = 0, art = 0;
    for (int i = 0; i < 60 && resized && (band == 0 || art * 10 < band * 9); ++i) {
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(take_census(display, &c));
        band = art = 0;
        for (int y = std::max(wy + 24, 0); y < std::min(wy + kWinH - 24, c.h); ++y) {
            for (int x = std::max(wx + 24, 0); x < std::min(wx + 136, c.w); ++x) {
                ++band;
                art += purple(&c.rgb[(size_t(y) * size_t(c.w) + size_t(x)) * 3]);
            }
        }
    }
    const fs::path out_dir = fs::path(KESTRAVIN_BINARY_DIR) / "test-output";
    fs::create_directories(out_dir);
    EXPECT_TRUE(png_write_rgb_file(out_dir / "demo_mod_bezel_window.png", c.rgb.data(), c.w, c.h));
    kill(run.pid, SIGTERM);
    EXPECT_EQ(run.wait(60s), 0) << run.out() << run.err();
    ASSERT_TRUE(resized) << "no window of the program\n" << run.out() << run.err();
    EXPECT_GT(band, 0);
    EXPECT_GE(art * 10, band * 9) << art << " of " << band << " pixels beside the picture carry the artwork\n"
                                  << run.out() << run.err();
    const std::string artwork = (dir / "mods/packages/kestravin.demo-mod/1.0.0/bezel.png").string();
    EXPECT_NE(run.out().find("kestravin: bezel artwork 320x180 from " + artwork + "\n"), std::string::npos)
        << run.out();
}

namespace {

// A mod package for the demo whose one feature, on by default, names the demo's widescreen
// plugin, selected in the mods folder beside the program.
void install_widescreen_package(const fs::path& dir)
{
    test_support::write_file(dir / "mods/packages/demo-widescreen/1.0.0/manifest.toml",
               "format_version = 5\nid = \"demo-widescreen\"\nversion = \"1.0.0\"\nname = \"Demo in 16:9\"\n"
               "[[target]]\ngame_id = \"KSTV-00001\"\n"
               "[[feature]]\nid = \"widescreen\"\nname = \"Widescreen\"\ndefault_enabled = true\n"
               "[[plugin]]\nfeature = \"widescreen\"\nid = \"kestravin-demo.widescreen\"\n");
    test_support::write_file(dir / "mods/state.toml", "format_version = 2\n[[package]]\nid = \"demo-widescreen\"\nenabled = true\n");
}

}  // namespace

// With the demo's widescreen package selected, its plugin chooses 16:9 and the demo's game.toml
// widens the picture: the window shows the scene letterboxed to 16:9, and the last frame, written
// at the end of a run, is the wide picture (53 more columns each side: the lanterns beyond the
// 4:3 edges, the picture panel moved out to the right edge), the same as its golden frame for
// each renderer. Without the package the same game.toml leaves everything 4:3 (the main-job
// tests compare that run's last frame with the 4:3 golden frame).
TEST(ProgramWindow, TheDemoPackageShowsTheDemoIn16By9)
{
    // A screen of the test's own: the census reads the whole screen, where another test's window
    // would count too.
    play_test::OwnDisplay screen("1280x1024x24");
    ASSERT_FALSE(screen.name.empty()) << screen.error;
    const char* display = screen.name.c_str();
    TempDir dir;
    const fs::path program = install_with_bios_and_game(dir.path());
    install_widescreen_package(dir.path());
    demo_test::DemoFiles demo = demo_test::built_demo_files();
    demo.frames = 100000;
    const fs::path long_disc = dir / "long.cue";
    std::string error;
    ASSERT_TRUE(demo_test::write_demo_disc(demo, read_binary(demo.exe), long_disc, error)) << error;
    // Ends 40 frames after the 24-bit ones, once the movie check no longer holds the picture at 4:3.
    demo.frames = 90;
    const fs::path short_disc = dir / "short.cue";
    ASSERT_TRUE(demo_test::write_demo_disc(demo, read_binary(demo.exe), short_disc, error)) << error;
    const std::vector<std::string> env = {"DISPLAY=" + std::string(display), "SDL_AUDIODRIVER=dummy",
                                          "ASAN_OPTIONS=detect_leaks=0"};
    const fs::path out_dir = fs::path(KESTRAVIN_BINARY_DIR) / "test-output";
    fs::create_directories(out_dir);

    for (const char* renderer : {"software", "opengl"}) {
        SCOPED_TRACE(renderer);
        ProgramRun run = start_program(program, dir.path(), {"--renderer", renderer, "--disc", long_disc.string()}, env);
        Census c;
        bool wide = false;
        for (int i = 0; i < 60 && !wide; ++i) {
            std::this_thread::sleep_for(500ms);
            ASSERT_TRUE(take_census(display, &c));
            const int w = c.right - c.left + 1, h = c.bottom - c.top + 1;
            // 16:9 within a few pixels of letterboxing, far from 4:3.
            wide = c.background > 0.2 && h > 100 && std::abs(w * 9 - h * 16) < 16 * 6;
        }
        EXPECT_TRUE(png_write_rgb_file(out_dir / ("demo_window_wide_" + std::string(renderer) + ".png"), c.rgb.data(),
                                       c.w, c.h));
        kill(run.pid, SIGTERM);
        EXPECT_EQ(run.wait(60s), 0) << run.out() << run.err();
        EXPECT_TRUE(wide) << "the scene's background spans " << c.right - c.left + 1 << " x " << c.bottom - c.top + 1
                          << "\n"
                          << run.out() << run.err();
        EXPECT_NE(run.out().find("kestravin: mod selected fixed display aspect 16:9\n"), std::string::npos)
            << run.out();

        // From a folder of its own, so the memory card the first run saved to is not there.
        TempDir own;
        const fs::path own_program = install_with_bios_and_game(own.path());
        install_widescreen_package(own.path());
        ProgramRun to_end =
            start_program(own_program, own.path(), {"--renderer", renderer, "--disc", short_disc.string()}, env);
        ASSERT_EQ(to_end.wait(120s), 0) << to_end.out() << to_end.err();
        std::vector<uint32_t> frame;
        int w = 0, h = 0;
        ASSERT_TRUE(png_read_argb((own / "kestravin_last_frame.png").string(), &frame, &w, &h));
        EXPECT_EQ(w, 320 + 2 * 53);
        EXPECT_EQ(h, 240);
        const std::string name = "demo_frame_wide_" + std::string(renderer);
        EXPECT_TRUE(matches_golden_within("tests/tools/demo/golden", name, name, frame, w, h, GoldenTolerance{}));
    }
}

// The demo's cull of its lanterns lives in its overlay. Once the overlay toolchain has compiled it,
// the compiled library must widen the same two edge tests the interpreter widens: a 16:9 run that
// calls only the compiled overlay shows the same wide last frame as its golden.
TEST(ProgramWindow, TheCompiledOverlayKeepsTheWidenedCull)
{
    // A screen of the test's own: the census reads the whole screen, where another test's window
    // would count too.
    play_test::OwnDisplay screen("1280x1024x24");
    ASSERT_FALSE(screen.name.empty()) << screen.error;
    const char* display = screen.name.c_str();
    TempDir dir;
    const fs::path long_disc = dir / "long.cue";
    const fs::path program = overlay_run::install_for_overlays(dir.path(), long_disc);
    install_widescreen_package(dir.path());

    // Headless: the whole scene, its overlay (both versions of it) captured and compiled.
    ProgramRun compile = start_program(program, dir.path(), {"--headless", "--disc", long_disc.string()});
    ASSERT_EQ(overlay_run::wait_holding_guest_for_compiles(compile, 300s), 0) << compile.out() << compile.err();
    ASSERT_GE(overlay_run::libraries_in(dir / "cache").size(), 2u) << compile.out();

    demo_test::DemoFiles demo = demo_test::built_demo_files();
    demo.frames = 90;
    const fs::path short_disc = dir / "short.cue";
    std::string error;
    ASSERT_TRUE(demo_test::write_demo_disc(demo, read_binary(demo.exe), short_disc, error)) << error;
    fs::remove(dir / "card1.mcd");
    fs::remove(dir / "card2.mcd");
    ProgramRun wide = start_program(program, dir.path(), {"--renderer", "software", "--disc", short_disc.string()},
                                    {"DISPLAY=" + std::string(display), "SDL_AUDIODRIVER=dummy",
                                     "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_EQ(wide.wait(120s), 0) << wide.out() << wide.err();
    const overlay_run::OverlayLine line = overlay_run::overlay_line(wide.out());
    ASSERT_TRUE(line.found) << wide.out();
    EXPECT_GT(line.native, 0u) << wide.out();
    EXPECT_EQ(line.interpreted, 0u) << "every overlay call ran compiled\n" << wide.out();
    const overlay_run::Frame frame = overlay_run::last_frame(dir.path());
    EXPECT_EQ(frame.w, 320 + 2 * 53);
    EXPECT_TRUE(matches_golden_within("tests/tools/demo/golden", "demo_frame_wide_software", "demo_frame_wide_compiled",
                                      frame.argb, frame.w, frame.h, GoldenTolerance{}));
}
