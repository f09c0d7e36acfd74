#include <gtest/gtest.h>

#include "config/config_loader.h"
#include "tests/config/config_test_util.h"

using namespace config_test;
using KestravinV4::UserSettings;

namespace {

const std::string kEmptyText = "# kestravin user settings - written by the launcher. Safe to hand-edit.\n"
                               "# Overrides the bundled game.toml; the command line overrides this file.\n\n"
                               "[video]\n\n[audio]\n";

std::string saved(const TempDir& dir, const UserSettings& s)
{
    EXPECT_TRUE(KestravinV4::save_user_settings(dir / "settings.toml", s));
    return read_file(dir / "settings.toml");
}

}  // namespace

TEST(UserSettingsWriter, ExactLayout)
{
    TempDir dir;
    UserSettings s;
    EXPECT_EQ(saved(dir, s), kEmptyText);

    s.frequency.set(44100);
    EXPECT_EQ(saved(dir, s), kEmptyText + "frequency = 44100\n");

    UserSettings r;
    r.renderer.set(2);
    r.scanline_strength.set(1.0);
    r.turbo_loads.set(true);   // never written
    r.vsync.set(-1);
    r.aspect_ratio.set({16, 9});
    r.rewind_pad.set(1272);
    r.player_name.set("Ann \"A\" \\ \t");
    r.lobby_url.set("");
    r.bios_path.set("bios/SCPH1001.BIN");
    r.disc_selected.set(2);
    r.card2.set("/cards/two.mcd");
    r.pad_mode.present[1] = true;
    r.pad_mode.value[1] = 2;
    r.pad_mode.present[2] = true;
    r.pad_mode.value[2] = 7;
    r.pad_device.present[0] = true;
    r.pad_device.value[0] = "keyboard";
    r.deadzone.set(5000);
    r.language.set("de");
    r.extra_late.set(3);
    EXPECT_EQ(saved(dir, r), "# kestravin user settings - written by the launcher. Safe to hand-edit.\n"
                             "# Overrides the bundled game.toml; the command line overrides this file.\n\n"
                             "[video]\n"
                             "renderer          = \"vulkan\"\n"
                             "scanline_strength = 1.0\n"
                             "vsync             = \"adaptive\"\n"
                             "aspect_ratio      = \"16:9\"\n"
                             "\n[audio]\n"
                             "\n[hotkeys]\nrewind_pad = 1272\n"
                             "\n[netplay]\nplayer_name = \"Ann \\\"A\\\" \\\\ \\t\"\n"
                             "\n[bios]\npath = \"bios/SCPH1001.BIN\"\n"
                             "\n[disc]\nselected = 2\n"
                             "\n[memcard]\ncard2   = \"/cards/two.mcd\"\n"
                             "\n[controller]\n"
                             "p1_device = \"keyboard\"\n"
                             "p2_mode   = \"digital\"\n"
                             "p3_mode   = \"analog\"\n"
                             "deadzone  = 5000\n"
                             "\n[localization]\nlanguage = \"de\"\n"
                             "\n[pelorin_timing]\nextra_late = 3\n");

    // Player 1's own dead zone is what the shared key carries.
    UserSettings d;
    d.deadzone.set(5000);
    d.pad_deadzone.present[0] = true;
    d.pad_deadzone.value[0] = 8000;
    EXPECT_EQ(saved(dir, d), kEmptyText + "\n[controller]\np1_deadzone = 8000\ndeadzone  = 8000\n");
}

TEST(UserSettingsWriter, ValueWords)
{
    TempDir dir;
    const std::pair<double, std::string> floats[] = {{1.0, "1.0"}, {0.5, "0.5"}, {0.25, "0.25"}, {1e-07, "1e-07"},
                                                     {0.1234567, "0.123457"}, {0.0, "0.0"}};
    for (const auto& [value, text] : floats) {
        UserSettings s;
        s.scanline_strength.set(value);
        EXPECT_EQ(saved(dir, s), "# kestravin user settings - written by the launcher. Safe to hand-edit.\n"
                                 "# Overrides the bundled game.toml; the command line overrides this file.\n\n"
                                 "[video]\nscanline_strength = " + text + "\n\n[audio]\n");
    }
    const std::pair<int32_t, std::string> vsyncs[] = {{-1, "adaptive"}, {0, "immediate"}, {1, "on"}, {2, "on"}};
    for (const auto& [code, word] : vsyncs) {
        UserSettings s;
        s.vsync.set(code);
        EXPECT_NE(saved(dir, s).find("vsync             = \"" + word + "\"\n"), std::string::npos) << code;
    }
    EXPECT_STREQ(KestravinV4::pad_mode_to_string(2), "digital");
    EXPECT_STREQ(KestravinV4::pad_mode_to_string(7), "analog");
}

TEST(UserSettingsWriter, LoadSaveLoadKeepsEverythingButTheDocumentedChanges)
{
    TempDir dir;
    write_file(dir / "in.toml", R"([video]
renderer = "software"
supersampling = 3
window_width = 1920
antialiasing = false
texture_filtering = "bilinear"
fmv_filter = "sharp"
geometry_correction = true
perspective_texturing = true
crt_filter = "composite"
scanlines = true
scanline_strength = 0.3
auto_skip_fmv = true
turbo_loads = true
fast_boot = true
bios_hle = true
fullscreen = 2
low_latency_input = false
vsync = "off"
frame_interpolation = true
frame_interpolation_fps = 120
aspect_ratio = "16:9"
adaptive_view = true
rewind = true
rewind_depth = 150
rewind_interval = 8
[audio]
frequency = 48000
spu_hq = true
[hotkeys]
rewind_pad = 5
save_state_menu_pad = 1003
[launcher]
skip_launcher = true
[netplay]
player_name = "P \"1\""
lobby_url = "ws://lobby"
[bios]
path = "C:/bios/x.bin"
[disc]
path = "discs/game.cue"
selected = 2
[memcard]
dir = "cards"
card1 = "a.mcd"
card2 = "b.mcd"
enable1 = false
enable2 = true
[localization]
language = "fr"
[pelorin_timing]
mode = "Easy"
extra_early = 4
extra_late = 5
[controller]
p1_device = "pad-1"
p1_analog = false
p2_mode = "digital"
p1_deadzone = 9000
p3_deadzone = 100
multitap = false
multitap_analog = false
deadzone = 1234
)");
    const UserSettings a = KestravinV4::load_user_settings(dir / "in.toml");
    ASSERT_FALSE(a.parse_error);
    ASSERT_TRUE(KestravinV4::save_user_settings(dir / "out/settings.toml", a));   // creates the directory
    const UserSettings b = KestravinV4::load_user_settings(dir / "out/settings.toml");
    ASSERT_FALSE(b.parse_error);

    // The documented changes.
    EXPECT_TRUE(a.turbo_loads.present);
    EXPECT_FALSE(b.turbo_loads.present);
    EXPECT_EQ(b.deadzone.value, 9000);   // player 1's dead zone
    UserSettings expected = a;
    expected.turbo_loads = UserSettings{}.turbo_loads;
    expected.deadzone.value = 9000;

    auto same = [](const auto& x, const auto& y) { return x.present == y.present && x.value == y.value; };
    EXPECT_TRUE(same(b.renderer, expected.renderer));
    EXPECT_TRUE(same(b.supersampling, expected.supersampling));
    EXPECT_TRUE(same(b.window_width, expected.window_width));
    EXPECT_TRUE(same(b.antialiasing, expected.antialiasing));
    EXPECT_TRUE(same(b.texture_filtering, expected.texture_filtering));
    EXPECT_TRUE(same(b.fmv_filter, expected.fmv_filter));
    EXPECT_TRUE(same(b.geometry_correction, expected.geometry_correction));
    EXPECT_TRUE(same(b.perspective_texturing, expected.perspective_texturing));
    EXPECT_TRUE(same(b.crt_filter, expected.crt_filter));
    EXPECT_TRUE(same(b.scanlines, expected.scanlines));
    EXPECT_TRUE(same(b.scanline_strength, expected.scanline_strength));
    EXPECT_TRUE(same(b.auto_skip_fmv, expected.auto_skip_fmv));
    EXPECT_TRUE(same(b.turbo_loads, expected.turbo_loads));
    EXPECT_TRUE(same(b.fast_boot, expected.fast_boot));
    EXPECT_TRUE(same(b.bios_hle, expected.bios_hle));
    EXPECT_TRUE(same(b.fullscreen, expected.fullscreen));
    EXPECT_TRUE(same(b.low_latency_input, expected.low_latency_input));
    EXPECT_TRUE(same(b.vsync, expected.vsync));
    EXPECT_TRUE(same(b.frame_interpolation, expected.frame_interpolation));
    EXPECT_TRUE(same(b.frame_interpolation_fps, expected.frame_interpolation_fps));
    EXPECT_TRUE(same(b.skip_launcher, expected.skip_launcher));
    EXPECT_TRUE(same(b.player_name, expected.player_name));
    EXPECT_TRUE(same(b.lobby_url, expected.lobby_url));
    EXPECT_TRUE(same(b.aspect_ratio, expected.aspect_ratio));
    EXPECT_TRUE(same(b.adaptive_view, expected.adaptive_view));
    EXPECT_TRUE(same(b.rewind, expected.rewind));
    EXPECT_TRUE(same(b.rewind_depth, expected.rewind_depth));
    EXPECT_TRUE(same(b.rewind_interval, expected.rewind_interval));
    EXPECT_TRUE(same(b.rewind_pad, expected.rewind_pad));
    EXPECT_TRUE(same(b.save_state_menu_pad, expected.save_state_menu_pad));
    EXPECT_TRUE(same(b.spu_hq, expected.spu_hq));
    EXPECT_TRUE(same(b.frequency, expected.frequency));
    EXPECT_TRUE(same(b.bios_path, expected.bios_path));
    EXPECT_TRUE(same(b.disc_path, expected.disc_path));
    EXPECT_TRUE(same(b.disc_selected, expected.disc_selected));
    EXPECT_TRUE(same(b.memcard_dir, expected.memcard_dir));
    EXPECT_TRUE(same(b.card1, expected.card1));
    EXPECT_TRUE(same(b.card2, expected.card2));
    EXPECT_TRUE(same(b.enable1, expected.enable1));
    EXPECT_TRUE(same(b.enable2, expected.enable2));
    EXPECT_TRUE(same(b.pad_device, expected.pad_device));
    EXPECT_TRUE(same(b.pad_mode, expected.pad_mode));
    EXPECT_TRUE(same(b.pad_deadzone, expected.pad_deadzone));
    EXPECT_TRUE(same(b.deadzone, expected.deadzone));
    EXPECT_TRUE(same(b.multitap, expected.multitap));
    EXPECT_TRUE(same(b.multitap_analog, expected.multitap_analog));
    EXPECT_TRUE(same(b.language, expected.language));
    EXPECT_TRUE(same(b.pelorin_mode, expected.pelorin_mode));
    EXPECT_TRUE(same(b.extra_early, expected.extra_early));
    EXPECT_TRUE(same(b.extra_late, expected.extra_late));
    // The analog key became a mode word.
    EXPECT_NE(read_file(dir / "out/settings.toml").find("p1_mode   = \"digital\"\n"), std::string::npos);
}

TEST(UserSettingsWriter, FailedSaveKeepsTheOldFile)
{
    TempDir dir;
    write_file(dir / "blocker", "a file where a directory should be");
    EXPECT_FALSE(KestravinV4::save_user_settings(dir / "blocker/settings.toml", UserSettings{}));
    EXPECT_EQ(read_file(dir / "blocker"), "a file where a directory should be");

    // The target is a non-empty directory: the write cannot be put in place, nothing is lost.
    write_file(dir / "settings.toml/keep", "x");
    EXPECT_FALSE(KestravinV4::save_user_settings(dir / "settings.toml", UserSettings{}));
    EXPECT_EQ(read_file(dir / "settings.toml/keep"), "x");
}

TEST(ControllerUpsert, EditsOnlyTheOneLine)
{
    struct Case {
        const char* what;
        std::string before;   // nullptr-like "\x01" = no file at all
        const char* key;
        bool value;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"no section, no final newline", "[game]\nname = \"x\"", "multitap", true,
         "[game]\nname = \"x\"\n\n[controller]\nmultitap = true\n"},
        {"no file", "\x01", "multitap", false, "\n[controller]\nmultitap = false\n"},
        {"replaces the whole line", "[controller]\n  multitap=false # old\nmultitap_analog = true\n", "multitap", true,
         "[controller]\nmultitap = true\nmultitap_analog = true\n"},
        {"a longer key is another key", "[controller]\nmultitap_analog = true\n[video]\nx = 1\n", "multitap", true,
         "[controller]\nmultitap_analog = true\nmultitap = true\n[video]\nx = 1\n"},
        {"blank body", "[controller]\n\n\n[video]\n", "lock_mode", true, "[controller]\nlock_mode = true\n\n\n[video]\n"},
        {"after a trailing comment", "[controller]\na = 1\n# note\n\n[audio]", "b", false,
         "[controller]\na = 1\n# note\nb = false\n\n[audio]"},
        {"commented-out key is not the key", "[controller]\n# multitap = false\n", "multitap", true,
         "[controller]\n# multitap = false\nmultitap = true\n"},
        {"CRLF becomes LF", "[ controller ]\r\n[controller]\r\nmultitap = false\r\n", "multitap", true,
         "[ controller ]\n[controller]\nmultitap = true\n"},
        {"header with a comment", "[controller] # pads\nx = 1", "x", false, "[controller] # pads\nx = false"},
    };
    TempDir dir;
    const fs::path file = dir / "game.toml";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(file, ec);
        if (c.before != "\x01") {
            write_file(file, c.before);
        }
        EXPECT_TRUE(KestravinV4::upsert_game_toml_controller_bool(file, c.key, c.value));
        EXPECT_EQ(read_file(file), c.after);
    }

    write_file(file, "[controller]\nx = 1\n");
    EXPECT_FALSE(KestravinV4::upsert_game_toml_controller_bool(file, "", true));
    EXPECT_FALSE(KestravinV4::upsert_game_toml_controller_bool(file, nullptr, true));
    EXPECT_EQ(read_file(file), "[controller]\nx = 1\n");

    // A game.toml that exists but cannot be read is not replaced by a lone [controller] table.
    write_file(dir / "unreadable/keep", "x");
    EXPECT_FALSE(KestravinV4::upsert_game_toml_controller_bool(dir / "unreadable", "multitap", true));
    EXPECT_EQ(read_file(dir / "unreadable/keep"), "x");
}
