// The demo's mod package on the built program: installed into the mods folder beside a copy of the
// program and turned on in state.toml, its write into the executable turns the panel's text orange
// and its write on the disc shortens the scene (the last frame shown is the modded golden frame,
// "FRAME 29" in orange); installed but turned off, the run is the demo as built.
#include <gtest/gtest.h>

#include "tests/frontend/launch_test_util.h"
#include "tests/frontend/program/demo_mod_install.h"
#include "tests/gpu/sw_render/golden_png.h"

using namespace launch_test;
using namespace std::chrono_literals;

TEST(ProgramMods, TheDemoModChangesTheRunOnlyWhileItsFeaturesAreOn)
{
    struct Case {
        const char* name;
        demo_mod_test::Features on;
        const char* golden;
        bool applied;
    };
    const Case cases[] = {
        {"on", {true, true, true}, "demo_mod_frame_last", true},
        {"off", {false, false, false}, "demo_frame_last", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path program = install_with_bios_and_game(dir.path());
        std::string error;
        ASSERT_TRUE(demo_mod_test::install_demo_mod(dir.path(), c.on, &error)) << error;
        ProgramRun run = start_program(program, dir.path(), {"--headless", "--disc", DEMO_DISC});
        ASSERT_EQ(run.wait(120s), 0) << run.out() << run.err();
        const std::string out = run.out();
        // Guards held on the executable and on the disc: nothing was rejected.
        EXPECT_EQ(run.err(), "kestravin: main() entered\n");
        EXPECT_EQ(out.find("kestravin: applied mod plan ") != std::string::npos, c.applied) << out;
        EXPECT_EQ(out.find("kestravin: mod selected bezel artwork " +
                           (dir / "mods/packages/kestravin.demo-mod/1.0.0/bezel.png").string() + "\n") !=
                      std::string::npos,
                  c.on.bezel)
            << out;
        std::vector<uint32_t> frame;
        int w = 0, h = 0;
        ASSERT_TRUE(png_read_argb((dir / "kestravin_last_frame.png").string(), &frame, &w, &h));
        EXPECT_TRUE(matches_golden_in("tests/tools/demo/golden", c.golden, frame, w, h));
    }
}
