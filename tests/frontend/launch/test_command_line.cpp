/*
 * Checks how the command line becomes a LaunchCommandLine, and which inputs end the launch
 * instead. parse() puts a program name before the given words, captures standard error during the
 * call and returns the settings, the result and the error text together. Unknown options and
 * missing values are returned through the error text, while ignored positional words are warned
 * about on standard error and the run goes on. The PSX_HEADLESS variable also feeds the result, so
 * tests that do not set it themselves clear it first.
 */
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
    LaunchCliResult result = LaunchCliResult::Run;
    std::string error;  // the parse's own message, for LaunchCliResult::Error
    std::string err;    // what it wrote on standard error
};

// args is taken by value, because argv needs writable strings that belong to this call and stay
// alive during the parse.
Parsed parse(const TempDir& dir, std::vector<std::string> args)
{
    // This comes before any pointer is taken: inserting moves the strings, and pointers into them
    // would be left dangling.
    args.insert(args.begin(), "kestravin");
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    Parsed p;
    OutputCapture capture(dir.path());
    p.result = launch_parse_command_line(int(argv.size()), argv.data(), p.cli, &p.error);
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
    // The names in the cases are relative, and whether a joined name exists decides how many words
    // --bios takes.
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
    // A path with spaces may arrive unquoted, so the words after --bios are joined while looking
    // for a file that exists. "p.bin" and "p.bin q.bin" both exist and the longer one wins; "odd"
    // joins "-name.bin" despite its dash. When no run of words exists, as with "nowhere" and "at
    // all", the first word is the value and the next is an ignored positional argument.
    // --window-title joins nothing, so of "My Game" the second word becomes the BIOS.
    const Case cases[] = {
        {{}, def, false, ""},
        {{"a.bin", "b.bin"}, "a.bin", true, ignored("b.bin")},
        {{"--bios", "x.bin", "y.bin"}, "x.bin", true, ignored("y.bin")},
        {{"--bios", "my", "bios.bin"}, "my bios.bin", true, ""},
        {{"--bios", "p.bin", "q.bin"}, "p.bin q.bin", true, ""},  // the longest existing run wins
        {{"--bios", "My", "Files/bios.bin", "--disc", "x"}, "My Files/bios.bin", true, ""},
        {{"--bios", "odd", "-name.bin"}, "odd -name.bin", true, ""},
        {{"--bios", "nowhere", "at all"}, "nowhere", true, ignored("at all")},
        {{"--renderer", "fancy", "a.bin"}, "a.bin", true, ""},  // the word is consumed
        {{"--window-title", "My", "Game"}, "Game", true, ""},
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
        // An exact comparison, so rows with an empty text also show that no warning was written.
        EXPECT_EQ(p.err, c.err) << label;
        EXPECT_EQ(p.result, LaunchCliResult::Run) << label;
    }
}

// A misspelt option, or one whose value is missing, ends the launch instead of being done without;
// --help and -h end it to show the options. The first of these decides; values are not options.
TEST_F(CommandLine, HelpAndOptionsThatAreNotThere)
{
    TempDir dir;
    unsetenv("PSX_HEADLESS");
    struct Case {
        std::vector<std::string> args;
        LaunchCliResult result;
        std::string error;
    };
    // The parse stops at the first deciding word: in "a.bin -h --disk" the help comes before the
    // bad option, in "--disk --help" it is the other way round. A word taken as a value is not
    // examined, which is why "--window-title --help" runs and "-1" can be a port. A lone "-"
    // counts as an unknown option, and names are case-sensitive.
    const Case cases[] = {
        {{"--help"}, LaunchCliResult::Help, ""},
        {{"a.bin", "-h", "--disk"}, LaunchCliResult::Help, ""},
        {{"--disk", "x.cue"}, LaunchCliResult::Error, "unknown option --disk"},
        {{"--headless", "--headles"}, LaunchCliResult::Error, "unknown option --headles"},
        {{"--disc", "x.cue", "-"}, LaunchCliResult::Error, "unknown option -"},
        {{"--Headless"}, LaunchCliResult::Error, "unknown option --Headless"},
        {{"--bios"}, LaunchCliResult::Error, "option --bios needs a value <file>"},
        {{"--headless", "--net-delay"}, LaunchCliResult::Error, "option --net-delay needs a value <frames>"},
        {{"--disk", "--help"}, LaunchCliResult::Error, "unknown option --disk"},
        {{"--window-title", "--help"}, LaunchCliResult::Run, ""},
        {{"--debug-port", "-1", "--launcher", "--no-launcher"}, LaunchCliResult::Run, ""},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args) {
            label += "[" + a + "]";
        }
        const Parsed p = parse(dir, c.args);
        EXPECT_EQ(p.result, c.result) << label;
        EXPECT_EQ(p.error, c.error) << label;
        // The parse prints nothing itself for help or an error; reporting is left to the caller.
        EXPECT_EQ(p.err, "") << label;
    }
}

// One line for each option the parse takes, in its order, and one for the help itself.
TEST_F(CommandLine, UsageListsEveryOption)
{
    const std::string usage = launch_usage_text();
    // The space after options without a value makes the whole name match, so "--launcher " would
    // not accept a longer name that begins the same way.
    const std::vector<std::string> options = {
        "--bios <file>", "--game <game.toml>", "--disc <image>", "--debug-port <port>", "--memcard-dir <dir>",
        "--renderer <name>", "--window-title <text>", "--launcher ", "--no-launcher ", "--headless ", "--netplay ",
        "--net-slot <n>", "--net-input-player <n>", "--net-bind <address>", "--net-peer <address>",
        "--net-delay <frames>", "--net-session-id <n>", "-h, --help "};
    std::vector<std::string> lines;
    // Walks the text line by line and keeps the lines indented by two spaces, without the indent.
    // The Usage line and other unindented text are passed over, and a last line without a line
    // break would not be seen.
    for (size_t at = 0, end; (end = usage.find('\n', at)) != std::string::npos; at = end + 1) {
        if (usage.compare(at, 2, "  ") == 0) {
            lines.push_back(usage.substr(at + 2, end - at - 2));
        }
    }
    // An assertion and not an expectation, because the loop below indexes both lists with the same
    // k.
    ASSERT_EQ(lines.size(), options.size()) << usage;
    for (size_t k = 0; k < options.size(); ++k) {
        EXPECT_EQ(lines[k].rfind(options[k], 0), 0u) << lines[k];
        // The longest option text above, "--net-input-player <n>", has 22 characters, so more than
        // 30 means that a description follows.
        EXPECT_GT(lines[k].size(), 30u) << "a line of help follows: " << lines[k];
    }
    EXPECT_EQ(usage.rfind("Usage: kestravin [options] [bios-image]\n", 0), 0u) << usage;
}

TEST_F(CommandLine, ValuedOptions)
{
    TempDir dir;
    unsetenv("PSX_HEADLESS");
    // Longer than the 63 characters that are kept of a peer address: the excess is cut off without
    // an error.
    const std::string long_peer(100, 'p');
    Parsed p = parse(dir, {"--renderer", "vulkan", "--window-title", "My", "--disc", "d.cue", "--game", "g.toml",
                           "--memcard-dir", "cards", "--net-peer", long_peer, "--net-session-id", "4000000000",
                           "--launcher", "--no-launcher"});
    EXPECT_EQ(p.cli.renderer, 2);
    EXPECT_EQ(p.cli.window_title.value_or(""), "My");
    EXPECT_EQ(p.cli.disc_path.value_or(""), "d.cue");
    EXPECT_EQ(p.cli.game_path.value_or(""), "g.toml");
    EXPECT_EQ(p.cli.memcard_dir.value_or(""), "cards");
    // --netplay was not given; the --net- options alone switch netplay on.
    EXPECT_EQ(p.cli.netplay.enabled, 1);
    EXPECT_EQ(std::string(p.cli.netplay.peer), long_peer.substr(0, 63));
    // 4000000000 is above 2147483647, the largest signed 32-bit value, so the number must be
    // parsed as unsigned.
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
    // An empty value and values that begin with 0 leave headless off, "0x" included. Other words
    // turn it on, even "no", because the meaning of the word is not looked at.
    const std::pair<const char*, bool> cases[] = {
        {nullptr, false}, {"", false}, {"0", false}, {"0x", false},
        {"no", true},     {"1", true}, {"yes", true},
    };
    for (const auto& [value, headless] : cases) {
        if (value) {
            setenv("PSX_HEADLESS", value, 1);
        } else {
            // Unset and empty are separate cases, since getenv gives null for one and an empty
            // string for the other.
            unsetenv("PSX_HEADLESS");
        }
        EXPECT_EQ(parse(dir, {}).cli.headless, headless) << (value ? value : "(unset)");
        EXPECT_TRUE(parse(dir, {"--headless"}).cli.headless) << "the environment never switches it off";
    }
}
