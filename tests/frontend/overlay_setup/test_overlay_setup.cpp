// Where captures go and what the launch arms of the overlay pipeline.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "frontend/overlay_setup.h"
#include "overlay/autocompile.h"
#include "overlay/overlay_autocapture.h"
#include "overlay/overlay_backend.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_loader.h"
#include "tests/support/temp_files.h"

namespace {

namespace fs = std::filesystem;

// The variables cleared around each test. The environment belongs to the whole process, so one
// left set would steer the tests that follow.
const char* const k_setup_env[] = {"PSX_OVERLAY_CAPTURES", "PSX_OVERLAY_CAPTURE_ROOT", "PSX_OVERLAY_AUTOCOMPILE_CMD",
                                   "PSX_OVERLAY_AUTOCOMPILE_OFF", "PSX_OVERLAY_AUTOCOMPILE_CWD",
                                   "PSX_OVERLAY_BACKEND"};

// The overlay modules keep their state between tests in the same process, so this runs both before
// and after each test.
void reset_overlay_modules()
{
    for (const char* name : k_setup_env) {
        unsetenv(name);
    }
    autocompile_reset_for_test();
    overlay_autocapture_reset_for_test();
    overlay_capture_reset_for_test();
    overlay_loader_reset_for_test();
    overlay_loader_native_block_clear();
    overlay_backend_reset_for_test();
}

class OverlaySetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_overlay_modules();
        fs::create_directories(exe);
        fs::create_directories(project);
    }
    void TearDown() override { reset_overlay_modules(); }

    // Asks for the capture path alone, without running the rest of set-up.
    fs::path resolve() { return resolve_overlay_capture_path(project, exe, "G"); }

    // The smallest usable inputs; backend and native_block stay at their defaults for a test to
    // fill in.
    OverlaySetupInputs inputs()
    {
        OverlaySetupInputs in;
        in.exe_dir = exe;
        in.project_dir = project;
        in.game_id = "G";
        in.game_toml = project / "game.toml";
        return in;
    }

    // Set-up's standard output.
    std::string run_setup(const OverlaySetupInputs& in)
    {
        // The capture ends before the result is checked, so that a failure message reaches the
        // real output instead of the captured text.
        testing::internal::CaptureStdout();
        std::string error;
        const bool ok = overlay_setup_on_thread(in, &error);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ok) << error;
        return out;
    }

    uint32_t autocapture_enabled()
    {
        uint32_t enabled = 0;
        overlay_autocapture_get_status(&enabled, nullptr, nullptr);
        return enabled;
    }

    // Must stay declared before the two paths, since members are initialised in declaration order
    // and both are built from it. The program folder lies two levels below "home" so that tests
    // can put files in the folders above it.
    test_support::TempDir dir;
    fs::path exe = dir / "home/app/bin";
    fs::path project = dir / "proj";
};

// A relative root is taken from the project folder, not the working directory. Resolving also
// creates the folder, as the second check shows.
TEST_F(OverlaySetupTest, CaptureRootGoesBelowTheProjectByGameId)
{
    setenv("PSX_OVERLAY_CAPTURE_ROOT", "caps", 1);
    EXPECT_EQ(resolve(), project / "caps/G/overlay_captures.json");
    EXPECT_TRUE(fs::is_directory(project / "caps/G"));
}

TEST_F(OverlaySetupTest, EnvironmentFilesOfTheProjectAndTheProgramFolderOnly)
{
    struct Case {
        const char* name;
        fs::path file;
        const char* text;
        fs::path expected;  // relative to the temporary folder; empty: the default
    };
    // The first two cases also cover the parsing: comment lines and lines without "=" are skipped,
    // spaces around "=" are allowed, and either kind of quote is stripped. A relative value counts
    // from the folder of the file that holds it. The last two files lie above the program folder
    // and must have no effect.
    const Case cases[] = {
        {"program folder, quoted", "home/app/bin/.kestravin.env", "# c\nPSX_OVERLAY_CAPTURES = \"out/c.json\"\n",
         "home/app/bin/out/c.json"},
        {"project .env root", "proj/.env", "x\nPSX_OVERLAY_CAPTURE_ROOT='r'\n", "proj/r/G/overlay_captures.json"},
        {"folder above the program", "home/app/.kestravin.env", "PSX_OVERLAY_CAPTURES=up.json\n", ""},
        {"home folder", "home/.kestravin.env", "PSX_OVERLAY_CAPTURES=home.json\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::write_file(dir / c.file, c.text);
        const fs::path expected = c.expected.empty() ? exe / "overlay_captures.json" : dir / c.expected;
        EXPECT_EQ(resolve(), expected);
        // Each case must see only its own file; one left behind could decide the next result.
        fs::remove(dir / c.file);
    }
}

// With both files present the program folder's wins, and its relative path stays in that folder.
// Once the variable is set in the environment neither file counts, and the relative path is taken
// from the project folder.
TEST_F(OverlaySetupTest, LaterFileWinsAndTheEnvironmentDisablesTheFiles)
{
    test_support::write_file(project / ".kestravin.env", "PSX_OVERLAY_CAPTURES=p.json\n");
    test_support::write_file(exe / ".kestravin.env", "PSX_OVERLAY_CAPTURES=e.json\n");
    EXPECT_EQ(resolve(), exe / "e.json");
    setenv("PSX_OVERLAY_CAPTURES", "env.json", 1);
    EXPECT_EQ(resolve(), project / "env.json");
}

// "file" is a regular file, so no folder can be created below it. The launch is not stopped: a
// message goes to standard error and the default path is used.
TEST_F(OverlaySetupTest, UncreatableCaptureFolderFallsBackToTheProgramFolder)
{
    test_support::write_file(project / "file", "x");
    setenv("PSX_OVERLAY_CAPTURES", "file/sub/c.json", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(resolve(), exe / "overlay_captures.json");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("kestravin: cannot create overlay capture store"),
              std::string::npos);
}

// The switch beats a configured command: the override is still reported, but neither autocompile
// nor autocapture is armed. Plain capture is separate and stays on, with the default path.
TEST_F(OverlaySetupTest, AutocompileOffByEnvironmentArmsNothing)
{
    setenv("PSX_OVERLAY_AUTOCOMPILE_CMD", "true", 1);
    setenv("PSX_OVERLAY_AUTOCOMPILE_OFF", "1", 1);
    const std::string out = run_setup(inputs());
    EXPECT_NE(out.find("kestravin: overlay autocompile command overridden by environment\n"), std::string::npos);
    EXPECT_NE(out.find("kestravin: overlay autocompile disabled by environment\n"), std::string::npos);
    EXPECT_EQ(autocompile_configured(), 0);
    EXPECT_EQ(autocapture_enabled(), 0u);
    EXPECT_EQ(overlay_capture_enabled(), 1);
    EXPECT_EQ(fs::path(overlay_capture_path()), exe / "overlay_captures.json");
}

// The value matters and not just the presence of the variable: "0" does not disable anything. The
// single blocklist entry also checks the singular wording of the message.
TEST_F(OverlaySetupTest, AutocompileOffSetToZeroLeavesItOn)
{
    setenv("PSX_OVERLAY_AUTOCOMPILE_CMD", "true", 1);
    setenv("PSX_OVERLAY_AUTOCOMPILE_OFF", "0", 1);
    OverlaySetupInputs in = inputs();
    in.native_block = {0x80100000u};
    const std::string out = run_setup(in);
    EXPECT_NE(out.find("kestravin: overlay native blocklist seeded with 1 entry\n"), std::string::npos);
    EXPECT_NE(out.find("kestravin: overlay autocompile enabled ("), std::string::npos);
    EXPECT_EQ(out.find("disabled by environment"), std::string::npos);
    EXPECT_EQ(autocompile_configured(), 1);
    EXPECT_EQ(autocapture_enabled(), 1u);
}

// Relies on SetUp having cleared the command variable. Set-up still succeeds, and the output names
// neither a tier nor an enabled autocompile.
TEST_F(OverlaySetupTest, GccTierWithoutCommandOrToolchainArmsNothingQuietly)
{
    OverlaySetupInputs in = inputs();
    in.backend = "gcc";
    const std::string out = run_setup(in);
    EXPECT_EQ(out.find("tier"), std::string::npos);
    EXPECT_EQ(out.find("autocompile enabled"), std::string::npos);
    EXPECT_EQ(autocompile_configured(), 0);
    EXPECT_EQ(autocapture_enabled(), 0u);
}

TEST_F(OverlaySetupTest, CapturePathOverTheLimitFailsTheLaunch)
{
    fs::path deep = dir.path();
    // Each round adds 61 characters, a separator and a 60-letter name, until the path has at least
    // 800. The names themselves stay short, so it is the total length that goes over the limit.
    while (deep.string().size() < 800) {
        deep /= std::string(60, 'd');
    }
    OverlaySetupInputs in = inputs();
    in.exe_dir = deep;
    std::string error;
    // What set-up prints on its way to the failure is captured and thrown away; the test looks at
    // the return value and the error text.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(overlay_setup_on_thread(in, &error));
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "overlay capture path exceeds runtime limit");
}

}  // namespace
