// Cull widening: the side margin, the value hooks, the site tables and the automatic detector.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_cull.h"
#include "gpu/ws_aspect_cone_math.h"
#include "runtime/core/memory_hooks.h"
#include "tests/gpu/widescreen/ws_test_util.h"

namespace {

// MIPS words built by hand.
uint32_t cull_i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm)
{
    return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
uint32_t cull_r_type(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t funct)
{
    return rs << 21 | rt << 16 | rd << 11 | funct;
}
uint32_t cull_slti(uint32_t rs, uint32_t imm) { return cull_i_type(10, rs, 2, imm); }
uint32_t cull_sltiu(uint32_t rs, uint32_t imm) { return cull_i_type(11, rs, 2, imm); }
uint32_t cull_bltz(uint32_t rs) { return cull_i_type(1, rs, 0, 8); }
uint32_t cull_addu(uint32_t rs, uint32_t rt, uint32_t rd) { return cull_r_type(rs, rt, rd, 0x21); }
uint32_t cull_subu(uint32_t rs, uint32_t rt, uint32_t rd) { return cull_r_type(rs, rt, rd, 0x23); }
constexpr uint32_t CULL_NOP = 0;

class WsCull : public ::testing::Test {
protected:
    void SetUp() override { ws_start(); }
    void TearDown() override { ws_finish(); }

    // 16:9 native-wide on the fixture's 320-pixel display.
    static void native_wide_16_9() { gpu_ws_configure(16, 9, 0, 0, 2); }
};

TEST_F(WsCull, TheMarginFollowsTheModeTheAspectAndTheGuards)
{
    struct Case {
        const char* what;
        std::function<void()> setup;
        int margin;
    };
    const Case cases[] = {
        {"widescreen off", [] {}, 0},
        {"16:9 native-wide, 320 px", [] { gpu_ws_configure(16, 9, 0, 0, 2); }, 53},
        {"16:9 native-wide, 256 px", [] { gpu_write_gp1(0x08000000); gpu_ws_configure(16, 9, 0, 0, 2); }, 43},
        {"native-wide at 4:3", [] { gpu_ws_configure(4, 3, 0, 0, 2); }, 0},
        {"guard pixels added", [] { gpu_ws_configure(16, 9, 0, 0, 2); gpu_ws_set_cull_guard_pixels(7); }, 60},
        {"guard clamped to 256", [] { gpu_ws_configure(16, 9, 0, 0, 2); gpu_ws_set_cull_guard_pixels(999); }, 309},
        {"3:4 squash shown widened",
         [] {
             gpu_ws_set_full_2d(1);
             gpu_ws_configure(16, 9, 0, 0, 1);
         },
         53},
        {"3:4 squash presented as 4:3", [] { gpu_ws_configure(16, 9, 0, 0, 1); }, 0},
        {"override 0 in native-wide",
         [] {
             gpu_ws_configure(16, 9, 0, 0, 2);
             gpu_ws_set_cull_guard_pixels(7);
             gpu_ws_set_margin_override(0);
         },
         0},
        {"override without guards",
         [] {
             gpu_ws_set_cull_guard_pixels(7);
             gpu_ws_set_margin_override(12);
         },
         12},
    };
    for (const Case& c : cases) {
        ws_start();
        c.setup();
        EXPECT_EQ(psx_ws_x_margin(), c.margin) << c.what;
        gpu_ws_set_activation_guard_pixels(5);
        EXPECT_EQ(psx_ws_activation_margin(), c.margin > 0 ? c.margin + 5 : 0) << c.what;
    }
}

TEST_F(WsCull, HooksWidenAtSixteenByNineAndGiveTheVanillaValueWithoutMargin)
{
    struct Case {
        const char* what;
        std::function<int()> hook;
        int widened, vanilla;
    };
    const uint32_t slti_lower = cull_slti(4, uint32_t(-20));
    const Case cases[] = {
        {"slti 330 < 320", [] { return psx_ws_cull_slti(330, 320); }, 1, 0},
        {"slti 373 < 320", [] { return psx_ws_cull_slti(373, 320); }, 0, 0},
        {"slti lower -50 < -20", [=] { return psx_ws_cull_slti_lower(-50, slti_lower); }, 0, 1},
        {"slti lower -80 < -20", [=] { return psx_ws_cull_slti_lower(-80, slti_lower); }, 1, 1},
        {"bltz -53", [] { return psx_ws_cull_bltz(-53); }, 0, 1},
        {"bltz -54", [] { return psx_ws_cull_bltz(-54); }, 1, 1},
        {"sltiu -10 (half word)", [] { return psx_ws_cull_sltiu(0x1234FFF6, 320); }, 1, 0},
        {"sltiu 370", [] { return psx_ws_cull_sltiu(370, 320); }, 1, 0},
        {"sltiu 373", [] { return psx_ws_cull_sltiu(373, 320); }, 0, 0},
        {"vxrange -10", [] { return psx_ws_cull_vxrange(-10, 320); }, 1, 0},
        {"vxrange 372", [] { return psx_ws_cull_vxrange(372, 320); }, 1, 0},
        {"vxrange 373", [] { return psx_ws_cull_vxrange(373, 320); }, 0, 0},
        {"player bound 320", [] { return psx_ws_player_x_bound(320); }, 426, 320},
        {"player bound -160 << 16", [] { return psx_ws_player_x_bound(-160 * 65536); }, -213 * 65536, -160 * 65536},
        {"depth bound -3", [] { return psx_ws_depth_bound(-3); }, -4, -3},
        {"depth bound 5", [] { return psx_ws_depth_bound(5); }, 7, 5},
        {"plane nx 4096", [] { return psx_ws_plane_nx(4096); }, 3072, 4096},
        {"plane nx -6", [] { return psx_ws_plane_nx(-6); }, -5, -6},  // -4.5 away from zero
        {"xclip bound", [] { return psx_ws_xclip_bound(300); }, 0x7FFFFFFF, 300},
        {"keep 0 -> forced 1", [] { return psx_ws_cull_keep_result(0, 1); }, 1, 0},
        {"keep 1 -> forced 0", [] { return psx_ws_cull_keep_result(1, 0); }, 0, 1},
        {"angle 0", [] { return psx_ws_angle_widen(0); }, 0, 0},
    };
    native_wide_16_9();
    ASSERT_EQ(psx_ws_x_margin(), 53);
    for (const Case& c : cases) {
        EXPECT_EQ(c.hook(), c.widened) << "widened: " << c.what;
    }
    gpu_ws_set_margin_override(0);
    for (const Case& c : cases) {
        EXPECT_EQ(c.hook(), c.vanilla) << "vanilla: " << c.what;
    }
}

TEST_F(WsCull, AnglesWidenInQ12)
{
    EXPECT_EQ(psx_ws_widen_angle_q12(0, 50), 0);
    EXPECT_EQ(psx_ws_widen_angle_q12(2000, 50), 1023);
    EXPECT_EQ(psx_ws_widen_angle_q12(-5, 50), 1023);  // taken unsigned
    EXPECT_EQ(psx_ws_widen_angle_q12(5, 0), 5);
    EXPECT_EQ(psx_ws_widen_angle_q12(5, -3), 5);
    // 45 degrees spanning 160 pixels, widened to span 213: atan(213/160) = 53.09 degrees.
    EXPECT_EQ(psx_ws_widen_angle_q12(512, 53), 604);
    EXPECT_EQ(psx_ws_widen_angle_q12(1023, 53), 1023);
    EXPECT_EQ(psx_ws_widen_angle_q12(1, 1), 1);
}

TEST_F(WsCull, AngleSitesWriteTheWidenedImmediateAndCount)
{
    const uint32_t addiu = cull_i_type(9, 4, 2, 512);
    const uint32_t addr = 0x80012340, expected = addiu;
    gpu_ws_set_angle_sites(&addr, &expected, 1);
    int out = -1;
    EXPECT_EQ(psx_ws_angle_site(0x80012340, addiu + 1, &out), 0);  // another instruction
    EXPECT_EQ(out, -1);
    EXPECT_EQ(psx_ws_angle_site(0x80012340, addiu, &out), 1);  // not widened: the immediate alone
    EXPECT_EQ(out, 512);
    native_wide_16_9();
    EXPECT_EQ(psx_ws_angle_site(0xA0012340, addiu, &out), 1);
    EXPECT_EQ(out, 604);
    WsDebugInfo d{};
    gpu_ws_get_debug(&d);
    EXPECT_EQ(d.angle_calls, 2u);
    EXPECT_EQ(d.angle_43_identity, 1u);
    EXPECT_EQ(d.angle_max_vanilla, 512);
    EXPECT_EQ(d.angle_max_widened, 604);
    EXPECT_EQ(d.margin, 53);  // native-wide culls widened even while the picture waits for gameplay
    EXPECT_EQ(d.presented_43, 1);
    EXPECT_EQ(d.nw_offset_x2, 0);
    gpu_ws_set_angle_sites(&addr, &expected, 1);  // installing again zeroes the counters
    gpu_ws_get_debug(&d);
    EXPECT_EQ(d.angle_calls, 0u);
    gpu_ws_get_debug(nullptr);
}

TEST_F(WsCull, SiteTablesMatchEverySegmentFormAndHoldSixtyFourEntries)
{
    using Setter = std::function<void(const uint32_t*, int)>;
    using Query = std::function<int(uint32_t)>;
    const uint32_t expected_word = 0x28A20140;
    struct Table {
        const char* name;
        Setter set;
        Query query;
    };
    const Table tables[] = {
        {"bias", [](const uint32_t* a, int n) { gpu_ws_set_explicit_cull_sites(a, n, nullptr, 0, nullptr, 0); },
         psx_ws_is_cull_bias_site},
        {"slti", [](const uint32_t* a, int n) { gpu_ws_set_explicit_cull_sites(nullptr, 0, a, n, nullptr, 0); },
         psx_ws_is_cull_slti_site},
        {"range", [](const uint32_t* a, int n) { gpu_ws_set_explicit_cull_sites(nullptr, 0, nullptr, 0, a, n); },
         psx_ws_is_cull_range_site},
        {"slti lower", gpu_ws_set_slti_lower_cull_sites, psx_ws_is_cull_slti_lower_site},
        {"negsub", gpu_ws_set_negsub_cull_sites, psx_ws_is_cull_negsub_site},
        {"vxrange", gpu_ws_set_vxrange_cull_sites, psx_ws_is_cull_vxrange_site},
        {"depth", gpu_ws_set_depth_cull_sites, psx_ws_is_cull_depth_site},
        {"plane nx", gpu_ws_set_plane_nx_sites, psx_ws_is_cull_plane_nx_site},
        {"xclip load", gpu_ws_set_xclip_load_sites, psx_ws_is_cull_xclip_load_site},
        {"keep",
         [=](const uint32_t* a, int n) {
             std::vector<uint32_t> e(size_t(n > 0 ? n : 0), expected_word);
             std::vector<int> r(e.size(), 1);
             gpu_ws_set_cull_keep_sites(a, e.data(), r.data(), n);
         },
         [=](uint32_t pc) { return psx_ws_cull_keep_site(pc, expected_word, 0, nullptr); }},
        {"angle",
         [=](const uint32_t* a, int n) {
             std::vector<uint32_t> e(size_t(n > 0 ? n : 0), expected_word);
             gpu_ws_set_angle_sites(a, e.data(), n);
         },
         [=](uint32_t pc) { return psx_ws_angle_site(pc, expected_word, nullptr); }},
        {"signed x bound",
         [=](const uint32_t* a, int n) {
             std::vector<uint32_t> e(size_t(n > 0 ? n : 0), expected_word);
             gpu_ws_set_signed_x_bound_sites(a, e.data(), n);
         },
         [=](uint32_t pc) { return psx_ws_is_signed_x_bound_site(pc, expected_word); }},
    };
    std::vector<uint32_t> sites;
    for (uint32_t i = 0; i < 65; ++i) {
        sites.push_back(0x80010000 + 4 * i);  // KSEG0 form
    }
    for (const Table& t : tables) {
        t.set(sites.data(), 65);
        EXPECT_EQ(t.query(0x80010000), 1) << t.name;
        EXPECT_EQ(t.query(0xA0010000), 1) << t.name << " (KSEG1)";
        EXPECT_EQ(t.query(0x00010000), 1) << t.name << " (physical)";
        EXPECT_EQ(t.query(0x8001000C), 1) << t.name;
        EXPECT_EQ(t.query(0x80010000 + 4 * 63), 1) << t.name << " (64th)";
        EXPECT_EQ(t.query(0x80010000 + 4 * 64), 0) << t.name << " (65th ignored)";
        EXPECT_EQ(t.query(0x80010002), 0) << t.name;
        t.set(sites.data() + 1, 0);
        EXPECT_EQ(t.query(0x80010004), 0) << t.name << " (emptied)";
        t.set(sites.data() + 1, -3);
        EXPECT_EQ(t.query(0x80010004), 0) << t.name << " (negative count)";
    }
    // The tables are apart: the second list of the explicit setter is not the first.
    gpu_ws_set_explicit_cull_sites(sites.data(), 1, sites.data() + 1, 1, sites.data() + 2, 1);
    EXPECT_EQ(psx_ws_is_cull_bias_site(0x80010004), 0);
    EXPECT_EQ(psx_ws_is_cull_slti_site(0x80010004), 1);
    EXPECT_EQ(psx_ws_is_cull_range_site(0x80010008), 1);
}

TEST_F(WsCull, KeepSitesForceTheirResultOnlyWhileWidened)
{
    const uint32_t addrs[] = {0x80020000, 0x80020010};
    const uint32_t expected[] = {0x0085102A, 0x0085102B};  // SLT, SLTU
    const int results[] = {5, 0};                          // any non-zero result is 1
    gpu_ws_set_cull_keep_sites(addrs, expected, results, 2);
    int out = -1;
    EXPECT_EQ(psx_ws_cull_keep_site(0x80020000, expected[0], 0, &out), 1);
    EXPECT_EQ(out, 0);  // margin 0: vanilla
    native_wide_16_9();
    EXPECT_EQ(psx_ws_cull_keep_site(0x80020000, expected[0], 0, &out), 1);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(psx_ws_cull_keep_site(0x00020010, expected[1], 1, &out), 1);
    EXPECT_EQ(out, 0);
    out = -1;
    EXPECT_EQ(psx_ws_cull_keep_site(0x80020010, expected[0], 1, &out), 0);  // other instruction
    EXPECT_EQ(out, -1);
}

TEST_F(WsCull, ScreenImmediatesKeepTheirDefaultsUntilAListIsGiven)
{
    EXPECT_EQ(psx_ws_is_cull_w_imm(320), 1);
    EXPECT_EQ(psx_ws_is_cull_w_imm(321), 1);
    EXPECT_EQ(psx_ws_is_cull_w_imm(256), 0);
    const int widths[] = {256, 1, 2, 3, 4, 5, 6, 7, 8};
    gpu_ws_set_cull_imms(widths, 9, nullptr, 5);  // heights untouched
    EXPECT_EQ(psx_ws_is_cull_w_imm(256), 1);
    EXPECT_EQ(psx_ws_is_cull_w_imm(7), 1);
    EXPECT_EQ(psx_ws_is_cull_w_imm(8), 0);  // beyond eight
    EXPECT_EQ(psx_ws_is_cull_w_imm(320), 0);
    const uint32_t words[] = {cull_slti(4, 256), cull_sltiu(5, 224)};
    EXPECT_EQ(psx_ws_func_has_screen_cull(words, 2), 1);
    gpu_ws_set_cull_imms(widths, 0, widths + 1, 1);  // an empty width list leaves the widths
    EXPECT_EQ(psx_ws_is_cull_w_imm(256), 1);
    EXPECT_EQ(psx_ws_func_has_screen_cull(words, 2), 0);  // the only height is now 1
    gpu_ws_set_auto_hooks(3, 0);
    EXPECT_EQ(psx_ws_auto_cull_on(), 1);
    EXPECT_EQ(gpu_impl::ws_auto_backdrop_on_cfg, 0);
}

TEST_F(WsCull, TheDetectorFindsScreenCullsAndTheirBranches)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        int has_cull;
    };
    const Case funcs[] = {
        {"width then height", {cull_slti(4, 320), CULL_NOP, cull_sltiu(5, 241)}, 1},
        {"height then width", {cull_sltiu(5, 224), cull_slti(4, 321)}, 1},
        {"width only", {cull_slti(4, 320), cull_slti(4, 320)}, 0},
        {"ADDIU with the immediates", {cull_i_type(9, 4, 2, 320), cull_i_type(9, 4, 2, 224)}, 0},
        {"negative immediate is not a width", {cull_slti(4, uint32_t(-320)), cull_slti(5, 224)}, 0},
        {"empty", {}, 0},
    };
    for (const Case& c : funcs) {
        EXPECT_EQ(psx_ws_func_has_screen_cull(c.words.data(), int(c.words.size())), c.has_cull) << c.what;
    }

    struct Branch {
        const char* what;
        std::vector<uint32_t> words;
        int index, match;
    };
    // x in $4, w in $5: addu $6,$4,$5 ; bltz $6 ; nop ; subu $7,$4,$5 ; nop ; sltiu $2,$7,320
    const Branch branches[] = {
        {"width test in the delay slot", {cull_bltz(4), cull_slti(4, 320)}, 0, 1},
        {"height test in the delay slot", {cull_bltz(4), cull_slti(4, 224)}, 0, 0},
        {"x + w, then x - w", {cull_addu(4, 5, 6), cull_bltz(6), CULL_NOP, cull_subu(4, 5, 7), CULL_NOP,
                               cull_sltiu(7, 320)}, 1, 1},
        {"x - w with swapped registers", {cull_addu(4, 5, 6), cull_bltz(6), cull_subu(5, 4, 7), cull_slti(7, 321)},
         1, 1},
        {"ADDU into another register", {cull_addu(4, 5, 8), cull_bltz(6), cull_subu(4, 5, 7), cull_slti(7, 320)},
         1, 0},
        {"SUBU of other registers", {cull_addu(4, 5, 6), cull_bltz(6), cull_subu(4, 9, 7), cull_slti(7, 320)},
         1, 0},
        {"SUBU too far", {cull_addu(4, 5, 6), cull_bltz(6), CULL_NOP, CULL_NOP, CULL_NOP, CULL_NOP,
                          cull_subu(4, 5, 7), cull_slti(7, 320)}, 1, 0},
        {"width test too far after SUBU", {cull_addu(4, 5, 6), cull_bltz(6), cull_subu(4, 5, 7), CULL_NOP, CULL_NOP,
                                           cull_slti(7, 320)}, 1, 0},
        {"BGEZ is not BLTZ", {cull_i_type(1, 4, 1, 8), cull_slti(4, 320)}, 0, 0},
        {"index past the end", {cull_bltz(4), cull_slti(4, 320)}, 2, 0},
        {"negative index", {cull_bltz(4), cull_slti(4, 320)}, -1, 0},
        {"width test cut off by the window", {cull_bltz(4), cull_slti(4, 320)}, 0, -1},
    };
    for (const Branch& b : branches) {
        const int count = b.match < 0 ? 1 : int(b.words.size());
        EXPECT_EQ(psx_ws_cull_bltz_at(b.words.data(), count, b.index), b.match < 0 ? 0 : b.match) << b.what;
    }
}

TEST_F(WsCull, TheDebugRecordTellsTheGameplayEvidence)
{
    constexpr uint32_t kStateWord = 0x80010100;
    struct Case {
        const char* what;
        std::function<void()> setup;
        int evidence;
    };
    const Case cases[] = {
        {"nothing seen", [] {}, 0},
        {"full 2D", [] { gpu_ws_set_full_2d(1); }, 1},
        {"a sprite tag two frames ago",
         [] {
             gpu_ws_configure(16, 9, WS_TEST_ANCHOR_ADDR, 0, 1);
             ws_tag(0x80040000, 0);
             ws_set_frame(102);
         },
         1},
        {"a sprite tag three frames ago",
         [] {
             gpu_ws_configure(16, 9, WS_TEST_ANCHOR_ADDR, 0, 1);
             ws_tag(0x80040000, 0);
             ws_set_frame(103);
         },
         0},
        {"the gameplay word says gameplay",
         [=] {
             const uint32_t values[] = {4, 9};
             gpu_ws_set_gameplay_state_gate(kStateWord, values, 2);
             psx_write_word(kStateWord, 9);
         },
         1},
        {"the gameplay word overrides full 2D",
         [=] {
             const uint32_t values[] = {4, 9};
             gpu_ws_set_full_2d(1);
             gpu_ws_set_gameplay_state_gate(kStateWord, values, 2);
             psx_write_word(kStateWord, 5);
         },
         0},
    };
    for (const Case& c : cases) {
        ws_start();
        c.setup();
        WsDebugInfo d{};
        gpu_ws_get_debug(&d);
        EXPECT_EQ(d.evidence, c.evidence) << c.what;
        EXPECT_EQ(d.ui_prepass_rank, -1) << c.what;
    }
}

}  // namespace
