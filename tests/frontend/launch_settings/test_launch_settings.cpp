// The configuration layers of a launch: settings.toml's syntax-error handling, pad hotkey codes,
// disc selection, the overlay region floor and the environment overrides.
#include "frontend/launch_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config_loader.h"
#include "frontend/frame_pacing.h"
#include "frontend/front_control.h"
#include "frontend/frame_smoothing.h"
#include "frontend/host_frame.h"
#include "frontend/launch.h"
#include "frontend/launch_values.h"
#include "frontend/pad_sampling.h"
#include "frontend/present.h"
#include "frontend/psx_sdl_audio.h"
#include "frontend/runtime_paths.h"
#include "frontend/video_bring_up.h"
#include "runtime/core/text_guard.h"
#include "tests/support/temp_files.h"
#include "xlate/xlate_state.h"

namespace {

using namespace test_support;

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Folds case so that game2.cue and GAME2.CUE compare equal as GAME2.
std::string uppercase_stem(const std::string& path) { return uppercase_ascii(fs::path(path).stem().string()); }

TEST(LaunchSettings, SyntaxErrorMovesTheFileAsideAndKeepsAnOlderOne)
{
    // Headless, so that the warning is expected on stderr, where the test captures it.
    g_headless = 1;
    TempDir dir;
    const fs::path file = dir / "settings.toml";
    // Takes the first backup name, so the newly broken file has to become settings.toml.bad.1 and
    // this one must keep its text.
    write_file(dir / "settings.toml.bad", "older broken copy\n");
    // The renderer line is valid and stands before the error. If the file were applied up to the
    // broken line, g_video_renderer would change.
    write_file(file, "[video]\nrenderer = \"software\"\nbroken = \n");
    LaunchValues v;
    g_video_renderer = 1;
    CaptureStderr();
    launch_apply_settings_file(file, v);
    const std::string err = GetCapturedStderr();
    EXPECT_TRUE(has(err, "Settings file ignored: settings.toml has a TOML syntax error, so ALL settings in it were "
                         "ignored this run"));
    EXPECT_TRUE(has(err, "The broken file was preserved as:\n" + (dir / "settings.toml.bad.1").string()));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_file(dir / "settings.toml.bad"), "older broken copy\n");
    EXPECT_EQ(read_file(dir / "settings.toml.bad.1"), "[video]\nrenderer = \"software\"\nbroken = \n");
    EXPECT_EQ(g_video_renderer, 1);  // nothing of the broken file was used

    // Without an older copy the plain name is taken.
    write_file(file, "= nonsense\n");
    // A fresh directory, because the first one already holds settings.toml.bad and
    // settings.toml.bad.1.
    TempDir other;
    fs::rename(file, other / "settings.toml");
    CaptureStderr();
    launch_apply_settings_file(other / "settings.toml", v);
    // The text is not needed, but the capture has to be ended: GoogleTest allows only one on
    // stderr at a time.
    GetCapturedStderr();
    EXPECT_TRUE(fs::exists(other / "settings.toml.bad"));
}

// A file written in Latin-1 is no TOML either: moved aside the same way, so that the next save of
// the settings cannot replace the user's own file.
TEST(LaunchSettings, FileThatIsNotUtf8IsMovedAside)
{
    g_headless = 1;
    TempDir dir;
    const fs::path file = dir / "settings.toml";
    // The TOML is well formed except for the byte E9. In UTF-8 that byte opens a three-byte
    // sequence, but a closing quote follows it, so the text is not valid UTF-8.
    const std::string latin1 = "[video]\nrenderer = \"software\"\n[netplay]\nplayer_name = \"caf\xE9\"\n";
    write_file(file, latin1);
    LaunchValues v;
    g_video_renderer = 1;
    CaptureStderr();
    launch_apply_settings_file(file, v);
    const std::string err = GetCapturedStderr();
    EXPECT_TRUE(has(err, "Settings file ignored: settings.toml has a TOML syntax error, so ALL settings in it were "
                         "ignored this run"))
        << err;
    EXPECT_TRUE(has(err, "The broken file was preserved as:\n" + (dir / "settings.toml.bad").string())) << err;
    EXPECT_FALSE(fs::exists(file));
    // The copy must match byte for byte, E9 included, since it is now the user's only one.
    EXPECT_EQ(read_file(dir / "settings.toml.bad"), latin1);
    EXPECT_EQ(g_video_renderer, 1);
}

TEST(LaunchSettings, UnreadableFileIsNotMoved)
{
    g_headless = 1;
    TempDir dir;
    // A directory under the file's name makes reading fail without any syntax error. Only a file
    // that was read and found broken is moved; this one stays in place and nothing is reported.
    fs::create_directories(dir / "settings.toml");  // exists, but cannot be read as a file
    LaunchValues v;
    CaptureStderr();
    launch_apply_settings_file(dir / "settings.toml", v);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_TRUE(fs::is_directory(dir / "settings.toml"));
    EXPECT_FALSE(fs::exists(dir / "settings.toml.bad"));
}

TEST(LaunchSettings, PadHotkeyCodes)
{
    struct Case {
        int64_t in;
        int32_t out;
    };
    // The cases stand on both sides of each edge: 21 is kept and 22 replaced, 99 replaced and 100
    // kept, 111 kept and 112 replaced, 1000 replaced and 1001 kept. A refused code, negative ones
    // included, becomes the fallback passed as the second argument.
    const Case cases[] = {{0, 0},       {1, 1},     {21, 21},     {22, 0x4F8},   {50, 0x4F8},   {99, 0x4F8},
                          {100, 100},   {105, 105}, {111, 111},   {112, 0x4F8},  {999, 0x4F8},  {1000, 0x4F8},
                          {1001, 1001}, {4096, 4096}, {-1, 0x4F8}};
    for (const Case& c : cases) {
        EXPECT_EQ(launch_hotkey_pad_code(c.in, 0x4F8), c.out) << c.in;
    }
    // Through the file.
    TempDir dir;
    // 50 lies in the refused range between 21 and 100, while 105 is accepted.
    write_file(dir / "settings.toml", "[hotkeys]\nrewind_pad = 50\nsave_state_menu_pad = 105\n");
    LaunchValues v;
    // A value that is neither the file's nor the fallback. The refused 50 must end as 0x4F8, so a
    // bad code does not leave the earlier setting standing.
    g_hotkey_pad_rewind = 7;
    launch_apply_settings_file(dir / "settings.toml", v);
    EXPECT_EQ(g_hotkey_pad_rewind, 0x4F8);
    EXPECT_EQ(g_hotkey_pad_save_state_menu, 105);
}

// A three-disc game and a settings.toml with [disc] selected.
struct DiscCase {
    const char* settings;
    // Counted from 1, unlike the index into the disc list.
    int number;
    const char* configured;  // stem of the configured path
};

TEST(LaunchSettings, DiscSelection)
{
    // A selection outside the list is pulled to its nearest end: with three discs, 5 becomes 3 and
    // 0 becomes 1. With no selection the first disc stays.
    const DiscCase cases[] = {
        {"[disc]\nselected = 5\n", 3, "GAME3"},
        {"[disc]\nselected = 0\n", 1, "GAME1"},
        {"[disc]\nselected = 2\n", 2, "GAME2"},
        {"", 1, "GAME1"},
    };
    TempDir dir;
    for (const DiscCase& c : cases) {
        LaunchValues v;
        // The discs are only named, never created, so choosing one does not depend on the file
        // being there.
        v.discs = {dir / "game1.cue", dir / "game2.cue", dir / "game3.cue"};
        v.configured_disc = v.discs[0].string();
        write_file(dir / "settings.toml", c.settings);
        launch_apply_settings_file(dir / "settings.toml", v);
        EXPECT_EQ(v.disc_number, c.number) << c.settings;
        EXPECT_EQ(uppercase_stem(v.configured_disc), c.configured) << c.settings;
    }
    // A configured path of disc 2 without `selected`: the number follows the path.
    LaunchValues v;
    v.discs = {dir / "game1.cue", dir / "game2.cue", dir / "game3.cue"};
    // Spelled Game2.CUE where the list has game2.cue: the match that yields number 2 has to ignore
    // case.
    write_file(dir / "settings.toml", "[disc]\npath = \"" + (dir / "Game2.CUE").string() + "\"\n");
    launch_apply_settings_file(dir / "settings.toml", v);
    EXPECT_EQ(v.disc_number, 2);
    // --disc given: the number from `selected` only.
    LaunchValues cli;
    cli.discs = v.discs;
    cli.cli.disc_path = (dir / "other.cue").string();
    // The 9 is still clamped to 3, but the path must not be taken over: configured_disc stays
    // empty because --disc has already named the disc.
    write_file(dir / "settings.toml", "[disc]\npath = \"x.cue\"\nselected = 9\n");
    launch_apply_settings_file(dir / "settings.toml", cli);
    EXPECT_EQ(cli.disc_number, 3);
    EXPECT_EQ(cli.configured_disc, "");
}

// The smallest game description the game layer needs here. The load address plus the text size
// gives the end of the game's text.
KestravinV4::GameConfig game_at(uint32_t load, uint32_t text_size)
{
    KestravinV4::GameConfig g;
    g.name = "Test";
    g.load_address = load;
    g.text_size = text_size;
    return g;
}

TEST(LaunchSettings, OverlayRegionFloorFromTheEnvironment)
{
    struct Case {
        const char* env;
        uint32_t floor;
    };
    // The text ends at 0x80010000 + 0x20000 = 0x80030000, which gives the floor 0x30000 once the
    // 0x80000000 segment bit is dropped. The environment can raise the floor, as 0x80100000 does
    // to 0x100000, but 0x8000 lies below the text end and does not lower it. An empty value counts
    // as unset.
    const Case cases[] = {{nullptr, 0x30000}, {"0x8000", 0x30000}, {"0x80100000", 0x100000}, {"", 0x30000}};
    for (const Case& c : cases) {
        if (c.env) {
            setenv("PSX_OVERLAY_REGION_FLOOR", c.env, 1);
        } else {
            unsetenv("PSX_OVERLAY_REGION_FLOOR");
        }
        const KestravinV4::GameConfig g = game_at(0x80010000u, 0x20000);
        LaunchValues v;
        CaptureStdout();
        launch_apply_game_layer(g, v);
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(g_overlay_region_floor, c.floor) << (c.env ? c.env : "(unset)");
        char line[96];
        std::snprintf(line, sizeof line, "kestravin: overlay_region_floor = 0x%05X (game text end)", c.floor);
        EXPECT_TRUE(has(out, line)) << out;
    }
    // The environment is shared by the whole process, so the last case must not reach later tests.
    unsetenv("PSX_OVERLAY_REGION_FLOOR");
}

// The game's project folder holds the translation tables; the game's language selects the text.
TEST(LaunchSettings, TranslationTablesOfTheProjectInTheGamesLanguage)
{
    // Cleared so that a language from the surroundings cannot take the place of the game's own.
    unsetenv("PSX_LANG");
    TempDir dir;
    // The text stands under the key fr, the same code the game is given below. One entry in one
    // file is what the loader's report must count.
    write_file(dir / "translations" / "menu.toml", "[[entry]]\nsrc_hex = \"82a082a2\"\nfr = \"Oui\"\n");
    KestravinV4::GameConfig g = game_at(0x80010000u, 0x20000);
    g.project_root = dir.path();
    g.runtime.language = "fr";
    LaunchValues v;
    CaptureStdout();
    CaptureStderr();
    launch_apply_game_layer(g, v);
    GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    EXPECT_TRUE(has(err, "[xlate] loaded 1 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s) in " +
                             (dir / "translations").string() + " (lang=fr apply=on)"))
        << err;
    // The loaded tables outlive this test's folder and LaunchValues, so they are dropped by hand.
    xlate::text_xlate_reset_for_tests();
}

TEST(LaunchSettings, ModOwnedValuesAreClampedThenTheEnvironmentApplies)
{
    struct Case {
        const char* fps;
        int expected;
    };
    // Rates below 90 switch interpolation off: 89 gives 0, while 90 and 120 are kept. A negative
    // rate also ends at 0.
    const Case cases[] = {{"60", 0}, {"0", 0}, {"120", 120}, {"-5", 0}, {"89", 0}, {"90", 90}};
    for (const Case& c : cases) {
        // Starts each case from 0; otherwise the 120 of one case could pass for the result of the
        // next.
        g_frame_interpolation_fps = 0;
        setenv("PSX_FRAME_INTERPOLATION_FPS", c.fps, 1);
        LaunchValues v;
        launch_apply_mod_clamps_and_env(v);
        EXPECT_EQ(g_frame_interpolation_fps, c.expected) << c.fps;
    }
    unsetenv("PSX_FRAME_INTERPOLATION_FPS");
    // Legacy values a plugin now owns are cleared with a line each; the aspect goes back to 4:3.
    g_video_aspect_num = 16;
    g_video_aspect_den = 9;
    g_auto_skip_fmv = 1;
    g_frame_interpolation = 1;
    // The environment is applied after the clamping, so this switch must end up on although
    // g_frame_interpolation, set just above, is cleared by the same call.
    setenv("PSX_SMOOTH_60FPS", "1", 1);
    LaunchValues v;
    CaptureStdout();
    launch_apply_mod_clamps_and_env(v);
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(has(out, "kestravin: widescreen is mod-owned on PSX; clamping display aspect 16:9 -> 4:3"));
    EXPECT_TRUE(has(out, "kestravin: Skip FMVs is mod-owned on PSX"));
    EXPECT_EQ(g_video_aspect_num, 4);
    EXPECT_EQ(g_auto_skip_fmv, 0);
    EXPECT_EQ(g_frame_interpolation, 0);
    EXPECT_EQ(g_smooth_60fps, 1);
    unsetenv("PSX_SMOOTH_60FPS");
}

TEST(LaunchSettings, PlayersAndControllerLayers)
{
    KestravinV4::GameConfig g = game_at(0x80010000u, 0x1000);
    // More players than the offline limit; the count must come out as 2.
    g.players = 5;
    g.runtime.pad_config_set = true;
    g.runtime.p1_mode = g.runtime.p2_mode = KestravinV4::PAD_MODE_DIGITAL;
    // Makes the modes above binding on the layers applied later.
    g.runtime.lock_mode = true;
    LaunchValues v;
    CaptureStdout();
    // The game layer goes first because the settings file is then read against the lock it left
    // behind.
    launch_apply_game_layer(g, v);
    GetCapturedStdout();
    EXPECT_EQ(g_offline_pad_count, 2);
    TempDir dir;
    // Asks for a mode the lock forbids, next to two values it does not cover. Only p1_mode may be
    // dropped; the device and the deadzone still apply. p1 and p2 are indexes 0 and 1 in players.
    write_file(dir / "settings.toml", "[controller]\np1_mode = \"analog\"\np2_device = \"auto\"\np1_deadzone = 100\n");
    launch_apply_settings_file(dir / "settings.toml", v);
    EXPECT_EQ(v.players[1].device, "auto");
    EXPECT_EQ(v.players[0].deadzone, 100);
    EXPECT_EQ(v.players[0].mode, KestravinV4::PAD_MODE_DIGITAL);  // the game locks its modes
}

}  // namespace

namespace {

TEST(LaunchSettings, PluginChoicesAreReadBackAfterActivation)
{
    LaunchValues v;
    // The configured choice for the audio sink. The reset must bring it back, while turbo loads go
    // off whatever they were before.
    v.turbo_audio_sink_config = true;
    g_turbo_loads_enabled = 1;
    launch_reset_mod_owned(v);
    EXPECT_EQ(g_turbo_loads_enabled, 0);
    EXPECT_EQ(g_turbo_audio_sink_enabled, 1);
    EXPECT_EQ(g_mod_controller_policy[0].fn, nullptr);
    // Nothing chosen: nothing changes.
    launch_read_back_plugins(v);
    EXPECT_EQ(g_turbo_loads_enabled, 0);
    EXPECT_EQ(v.players[1].mode, 1);

    // The player is an index, so 1 is the second player, whose mode goes from 1 to 2.
    psx_mod_set_controller_mode_override(1, 2);
    // A multiplier of 0 means uncapped, not off: turbo loads are switched on. The 12 is the number
    // of release frames.
    psx_mod_set_load_acceleration(0, 12);
    CaptureStdout();
    // The setters are not given v, so the plugin's choices reach the players only through this
    // second read-back.
    launch_read_back_plugins(v);
    EXPECT_TRUE(has(GetCapturedStdout(), "kestravin: mod selected uncapped load acceleration (12 release frames)"));
    EXPECT_EQ(v.players[1].mode, 2);
    EXPECT_EQ(g_turbo_loads_enabled, 1);
    EXPECT_EQ(g_turbo_load_release_frames, 12);
    EXPECT_EQ(g_turbo_audio_sink_enabled, 0);  // only a multiplier above 1 sends audio to the sink
}

TEST(LaunchSettings, PluginDiscSpeedWinsOverTheConfiguration)
{
    LaunchValues v;
    // The text 4x becomes divisor 4, and the budget of 20 is passed on unchanged.
    v.disc_speed = "4x";
    v.instant_max_per_frame = 20;
    // Drops any earlier plugin choice, so that the first setup shows the configuration alone.
    front_control_reset_mod_owned();
    CaptureStdout();
    launch_disc_speed_setup(v);
    EXPECT_TRUE(has(GetCapturedStdout(), "kestravin: disc speed divisor=4 (applied post-BIOS, instant budget 20/frame)"));
    // Both numbers replace the configured ones: divisor 0 instead of 4 and budget 7 instead of 20,
    // although v still holds the old values.
    psx_mod_set_disc_speed(0, 7);
    CaptureStdout();
    launch_disc_speed_setup(v);
    EXPECT_TRUE(has(GetCapturedStdout(), "kestravin: disc speed divisor=0 (applied post-BIOS, instant budget 7/frame)"));
}

}  // namespace

namespace {

TEST(LaunchSettings, VulkanOnlyWhereTheGameOffersIt)
{
    TempDir dir;
    write_file(dir / "settings.toml", "[video]\nrenderer = \"vulkan\"\n");
    // The same settings file is applied in both rounds, so only the game's offer can make the
    // difference.
    for (bool offered : {false, true}) {
        KestravinV4::GameConfig g = game_at(0x80010000u, 0x1000);
        g.offer_vulkan = offered;
        LaunchValues v;
        CaptureStdout();
        // Has to come before the settings file, which is checked against what the game offers.
        launch_apply_game_layer(g, v);
        launch_apply_settings_file(dir / "settings.toml", v);
        const std::string out = GetCapturedStdout();
        // 2 is Vulkan and 1 is OpenGL. A refused request falls back to OpenGL and says so; an
        // accepted one must not print that line.
        EXPECT_EQ(g_video_renderer, offered ? 2 : 1);
        EXPECT_EQ(has(out, "kestravin: settings requested Vulkan, but this game does not offer Vulkan in the "
                           "launcher; using OpenGL."),
                  !offered);
    }
}

}  // namespace
