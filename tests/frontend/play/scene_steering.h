// Steering the demo's cube in a window and watching where it goes, whatever the input device: the
// test says how to press the pad's Right, Down and Start and how to take a picture of the window.
// Positions are measured, not pixels compared: what moves while one stage of the steering lasts,
// less what moves in every stage (things animated in place), is the cube and the pyramid that
// circles it; their place in each picture is compared between the stages, so the check holds
// however the scene is drawn.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "tests/frontend/play/own_display.h"

namespace play_test {

enum class PadInput { Right, Down, Start };

// Where the moving parts of the picture are, in window pixels, over a few pictures.
struct Place {
    double x = 0, y = 0;
    long pixels = 0;  // how many moving pixels were seen (0: none, the place means nothing)
};

struct SteeredScene {
    bool shown = false;  // the scene appeared in the window
    // At rest, with Right held, then (Right let go) with Down held.
    Place rest, right, down;
    int w = 0, h = 0;  // the window's size
    std::chrono::steady_clock::time_point start_pressed;
    std::string failure;  // why the steering stopped early
};

// Waits for the scene to show (at most `wait`), takes pictures at rest, with Right held and with
// Down held, then presses and lets go of Start. The last picture of each stage is written as
// test-output/<name>_<stage>.png for a person to look at.
SteeredScene steer_scene(const std::function<void(PadInput, bool)>& press, const std::function<bool(Shot*)>& shot,
                         const std::string& name, std::chrono::seconds wait);

// The cube went right with Right and down with Down, each by at least a tenth of the window (the demo moves it about a fifth).
::testing::AssertionResult moved_as_steered(const SteeredScene& s);

}  // namespace play_test
