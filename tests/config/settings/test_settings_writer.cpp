/*
 * Checks the two ways settings reach the disk. save_user_settings writes a whole record as a new
 * file; the tests pin its exact text, load it again and compare the records.
 * upsert_game_toml_controller_bool instead sets one boolean in a file that may already exist, and
 * its tests compare the full text before and after, including TOML forms that a plain search by
 * line would misread. When either function refuses or fails, it returns false and what was on disk
 * stays as it was.
 */
#include <gtest/gtest.h>

#include "config/config_loader.h"
#include "config/config_toml.h"
#include "tests/config/config_test_util.h"

using namespace config_test;
using KestravinV4::UserSettings;

namespace {

// What a record with nothing set produces: the video and audio headers are written even when
// empty, other tables only when they hold a key. The text ends right after the audio header, so a
// test can append an audio key directly, or a blank line and the next table.
const std::string kEmptyText = "# kestravin user settings - written by the launcher. Safe to hand-edit.\n"
                               "# Overrides the bundled game.toml; the command line overrides this file.\n\n"
                               "[video]\n\n[audio]\n";

// EXPECT is used because ASSERT needs a function that returns void. After a failed save the text
// returned is whatever the file held before.
std::string saved(const TempDir& dir, const UserSettings& s)
{
    EXPECT_TRUE(KestravinV4::save_user_settings(dir / "settings.toml", s));
    return read_file(dir / "settings.toml");
}

// The names of the members (presence or value) in which two records differ.
std::vector<std::string> differences(const UserSettings& x, const UserSettings& y)
{
    std::vector<std::string> out;
    auto check = [&](const char* name, const auto& a, const auto& b) {
        // A default that is present differs from the same default that is absent, because the
        // writer goes by presence.
        if (a.present != b.present || a.value != b.value) {
            out.push_back(name);
        }
    };
// The macro turns the member into its own label, so a failure names the setting. A new setting
// needs an entry here, or a round trip that loses it still passes.
#define KV_CHECK(member) check(#member, x.member, y.member)
    KV_CHECK(renderer); KV_CHECK(supersampling); KV_CHECK(window_width); KV_CHECK(antialiasing);
    KV_CHECK(texture_filtering); KV_CHECK(fmv_filter); KV_CHECK(geometry_correction);
    KV_CHECK(perspective_texturing); KV_CHECK(crt_filter); KV_CHECK(scanlines); KV_CHECK(scanline_strength);
    KV_CHECK(auto_skip_fmv); KV_CHECK(turbo_loads); KV_CHECK(fast_boot); KV_CHECK(bios_hle); KV_CHECK(fullscreen);
    KV_CHECK(low_latency_input); KV_CHECK(vsync); KV_CHECK(frame_interpolation); KV_CHECK(frame_interpolation_fps);
    KV_CHECK(skip_launcher); KV_CHECK(player_name); KV_CHECK(lobby_url); KV_CHECK(aspect_ratio);
    KV_CHECK(adaptive_view); KV_CHECK(rewind); KV_CHECK(rewind_depth); KV_CHECK(rewind_interval);
    KV_CHECK(rewind_pad); KV_CHECK(save_state_menu_pad); KV_CHECK(spu_hq); KV_CHECK(frequency); KV_CHECK(bios_path);
    KV_CHECK(disc_path); KV_CHECK(disc_selected); KV_CHECK(memcard_dir); KV_CHECK(card1); KV_CHECK(card2);
    KV_CHECK(enable1); KV_CHECK(enable2); KV_CHECK(pad_device); KV_CHECK(pad_mode); KV_CHECK(pad_deadzone);
    KV_CHECK(deadzone); KV_CHECK(multitap); KV_CHECK(multitap_analog); KV_CHECK(language); KV_CHECK(pelorin_mode);
    KV_CHECK(extra_early); KV_CHECK(extra_late);
#undef KV_CHECK
    return out;
}

}  // namespace

TEST(UserSettingsWriter, ExactLayout)
{
    TempDir dir;
    UserSettings s;
    EXPECT_EQ(saved(dir, s), kEmptyText);

    // 44100 is also the default, yet it is written: being set decides, not being different.
    s.frequency.set(44100);
    EXPECT_EQ(saved(dir, s), kEmptyText + "frequency = 44100\n");

    UserSettings r;
    r.renderer.set(2);
    r.scanline_strength.set(1.0);
    r.turbo_loads.set(true);   // never written
    r.vsync.set(-1);
    r.aspect_ratio.set({16, 9});
    r.rewind_pad.set(1272);
    // The name holds quotes, a backslash and a real tab; each must come out as a TOML escape, or
    // the file would not read back the same.
    r.player_name.set("Ann \"A\" \\ \t");
    r.lobby_url.set("");
    r.bios_path.set("bios/SCPH1001.BIN");
    r.disc_selected.set(2);
    r.card2.set("/cards/two.mcd");
    r.pad_mode.present[1] = true;
    r.pad_mode.value[1] = 2;
    r.pad_mode.present[2] = true;
    // 7 has no mode word of its own and is written as "analog".
    r.pad_mode.value[2] = 7;
    r.pad_device.present[0] = true;
    r.pad_device.value[0] = "keyboard";
    r.deadzone.set(5000);
    r.language.set("de");
    r.extra_late.set(3);
    // Tables and keys come in a fixed order, not in the order of the set calls. The equals signs
    // stand at a fixed column for each table, whatever keys are written: card2 is padded to 7
    // characters though it is alone, and deadzone to 9. A longer name such as p1_deadzone in the
    // next check simply runs past that column.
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

    // The shared key carries its own value, never player 1's, and only when it is present.
    UserSettings d;
    d.deadzone.set(5000);
    d.pad_deadzone.present[0] = true;
    d.pad_deadzone.value[0] = 8000;
    EXPECT_EQ(saved(dir, d), kEmptyText + "\n[controller]\np1_deadzone = 8000\ndeadzone  = 5000\n");
    // Assigning the field of a fresh record clears its presence; player 1's line must survive
    // that.
    d.deadzone = UserSettings{}.deadzone;
    EXPECT_EQ(saved(dir, d), kEmptyText + "\n[controller]\np1_deadzone = 8000\n");
}

TEST(UserSettingsWriter, ValueWords)
{
    TempDir dir;
    // Whole numbers keep their ".0" because the loader refuses an integer for scanline_strength:
    // "1" would be dropped on the next load. The other values are written without stray digits,
    // 0.1234567 staying as it is.
    const std::pair<double, std::string> floats[] = {{1.0, "1.0"}, {0.5, "0.5"}, {0.25, "0.25"}, {1e-07, "1e-07"},
                                                     {0.1234567, "0.1234567"}, {0.0, "0.0"}};
    for (const auto& [value, text] : floats) {
        UserSettings s;
        s.scanline_strength.set(value);
        EXPECT_EQ(saved(dir, s), "# kestravin user settings - written by the launcher. Safe to hand-edit.\n"
                                 "# Overrides the bundled game.toml; the command line overrides this file.\n\n"
                                 "[video]\nscanline_strength = " + text + "\n\n[audio]\n");
    }
    // Code 2 has no word of its own and shares "on" with code 1.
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
    // Without this check a fault in the input would go unnoticed: the record would be all
    // defaults, its copy too, and the comparison would find no difference.
    ASSERT_FALSE(a.parse_error);
    ASSERT_TRUE(KestravinV4::save_user_settings(dir / "out/settings.toml", a));   // creates the directory
    const UserSettings b = KestravinV4::load_user_settings(dir / "out/settings.toml");
    ASSERT_FALSE(b.parse_error);

    // The one documented change: the retired turbo_loads is not written.
    EXPECT_TRUE(a.turbo_loads.present);
    EXPECT_FALSE(b.turbo_loads.present);
    UserSettings expected = a;
    // Only this one field is reset, so a change to another compared setting still shows up.
    expected.turbo_loads = UserSettings{}.turbo_loads;

    // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
    // names of the settings that changed.
    EXPECT_EQ(differences(b, expected), std::vector<std::string>{});
    // The analog key became a mode word.
    EXPECT_NE(read_file(dir / "out/settings.toml").find("p1_mode   = \"digital\"\n"), std::string::npos);
}

TEST(UserSettingsWriter, SavingAndLoadingGivesBackTheSameSettings)
{
    // Each text has something that is easy to lose on the way: a double that needs 16 digits, a
    // boolean fullscreen that is stored as a number, a control character, or a literal string
    // whose backslashes are not escapes. 4294967386 is 2^32 + 90, too large for 32 bits. Values
    // the loader adjusts, such as selected = -3 becoming 1, need only survive in their adjusted
    // form.
    const char* const files[] = {
        // Player 1's own dead zone must not become everyone's.
        "[controller]\np1_deadzone = 1000\n",
        "[controller]\ndeadzone = 5000\n",
        "[controller]\np2_deadzone = 8000\ndeadzone = 5000\np1_analog = false\np3_mode = \"Hybrid\"\n",
        "[video]\nscanline_strength = 0.1234567\n",
        "[video]\nscanline_strength = 0.6666666666666666\nfullscreen = true\n",
        "[netplay]\nplayer_name = \"Jos\u00e9 \\\"\\\\ \\u0001\"\n[memcard]\ncard1 = 'C:\\cards\\\u00fc.mcd'\n",
        "[video]\nframe_interpolation_fps = 4294967386\nrewind_depth = 120\n[disc]\nselected = -3\n",
    };
    for (const char* text : files) {
        SCOPED_TRACE(text);
        TempDir dir;
        write_file(dir / "in.toml", text);
        const UserSettings a = KestravinV4::load_user_settings(dir / "in.toml");
        ASSERT_FALSE(a.parse_error);
        ASSERT_TRUE(KestravinV4::save_user_settings(dir / "out.toml", a));
        const UserSettings b = KestravinV4::load_user_settings(dir / "out.toml");
        ASSERT_FALSE(b.parse_error);
        EXPECT_EQ(differences(a, b), std::vector<std::string>{});
        // And the written form is stable.
        ASSERT_TRUE(KestravinV4::save_user_settings(dir / "again.toml", b));
        // Saving what was loaded from a saved file must give the same bytes, so repeated saves do
        // not drift.
        EXPECT_EQ(read_file(dir / "again.toml"), read_file(dir / "out.toml"));
    }

    TempDir dir;
    write_file(dir / "in.toml", "[controller]\np1_deadzone = 1000\n");
    const UserSettings b = KestravinV4::load_user_settings(dir / "in.toml");
    ASSERT_TRUE(KestravinV4::save_user_settings(dir / "out.toml", b));
    const UserSettings c = KestravinV4::load_user_settings(dir / "out.toml");
    // The loop above cannot catch this alone: if the loader gave player 1's 1000 to the other
    // ports, both records would hold it and compare equal. Port 2 must therefore be unset and
    // still have the default 3277.
    EXPECT_FALSE(c.pad_deadzone.present[1]);
    EXPECT_EQ(c.pad_deadzone.value[1], 3277);
}

TEST(UserSettingsWriter, TextThatIsNotUtf8IsNotWritten)
{
    // The loader refuses such a file whole, so writing it would lose every setting.
    TempDir dir;
    write_file(dir / "settings.toml", "[audio]\nfrequency = 48000\n");
    UserSettings s;
    // The byte 0xFF occurs nowhere in valid UTF-8, so this path cannot be put into a TOML file.
    s.card1.set(fs::path("cards/\xff.mcd"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(KestravinV4::save_user_settings(dir / "settings.toml", s));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("settings not saved to " + (dir / "settings.toml").string()), std::string::npos) << err;
    EXPECT_EQ(read_file(dir / "settings.toml"), "[audio]\nfrequency = 48000\n");
}

TEST(UserSettingsWriter, FailedSaveKeepsTheOldFile)
{
    TempDir dir;
    write_file(dir / "blocker", "a file where a directory should be");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(KestravinV4::save_user_settings(dir / "blocker/settings.toml", UserSettings{}));
    // The whole message is compared, so it must be a single line with the full path. Its last part
    // is the system's own text for a path component that is not a directory.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kestravin: settings not saved: cannot write " + (dir / "blocker/settings.toml").string() +
                  ": Not a directory\n");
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
    // A new key goes below the last line of the table that is not blank, so after "# note" but
    // before the empty line, and directly under the header when the body is blank. A missing table
    // is appended after an empty line, and a missing final newline is added first. Replacing a
    // line drops its indentation and trailing comment. Line endings are the exception to the
    // single edit: CR LF becomes LF throughout, except inside a multi-line string.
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
        // A CR LF inside a multi-line string is the string's own and stays.
        {"CRLF becomes LF", "[ controller ]\r\nmultitap = false\r\ns = \"\"\"a\r\nb\"\"\"\r\n", "multitap", true,
         "[ controller ]\nmultitap = true\ns = \"\"\"a\r\nb\"\"\"\n"},
        {"header with a comment", "[controller] # pads\nx = 1", "x", false, "[controller] # pads\nx = false"},
    };
    TempDir dir;
    const fs::path file = dir / "game.toml";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // The file of the previous case has to go, or the "no file" case would edit it. The
        // error_code form does not throw.
        fs::remove(file, ec);
        if (c.before != "\x01") {
            write_file(file, c.before);
        }
        EXPECT_TRUE(KestravinV4::upsert_game_toml_controller_bool(file, c.key, c.value));
        EXPECT_EQ(read_file(file), c.after);
    }

    write_file(file, "[controller]\nx = 1\n");
    // A null or empty key is refused and the file keeps its text.
    EXPECT_FALSE(KestravinV4::upsert_game_toml_controller_bool(file, "", true));
    EXPECT_FALSE(KestravinV4::upsert_game_toml_controller_bool(file, nullptr, true));
    EXPECT_EQ(read_file(file), "[controller]\nx = 1\n");

    // A game.toml that exists but cannot be read is not replaced by a lone [controller] table.
    write_file(dir / "unreadable/keep", "x");
    // A directory stands in for an unreadable file because, unlike permission bits, it also stops
    // a test that runs as root.
    EXPECT_FALSE(KestravinV4::upsert_game_toml_controller_bool(dir / "unreadable", "multitap", true));
    EXPECT_EQ(read_file(dir / "unreadable/keep"), "x");
}

TEST(ControllerUpsert, EveryValidFormStaysValidAndHoldsTheValue)
{
    struct Case {
        const char* what;
        const char* before;
        const char* after;
    };
    // The existing form decides how the key is added. Where dotted keys at the top already define
    // controller, TOML forbids a later [controller] header, so the new key is dotted too. A
    // [controller.extra] header defines the parent only implicitly, so a [controller] header may
    // still follow. Brackets inside arrays and strings are not headers: the [controller] within
    // the ''' text is left alone and a real table is appended at the end.
    const Case cases[] = {
        {"blanks inside the header", "[ controller ]\nlock_mode = false\n", "[ controller ]\nlock_mode = true\n"},
        {"quoted key", "[controller]\n\"lock_mode\" = false # old\n", "[controller]\nlock_mode = true\n"},
        {"dotted key at the top", "controller.lock_mode = false\n[game]\nname = \"x\"\n",
         "controller.lock_mode = true\n[game]\nname = \"x\"\n"},
        {"another dotted key at the top", "controller.multitap = true\n[game]\n",
         "controller.multitap = true\ncontroller.lock_mode = true\n[game]\n"},
        {"a [ line inside a multi-line array", "[controller]\nports = [\n  [1, 2],\n]\nlock_mode = false\n",
         "[controller]\nports = [\n  [1, 2],\n]\nlock_mode = true\n"},
        {"array of arrays before the key", "[controller]\nports = [\n  [1],\n]\n", "[controller]\nports = [\n  [1],\n]\nlock_mode = true\n"},
        {"[controller] inside a literal string", "[game]\nnotes = '''\n[controller]\nlock_mode = 1\n'''\n",
         "[game]\nnotes = '''\n[controller]\nlock_mode = 1\n'''\n\n[controller]\nlock_mode = true\n"},
        {"only a sub-table so far", "[controller.extra]\nx = 1\n", "[controller.extra]\nx = 1\n\n[controller]\nlock_mode = true\n"},
    };
    TempDir dir;
    const fs::path file = dir / "game.toml";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(file, c.before);
        EXPECT_TRUE(KestravinV4::upsert_game_toml_controller_bool(file, "lock_mode", true));
        EXPECT_EQ(read_file(file), c.after);
        // Comparing text alone would accept an expected string that is itself bad TOML, so the
        // result is parsed again and the key looked up as a bool.
        const KestravinV4::ConfigValue doc = KestravinV4::config_detail::parse_toml_text(read_file(file), file.string());
        EXPECT_TRUE(KestravinV4::config_find<bool>(doc, "controller", "lock_mode"));
    }
}

TEST(ControllerUpsert, FilesItCannotEditSafelyAreLeftAlone)
{
    // Adding a line to the first three would define a name twice or extend a closed table, and the
    // last three cannot be parsed to begin with. All are refused rather than repaired.
    const char* const files[] = {
        "controller = { multitap = true }\n",        // an inline table cannot grow from outside
        "[controller.lock_mode]\nx = 1\n",             // the key is a table
        "[controller]\nlock_mode.x = 1\n",
        "[controller]\nlock_mode = 1\nlock_mode = 2\n",   // not valid TOML
        "[game\nname = 1\n",
        "x = \"\xff\"\n",                                 // not UTF-8
    };
    TempDir dir;
    const fs::path file = dir / "game.toml";
    for (const char* text : files) {
        SCOPED_TRACE(text);
        write_file(file, text);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(KestravinV4::upsert_game_toml_controller_bool(file, "lock_mode", true));
        const std::string err = testing::internal::GetCapturedStderr();
        // The bytes must be unchanged, even where the text was already invalid.
        EXPECT_EQ(read_file(file), text);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(err.rfind("kestravin: " + file.string() + " not changed: ", 0), 0u) << err;
        // Exactly one newline means one line of output for each refusal, whatever the reason it
        // quotes.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}
