#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/launch_cli.h"
#include "tests/frontend/launch/fake_launch_neighbours.h"
#include "tests/frontend/launch_test_util.h"

using namespace launch_test;

namespace {

class CommandLine : public FreshLaunch {};

struct Parsed {
    LaunchCommandLine cli;
    std::string err;
};

Parsed parse(const TempDir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), "kestravin");
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    Parsed p;
    OutputCapture capture(dir.path());
    launch_parse_command_line(int(argv.size()), argv.data(), p.cli);
    capture.stop();
    p.err = capture.err;
    return p;
}

std::string ignored(const std::string& arg)
{
    return "kestravin: ignoring unexpected positional argument after BIOS selection: " + arg + "\n";
}

}  // namespace

TEST_F(CommandLine, PathsAndPositionalArguments)
{
    TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    write_file(dir / "x.bin", "");
    write_file(dir / "my bios.bin", "");
    write_file(dir / "My Files/bios.bin", "");
    write_file(dir / "odd -name.bin", "");
    write_file(dir / "p.bin", "");
    write_file(dir / "p.bin q.bin", "");
    unsetenv("PSX_HEADLESS");

    struct Case {
        std::vector<std::string> args;
        std::string bios;
        bool bios_explicit;
        std::string err;
    };
    const std::string def = LAUNCH_DEFAULT_BIOS_PATH;
    const Case cases[] = {
        {{}, def, false, ""},
        {{"--bios"}, def, false, ""},  // no value follows: an unknown option
        {{"a.bin", "b.bin"}, "a.bin", true, ignored("b.bin")},
        {{"--bios", "x.bin", "y.bin"}, "x.bin", true, ignored("y.bin")},
        {{"--bios", "my", "bios.bin"}, "my bios.bin", true, ""},
        {{"--bios", "p.bin", "q.bin"}, "p.bin q.bin", true, ""},  // the longest existing run wins
        {{"--bios", "My", "Files/bios.bin", "--disc", "x"}, "My Files/bios.bin", true, ""},
        {{"--bios", "odd", "-name.bin"}, "odd -name.bin", true, ""},
        {{"--bios", "nowhere", "at all"}, "nowhere", true, ignored("at all")},
        {{"--renderer", "fancy", "a.bin"}, "a.bin", true, ""},  // the word is consumed
        {{"--window-title", "My", "Game"}, "Game", true, ""},
        {{"--unknown", "z.bin"}, "z.bin", true, ""},
        {{"--debug-port", "9000", "--headless"}, def, false, ""},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args) {
            label += "[" + a + "]";
        }
        const Parsed p = parse(dir, c.args);
        EXPECT_EQ(p.cli.bios_path, c.bios) << label;
        EXPECT_EQ(p.cli.bios_explicit, c.bios_explicit) << label;
        EXPECT_EQ(p.err, c.err) << label;
    }
}

TEST_F(CommandLine, ValuedOptions)
{
    TempDir dir;
    unsetenv("PSX_HEADLESS");
    const std::string long_peer(100, 'p');
    Parsed p = parse(dir, {"--renderer", "vulkan", "--window-title", "My", "--disc", "d.cue", "--game", "g.toml",
                           "--memcard-dir", "cards", "--net-peer", long_peer, "--net-session-id", "4000000000",
                           "--launcher", "--no-launcher"});
    EXPECT_EQ(p.cli.renderer, 2);
    EXPECT_EQ(p.cli.window_title.value_or(""), "My");
    EXPECT_EQ(p.cli.disc_path.value_or(""), "d.cue");
    EXPECT_EQ(p.cli.game_path.value_or(""), "g.toml");
    EXPECT_EQ(p.cli.memcard_dir.value_or(""), "cards");
    EXPECT_EQ(p.cli.netplay.enabled, 1);
    EXPECT_EQ(std::string(p.cli.netplay.peer), long_peer.substr(0, 63));
    EXPECT_EQ(p.cli.netplay.session_id, 4000000000u);
    EXPECT_FALSE(p.cli.headless);
    EXPECT_EQ(p.err, "");

    p = parse(dir, {"--renderer", "opengl", "--renderer", "wrong"});
    EXPECT_EQ(p.cli.renderer, 1);  // an unknown word leaves the earlier choice
    EXPECT_EQ(p.cli.netplay.enabled, 0);
}

TEST_F(CommandLine, HeadlessFromEnvironment)
{
    TempDir dir;
    const std::pair<const char*, bool> cases[] = {
        {nullptr, false}, {"", false}, {"0", false}, {"0x", false},
        {"no", true},     {"1", true}, {"yes", true},
    };
    for (const auto& [value, headless] : cases) {
        if (value) {
            setenv("PSX_HEADLESS", value, 1);
        } else {
            unsetenv("PSX_HEADLESS");
        }
        EXPECT_EQ(parse(dir, {}).cli.headless, headless) << (value ? value : "(unset)");
        EXPECT_TRUE(parse(dir, {"--headless"}).cli.headless) << "the environment never switches it off";
    }
}
