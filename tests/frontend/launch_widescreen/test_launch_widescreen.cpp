// The widescreen block of the launch: which setter receives which game.toml value, in what order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/launch_widescreen.h"
#include "frontend/present.h"
#include "tests/config/game/game_fixture.h"
#include "tests/frontend/launch_widescreen/ws_setter_record.h"

using config_test::GameProject;
using config_test::Loaded;
using KestravinV4::GameConfig;

namespace {

// Runs the launch block on a configuration loaded from TOML text, then looks at the recorded calls
// and at three globals that the block writes directly.
class LaunchWidescreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_ws_setter_calls.clear();
        // These three start away from what a launch without a widescreen table gives (1, 0 and 0),
        // so a block that forgot to write one of them would be noticed there.
        g_ws_native_wide = 0;
        g_ws_anchor_addr = 0x1234;
        g_ws_hud_sprt = 1;
    }
    void TearDown() override
    {
        g_ws_setter_calls.clear();
        // The globals outlive the fixture, so they go back to the values that a launch without a
        // widescreen table leaves.
        g_ws_native_wide = 1;
        g_ws_anchor_addr = 0;
        g_ws_hud_sprt = 0;
    }

    // Uses EXPECT because ASSERT works only in functions returning void. After a failed load the
    // test goes on with a default configuration instead of dereferencing an empty result.
    GameConfig load(const std::string& extra)
    {
        const Loaded r = project_.load_with(extra);
        EXPECT_TRUE(r.config) << r.error;
        return r.config ? *r.config : GameConfig{};
    }
    // Finds the first call of that name; a repeated call would go unseen here. For a missing name
    // it adds a failure and returns a static empty record, so the caller still has a valid
    // reference to compare. A reference into the log holds only until the log is cleared or grows.
    static const WsSetterCall& call(const std::string& name)
    {
        for (const WsSetterCall& c : g_ws_setter_calls) {
            if (c.name == name) {
                return c;
            }
        }
        static const WsSetterCall none{"(not called)", {}};
        ADD_FAILURE() << name << " was not called";
        return none;
    }

    GameProject project_;
};

using Args = std::vector<int64_t>;

TEST_F(LaunchWidescreen, WithoutAWidescreenTableEverySetterGetsEmptyValues)
{
    launch_apply_widescreen(load(""));
    EXPECT_EQ(g_ws_native_wide, 1);
    EXPECT_EQ(g_ws_anchor_addr, 0u);
    EXPECT_EQ(g_ws_hud_sprt, 0);
    // An empty list shows up as its count alone, so {0, 0} for signed_x_bound is two empty lists,
    // while for gameplay_state_gate it is address 0 followed by an empty list.
    const std::vector<WsSetterCall> expected = {
        {"auto_ui_squash", {0}},
        {"full_2d", {0}},
        {"bg2d", {0x800971F8, 0x800A21B8, 0x800CD338, 0x8008EC10, 64, 3, 84, 1000}},  // the built-in layout
        {"gte_game_mode", {0}},
        {"precise_nclip", {0}},
        {"gameplay_state_gate", {0, 0}},
        {"nw_hud_corners", {0}},
        {"nw_left_hud_packet_range", {0, 0}},
        {"nw_backdrop", {0}},
        {"nw_flat_backdrop", {0}},
        {"nw_phase_backdrop", {0}},
        {"nw_textured_edges", {0, 0}},
        {"wide_fast", {1}},
        {"signed_x_bound", {0, 0}},
        {"clear_reveal", {0}},
        {"cull_guard", {0}},
        {"activation_guard", {0}},
        {"explicit_cull", {0, 0, 0}},
        {"slti_lower", {0}},
        {"negsub", {0}},
        {"vxrange", {0}},
        {"depth", {0}},
        {"plane_nx", {0}},
        {"xclip_load", {0}},
        {"cull_keep", {0, 0, 0}},
        {"angle", {0, 0}},
        {"aspect_cone", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0}},
        {"dome", {0}},
        {"auto_hooks", {0, 0}},
        {"cull_imms", {2, 320, 321, 2, 224, 241}},  // the built-in screen constants
        // no backdrop sites: that setter is called only with a list
    };
    // Has to stop the test on a mismatch, since the loop indexes both vectors up to the expected
    // size. It also catches an extra or repeated call.
    ASSERT_EQ(g_ws_setter_calls.size(), expected.size());
    // Comparing position by position makes the order of the setters part of what is checked.
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(g_ws_setter_calls[i].name, expected[i].name) << "call " << i;
        EXPECT_EQ(g_ws_setter_calls[i].args, expected[i].args) << expected[i].name;
    }
}

TEST_F(LaunchWidescreen, TheTablesValuesReachTheirSetters)
{
    // Some keys are left out on purpose of the comparison below: [widescreen.bg2d] gives two of
    // its eight values, and the cull table gives widths but no heights. The rest must keep their
    // built-in values.
    const GameConfig g = load(R"(
[widescreen]
native_wide = false
sprite_anchor_addr = "80001F00"
hud_sprt_squash = true
full_2d = true
nw_full_mirror = true
gameplay_state_addr = "800F0000"
gameplay_state_values = ["3", "7"]
nw_left_hud_packet_lo = "100"
nw_left_hud_packet_hi = "200"
nw_flat_backdrop = true
nw_textured_edges = true
nw_textured_edge_scale = 150

[widescreen.bg2d]
ring_cols = 32
layer_count = 2

[widescreen.backdrop]
x_sites = ["80020000", "80020010"]

[[widescreen.signed_x_bound]]
address = "80012340"
expected = "3C020140"

[widescreen.cull]
guard_pixels = 12
activation_guard_pixels = 4
bias_sites = ["80010010"]
slti_sites = ["80010020", "80010024"]
depth_sites = ["80010030"]
auto_screen_x = true
screen_w_imms = ["0x100"]

[[widescreen.cull.keep]]
address = "80010004"
expected = "0085102B"
result = 1

[widescreen.dome]
call_sites = ["80040000"]
)");
    launch_apply_widescreen(g);
    EXPECT_EQ(g_ws_native_wide, 0);
    EXPECT_EQ(g_ws_anchor_addr, 0x80001F00u);
    EXPECT_EQ(g_ws_hud_sprt, 1);
    EXPECT_EQ(call("full_2d").args, Args{1});
    // The flag is 1 without a table and 0 here, where native_wide is false and nw_full_mirror is
    // true.
    EXPECT_EQ(call("wide_fast").args, Args{0});
    EXPECT_EQ(call("gameplay_state_gate").args, (Args{0x800F0000, 2, 3, 7}));
    // Address strings are read as hexadecimal even without a prefix: "100" arrives as 0x100, not
    // as 100.
    EXPECT_EQ(call("nw_left_hud_packet_range").args, (Args{0x100, 0x200}));
    EXPECT_EQ(call("signed_x_bound").args, (Args{1, 0x80012340, 1, 0x3C020140}));
    EXPECT_EQ(call("cull_guard").args, Args{12});
    EXPECT_EQ(call("activation_guard").args, Args{4});
    // One bias site fills the first list, two slti sites fill the second, and the third stays
    // empty, leaving just its 0.
    EXPECT_EQ(call("explicit_cull").args, (Args{1, 0x80010010, 2, 0x80010020, 0x80010024, 0}));
    EXPECT_EQ(call("depth").args, (Args{1, 0x80010030}));
    // One entry becomes three lists of one: the address, the expected word and the result.
    EXPECT_EQ(call("cull_keep").args, (Args{1, 0x80010004, 1, 0x0085102B, 1, 1}));
    EXPECT_EQ(call("dome").args, (Args{1, 0x80040000}));
    EXPECT_EQ(call("auto_hooks").args, (Args{1, 0}));
    // A given list replaces the built-in one: the widths 320 and 321 are gone and only 0x100
    // remains, while the heights keep 224 and 241.
    EXPECT_EQ(call("cull_imms").args, (Args{1, 0x100, 2, 224, 241}));
    EXPECT_EQ(call("nw_flat_backdrop").args, Args{1});
    EXPECT_EQ(call("nw_backdrop").args, Args{0});
    EXPECT_EQ(call("nw_textured_edges").args, (Args{1, 150}));
    // Only ring_cols (64 to 32) and layer_count (3 to 2) differ from the built-in layout.
    EXPECT_EQ(call("bg2d").args, (Args{0x800971F8, 0x800A21B8, 0x800CD338, 0x8008EC10, 32, 2, 84, 1000}));
    EXPECT_EQ(call("backdrop_sites").args, (Args{2, 0x80020000, 0x80020010}));
}

TEST_F(LaunchWidescreen, ConeSitesTakeTheTablesRegistersWhereTheyGiveMinusOne)
{
    // Not const, because the test changes the loaded sites before the launch sees them. The first
    // site turns its queue guard off; the second omits that key and gives its own x_reg.
    GameConfig g = load(R"(
[widescreen.cull.aspect_cone]
forward_addr = "800A0000"
object_type_offset = 4
object_reg = 4
x_reg = 5
z_reg = 6
y_reg = 7
hysteresis_pixels = 9
queue_reserve = 2
queue_count_addrs = ["800B0000", "800B0002", "800B0004"]
queue_capacities = [8, 16, 24]
queue_type_masks = ["1", "2", "4"]

[[widescreen.cull.aspect_cone.sites]]
address = "80012000"
expected = "28A200C8"
queue_guard = false

[[widescreen.cull.aspect_cone.sites]]
address = "80012010"
expected = "28A200C8"
x_reg = 9
)");
    // The next lines write to the first site, so a wrong count must end the test here.
    ASSERT_EQ(g.aspect_cone_sites.size(), 2u);
    g.aspect_cone_sites[0].x_reg = -1;  // the loader fills absent registers; a -1 may still arrive
    g.aspect_cone_sites[0].y_reg = -1;
    launch_apply_widescreen(g);
    // The threshold is the low half of the expected word: 0x28A200C8 ends in 0x00C8, which is 200.
    // The guard of the second site is 1 although its table does not mention it, so an absent key
    // means on.
    const Args expected = {
        2, 0x80012000, 0x80012010,  // addresses
        2, 0x28A200C8, 0x28A200C8,  // expected words
        2, 200, 200,                // cosine thresholds (from SLTI's immediate)
        2, 4, 4,                    // object registers
        2, 5, 9,                    // x: -1 takes the table's 5; the second site's own 9
        2, 6, 6,                    // z
        2, 7, 7,                    // y: -1 takes the table's 7
        2, 0, 1,                    // queue guards
        0x800A0000, 4, 9, 2,
        3, 0x800B0000, 0x800B0002, 0x800B0004,
        3, 8, 16, 24,
        3, 1, 2, 4,
    };
    EXPECT_EQ(call("aspect_cone").args, expected);
}

}  // namespace
