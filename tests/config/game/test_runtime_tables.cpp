/*
 * Checks how TOML text for a game project turns into a RuntimeConfig: the defaults, the accepted
 * forms of a value and the exact wording of refusals. Three of the tests are tables of rows, where
 * a row pairs TOML text with either an expected message or a lambda that inspects the result, and
 * run passes them to the shared table runner. The defaults test loads a project itself, and the
 * last test calls the hex and aspect-ratio parsers directly, without a project. Many rows sit on a
 * limit or one step past it, so changing a range or a message means changing its row too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tests/config/game/game_fixture.h"

using namespace config_test;
using KestravinV4::RuntimeConfig;

namespace {

using Case = TableCase<RuntimeConfig>;

// Narrows the loaded GameConfig to its runtime member, so the row lambdas can name runtime fields
// directly. The explicit reference return type matters: without it the lambda would deduce a value
// and copy the whole RuntimeConfig.
void run(const std::vector<Case>& cases)
{
    run_table(cases, false, [](const KestravinV4::GameConfig& c) -> const RuntimeConfig& { return c.runtime; });
}

}  // namespace

// Pins the value of each listed setting when the project sets none of them. A changed default
// should fail here first, since the table tests mention defaults only in passing.
TEST(RuntimeTables, NoTablesGiveEveryDefault)
{
    GameProject project;
    Loaded r = project.load_with("");
    // Has to be an ASSERT, because the next line dereferences r.config. The reference rc points
    // into r, so r must stay alive to the end of the test.
    ASSERT_TRUE(r.config) << r.error;
    const RuntimeConfig& rc = r.config->runtime;
    EXPECT_FALSE(rc.debug_port.present);
    EXPECT_EQ(rc.language, "en");
    EXPECT_TRUE(rc.languages.empty());
    // These settings record whether they were given at all, apart from their value. Joining the
    // flags with || checks them in one go, but a failure doesn't tell which one was set.
    EXPECT_FALSE(rc.window_title.present || rc.controller.present || rc.memcard_dir.present ||
                 rc.disc_speed.present || rc.instant_max_per_frame.present || rc.turbo_loads.present ||
                 rc.offer_turbo_loads.present || rc.overlay_autocompile_cmd.present ||
                 rc.overlay_autocompile_cmd_tcc.present || rc.overlay_region_floor.present ||
                 rc.interp_hot_sites.present);
    EXPECT_TRUE(rc.warm_cd_routes.empty());
    EXPECT_FALSE(rc.fast_boot);
    EXPECT_TRUE(rc.openbios && rc.bios_hle && rc.hle_scheduler);
    EXPECT_FALSE(rc.bios_hle_keep_intro || rc.overlay_cache || rc.overlay_capture_history || rc.turbo_audio_sink ||
                 rc.idle_skip);
    EXPECT_EQ(rc.overlay_capture_persist_dir, "");
    EXPECT_EQ(rc.overlay_backend, "");
    EXPECT_TRUE(rc.overlay_native_block.empty());
    EXPECT_FALSE(rc.pelorin_timing);
    EXPECT_EQ(rc.pelorin_mode, "stock");
    EXPECT_EQ(rc.extra_early, 0);
    EXPECT_EQ(rc.extra_late, 0);
    EXPECT_EQ(rc.supersampling, 1);
    EXPECT_EQ(rc.window_width, 0);
    EXPECT_TRUE(rc.antialiasing);
    EXPECT_EQ(rc.texture_filtering, 0);
    EXPECT_EQ(rc.fmv_filter, 0);
    EXPECT_EQ(rc.renderer, 1);
    EXPECT_FALSE(rc.geometry_correction || rc.perspective_texturing || rc.pgxp_cpu_mode || rc.offer_vulkan);
    EXPECT_EQ(rc.pgxp_tolerance, 0.5);
    EXPECT_TRUE(rc.low_latency_input);
    EXPECT_EQ(rc.vsync, 1);
    EXPECT_FALSE(rc.frame_interpolation);
    EXPECT_EQ(rc.frame_interpolation_fps, 0);
    EXPECT_TRUE(rc.offer_frame_interpolation);
    EXPECT_EQ(rc.crt_filter, 0);
    EXPECT_FALSE(rc.scanlines);
    EXPECT_EQ(rc.scanline_strength, 0.5);
    EXPECT_FALSE(rc.auto_skip_fmv);
    EXPECT_TRUE(rc.offer_skip_fmv);
    // One sum stands for three unsigned fields that should all be zero, so a failure shows only
    // the total.
    EXPECT_EQ(rc.fmv_skip_total_table + rc.fmv_skip_movie_id + rc.fmv_skip_end_total, 0u);
    EXPECT_FALSE(rc.fmv_skip_no_xa);
    EXPECT_EQ(rc.fmv_skip_no_xa_hold, 4u);
    EXPECT_EQ(rc.aspect_ratio[0], 4);
    EXPECT_EQ(rc.aspect_ratio[1], 3);
    EXPECT_EQ(rc.buffer_ms, 180);
    EXPECT_FALSE(rc.spu_hq);
    EXPECT_FALSE(rc.pad_config_set);
    EXPECT_EQ(rc.p1_mode, 1);
    EXPECT_EQ(rc.p2_mode, 1);
    EXPECT_FALSE(rc.p1_device.present || rc.p2_device.present || rc.deadzone.present || rc.anti_deadzone.present);
    EXPECT_FALSE(rc.lock_mode || rc.lock_device || rc.legacy_pad_config);
    EXPECT_FALSE(rc.multitap_port.present);
    // The wrapper holds a usable value even while present is false: port 1 here, and true for
    // multitap_analog below. Code that reads value without looking at present gets these numbers.
    EXPECT_EQ(rc.multitap_port.value, 1);
    EXPECT_FALSE(rc.multitap_analog.present);
    EXPECT_TRUE(rc.multitap_analog.value);
}

TEST(RuntimeTables, RuntimeKeys)
{
    // Numeric ranges include both ends: debug_port takes 65535 and refuses 65536. Controller names
    // are lowercased before they are compared, which is why the refusal of "Analog" quotes
    // 'analog'. The region floor may be a TOML integer or a hex string with or without 0x, and its
    // limits apply to the physical address, so 0x80010000 passes as 0x10000 while "FFFF" falls one
    // below the minimum. In paths, ".." is refused as a whole component only: "caps/../../x"
    // fails, but "caps/..x//y" passes and is stored unchanged.
    run({
        {"[runtime]\ndebug_port = 65535", "", [](auto& rc) { EXPECT_EQ(rc.debug_port.value, 65535); }},
        {"[runtime]\ndebug_port = 65536", "[runtime] debug_port out of range (0..65535): 65536"},
        {"[runtime]\ndebug_port = -1", "[runtime] debug_port out of range (0..65535): -1"},
        {"[runtime]\ncontroller = \"DualShock\"", "",
         [](auto& rc) { EXPECT_EQ(rc.controller.value, "dualshock"); }},
        {"[runtime]\ncontroller = \"Analog\"", "[runtime] controller must be 'digital' or 'dualshock', got 'analog'"},
        {"[runtime]\ninstant_max_per_frame = 0", "[runtime] instant_max_per_frame out of range (1..4096): 0"},
        {"[runtime]\noverlay_region_floor = 0x80010000", "",
         [](auto& rc) { EXPECT_EQ(rc.overlay_region_floor.value, 0x80010000u); }},
        {"[runtime]\noverlay_region_floor = \"80010000\"", "",
         [](auto& rc) { EXPECT_EQ(rc.overlay_region_floor.value, 0x80010000u); }},
        {"[runtime]\noverlay_region_floor = \"FFFF\"",
         "[runtime] overlay_region_floor out of range (0x10000..0x1FFFFF physical, KSEG0/KSEG1 prefix allowed): "
         "0x0000FFFF"},
        {"[runtime]\noverlay_region_floor = 4294967296",
         "[runtime] overlay_region_floor out of range (0x10000..0x1FFFFF physical, KSEG0/KSEG1 prefix allowed): "
         "4294967296"},
        {"[runtime]\noverlay_region_floor = \"zz\"",
         "config field 'runtime.overlay_region_floor': expected hex string, got 'zz' (stoul)"},
        {"[runtime]\noverlay_native_block = [\"0x80020000\", \"80020000\"]", "",
         [](auto& rc) {
             // The 0x prefix is optional, so both spellings give the same number, and the list
             // keeps the repeated entry instead of merging it.
             EXPECT_EQ(rc.overlay_native_block, (std::vector<uint32_t>{0x80020000, 0x80020000}));
         }},
        {"[runtime]\ninterp_hot_sites = [\"8001B000\", \"0x80047000\"]", "",
         [](auto& rc) {
             // Exactly two addresses are required, kept in the order written; the rows after this
             // one show a single address and an unreadable second one being refused.
             EXPECT_EQ(rc.interp_hot_sites.value, (std::array<uint32_t, 2>{0x8001B000, 0x80047000}));
         }},
        {"[runtime]\ninterp_hot_sites = [\"8001B000\"]", "[runtime] interp_hot_sites must list two addresses, got 1"},
        {"[runtime]\ninterp_hot_sites = [\"8001B000\", \"zz\"]",
         "config field 'runtime.interp_hot_sites': expected hex string, got 'zz' (stoul)"},
        {"[runtime]\noverlay_capture_persist_dir = \"C:captures\"",
         "runtime.overlay_capture_persist_dir must be project-relative"},
        {"[runtime]\noverlay_capture_persist_dir = \"\\\\share\"",
         "runtime.overlay_capture_persist_dir must be project-relative"},
        {"[runtime]\noverlay_capture_persist_dir = \"caps/../../x\"",
         "runtime.overlay_capture_persist_dir must stay inside the project"},
        {"[runtime]\noverlay_capture_persist_dir = \"caps/..x//y\"", "",
         [](auto& rc) { EXPECT_EQ(rc.overlay_capture_persist_dir, "caps/..x//y"); }},
        {"[runtime]\noverlay_capture_persist_dir = \"a\\u0000b\"",
         "runtime.overlay_capture_persist_dir must not contain a NUL byte"},
        {"[runtime]\noverlay_autocompile_cmd = \"\"\noverlay_autocompile_cmd_tcc = \"tcc\"", "",
         [](auto& rc) {
             EXPECT_FALSE(rc.overlay_autocompile_cmd.present);
             EXPECT_EQ(rc.overlay_autocompile_cmd_tcc.value, "tcc");
         }},
        {"[runtime]\nmemcard_dir = \"cards\"", "", [](auto& rc) { EXPECT_TRUE(rc.memcard_dir.value.is_absolute()); }},
        {"[localization]\ndefault = \"fr\"\nlanguages = [{code = \"fr\"}, {code = \"\"}, {label = \"x\"}, "
         "{code = \"de\", label = \"Deutsch\"}]\n[runtime]\nlanguage = \"de\"",
         "",
         [](auto& rc) {
             // The [runtime] language wins over the [localization] default, which was "fr".
             EXPECT_EQ(rc.language, "de");
             // Four entries go in and two come out; the entry that has only a label is among those
             // dropped. The ASSERT protects the indexing below.
             ASSERT_EQ(rc.languages.size(), 2u);
             // This entry gave no label, so its code "fr" serves as the label.
             EXPECT_EQ(rc.languages[0].label, "fr");
             EXPECT_EQ(rc.languages[1].label, "Deutsch");
         }},
        {"[pelorin_timing]\nmode = \"Permissive\"\nextra_late = 61", "[pelorin_timing] extra_late out of range (0..60): 61"},
        {"[pelorin_timing]\nmode = \"Permissive\"", "",
         [](auto& rc) {
             // Giving a mode is enough to switch the feature on, and the stored mode is
             // lowercased. With no table at all the defaults are false and "stock".
             EXPECT_TRUE(rc.pelorin_timing);
             EXPECT_EQ(rc.pelorin_mode, "permissive");
         }},
    });
}

// Covers the list of routes and its older-looking singular sibling table, with limits on the
// number of routes, on the LBAs in a route and on repeated routes.
TEST(RuntimeTables, WarmRoutes)
{
    // Builds n valid routes. Route i has arm_lba i and the single LBA i + 100, so for n = 2 the
    // pairs are 0/100 and 1/101. Keeping the pairs distinct ensures that the count limit, not the
    // duplicate rule, decides what happens.
    auto routes = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            s += fmt::format("[[runtime.warm_cd_routes]]\narm_lba = {}\nlbas = [{}]\n", i, i + 100);
        }
        return s;
    };
    // Starts with entry 0 and appends 1 to 64, giving 65 entries, one more than a route may hold.
    std::string lbas65 = "0";
    for (int i = 1; i < 65; ++i) {
        lbas65 += fmt::format(", {}", i);
    }
    // The limit of 16 applies to the array alone: the singular warm_cd_route table plus routes(16)
    // loads as 17 routes, and its arm_lba of 500 clashes with none of 0 to 15. Entry numbers in
    // messages count from zero, so the broken table after routes(1) is entry 1. A route is
    // identified by its arm and its first LBA: arm 1 with [5, 6] and arm 1 with [5] collide
    // although the lists differ. The LBA 2147483648 is one above the largest signed 32-bit value.
    run({
        {"[runtime]\nwarm_cd_routes = []", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
        {routes(17), "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
        {"[runtime.warm_cd_route]\narm_lba = 500\nlbas = [1]\n" + routes(16), "",
         [](auto& rc) { EXPECT_EQ(rc.warm_cd_routes.size(), 17u); }},
        {"[runtime]\nwarm_cd_routes = [1]", "[[runtime.warm_cd_routes]] entries must be tables"},
        {routes(1) + "[[runtime.warm_cd_routes]]\narm_lba = 7", "[[runtime.warm_cd_routes]] entry 1 arm_lba and lbas are required"},
        {"[[runtime.warm_cd_routes]]\narm_lba = -1\nlbas = [1]", "[[runtime.warm_cd_routes]] entry 0 arm_lba out of range: -1"},
        {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [" + lbas65 + "]",
         "[[runtime.warm_cd_routes]] entry 0 lbas must contain 1..64 entries"},
        {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [1, 2147483648]",
         "[[runtime.warm_cd_routes]] entry 0 LBA out of range: 2147483648"},
        {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [1]\ninstant_max_per_frame = 4097",
         "[[runtime.warm_cd_routes]] entry 0 instant_max_per_frame out of range (1..4096): 4097"},
        {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [5, 6]\n[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [5]",
         "[[runtime.warm_cd_routes]] entry 1 duplicates route arm 1 / first LBA 5"},
        {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [5]\n[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [6]", "",
         [](auto& rc) {
             // The same arm is allowed twice when the first LBAs differ, here 5 and 6.
             ASSERT_EQ(rc.warm_cd_routes.size(), 2u);
             // A route that leaves out instant_max_per_frame gets 32.
             EXPECT_EQ(rc.warm_cd_routes[1].instant_max_per_frame, 32);
         }},
    });
}

TEST(RuntimeTables, VideoAudioAndController)
{
    // Out-of-range input is not treated alike everywhere. scanline_strength is clamped, so 1.5
    // becomes 1.0 and -0.2 becomes 0.0, and nan falls back to the default 0.5; the integer
    // settings are refused instead. Aspect limits compare ratios: 5:4 is 1.25, under 4:3 at about
    // 1.33, and 33:9 is about 3.67, over 32:9 at about 3.56. The vsync names are case-sensitive,
    // so "On" is refused, whereas pad modes are lowercased first, as the "hybrid" message shows.
    run({
        {"[video]\naspect_ratio = \"16:9\"", "", [](auto& rc) { EXPECT_EQ(rc.aspect_ratio[0], 16); }},
        {"[video]\naspect_ratio = \"5:4\"",
         "[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", "
         "\"16:9\"): 5:4"},
        {"[video]\naspect_ratio = \"33:9\"",
         "[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", "
         "\"16:9\"): 33:9"},
        {"[video]\nscanline_strength = 1.5", "", [](auto& rc) { EXPECT_EQ(rc.scanline_strength, 1.0); }},
        {"[video]\nscanline_strength = -0.2", "", [](auto& rc) { EXPECT_EQ(rc.scanline_strength, 0.0); }},
        {"[video]\nscanline_strength = nan", "", [](auto& rc) { EXPECT_EQ(rc.scanline_strength, 0.5); }},
        {"[video]\nvsync = \"vsync\"", "", [](auto& rc) { EXPECT_EQ(rc.vsync, 1); }},
        {"[video]\nvsync = \"adaptive\"", "", [](auto& rc) { EXPECT_EQ(rc.vsync, -1); }},
        {"[video]\nvsync = \"On\"", "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\": On"},
        {"[video]\ncrt_filter = \"tv\"", "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": tv"},
        {"[video]\nrenderer = \"software\"\nfmv_filter = \"bicubic\"", "",
         [](auto& rc) {
             // Names are stored as numbers: "software" is renderer 0, where the default is 1, and
             // "bicubic" is filter 3.
             EXPECT_EQ(rc.renderer, 0);
             EXPECT_EQ(rc.fmv_filter, 3);
         }},
        {"[video]\nframe_interpolation_fps = 90", "", [](auto& rc) { EXPECT_EQ(rc.frame_interpolation_fps, 90); }},
        {"[video]\nframe_interpolation_fps = 89", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
        {"[video]\nframe_interpolation_fps = -1", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
        {"[video]\nsupersampling = 5", "[video] supersampling out of range (1..4): 5"},
        {"[video]\nwindow_width = 7681", "[video] window_width out of range (640..7680): 7681"},
        {"[video]\nfmv_skip_no_xa_hold = 3", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
        {"[audio]\nbuffer_ms = 29", "[audio] buffer_ms out of range (30..500): 29"},
        {"[controller]\np1_mode = \"HYBRID\"",
         "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a game.toml "
         "value. Use \"analog\" or \"digital\" here."},
        {"[controller]\ndefault_analog = false\np2_mode = \"joystick\"\np1_device = \"\"", "",
         [](auto& rc) {
             // Any reader of the pad modes can tell them from untouched defaults by this flag,
             // since p2_mode below ends up at 1, which is also its default.
             EXPECT_TRUE(rc.pad_config_set);
             // p1_mode isn't given, so default_analog = false decides it and yields 2 instead of
             // the usual 1.
             EXPECT_EQ(rc.p1_mode, 2);
             EXPECT_EQ(rc.p2_mode, 1);
             EXPECT_FALSE(rc.p1_device.present);
         }},
        {"[controller]\nmultitap_port = 3", "[controller] multitap_port must be 1 or 2, got 3"},
        {"[controller]\ndeadzone = 32768", "[controller] deadzone out of range (0..32767): 32768"},
        {"[controller]\nanti_deadzone = -5", "[controller] anti_deadzone out of range (0..32767): -5"},
    });
}

TEST(RuntimeTables, HexAndAspectHelpers)
{
    // One input for parse_hex. When ok is false the call must throw, and value is not looked at.
    struct HexCase {
        std::string text;
        bool ok;
        uint32_t value;
    };
    // The accepted forms follow stoul: leading blanks, one sign, an optional 0x, and parsing that
    // stops at the first non-hex character, so "0X1fz" gives 0x1F. The 32-bit limit applies to the
    // magnitude before the sign: "-FFFFFFFF" wraps to 1, but "-0x100000000" is refused. A bare
    // range check on stoul's result would get this wrong where unsigned long has 64 bits, because
    // there "-1" comes back far above 0xFFFFFFFF.
    for (const HexCase& c : std::vector<HexCase>{{"0x80010000", true, 0x80010000},
                                                 {"  DEADBEEF", true, 0xDEADBEEF},
                                                 {"0X1fz", true, 0x1F},
                                                 {"FFFFFFFF", true, 0xFFFFFFFF},
                                                 {"100000000", false, 0},
                                                 {"0x1FFFFFFFF", false, 0},
                                                 {"-0x100000000", false, 0},
                                                 {"-1", true, 0xFFFFFFFF},
                                                 {"-0x10", true, 0xFFFFFFF0},
                                                 {" -FFFFFFFF", true, 1},
                                                 {"+0x10", true, 0x10},
                                                 {"-0", true, 0},
                                                 {"--1", false, 0},
                                                 {"+-1", false, 0},
                                                 {"- 1", false, 0},
                                                 {"-", false, 0},
                                                 {"", false, 0},
                                                 {"zz", false, 0}}) {
        SCOPED_TRACE(c.text);
        // Both ways out are checked. A bad input that returns normally fails on c.ok, and a good
        // one that throws fails in the handler. The standard exceptions of stoul derive from
        // logic_error, so one that escaped untranslated would not be caught here and would fail
        // the test.
        try {
            EXPECT_EQ(KestravinV4::parse_hex(c.text, "f.g"), c.value);
            EXPECT_TRUE(c.ok);
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.ok);
            EXPECT_EQ(std::string(e.what()), "config field 'f.g': expected hex string, got '" + c.text + "' (stoul)");
        }
    }
    // Equal ratios pass without being in lowest terms: 8:6 is the same as 4:3, since 8 * 3 = 6 *
    // 4. A leading blank and a plus sign are accepted too.
    for (const char* good : {"4:3", "16:9", "32:9", " +8:6"}) {
        int32_t w = 0;
        int32_t h = 0;
        EXPECT_TRUE(KestravinV4::parse_aspect_ratio(good, &w, &h)) << good;
    }
    // 100:50 is a ratio of 2, well between 4:3 and 32:9, so it must be refused for some reason
    // other than the ratio limits. A blank is tolerated in front but not at the end, as "16:9 "
    // shows.
    for (const char* bad : {"5:4", "33:9", "100:50", ":9", "16:", "16:9 ", "16", "16x9", "4:3:1"}) {
        int32_t w = 7;
        int32_t h = 7;
        EXPECT_FALSE(KestravinV4::parse_aspect_ratio(bad, &w, &h)) << bad;
        // Both outputs started at 7, so a sum of 14 shows that a refused text leaves the caller's
        // values alone.
        EXPECT_EQ(w + h, 14);
    }
}
