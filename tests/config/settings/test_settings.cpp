/*
 * Checks how user settings are read from TOML text. Each case writes a small file, loads it and
 * inspects the returned record, where a present flag beside each value tells a key taken from the
 * file from a built-in default. A fault in the syntax discards the whole file, while a bad value
 * affects only its own key: it is refused, clamped or rounded. The last test covers the order in
 * which controller keys override each other.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "config/config_loader.h"
#include "tests/config/config_test_util.h"

using namespace config_test;
using KestravinV4::UserSettings;

namespace {

UserSettings load_text(const TempDir& dir, const std::string& text)
{
    write_file(dir / "settings.toml", text);
    return KestravinV4::load_user_settings(dir / "settings.toml");
}

// The end state for input that yields no settings: no key counts as read, yet the values still
// hold usable defaults. Presence and value are checked apart, so a loader that marked its own
// default as present would fail here.
void expect_all_defaults(const UserSettings& s)
{
    const UserSettings d;
    EXPECT_FALSE(s.renderer.present || s.supersampling.present || s.window_width.present || s.vsync.present ||
                 s.scanline_strength.present || s.fullscreen.present || s.rewind_depth.present ||
                 s.frequency.present || s.bios_path.present || s.player_name.present || s.deadzone.present ||
                 s.language.present || s.pelorin_mode.present || s.disc_selected.present);
    for (int n = 0; n < 5; ++n) {
        EXPECT_FALSE(s.pad_device.present[n] || s.pad_mode.present[n] || s.pad_deadzone.present[n]);
    }
    EXPECT_EQ(s.renderer.value, 1);
    EXPECT_EQ(s.window_width.value, 1280);
    EXPECT_EQ(s.scanline_strength.value, 0.5);
    EXPECT_EQ(s.rewind_depth.value, 50);
    EXPECT_EQ(s.rewind_interval.value, 15);
    EXPECT_EQ(s.rewind_pad.value, 1272);
    EXPECT_EQ(s.save_state_menu_pad.value, 2040);
    EXPECT_EQ(s.frequency.value, 44100);
    EXPECT_EQ(s.pad_device.value[0], "keyboard");
    EXPECT_EQ(s.pad_device.value[4], "none");
    EXPECT_EQ(s.pad_deadzone.value[2], 3277);
    EXPECT_EQ(s.language.value, "en");
    EXPECT_EQ(s.pelorin_mode.value, "stock");
    EXPECT_TRUE(s.enable1.value && s.multitap.value && s.antialiasing.value && s.low_latency_input.value);
    EXPECT_FALSE(s.bios_hle.value);
}

}  // namespace

TEST(UserSettingsLoader, MissingEmptyAndBrokenFiles)
{
    TempDir dir;
    UserSettings s = KestravinV4::load_user_settings("");
    EXPECT_FALSE(s.parse_error);
    expect_all_defaults(s);
    s = KestravinV4::load_user_settings(dir / "absent.toml");
    // No file is an ordinary state and raises no flag, unlike the directory and the pipe below,
    // which exist but cannot be read.
    EXPECT_FALSE(s.parse_error);
    expect_all_defaults(s);
    s = load_text(dir, "");
    EXPECT_FALSE(s.parse_error);
    expect_all_defaults(s);

    // Keys above the faulty line are not used either.
    s = load_text(dir, "[video]\nrenderer = \"software\"\nsupersampling = 2\n[audio]\nfrequency = 48000\nbroken = \n");
    EXPECT_TRUE(s.parse_error);
    EXPECT_TRUE(s.syntax_error);
    expect_all_defaults(s);

    // Text that is no TOML in other ways: a Latin-1 byte, nesting deeper than the reader takes.
    for (const std::string& text : {std::string("[netplay]\nplayer_name = \"caf\xE9\"\n"),
                                    "[video]\nrenderer = \"software\"\nx = " + std::string(200, '[') +
                                        std::string(200, ']') + "\n"}) {
        // The 200 brackets are balanced, so only their depth can be refused. Byte 0xE9 opens a
        // three-byte sequence in UTF-8, and the quote after it cannot continue one.
        s = load_text(dir, text);
        EXPECT_TRUE(s.parse_error) << text;
        EXPECT_TRUE(s.syntax_error) << text;
        expect_all_defaults(s);
    }

    s = KestravinV4::load_user_settings(dir.path());   // exists, cannot be read as a file
    EXPECT_TRUE(s.parse_error);
    EXPECT_FALSE(s.syntax_error);  // a read failure is no syntax error: the file is not moved aside
    expect_all_defaults(s);

    // A FIFO is refused at once instead of waiting for a writer.
    ASSERT_EQ(mkfifo((dir / "pipe.toml").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // plain open would hang the test instead of failing it. The ASSERT above matters because an
    // absent path would load without error.
    s = KestravinV4::load_user_settings(dir / "pipe.toml");
    EXPECT_TRUE(s.parse_error);
    expect_all_defaults(s);
}

TEST(UserSettingsLoader, ValuesAreCheckedOneByOne)
{
    struct Case {
        std::string toml;
        std::function<void(const UserSettings&)> check;
    };
    using S = const UserSettings&;
    // A refused key counts as absent: a wrong type (2.0 for an integer, 1 for a float) or a width
    // of 3841 where 3840 still passes. Other values are clamped, as 1.5 to 1.0, or rounded to a
    // step: rewind_depth 75 lies midway between 50 and 100 and goes down, 76 goes up;
    // rewind_interval 10 lies midway between 8 and 12 and goes to 8. For fullscreen an unknown
    // number is present with value 0, but a string is refused.
    const std::vector<Case> cases = {
        {"[video]\nsupersampling = 0", [](S s) { EXPECT_FALSE(s.supersampling.present); }},
        {"[video]\nsupersampling = 2.0", [](S s) { EXPECT_FALSE(s.supersampling.present); }},
        {"[video]\nsupersampling = 4", [](S s) { EXPECT_EQ(s.supersampling.value, 4); }},
        {"[video]\nwindow_width = 3841", [](S s) { EXPECT_FALSE(s.window_width.present); }},
        {"[video]\nwindow_width = 3840", [](S s) { EXPECT_EQ(s.window_width.value, 3840); }},
        {"[video]\nscanline_strength = 1.5", [](S s) { EXPECT_EQ(s.scanline_strength.value, 1.0); }},
        {"[video]\nscanline_strength = -0.2", [](S s) { EXPECT_EQ(s.scanline_strength.value, 0.0); }},
        {"[video]\nscanline_strength = 1", [](S s) { EXPECT_FALSE(s.scanline_strength.present); }},
        {"[video]\nscanline_strength = nan", [](S s) { EXPECT_FALSE(s.scanline_strength.present); }},
        {"[video]\nfullscreen = true", [](S s) { EXPECT_EQ(s.fullscreen.value, 1); }},
        {"[video]\nfullscreen = 3", [](S s) { EXPECT_TRUE(s.fullscreen.present && s.fullscreen.value == 0); }},
        {"[video]\nfullscreen = -1", [](S s) { EXPECT_TRUE(s.fullscreen.present && s.fullscreen.value == 0); }},
        {"[video]\nfullscreen = \"yes\"", [](S s) { EXPECT_FALSE(s.fullscreen.present); }},
        {"[video]\nvsync = \"immediate\"", [](S s) { EXPECT_EQ(s.vsync.value, 0); }},
        {"[video]\nvsync = \"adaptive\"", [](S s) { EXPECT_EQ(s.vsync.value, -1); }},
        {"[video]\nvsync = \"On\"", [](S s) { EXPECT_FALSE(s.vsync.present); }},
        {"[video]\nvsync = true", [](S s) { EXPECT_FALSE(s.vsync.present); }},
        {"[video]\nframe_interpolation_fps = 60", [](S s) { EXPECT_FALSE(s.frame_interpolation_fps.present); }},
        {"[video]\nframe_interpolation_fps = 90", [](S s) { EXPECT_EQ(s.frame_interpolation_fps.value, 90); }},
        {"[video]\naspect_ratio = \"21:9\"", [](S s) { EXPECT_EQ(s.aspect_ratio.value[0], 21); }},
        {"[video]\naspect_ratio = \"5:4\"", [](S s) { EXPECT_FALSE(s.aspect_ratio.present); }},
        {"[video]\nrewind_depth = 75", [](S s) { EXPECT_EQ(s.rewind_depth.value, 50); }},
        {"[video]\nrewind_depth = 76", [](S s) { EXPECT_EQ(s.rewind_depth.value, 100); }},
        {"[video]\nrewind_depth = 1000", [](S s) { EXPECT_EQ(s.rewind_depth.value, 200); }},
        {"[video]\nrewind_depth = 0", [](S s) { EXPECT_EQ(s.rewind_depth.value, 50); }},
        {"[video]\nrewind_interval = 2", [](S s) { EXPECT_EQ(s.rewind_interval.value, 1); }},
        {"[video]\nrewind_interval = 3", [](S s) { EXPECT_EQ(s.rewind_interval.value, 4); }},
        {"[video]\nrewind_interval = 10", [](S s) { EXPECT_EQ(s.rewind_interval.value, 8); }},
        {"[video]\nrewind_interval = 11", [](S s) { EXPECT_EQ(s.rewind_interval.value, 12); }},
        {"[video]\nrewind_interval = 14", [](S s) { EXPECT_EQ(s.rewind_interval.value, 15); }},
        {"[video]\nrewind_interval = 99", [](S s) { EXPECT_EQ(s.rewind_interval.value, 15); }},
        {"[video]\nrenderer = \"Vulkan\"\ncrt_filter = \"trinitron\"",
         [](S s) {
             // The capital letter is enough to refuse the word, as with "On" for vsync; the next
             // key in the table is still taken.
             EXPECT_FALSE(s.renderer.present);
             EXPECT_EQ(s.crt_filter.value, 3);
         }},
        {"[audio]\nfrequency = 22050", [](S s) { EXPECT_FALSE(s.frequency.present); }},
        {"[audio]\nfrequency = 32040", [](S s) { EXPECT_EQ(s.frequency.value, 32040); }},
        {"[hotkeys]\nrewind_pad = 2098151\nsave_state_menu_pad = 2098152",
         [](S s) {
             EXPECT_EQ(s.rewind_pad.value, 2098151);
             EXPECT_FALSE(s.save_state_menu_pad.present);
         }},
        {"[hotkeys]\nrewind_pad = -1", [](S s) { EXPECT_FALSE(s.rewind_pad.present); }},
        {"[disc]\nselected = -3\npath = \"\"",
         [](S s) {
             // A number below the range is raised to 1 and still counts as set; path in the same
             // table is judged separately.
             EXPECT_EQ(s.disc_selected.value, 1);
             EXPECT_TRUE(s.disc_selected.present);
             EXPECT_FALSE(s.disc_path.present);
         }},
        {"[bios]\npath = \"bios/../SCPH1001.BIN\"",
         [](S s) { EXPECT_EQ(s.bios_path.value, std::filesystem::path("bios/../SCPH1001.BIN")); }},
        {"[pelorin_timing]\nmode = \"Permissive\"\nextra_late = 61",
         [](S s) {
             // This word is folded to lower case before it is stored, unlike the renderer and
             // vsync words. 61 is refused, not clamped.
             EXPECT_EQ(s.pelorin_mode.value, "permissive");
             EXPECT_FALSE(s.extra_late.present);
         }},
        {"[pelorin_timing]\nmode = \"hard\"", [](S s) { EXPECT_FALSE(s.pelorin_mode.present); }},
        {"[netplay]\nplayer_name = \"\"\nlobby_url = \"ws://x\"",
         [](S s) {
             EXPECT_FALSE(s.player_name.present);
             EXPECT_EQ(s.lobby_url.value, "ws://x");
         }},
        {"video = 1\n[audio]\nspu_hq = true\n[unknown]\nrenderer = \"software\"",
         [](S s) {
             // A number where the video table is expected does not spoil the audio table, and a
             // renderer key under another table has no effect.
             EXPECT_TRUE(s.spu_hq.value);
             EXPECT_FALSE(s.renderer.present);
         }},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml);
        const UserSettings s = load_text(dir, c.toml);
        // A refused value is no parse error; that flag speaks for the file as a whole.
        EXPECT_FALSE(s.parse_error);
        c.check(s);
    }
}

TEST(UserSettingsLoader, ControllerPorts)
{
    TempDir dir;
    UserSettings s = load_text(dir, R"([controller]
p2_analog = false
p2_mode = "analog"
p3_mode = "joystick"
p1_mode = "HYBRID"
p4_analog = false
p5_device = "pad-2"
p2_deadzone = 8000
deadzone = 5000
)");
    // p2 has both forms, and the mode word wins over p2_analog = false. Arrays count from 0, so p2
    // is index 1.
    EXPECT_EQ(s.pad_mode.value[1], 1);
    // An unknown word is not dropped: p3 is present with mode 1, the code that "analog" and
    // "HYBRID" also give.
    EXPECT_TRUE(s.pad_mode.present[2]);
    EXPECT_EQ(s.pad_mode.value[2], 1);
    EXPECT_EQ(s.pad_mode.value[0], 1);
    // Without a mode word, p4_analog = false gives mode 2, digital.
    EXPECT_EQ(s.pad_mode.value[3], 2);
    EXPECT_EQ(s.pad_device.value[4], "pad-2");
    EXPECT_FALSE(s.pad_device.present[0]);
    // The shared deadzone of 5000 fills the ports without a key of their own and marks them
    // present. p2 keeps 8000 although the shared key comes later in the file.
    const int32_t expected_dz[5] = {5000, 8000, 5000, 5000, 5000};
    for (int n = 0; n < 5; ++n) {
        EXPECT_TRUE(s.pad_deadzone.present[n]);
        EXPECT_EQ(s.pad_deadzone.value[n], expected_dz[n]) << n;
    }
    EXPECT_EQ(s.deadzone.value, 5000);

    // 40000 is out of range, and a refused shared key is not handed down to port 1 either.
    s = load_text(dir, "[controller]\ndeadzone = 40000\n");
    EXPECT_FALSE(s.deadzone.present);
    EXPECT_FALSE(s.pad_deadzone.present[0]);
}
