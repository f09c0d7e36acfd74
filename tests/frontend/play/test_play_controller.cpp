// The demo played in a window with a game controller: the program's whole launch and frame loop in
// this process (an SDL virtual controller lives only in the process that reads it), on a virtual
// display of the test's own, with the demo's configuration as the build lays it beside the program.
// The controller's d-pad moves the cube and its Start ends the scene early.
#include <gtest/gtest.h>

#include <SDL.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "frontend/launch.h"
#include "platform/sdl_leak_suppressions.h"
#include "tests/frontend/launch_test_util.h"
#include "tests/frontend/pads/pad_env.h"
#include "tests/frontend/play/own_display.h"
#include "tests/frontend/play/scene_steering.h"
#include "tests/tools/demo/changed_demo_disc.h"

using namespace launch_test;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kControllerSceneFrames = 3600;

SDL_GameControllerButton button_of(play_test::PadInput input)
{
    switch (input) {
    case play_test::PadInput::Right:
        return SDL_CONTROLLER_BUTTON_DPAD_RIGHT;
    case play_test::PadInput::Down:
        return SDL_CONTROLLER_BUTTON_DPAD_DOWN;
    case play_test::PadInput::Start:
        return SDL_CONTROLLER_BUTTON_START;
    }
    return SDL_CONTROLLER_BUTTON_INVALID;
}

}  // namespace

TEST(PlayInAWindow, AControllerMovesTheCubeAndStartEndsTheScene)
{
    play_test::OwnDisplay x;
    ASSERT_FALSE(x.name.empty()) << x.error;
    setenv("DISPLAY", x.name.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("SDL_AUDIODRIVER", "dummy", 1);

    // The program's folder as the build lays it out, and a folder to run in.
    TempDir dir;
    const fs::path app = dir / "app";
    const fs::path work = dir / "work";
    install_bios_and_game(app);
    fs::create_directories(work);
    demo_test::DemoFiles demo = demo_test::built_demo_files();
    demo.frames = kControllerSceneFrames;
    const fs::path disc = dir / "long.cue";
    std::string error;
    ASSERT_TRUE(demo_test::write_demo_disc(demo, read_binary(demo.exe), disc, error)) << error;
    ASSERT_EQ(chdir(work.c_str()), 0);

    // The controller is plugged in before the program starts, as a user's would be.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
    pad_test::VirtualPad pad;
    ASSERT_NE(pad.joystick, nullptr) << SDL_GetError();
    const SDL_JoystickID id = SDL_JoystickInstanceID(pad.joystick);

    play_test::SteeredScene scene;
    std::thread driver([&] {
        play_test::XClient client(x.name);
        unsigned long window = 0;
        for (int i = 0; i < 600 && window == 0 && client.ok(); ++i) {
            std::this_thread::sleep_for(100ms);
            window = client.window_of(getpid());
        }
        if (window == 0) {
            scene.failure = "no window of the program appeared";
            return;
        }
        // By its id: once the program has ended, SDL has let the controller go and the press is
        // refused rather than made on a closed handle.
        scene = play_test::steer_scene(
            [&](play_test::PadInput input, bool down) {
                // Not once the program has let it go: SDL would record the refusal in an error
                // buffer of this thread, which outlives SDL and shows as a leak.
                if (SDL_Joystick* j = SDL_JoystickFromInstanceID(id)) {
                    SDL_JoystickSetVirtualButton(j, button_of(input), down ? 1 : 0);
                }
            },
            [&](play_test::Shot* s) { return client.shot(window, s); }, "play_controller", 60s);
    });

    // The software renderer keeps the scene at full speed under the sanitizers too, so the pad is
    // held for as many frames there as elsewhere.
    std::vector<std::string> args = {(app / "kestravin").string(), "--renderer", "software", "--disc", disc.string()};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    OutputCapture capture(dir.path());
    const int rc = SDL_main(int(args.size()), argv.data());
    capture.stop();
    driver.join();
    const auto ended_after = std::chrono::steady_clock::now() - scene.start_pressed;
    // The launch's teardown (SDL_Quit) closed and detached the virtual controller.
    pad.joystick = nullptr;

    EXPECT_NE(capture.out.find("opened controller for slot: Kestravin test pad"), std::string::npos)
        << capture.out << capture.err;
    const ::testing::AssertionResult moved = play_test::moved_as_steered(scene);
    std::printf("steered: %s\n", moved.message());
    EXPECT_TRUE(moved) << capture.out << capture.err;
    EXPECT_EQ(rc, 0) << capture.out << capture.err;
    if (scene.failure.empty()) {
        EXPECT_LT(ended_after, 20s) << "Start did not end the scene early";
    }
}
