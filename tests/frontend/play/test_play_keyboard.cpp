// The demo played in a window as scripts/run starts it: the program with its default key bindings
// on a virtual display of the test's own, keys pressed in its window through the X server (the
// arrows move the cube, Return is Start and ends the scene early), and its sound through SDL's disk
// audio device, whose file must hold the demo's tune.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "spu/stereo_frame.h"
#include "tests/frontend/launch_test_util.h"
#include "tests/frontend/play/own_display.h"
#include "tests/frontend/play/scene_steering.h"
#include "tests/tools/demo/changed_demo_disc.h"
#include "tests/tools/demo/demo_tune.h"

using namespace launch_test;
using namespace std::chrono_literals;

namespace {

// The scene asks for a minute; Return ends it after a few seconds.
constexpr uint32_t kKeyboardSceneFrames = 3600;

unsigned long keysym_of(play_test::PadInput input)
{
    switch (input) {
    case play_test::PadInput::Right:
        return XK_Right;
    case play_test::PadInput::Down:
        return XK_Down;
    case play_test::PadInput::Start:
        return XK_Return;
    }
    return 0;
}

}  // namespace

TEST(PlayInAWindow, KeysMoveTheCubeReturnEndsTheSceneAndTheTunePlays)
{
    play_test::OwnDisplay x;
    ASSERT_FALSE(x.name.empty()) << x.error;
    TempDir dir;
    const fs::path program = install_with_bios_and_game(dir.path());
    demo_test::DemoFiles demo = demo_test::built_demo_files();
    demo.frames = kKeyboardSceneFrames;
    const fs::path disc = dir / "long.cue";
    std::string error;
    ASSERT_TRUE(demo_test::write_demo_disc(demo, read_binary(demo.exe), disc, error)) << error;

    // As scripts/run starts it on a display, with the software renderer (the reference): the sound
    // is played in real time, and under the sanitizers only the software renderer keeps the scene
    // at full speed (the OpenGL one runs it at a third of that), so that the device never runs dry
    // and breaks the tune into pieces too short to tell its notes apart. (ProgramWindow shows both
    // renderers' pictures.) Under the sanitizers, the X and driver libraries that SDL loads and
    // unloads leave allocations the leak checker cannot attribute; the headless program tests
    // check the program's own.
    const fs::path audio = dir / "audio.raw";
    ProgramRun run = start_program(program, dir.path(), {"--renderer", "software", "--disc", disc.string()},
                                   {"DISPLAY=" + x.name, "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + audio.string(),
                                    "ASAN_OPTIONS=detect_leaks=0"});
    play_test::XClient client(x.name);
    ASSERT_TRUE(client.ok()) << x.name;
    unsigned long window = 0;
    for (int i = 0; i < 600 && window == 0; ++i) {
        std::this_thread::sleep_for(100ms);
        window = client.window_of(run.pid);
    }
    if (window == 0) {
        kill(run.pid, SIGTERM);
        run.wait(30s);
        FAIL() << "no window of the program appeared\n" << run.out() << run.err();
    }

    const play_test::SteeredScene scene = play_test::steer_scene(
        [&](play_test::PadInput input, bool down) { client.key(window, keysym_of(input), down); },
        [&](play_test::Shot* s) { return client.shot(window, s); }, "play_keys", 60s);
    if (!scene.shown) {
        kill(run.pid, SIGTERM);
    }
    const int rc = run.wait(60s);
    const auto ended_after = std::chrono::steady_clock::now() - scene.start_pressed;
    const ::testing::AssertionResult moved = play_test::moved_as_steered(scene);
    std::printf("steered: %s\n", moved.message());
    EXPECT_TRUE(moved) << run.out() << run.err();
    EXPECT_EQ(rc, 0) << run.out() << run.err();
    // The scene would have lasted a minute; Start ended it at once.
    if (scene.failure.empty()) {
        EXPECT_LT(ended_after, 20s) << "Return did not end the scene early";
    }

    // The device played the tune.
    const std::vector<uint8_t> bytes = read_binary(audio);
    std::vector<StereoFrame> heard(bytes.size() / sizeof(StereoFrame));
    std::memcpy(heard.data(), bytes.data(), heard.size() * sizeof(StereoFrame));
    size_t sounding = 0;
    for (const StereoFrame& f : heard) {
        sounding += f.left != 0 || f.right != 0;
    }
    EXPECT_GT(sounding, size_t(demo_tune::kRate)) << "a second of sound at least";
    EXPECT_TRUE(demo_tune::tune_stands_out(heard));
}
