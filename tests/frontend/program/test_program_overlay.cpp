// The bundled demo's overlay through the whole pipeline, as a user meets it: the demo's game.toml
// turns the overlay cache on, so a first run interprets the overlay, captures it, compiles it with
// the toolchain beside the program and then calls it natively; a second run from the same folder
// loads what the first compiled and calls it natively from its first call, and a third checks each
// native function against the interpreter (PSX_OVERLAY_DIFF). None may change a pixel or a check:
// native and interpreted overlay code agree.
#include <gtest/gtest.h>

#include <set>

#include "tests/frontend/program/overlay_run.h"

using namespace launch_test;
using namespace std::chrono_literals;

using namespace overlay_run;

TEST(ProgramOverlay, FirstRunCompilesTheOverlayLaterRunsStartNativeAndAgree)
{
    TempDir dir;
    const fs::path disc = dir / "demo.cue";
    const fs::path program = install_for_overlays(dir.path(), disc);
    const std::vector<std::string> args = {"--headless", "--disc", disc.string()};

    ProgramRun first = start_program(program, dir.path(), args);
    ASSERT_EQ(wait_holding_guest_for_compiles(first, 300s), 0) << first.out() << first.err();
    const std::string out1 = first.out();
    EXPECT_NE(out1.find("kestravin: overlay autocompile enabled (gcc); cache=" + (dir / "cache").string()),
              std::string::npos)
        << out1;
    const OverlayLine one = overlay_line(out1);
    ASSERT_TRUE(one.found) << out1;
    EXPECT_GT(one.interpreted, 0u) << "the cache was empty: the overlay started in the interpreter\n" << out1;
    EXPECT_GT(one.native, 0u) << "a library committed during the run takes the later calls\n" << out1;
    // The patch sent the overlay back to the interpreter, and the next capture's compile took the
    // new code: two libraries of the one region, with different checksums.
    EXPECT_GE(one.compile_runs, 2u) << out1;
    EXPECT_GE(one.libraries, 2u) << out1;
    std::set<std::string> checksums;
    for (const fs::path& library : libraries_in(dir / "cache")) {
        const std::string name = library.filename().string();
        EXPECT_EQ(name.rfind("00100000_", 0), 0u) << name;
        checksums.insert(name.substr(9, 8));
    }
    EXPECT_EQ(checksums.size(), 2u);
    const Frame frame1 = last_frame(dir.path());

    // The second run starts from the same memory cards as the first (the demo shows its save).
    fs::remove(dir / "card1.mcd");
    fs::remove(dir / "card2.mcd");
    ProgramRun second = start_program(program, dir.path(), args);
    ASSERT_EQ(second.wait(300s), 0) << second.out() << second.err();
    const std::string out2 = second.out();
    const OverlayLine two = overlay_line(out2);
    ASSERT_TRUE(two.found) << out2;
    EXPECT_GT(two.native, 0u) << out2;
    EXPECT_EQ(two.interpreted, 0u) << "every overlay call ran natively from the first\n" << out2;
    EXPECT_EQ(interpreted_instructions(out2), 0u) << out2;
    EXPECT_EQ(two.compile_runs, 0u) << "nothing new was captured\n" << out2;
    const Frame frame2 = last_frame(dir.path());

    // Once more with every native overlay function checked against the interpreter (its calls
    // out, into the overlay's other functions, included): none diverges.
    fs::remove(dir / "card1.mcd");
    fs::remove(dir / "card2.mcd");
    ProgramRun checked = start_program(program, dir.path(), args, {"PSX_OVERLAY_DIFF=1"});
    ASSERT_EQ(checked.wait(300s), 0) << checked.out() << checked.err();
    const std::string out3 = checked.out();
    EXPECT_GT(number_after(out3, " shadow_diffs="), 0u) << out3;
    EXPECT_EQ(number_after(out3, " divergences="), 0u) << out3;
    const Frame frame3 = last_frame(dir.path());

    // The same disc with the overlay kept in the interpreter all along.
    TempDir off_dir;
    const fs::path off_disc = off_dir / "demo.cue";
    const fs::path off_program = install_for_overlays(off_dir.path(), off_disc);
    ProgramRun off = start_program(off_program, off_dir.path(), {"--headless", "--disc", off_disc.string()},
                                   {"PSX_OVERLAY_AUTOCOMPILE_OFF=1", "PSX_OVERLAY_NATIVE_OFF=1"});
    ASSERT_EQ(off.wait(300s), 0) << off.out() << off.err();
    const OverlayLine none = overlay_line(off.out());
    EXPECT_EQ(none.native, 0u) << off.out();
    const Frame frame_off = last_frame(off_dir.path());

    // The panel of the last frame holds the demo's verdict: "OVERLAY OK", "ALL CHECKS PASSED".
    EXPECT_TRUE(matches_golden_in("tests/tools/demo/golden", "demo_overlay_run_last", frame_off.argb, frame_off.w,
                                  frame_off.h));
    ASSERT_EQ(frame1.w, frame_off.w);
    ASSERT_EQ(frame1.h, frame_off.h);
    EXPECT_TRUE(frame1.argb == frame_off.argb) << "first run's last frame";
    EXPECT_TRUE(frame2.argb == frame_off.argb) << "second run's last frame";
    EXPECT_TRUE(frame3.argb == frame_off.argb) << "the checked run's last frame";
}
