#include <gtest/gtest.h>

#include "frontend/host_dialogs.h"
#include "frontend/launch.h"
#include "tests/frontend/launch/fake_launch_neighbours.h"
#include "tests/frontend/launch_test_util.h"

using namespace launch_test;

namespace {

class Picker : public FreshLaunch {};

const std::vector<PickerFilter> kFilters = {{"Disc image (*.cue)", "*.cue"}, {"All Files (*.*)", "*.*"}};

struct Pick {
    bool chosen = false;
    fs::path path = "untouched";
    std::string err;
};

Pick pick(const TempDir& dir)
{
    Pick p;
    OutputCapture capture(dir.path());
    p.chosen = pick_runtime_file("Step 2 of 2: select the disc", kFilters, p.path, "--disc");
    capture.stop();
    p.err = capture.err;
    return p;
}

const char* kHeadlessMessage =
    "kestravin: headless — cannot prompt for 'Step 2 of 2: select the disc'.\n"
    "  Supply it on the command line:  --disc <path>   (or set it in game.toml).\n";

const char* kNoTerminalMessage =
    "kestravin: no terminal to ask on for 'Step 2 of 2: select the disc' (standard input is not a terminal).\n"
    "  Supply it on the command line:  --disc <path>   (or set it in game.toml).\n";

}  // namespace

TEST_F(Picker, AsksOnTheTerminal)
{
    TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    quiet_surroundings();
    g_headless = 0;
    write_file(dir / "game one.cue", "");
    TypedTerminal terminal;

    // A name that does not exist is asked for again; blanks around the answer are dropped and a
    // relative answer is made absolute.
    terminal.type("missing.cue\n  game one.cue \n");
    Pick p = pick(dir);
    EXPECT_TRUE(p.chosen);
    EXPECT_EQ(p.path, dir / "game one.cue");
    EXPECT_NE(p.err.find("Path of Disc image (*.cue)"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("No such file: missing.cue"), std::string::npos) << p.err;

    terminal.type("\n");  // an empty answer cancels
    p = pick(dir);
    EXPECT_FALSE(p.chosen);
    EXPECT_EQ(p.path, "untouched");
}

TEST_F(Picker, NeverAsksWithoutSomeoneToAsk)
{
    TempDir dir;
    quiet_surroundings();
    {
        g_headless = 1;
        TypedTerminal terminal;  // even with a terminal, headless never asks
        const Pick p = pick(dir);
        EXPECT_FALSE(p.chosen);
        EXPECT_EQ(p.err, kHeadlessMessage);
    }
    g_headless = 0;  // no terminal on standard input: not headless, but nobody to ask either
    const Pick p = pick(dir);
    EXPECT_FALSE(p.chosen);
    EXPECT_EQ(p.path, "untouched");
    EXPECT_EQ(p.err, kNoTerminalMessage);
}
