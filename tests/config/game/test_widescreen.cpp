/*
 * Checks how the widescreen tables of a game's TOML text are read into GameConfig, and which
 * combinations are refused with which message. Apart from the defaults test, the tests are tables
 * of rows that run_ws hands to the shared runner. Many rows carry a MIPS instruction word next to
 * an address, because the loader checks that the word is of a kind the setting can work on. For
 * the aspect cone, cone assembles a complete valid table, so that a row needs to spell out only
 * the part it breaks.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tests/config/game/game_fixture.h"

using namespace config_test;
using KestravinV4::GameConfig;

namespace {

using WsCase = TableCase<GameConfig>;

// Passes the whole GameConfig through, because the widescreen settings lie directly in it and in
// members such as bg2d and aspect_cone. The reference return type avoids a copy.
void run_ws(const std::vector<WsCase>& cases)
{
    run_table(cases, false, [](const GameConfig& c) -> const GameConfig& { return c; });
}

// An aspect cone with valid queues; `queues` replaces the three queue lines.
std::string cone(const std::string& queues, const std::string& sites)
{
    // The queue lines must come before the sites. In TOML, keys that follow a [[...sites]] header
    // belong to that site, so queue keys placed after it would no longer be part of the cone
    // table.
    return "[widescreen.cull.aspect_cone]\nforward_addr = \"800A0000\"\nobject_type_offset = 4\n"
           "object_reg = 4\nx_reg = 5\nz_reg = 6\ny_reg = 7\n" +
           queues + "\n" + sites;
}

// A queue set that passes: three entries per list, and masks 1, 2 and 4 that share no bit.
const std::string kQueues = "queue_count_addrs = [\"800B0000\", \"800B0002\", \"800B0004\"]\n"
                            "queue_capacities = [8, 8, 8]\nqueue_type_masks = [\"1\", \"2\", \"4\"]";
// The word is SLTI with register 5 as its source and 0xC8, or 200, as its immediate. Since it ends
// inside the site's table, text appended to it adds keys to that site.
const std::string kSlti200 = "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80012000\"\nexpected = \"28A200C8\"";

}  // namespace

// Pins what a project without widescreen settings gets. The bg2d block starts with real addresses
// and sizes instead of zeros, so a game that sets only some of its keys inherits the others.
TEST(Widescreen, NoTableGivesDefaults)
{
    GameProject project;
    Loaded r = project.load_with("");
    ASSERT_TRUE(r.config) << r.error;
    const GameConfig& c = *r.config;
    EXPECT_TRUE(c.native_wide);
    EXPECT_TRUE(c.widescreen_offer);
    EXPECT_EQ(c.cull_screen_w_imms, (std::vector<uint32_t>{320, 321}));
    EXPECT_EQ(c.cull_screen_h_imms, (std::vector<uint32_t>{224, 241}));
    EXPECT_EQ(c.bg2d.layer_base, 0x800971F8u);
    EXPECT_EQ(c.bg2d.ring_base, 0x800A21B8u);
    EXPECT_EQ(c.bg2d.map_size_addr, 0x800CD338u);
    EXPECT_EQ(c.bg2d.layer_stride_addr, 0x8008EC10u);
    EXPECT_EQ(c.bg2d.ring_cols, 64u);
    EXPECT_EQ(c.bg2d.layer_count, 3u);
    EXPECT_EQ(c.bg2d.layer_struct_stride, 84u);
    EXPECT_EQ(c.bg2d.packet_cap, 1000u);
    // Unlike the layout addresses above, these three code addresses default to zero.
    EXPECT_EQ(c.bg2d.init_func + c.bg2d.count_site + c.bg2d.cap_site, 0u);
    EXPECT_TRUE(c.sprite_tag_funcs.empty() && c.signed_x_bounds.empty() && c.cull_keep.empty() &&
                c.cull_angle.empty() && c.aspect_cone_sites.empty() && c.cull_bias_sites.empty() &&
                c.backdrop_x_sites.empty() && c.dome_call_sites.empty() && c.gameplay_state_values.empty());
    EXPECT_FALSE(c.hud_sprt_squash || c.full_2d || c.offer_ultrawide || c.adaptive_view || c.cull_auto_screen_x);
    EXPECT_EQ(c.aspect_cone.forward_addr + c.aspect_cone.queue_type_masks[2], 0u);
}

TEST(Widescreen, MainTable)
{
    // Some keys are valid only in company: the state address with its values, the packet low end
    // with its high end, and sprite_tag_funcs with an anchor address. A packet range whose two
    // ends are equal counts as empty. nw_textured_edge_scale has a gap: 0 and 100 to 400 are
    // allowed, so 50 is refused just like 401. The last row shows that duplicates are found by
    // physical address, as 0x80012340 and 0x00012340 name the same place.
    run_ws({
        {"[widescreen]\nnative_wide = false", "",
         [](auto& c) {
             // Turning native_wide off leaves widescreen_offer at its default of true; the two are
             // separate switches.
             EXPECT_FALSE(c.native_wide);
             EXPECT_TRUE(c.widescreen_offer);
         }},
        {"[widescreen]\nsprite_tag_funcs = [\"80020000\"]", "[widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
        {"[widescreen]\ngameplay_state_addr = \"800F0000\"",
         "[widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
        {"[widescreen]\ngameplay_state_addr = \"800F0000\"\ngameplay_state_values = []",
         "[widescreen] gameplay_state_values must not be empty"},
        {"[widescreen]\nnw_left_hud_packet_lo = \"10\"\nnw_left_hud_packet_hi = \"10\"",
         "[widescreen] nw_left_hud_packet range is empty or reversed"},
        {"[widescreen]\nnw_left_hud_packet_hi = \"10\"",
         "[widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together"},
        {"[widescreen]\nnw_textured_edge_scale = 401", "[widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
        {"[widescreen]\nnw_textured_edge_scale = 50", "[widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
        {"[widescreen]\nnw_textured_edge_scale = 400", "", [](auto& c) { EXPECT_EQ(c.nw_textured_edge_scale, 400); }},
        {"[[widescreen.signed_x_bound]]\naddress = \"80012340\"\nexpected = \"24020140\"",
         "[[widescreen.signed_x_bound]] expected must be LUI"},
        {"[[widescreen.signed_x_bound]]\naddress = \"80012340\"\nexpected = \"3C020140\"\n"
         "[[widescreen.signed_x_bound]]\naddress = \"00012340\"\nexpected = \"3C020140\"",
         "duplicate [[widescreen.signed_x_bound]] address 0x00012340"},
    });
}

TEST(Widescreen, CullSites)
{
    // The expected word is checked by kind as well as by field. A keep site needs a
    // set-on-less-than instruction, so 00851021, an ADDU, is refused. An angle site needs an
    // immediate load from register zero: 24020010 loads 16 and passes, 24020000 loads 0, and
    // 24220010 reads register 1. Addresses must be multiples of 4, and one address may appear in
    // both the keep and the angle list. In the first refusal both lists hold the misaligned
    // 0x80010002, and the message expected is the angle one.
    run_ws({
        {"[widescreen.cull]\nscreen_w_imms = [\"0x200\"]\nbias_sites = [\"80010010\", \"80010010\"]", "",
         [](auto& c) {
             // A given list replaces the default pair instead of adding to it, and the height
             // list, which was not given, keeps its own default.
             EXPECT_EQ(c.cull_screen_w_imms, (std::vector<uint32_t>{0x200}));
             EXPECT_EQ(c.cull_screen_h_imms, (std::vector<uint32_t>{224, 241}));
             // Bias sites are stored as written, repeats included.
             EXPECT_EQ(c.cull_bias_sites.size(), 2u);
         }},
        {"[[widescreen.cull.keep]]\naddress = \"80010002\"\nexpected = \"0085102B\"\nresult = 1\n"
         "[[widescreen.cull.keep]]\naddress = \"80010008\"\nexpected = \"2C820010\"\nresult = 0\n"
         "[[widescreen.cull.angle]]\naddress = \"80010002\"\nexpected = \"24020010\"",
         "cull-angle address 0x80010002 is not instruction-aligned"},
        {"[[widescreen.cull.keep]]\naddress = \"80010004\"\nexpected = \"0085102B\"\nresult = 1\n"
         "[[widescreen.cull.angle]]\naddress = \"80010004\"\nexpected = \"24020010\"",
         "", [](auto& c) { EXPECT_EQ(c.cull_keep.size() + c.cull_angle.size(), 2u); }},
        {"[[widescreen.cull.keep]]\naddress = \"80010004\"\nexpected = \"0085102A\"\nresult = 2",
         "[[widescreen.cull.keep]] result must be 0 or 1"},
        {"[[widescreen.cull.keep]]\naddress = \"80010004\"\nexpected = \"00851021\"\nresult = 1",
         "[[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU"},
        {"[[widescreen.cull.angle]]\naddress = \"80010004\"\nexpected = \"24020000\"",
         "[[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
        {"[[widescreen.cull.angle]]\naddress = \"80010004\"\nexpected = \"24220010\"",
         "[[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
        {"[widescreen.cull]\nguard_pixels = 257", "[widescreen.cull] guard_pixels must be in [0, 256]"},
    });
}

TEST(Widescreen, AspectCone)
{
    // Starts from a valid cone and breaks one rule per row. The reserve must be strictly below
    // each capacity, so 4 against 4 fails. Masks 1, 2 and 3 overlap because 3 contains the bits of
    // the other two. An SLTI word carries its threshold as the immediate, but SLT compares two
    // registers, so that site has to state cosine_threshold itself; SLTU is unsigned and refused.
    // The z_reg = 32 row lands in the site's table, which shows that a site may give its own
    // registers and that they are range-checked.
    run_ws({
        {cone(kQueues, kSlti200), "",
         [](auto& c) {
             ASSERT_EQ(c.aspect_cone_sites.size(), 1u);
             // Taken from the low half of the instruction word, 0x00C8, since the site gives no
             // threshold of its own.
             EXPECT_EQ(c.aspect_cone_sites[0].cosine_threshold, 200);
             // Inherited from the cone table, where x_reg is 5.
             EXPECT_EQ(c.aspect_cone_sites[0].x_reg, 5);
             // The site doesn't mention queue_guard, so the guard is on unless told otherwise.
             EXPECT_TRUE(c.aspect_cone_sites[0].queue_guard);
             EXPECT_EQ(c.aspect_cone.queue_capacities[2], 8);
         }},
        {cone("queue_reserve = 4\nqueue_count_addrs = [\"800B0000\", \"800B0002\", \"800B0004\"]\n"
              "queue_capacities = [4, 4, 4]\nqueue_type_masks = [\"1\", \"2\", \"4\"]",
              kSlti200),
         "[widescreen.cull.aspect_cone] queue_reserve must be smaller than every queue capacity"},
        {cone("queue_count_addrs = [\"800B0000\", \"800B0002\", \"800B0004\"]\n"
              "queue_capacities = [8, 8, 8]\nqueue_type_masks = [\"1\", \"2\", \"3\"]",
              kSlti200),
         "[widescreen.cull.aspect_cone] queue_type_masks must not overlap"},
        {cone("queue_count_addrs = [\"800B0000\", \"800B0002\"]\n"
              "queue_capacities = [8, 8, 8]\nqueue_type_masks = [\"1\", \"2\", \"4\"]",
              kSlti200),
         "[widescreen.cull.aspect_cone] queue_count_addrs must contain exactly three values"},
        {cone("queue_count_addrs = [\"800B0000\", \"800B0002\", \"800B0004\"]\n"
              "queue_capacities = [8, -1, 8]\nqueue_type_masks = [\"1\", \"2\", \"4\"]",
              kSlti200),
         "[widescreen.cull.aspect_cone] queue_capacities values must be non-negative"},
        {cone(kQueues + "\nsites = []", ""),
         "[widescreen.cull.aspect_cone] requires at least one [[...sites]] entry"},
        {cone(kQueues, "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80012000\"\nexpected = \"0085102A\""),
         "[[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required for SLT)"},
        {cone(kQueues, kSlti200 + "\nz_reg = 32"), "[[widescreen.cull.aspect_cone.sites]] z_reg must be in [0, 31]"},
        {cone(kQueues, kSlti200 + "\n" + kSlti200), "duplicate aspect-cone address 0x80012000"},
        {cone(kQueues, "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80012000\"\nexpected = \"0085102B\""),
         "[[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT"},
    });
}

TEST(Widescreen, Bg2dBackdropAndDome)
{
    // A column count must have a single bit set: 48 is 32 + 16 and fails, while 1 is the smallest
    // that passes.
    run_ws({
        {"[widescreen.bg2d]\nring_cols = 48", "widescreen.bg2d.ring_cols must be a power of two"},
        {"[widescreen.bg2d]\npacket_cap = 0", "widescreen.bg2d.packet_cap must be a positive 32-bit integer"},
        {"[widescreen.bg2d]\nring_cols = 1\nlayer_base = \"80100000\"\ninit_func = \"80030000\"\n"
         "[widescreen.backdrop]\nx_sites = [\"80040000\"]\n[widescreen.dome]\ncall_sites = [\"80050000\"]",
         "",
         [](auto& c) {
             EXPECT_EQ(c.bg2d.ring_cols, 1u);
             EXPECT_EQ(c.bg2d.layer_base, 0x80100000u);
             // Only layer_base was overridden, so ring_base still holds its default; the keys are
             // independent of each other.
             EXPECT_EQ(c.bg2d.ring_base, 0x800A21B8u);
             EXPECT_EQ(c.bg2d.init_func, 0x80030000u);
             EXPECT_EQ(c.backdrop_x_sites, (std::vector<uint32_t>{0x80040000}));
             EXPECT_EQ(c.dome_call_sites, (std::vector<uint32_t>{0x80050000}));
         }},
    });
}
