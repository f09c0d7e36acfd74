/*
 * Exercises plugin registration, the hooks that run a plan's plugins, the options of several
 * built-in plugins, and the calls through which a plugin reads options, resource paths and guest
 * memory. A typical test registers callbacks or relies on the built-in ones, commits a hand-made
 * plan through the fixture, fires the activation, vblank or function-entry hook, and then compares
 * globals or a recorded call list. Registries, front-end values and the runtime state are shared
 * by the whole process, so the fixture restores them around each test. Callbacks are plain
 * functions without captures, so what they observe goes into file-level variables.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "coproc/gte_precision.h"
#include "coproc/pgxp.h"
#include "frontend/front_control.h"
#include "frontend/video_bring_up.h"
#include "gpu/gpu_diag.h"
#include "mods/mod_plugins.h"
#include "mods/mod_registry.h"
#include "mods/mod_runtime_launch.h"
#include "tests/mods/runtime/mod_runtime_test_util.h"

using namespace mod_runtime_test;

namespace {

// What the test plugins saw: "<id>:<kind>:<current plugin's feature>".
std::vector<std::string> g_plugin_calls;

void note_call(const char* id, const char* kind)
{
    // Read at the moment of the call, so the record shows which plan entry the runtime had made
    // current. "-" means there was none, as when a callback is invoked directly by id.
    const ModResolution::Plugin* current = mod_runtime::state().current_plugin;
    g_plugin_calls.push_back(std::string(id) + ":" + kind + ":" + (current != nullptr ? current->feature : "-"));
}

void first_activation() { note_call("t.first", "act"); }
void first_vblank() { note_call("t.first", "vbl"); }
void second_activation() { note_call("t.second", "act"); }
void other_activation() { note_call("other", "act"); }

ModResolution::Plugin plan_plugin(const std::string& id, const std::string& package, const std::string& feature)
{
    ModResolution::Plugin p;
    p.id = id;
    p.package = package;
    p.feature = feature;
    return p;
}

// Registries and front-end values as the program starts, before and after every test.
class Plugins : public RuntimeTest {
protected:
    // The base constructor has already reset the runtime when this runs; on the way out, restore()
    // runs before the base destructor resets it again.
    Plugins() { restore(); }
    ~Plugins() override { restore(); }

    static void restore()
    {
        // Emptying must come before the built-in registration: the first registration of an id and
        // kind wins, so a leftover entry would keep the built-in callback out.
        mod_clear_plugins_for_tests();
        mod_clear_builtin_resolvers_for_tests();
        mod_register_builtin_plugins();
        mod_function_entry_plugins_clear_for_test();
        front_control_reset_mod_owned();
        g_bezel_path.clear();
        g_video_renderer = 1;
        // The live correction switches and the g_video_* values are separate state, and the PGXP
        // test checks both, so both are zeroed.
        gte_geometry_correction_set(0);
        gpu_texture_correction_set(0);
        pgxp_set_cpu_mode(0);
        g_video_geometry_correction = g_video_perspective_texturing = g_video_pgxp_cpu_mode = 0;
        g_plugin_calls.clear();
    }

    // A committed plan of `plugins` whose store holds package `package` with feature `feature`, the
    // user's option values `values` and resources `resources` for it.
    static void commit(std::vector<ModResolution::Plugin> plugins, const std::string& package = "",
                       const std::string& feature = "", std::map<std::string, std::string> values = {},
                       std::vector<ModResolution::Resource> resources = {})
    {
        // plan_of sets ok to true; with ok false the hooks run nothing.
        ModResolution plan = plan_of({});
        plan.plugins = std::move(plugins);
        plan.resources = std::move(resources);
        mod_runtime_use_plan_for_test(std::move(plan), 0x80010000);
        // Without a package name only the plan is committed. That is enough for tests that need
        // just plugin entries and resources, since both travel in the plan.
        if (package.empty()) {
            return;
        }
        ModPackage p;
        p.format_version = 5;
        p.id = package;
        p.version = "1.0.0";
        ModFeature f;
        f.id = feature;
        p.features.push_back(f);
        mods().manager.packages[package]["1.0.0"] = p;
        // The whole map is replaced, so when a table-driven test commits the same package again,
        // option values of the previous row do not linger.
        mods().manager.selections[package].features[feature].values = std::move(values);
    }
};

TEST_F(Plugins, FirstRegistrationOfAKindStays)
{
    // restore() has already registered a built-in activation callback under this id, so this one
    // is refused. The vblank kind of the same id is still free, which is why the next line
    // succeeds once.
    EXPECT_EQ(psx_mod_register_activation_plugin("psx.cd-speed", other_activation), 0);
    EXPECT_EQ(psx_mod_register_vblank_plugin("psx.cd-speed", first_vblank), 1);
    EXPECT_EQ(psx_mod_register_vblank_plugin("psx.cd-speed", first_vblank), 0);
    mod_invoke_activation_plugin("psx.cd-speed");
    EXPECT_TRUE(g_plugin_calls.empty()) << "the built-in callback ran, not the late one";
    // With no plan there is no multiplier option to read, so the built-in uses its default of 4.
    EXPECT_EQ(g_mod_disc_speed_divisor, 4);
    mod_invoke_vblank_plugin("psx.cd-speed");
    EXPECT_EQ(g_plugin_calls, std::vector<std::string>{"t.first:vbl:-"});

    EXPECT_TRUE(mod_plugin_registered("psx.bezel"));
    EXPECT_FALSE(mod_plugin_registered("psx.never"));
    // A null callback is refused and must not leave an empty entry behind that would make the id
    // look registered.
    EXPECT_EQ(psx_mod_register_activation_plugin("t.null", nullptr), 0);
    EXPECT_FALSE(mod_plugin_registered("t.null"));
    EXPECT_EQ(psx_mod_register_activation_plugin(nullptr, first_activation), 0);
    mod_invoke_activation_plugin("psx.never");   // nothing to call
}

TEST_F(Plugins, IdsFollowThePackageIdRule)
{
    // The accepted rows cover lower-case letters, digits and inner '-', '_' and '.'. Upper case, a
    // space, a dot at either end and the empty id are refused. The length limit is pinned from
    // both sides: 96 characters pass, 97 do not.
    const struct {
        std::string id;
        bool ok;
    } cases[] = {
        {"Upper", false},        {".lead", false}, {"trail.", false}, {"", false},
        {std::string(97, 'a'), false}, {"a b", false}, {"a", true},  {"7", true},
        {"a-b_c.d9", true},      {std::string(96, 'z'), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(psx_mod_register_activation_plugin(c.id.c_str(), first_activation), c.ok ? 1 : 0) << c.id;
        EXPECT_EQ(mod_plugin_registered(c.id), c.ok) << c.id;
    }
    const ModBuiltinResolver resolver = [](const ModPackage&, const ModSelection&, const ModBuiltinResolverContext&,
                                           std::vector<ModResolution::Write>&,
                                           std::vector<std::string>&) { return true; };
    // A bad id and an empty function are both refused. The refused attempt on "r" does not use up
    // the id, as the next registration succeeds; only the one after that is a duplicate.
    EXPECT_FALSE(mod_register_builtin_resolver("Bad", resolver));
    EXPECT_FALSE(mod_register_builtin_resolver("r", ModBuiltinResolver{}));
    EXPECT_TRUE(mod_register_builtin_resolver("r", resolver));
    EXPECT_FALSE(mod_register_builtin_resolver("r", resolver));
    EXPECT_NE(mod_find_builtin_resolver("r"), nullptr);
    EXPECT_EQ(mod_find_builtin_resolver("s"), nullptr);
}

TEST_F(Plugins, HooksRunPlanPluginsInPlanOrderAsTheCurrentPlugin)
{
    // ASSERT here, because the call lists expected below make no sense if a registration failed.
    ASSERT_EQ(psx_mod_register_activation_plugin("t.first", first_activation), 1);
    ASSERT_EQ(psx_mod_register_vblank_plugin("t.first", first_vblank), 1);
    ASSERT_EQ(psx_mod_register_activation_plugin("t.second", second_activation), 1);

    // No plan at all, then a plan without plugins: nothing runs.
    mod_runtime_activate_plugins();
    mod_runtime_on_vblank();
    commit({});
    mod_runtime_activate_plugins();
    mod_runtime_on_vblank();
    EXPECT_TRUE(g_plugin_calls.empty());

    // The plan names t.second before t.first, the reverse of registration, so the expected list
    // tells plan order from registration order. t.unknown has no callback and is passed over
    // without stopping the walk, and t.second has none for vblank.
    commit({plan_plugin("t.second", "p", "f2"), plan_plugin("t.unknown", "p", "f3"), plan_plugin("t.first", "p", "f1")});
    mod_runtime_activate_plugins();
    mod_runtime_on_vblank();
    EXPECT_EQ(g_plugin_calls, (std::vector<std::string>{"t.second:act:f2", "t.first:act:f1", "t.first:vbl:f1"}));
    // The current plugin must be cleared after the hooks, or later calls would be answered on
    // behalf of the last one run.
    EXPECT_EQ(mods().current_plugin, nullptr);

    // A plan that failed to commit runs nothing.
    g_plugin_calls.clear();
    // The plugin list stays in place and only ok changes, so the silence comes from that flag and
    // not from an empty plan.
    mods().plan.ok = false;
    mod_runtime_activate_plugins();
    EXPECT_TRUE(g_plugin_calls.empty());
}

TEST_F(Plugins, CdSpeedOptions)
{
    // Text that is not wholly a positive number ("12x", "0", "-3", "") falls back to divisor 4.
    // "TRUE" is not "true", so that row still uses its multiplier of 8. With instant on, the
    // divisor is 0 and the rate is the budget, or 32 when the budget is absent or unreadable. A
    // rate of -1 means that none was set.
    const struct {
        std::map<std::string, std::string> values;
        int divisor;
        int instant_rate;
    } cases[] = {
        {{}, 4, -1},
        {{{"multiplier", "12x"}}, 4, -1},
        {{{"multiplier", "0"}}, 4, -1},
        {{{"multiplier", "-3"}}, 4, -1},
        {{{"multiplier", ""}}, 4, -1},
        {{{"multiplier", "12"}}, 12, -1},
        {{{"instant", "TRUE"}, {"multiplier", "8"}}, 8, -1},
        {{{"instant", "true"}}, 0, 32},
        {{{"instant", "true"}, {"instant_budget", "64"}}, 0, 64},
        {{{"instant", "true"}, {"instant_budget", "abc"}}, 0, 32},
        {{{"multiplier", std::string(40, '1')}}, 4, -1},   // does not fit the buffer: absent
    };
    for (const auto& c : cases) {
        // Dropping the previous row's result first means that a value the plugin fails to set
        // cannot pass by being left over.
        front_control_reset_mod_owned();
        commit({plan_plugin("psx.cd-speed", "psx.enhancement.cd-speed", "cd-speed")}, "psx.enhancement.cd-speed",
               "cd-speed", c.values);
        mod_runtime_activate_plugins();
        EXPECT_EQ(g_mod_disc_speed_divisor, c.divisor) << ::testing::PrintToString(c.values);
        EXPECT_EQ(g_mod_disc_instant_rate, c.instant_rate) << ::testing::PrintToString(c.values);
    }

    // A budget over the setter's limit reaches it and is refused there.
    front_control_reset_mod_owned();
    commit({plan_plugin("psx.cd-speed", "psx.enhancement.cd-speed", "cd-speed")}, "psx.enhancement.cd-speed",
           "cd-speed", {{"instant", "true"}, {"instant_budget", "500"}});
    // The refusal is reported on stderr, the second of the captured streams.
    const auto streams = captured([] { mod_runtime_activate_plugins(); });
    EXPECT_NE(streams.second.find("mod rejected disc speed (divisor 0, instant budget 500)"), std::string::npos)
        << streams.second;
    // A refused setting leaves the divisor at -1; it does not fall back to the default 4.
    EXPECT_EQ(g_mod_disc_speed_divisor, -1);
}

TEST_F(Plugins, FastLoadingOptions)
{
    // uncapped wins over a multiplier given beside it: the third row yields 0 although 16 is set.
    // -1 marks a setting that was not taken.
    const struct {
        std::map<std::string, std::string> values;
        int multiplier;
    } cases[] = {{{}, 4}, {{{"multiplier", "16"}}, 16}, {{{"uncapped", "true"}, {"multiplier", "16"}}, 0},
                 {{{"multiplier", "2000"}}, -1}};   // refused by the setter
    for (const auto& c : cases) {
        front_control_reset_mod_owned();
        commit({plan_plugin("psx.fast-loading", "psx.enhancement.fast-loading", "fast-loading")},
               "psx.enhancement.fast-loading", "fast-loading", c.values);
        // Captured only to keep activation output out of the test log; the streams are not
        // examined.
        captured([] { mod_runtime_activate_plugins(); });
        EXPECT_EQ(g_mod_load_wall_multiplier, c.multiplier) << ::testing::PrintToString(c.values);
        // The test is for below zero, not for zero: the uncapped row has multiplier 0 and is an
        // accepted setting, so its release frames are 0 like those of the other accepted rows.
        EXPECT_EQ(g_mod_load_release_frames, c.multiplier < 0 ? -1 : 0);
    }
}

TEST_F(Plugins, PgxpSwitchesCorrectionOnAndCpuModeOnlyWhenAskedFor)
{
    for (const std::string cpu_mode : {"", "true"}) {
        // Both passes share one test body, so the fixture's own restore does not run between them.
        // Without this call the corrections switched on by the first pass would satisfy the checks
        // of the second.
        restore();
        std::map<std::string, std::string> values;
        // The first pass leaves the key out altogether instead of storing an empty value.
        if (!cpu_mode.empty()) {
            values["cpu_mode"] = cpu_mode;
        }
        commit({plan_plugin("psx.pgxp", "psx.enhancement.pgxp", "pgxp")}, "psx.enhancement.pgxp", "pgxp", values);
        mod_runtime_activate_plugins();
        EXPECT_EQ(gte_geometry_correction_enabled(), 1);
        EXPECT_EQ(gpu_texture_correction_enabled(), 1);
        EXPECT_EQ(pgxp_cpu_mode(), cpu_mode.empty() ? 0u : 1u);
        // The launch's video set-up, after the plugins, applies these.
        EXPECT_EQ(g_video_geometry_correction, 1);
        EXPECT_EQ(g_video_perspective_texturing, 1);
        EXPECT_EQ(g_video_pgxp_cpu_mode, cpu_mode.empty() ? 0 : 1);
    }
}

TEST_F(Plugins, BezelTakesItsOwnFeaturesArtwork)
{
    ModResolution::Resource other{"pkg", "other", "artwork", "/art/other.png"};
    ModResolution::Resource mine{"pkg", "frame", "artwork", "/art/frame.png"};
    ModResolution::Resource second{"pkg", "frame", "artwork", "/art/second.png"};

    // The only resource has the right package and id but belongs to feature "other", so the plugin
    // must report that no image is selected.
    commit({plan_plugin("psx.bezel", "pkg", "frame")}, "", "", {}, {other});
    // restore() leaves the renderer at 1, the value a successful bezel also ends with. Starting
    // from 0 makes the plugin's change visible, and its absence in the failing case.
    g_video_renderer = 0;
    auto streams = captured([] { mod_runtime_activate_plugins(); });
    EXPECT_EQ(streams.first, "kestravin: bezel artwork enabled with no image selected\n");
    EXPECT_EQ(g_bezel_path, "");
    EXPECT_EQ(g_video_renderer, 0);

    // "other" stands first in the list and is skipped for its feature; of the two that match, the
    // earlier one wins.
    commit({plan_plugin("psx.bezel", "pkg", "frame")}, "", "", {}, {other, mine, second});
    streams = captured([] { mod_runtime_activate_plugins(); });
    EXPECT_EQ(g_bezel_path, "/art/frame.png") << "the first matching resource in plan order";
    EXPECT_EQ(g_video_renderer, 1);
}

TEST_F(Plugins, OptionValuesAreCopiedWholeOrNotAtAll)
{
    char buffer[8];
    // Filled with 'x' so that a NUL in the first byte can only have been written by the call.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(psx_mod_option_value("pkg", "f", "flag", buffer, sizeof buffer), 0) << "no plan";
    EXPECT_EQ(buffer[0], '\0');

    commit({}, "pkg", "f", {{"flag", "true"}, {"empty", ""}});
    std::memset(buffer, 'x', sizeof buffer);
    // "true" needs four characters and a NUL. A size of 4 is therefore refused, with the buffer
    // emptied rather than cut to "tru", and 5 is just enough.
    EXPECT_EQ(psx_mod_option_value("pkg", "f", "flag", buffer, 4), 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(psx_mod_option_value("pkg", "f", "flag", buffer, 5), 1);
    EXPECT_STREQ(buffer, "true");
    // A stored empty value gives the same answer as an absent one, so a caller cannot tell them
    // apart.
    EXPECT_EQ(psx_mod_option_value("pkg", "f", "empty", buffer, sizeof buffer), 0);
    EXPECT_EQ(psx_mod_option_value("pkg", "f", "absent", buffer, sizeof buffer), 0);
    EXPECT_EQ(psx_mod_option_value(nullptr, "f", "flag", buffer, sizeof buffer), 0);
    EXPECT_EQ(psx_mod_option_value("pkg", "f", "flag", nullptr, 8), 0);
    EXPECT_EQ(psx_mod_option_value("pkg", "f", "flag", buffer, 0), 0);

    ASSERT_TRUE(mod_runtime_clear_for_netplay());
    // The same query returned 1 above, so the 0 comes from the clearing.
    EXPECT_EQ(psx_mod_option_value("pkg", "f", "flag", buffer, sizeof buffer), 0) << "cleared for netplay";
}

char g_resource_seen[64];
// Holds the return value of the last query made inside a callback. -1 is neither of the answers
// the test expects, so it shows that no callback has run.
int g_resource_result = -1;

void resource_reading_activation()
{
    g_resource_result = psx_mod_current_resource_path("art", g_resource_seen, sizeof g_resource_seen);
}

void resource_reading_entry(uint32_t*, uint32_t)
{
    g_resource_result = psx_mod_current_resource_path("art", g_resource_seen, sizeof g_resource_seen);
}

TEST_F(Plugins, ResourcePathsAnswerOnlyInsideNamedPluginCallbacks)
{
    ASSERT_EQ(psx_mod_register_activation_plugin("t.res", resource_reading_activation), 1);
    // 64 characters in all, so 65 bytes with the NUL: one more than the 64-byte buffer below.
    const std::string long_path = "/" + std::string(63, 'l');
    commit({plan_plugin("t.res", "p", "f")}, "", "", {},
           {{"p", "f", "art", "/a/b.png"}, {"p", "f", "long", long_path}});
    mod_runtime_activate_plugins();
    EXPECT_EQ(g_resource_result, 1);
    EXPECT_STREQ(g_resource_seen, "/a/b.png");

    char buffer[64];
    // Activation has finished and its current plugin is cleared, so the query has no package or
    // feature to look under.
    EXPECT_EQ(psx_mod_current_resource_path("art", buffer, sizeof buffer), 0) << "outside any callback";

    // Back to -1, so that the 0 expected below proves that the entry callback ran and was turned
    // down.
    g_resource_result = -1;
    ASSERT_EQ(psx_mod_register_function_entry_plugin("t.res", 0x80012340, resource_reading_entry), 1);
    uint32_t regs[32] = {};
    psx_mod_function_entry(regs, 0x80012340);
    EXPECT_EQ(g_resource_result, 0) << "function-entry callbacks have no current plugin";

    // A path that does not fit with its NUL leaves the empty text.
    mods().current_plugin = &mods().plan.plugins[0];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(psx_mod_current_resource_path("long", buffer, sizeof buffer), 0);
    EXPECT_EQ(buffer[0], '\0');
    // The pointer leads into the plan's plugin vector and must not outlive that plan.
    mods().current_plugin = nullptr;
}

std::vector<std::string> g_entry_calls;

void entry_a(uint32_t* regs, uint32_t pc)
{
    g_entry_calls.push_back("a@" + std::to_string(pc));
    // Changes a register so the test can check that callbacks work on the caller's own array and
    // not on a copy.
    regs[4] = 0x1234;
}
void entry_b(uint32_t*, uint32_t pc) { g_entry_calls.push_back("b@" + std::to_string(pc)); }
// Registers more plugins at its own pc while the hook walks the list.
void entry_registering(uint32_t*, uint32_t pc)
{
    g_entry_calls.push_back("r@" + std::to_string(pc));
    // Sixty-four new ids make the list grow in mid-walk, which would break a walk holding
    // references into an array that moves as it grows. They sit at pc + 4, so this hook call does
    // not run them.
    for (int i = 0; i < 64; ++i) {
        psx_mod_register_function_entry_plugin(("late" + std::to_string(i)).c_str(), pc + 4, entry_b);
    }
    psx_mod_register_function_entry_plugin("late", pc, entry_b);
}

TEST_F(Plugins, FunctionEntryPluginsRunInRegistrationOrderAtTheirExactPc)
{
    g_entry_calls.clear();
    // Entries are told apart by id and pc together: "x" may register again at another address, and
    // "y" may share the address of "x". An empty or null id, a zero pc and a null callback are
    // refused.
    EXPECT_EQ(psx_mod_register_function_entry_plugin("x", 0x80010000, entry_a), 1);
    EXPECT_EQ(psx_mod_register_function_entry_plugin("x", 0x80010000, entry_b), 0) << "same id and pc";
    EXPECT_EQ(psx_mod_register_function_entry_plugin("x", 0x80010008, entry_b), 1);
    EXPECT_EQ(psx_mod_register_function_entry_plugin("y", 0x80010000, entry_b), 1);
    EXPECT_EQ(psx_mod_register_function_entry_plugin("", 0x80010000, entry_b), 0);
    EXPECT_EQ(psx_mod_register_function_entry_plugin(nullptr, 0x80010000, entry_b), 0);
    EXPECT_EQ(psx_mod_register_function_entry_plugin("z", 0, entry_b), 0);
    EXPECT_EQ(psx_mod_register_function_entry_plugin("z", 0x80010000, nullptr), 0);

    uint32_t regs[32] = {};
    psx_mod_function_entry(regs, 0x80010000);
    // This address maps to the same RAM byte as 0x80010000, but the pc is compared whole, without
    // folding the mirrors together.
    psx_mod_function_entry(regs, 0x00010000);   // another mirror: no match
    psx_mod_function_entry(nullptr, 0x80010000);
    // 2147549184 is 0x80010000 in decimal. One pair of records for three hook calls shows that the
    // mirror address and the null register array ran nothing.
    EXPECT_EQ(g_entry_calls, (std::vector<std::string>{"a@2147549184", "b@2147549184"}));
    EXPECT_EQ(regs[4], 0x1234u);

    // A callback that registers others does not break the walk; the new one at this pc runs too.
    g_entry_calls.clear();
    ASSERT_EQ(psx_mod_register_function_entry_plugin("r", 0x80020000, entry_registering), 1);
    psx_mod_function_entry(regs, 0x80020000);
    // 2147614720 is 0x80020000. The single "b" comes from the "late" entry, added behind "r"
    // during the walk and reached by that same walk.
    EXPECT_EQ(g_entry_calls, (std::vector<std::string>{"r@2147614720", "b@2147614720"}));
}

TEST_F(Plugins, GuestAccessGoesThroughTheBus)
{
    psx_mod_write_word(0x80001000, 0xAABBCCDD);
    psx_mod_write_half(0x80001004, 0x1122);
    psx_mod_write_byte(0x80001006, 0x33);
    // Written through one segment and read through another: 0x80001000 and 0xA0001000 both mask to
    // offset 0x1000.
    EXPECT_EQ(psx_mod_read_word(0xA0001000), 0xAABBCCDDu);
    EXPECT_EQ(psx_mod_read_half(0x00001004), 0x1122u);
    EXPECT_EQ(psx_mod_read_byte(0x80001006), 0x33u);
    // Plain writes of the three widths must not mark anything executable; that is left to the
    // code-word write below.
    EXPECT_TRUE(g_exec_marks.empty());

    psx_mod_write_code_word(0x80010000, 0x27BDFFE8);
    EXPECT_EQ(psx_mod_read_word(0x00010000), 0x27BDFFE8u);
    // One mark for the whole word, with the physical address 0x00010000 in place of the 0x80010000
    // passed in, and a length of 4 bytes.
    EXPECT_EQ(g_exec_marks, (std::vector<std::pair<uint32_t, uint32_t>>{{0x00010000, 4}}));
}

}  // namespace
