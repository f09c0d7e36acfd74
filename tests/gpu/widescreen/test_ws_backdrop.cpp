// Backdrops: the X moved at configured store sites, the stretch of full-width backdrop quads, the
// automatic range-bound hook with its ring, and the renderers' per-primitive backdrop verdict.
#include <gtest/gtest.h>

#include <string>

#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_sites.h"
#include "tests/gpu/widescreen/ws_test_util.h"

using namespace gpu_impl;

namespace {

constexpr uint32_t BD_PACKET = 0x00030000;

class WsBackdrop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ws_start();
        gpu_ws_set_full_2d(1);
    }
    void TearDown() override { ws_finish(); }

    // Cuts the text to the returned length. The buffer is static to keep 200000 bytes off the
    // stack; a full ring of 512 records needs less than half of it.
    static std::string ring_json()
    {
        static char buf[200000];
        const int n = psx_ws_backdrop_ring_json(buf, sizeof buf);
        return std::string(buf, size_t(n));
    }
};

TEST_F(WsBackdrop, AStoredXIsStretchedOrSquashedAboutTheDisplayCentre)
{
    struct Case {
        int mode, x, moved;
    };
    // The offset from the centre, 160, is scaled by 4/3 in mode 2 and by 3/4 in mode 1, then
    // truncated toward zero: 0 gives 160 - 213 = -53, or 160 - 120 = 40. X is the low 16 bits,
    // signed: 0x1FFFF is -1, giving 160 - 214 = -54.
    const Case cases[] = {{2, 0, -53}, {2, 320, 373}, {2, 160, 160}, {2, 100, 80},  {1, 0, 40},
                          {1, 320, 280}, {1, 160, 160}, {0, 0, 0},   {0, 320, 320}, {2, 0x1FFFF, -54}};
    for (const Case& c : cases) {
        gpu_ws_configure(16, 9, 0, 0, c.mode);
        EXPECT_EQ(psx_ws_backdrop_x(c.x), c.moved) << "mode " << c.mode << ", x " << c.x;
    }
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_full_2d(0);  // no gameplay evidence: the frame is presented 4:3
    EXPECT_EQ(psx_ws_backdrop_x(0), 0);
}

TEST_F(WsBackdrop, SitesMatchInAnySegmentAndAreCappedAtSixteen)
{
    // The last two addresses are 0x8001003C and 0x80010040. Matching ignores the segment bits, so
    // the forms 0xA001003C and 0x00010040 test the sixteenth and the seventeenth.
    uint32_t sites[17];
    for (uint32_t i = 0; i < 17; ++i) {
        sites[i] = 0x80010000 + 4 * i;
    }
    psx_ws_set_backdrop_sites(sites, 17);
    EXPECT_EQ(psx_ws_is_backdrop_site(0x80010000), 1);
    EXPECT_EQ(psx_ws_is_backdrop_site(0xA001003C), 1) << "KSEG1 form of the sixteenth";
    EXPECT_EQ(psx_ws_is_backdrop_site(0x00010040), 0) << "the seventeenth was cut";
    psx_ws_set_backdrop_sites(sites, 0);
    EXPECT_EQ(psx_ws_is_backdrop_site(0x80010000), 0);
}

TEST_F(WsBackdrop, OnlyTallFullWidthQuadsAreStretched)
{
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_nw_backdrop(1);
    struct Case {
        const char* what;
        int xs[4], ys[4];
        int stretched_left;
    };
    // Each x must lie within 24 of a display edge and the height must reach 64: 20 and 300 pass,
    // and 20 becomes 160 - 186 = -26, while 30 fails. The last quad spans the full width, but its
    // vertex at 160 is near neither edge.
    const Case cases[] = {
        {"63 high", {0, 320, 0, 320}, {10, 10, 73, 73}, 0},
        {"64 high", {0, 320, 0, 320}, {10, 10, 74, 74}, -53},
        {"within 24 of the edges", {20, 300, 20, 300}, {0, 0, 100, 100}, -26},
        {"too narrow", {30, 300, 30, 300}, {0, 0, 100, 100}, 30},
        {"a vertex in the middle", {0, 320, 160, 320}, {0, 0, 100, 100}, 0},
    };
    for (const Case& c : cases) {
        int xs[4] = {c.xs[0], c.xs[1], c.xs[2], c.xs[3]}, ys[4] = {c.ys[0], c.ys[1], c.ys[2], c.ys[3]};
        ws_nw_backdrop_stretch_quad(xs, ys);
        EXPECT_EQ(xs[0], c.stretched_left) << c.what;
    }
    gpu_ws_set_nw_backdrop(0);
    int xs[4] = {0, 320, 0, 320}, ys[4] = {0, 0, 100, 100};
    ws_nw_backdrop_stretch_quad(xs, ys);
    EXPECT_EQ(xs[0], 0) << "switched off";
}

TEST_F(WsBackdrop, TheRangeBoundHookFollowsTheMarginAndRingsWhatItDid)
{
    gpu_ws_configure(16, 9, 0, 0, 2);
    EXPECT_EQ(psx_ws_backdrop_value(100, 1, 8), 100);
    EXPECT_EQ(psx_ws_backdrop_preload(), 0) << "automatic backdrops off";
    gpu_ws_set_auto_hooks(0, 1);
    EXPECT_EQ(psx_ws_backdrop_preload(), 1);
    struct Case {
        int margin, upper, result;
    };
    // A margin of 6 moves an upper bound up and a lower one down: 106 and 94. A margin of -1 opens
    // the range, to 0x7FFF above or 0 below.
    for (const Case& c : {Case{0, 1, 100}, Case{6, 1, 106}, Case{6, 0, 94}, Case{-1, 1, 0x7FFF}, Case{-1, 0, 0}}) {
        g_ws_bd_margin = c.margin;
        EXPECT_EQ(psx_ws_backdrop_value(100, c.upper, -8), c.result) << c.margin << " " << c.upper;
    }
    g_ws_bd_from_interp = 1;
    EXPECT_EQ(psx_ws_backdrop_value(100, 1, 8), 0x7FFF);
    EXPECT_EQ(g_ws_bd_from_interp, 0) << "the hook clears the interpreter's flag";
    const std::string json = ring_json();
    // rfind from position 0 tests for a prefix. Of the seven calls above, five left a record.
    EXPECT_EQ(json.rfind("\"seq\":5,\"n\":5,\"ents\":[{\"f\":100,\"pc\":\"00000000\",\"k\":2,\"wc\":8,\"o\":100,\"fin\":100,"
                         "\"ext\":0,\"cam\":0,\"cnt\":0,\"base\":\"00000000\",\"dl\":\"00000000\"},",
                         0),
              0u)
        << json;
    EXPECT_EQ(json.back(), ']');
    gpu_ws_configure(16, 9, 0, 0, 1);
    EXPECT_EQ(psx_ws_backdrop_value(100, 1, 8), 100) << "only in native-wide mode";
}

TEST_F(WsBackdrop, TheRingKeepsTheLast512RecordsOldestFirst)
{
    // Three more than the ring holds, so records 0 to 2 are overwritten: the oldest left is 3 at
    // 8001000c, the newest 514 at 0x80010000 + 2056 = 80010808.
    for (int i = 0; i < 515; ++i) {
        psx_ws_backdrop_ring_note(0x80010000u + 4u * uint32_t(i), 1, 2, i, -i, 3, 4, 5, 0x80020000, 0x80030000);
    }
    const std::string json = ring_json();
    EXPECT_EQ(json.rfind("\"seq\":515,\"n\":512,\"ents\":[{\"f\":100,\"pc\":\"8001000c\",\"k\":1,\"wc\":2,\"o\":3,"
                         "\"fin\":-3,\"ext\":3,\"cam\":4,\"cnt\":5,\"base\":\"80020000\",\"dl\":\"80030000\"}",
                         0),
              0u)
        << json.substr(0, 300);
    EXPECT_NE(json.find("\"pc\":\"80010808\""), std::string::npos) << "the newest";
    // A record without enough room is left out whole, not cut short.
    char small[220];
    const int n = psx_ws_backdrop_ring_json(small, sizeof small);
    EXPECT_EQ(std::string(small, size_t(n)).find("\"ents\":[{"), std::string::npos) << "no room for a record";
}

TEST_F(WsBackdrop, ThePhaseRuleEndsTheBackdropAtTheFirstShadedPolygon)
{
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_nw_phase_backdrop(1);
    ws_draw_area(0, 0, 1023, 511);
    ws_gp0_from(BD_PACKET, {0x20000000, ws_xy(0, 0), ws_xy(5, 0), ws_xy(0, 5)});
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 1) << "first of the frame";
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 1);
    // GP0 20h is a flat triangle and 30h a shaded one, with a colour word before each later
    // vertex; the shaded one ends the phase until the frame number changes.
    ws_gp0_from(BD_PACKET, {0x30000000, ws_xy(0, 0), 0, ws_xy(5, 0), 0, ws_xy(0, 5)});
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 0) << "after a shaded polygon";
    ws_set_frame(101);
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 1) << "a new frame starts a new phase";
}

TEST_F(WsBackdrop, TheVerdictFollowsTagsEdgesAndTheDebugSelection)
{
    gpu_ws_configure(16, 9, WS_TEST_ANCHOR_ADDR, 0, 2);
    ws_draw_area(0, 0, 1023, 511);
    ws_gp0_from(BD_PACKET + 4, {0x7C000000, ws_xy(10, 10), 0});
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 0);
    // The tag goes on the packet's first word, 4 bytes below the command's address, and is looked
    // up when the verdict is asked, not when the sprite is sent.
    ws_tag(BD_PACKET, 0);
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 1) << "a tagged sprite belongs to the backdrop layer";
    ws_gp0({0x7C000000, ws_xy(10, 10), 0});
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 0) << "the CPU's command carries no tag";

    gpu_ws_set_nw_textured_edges(1, 250);
    EXPECT_EQ(g_ws_tex_edge_pct, 250);
    // An untagged textured triangle gets 2, the verdict of the textured-edge rule, so it can be
    // told from a tag's 1.
    ws_gp0_from(BD_PACKET + 0x100, {0x24000000, ws_xy(0, 0), 0, ws_xy(5, 0), 0, ws_xy(0, 5), 0});
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 2);

    g_dbg_mode = 8;  // untextured commands only
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 0);
    g_dbg_mode = 6;  // textured
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 1);
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 1);
    // The two queries in mode 6 are the matches; the one in mode 8 does not count. The source
    // range goes back further, to the sprite sent before a debug mode was set. Taking the snapshot
    // restarts the count.
    psx_ws_dbg_gate_frame_snapshot();
    EXPECT_EQ(g_dbg_match_n, 2);
    EXPECT_EQ(g_dbg_match_tagged, 0);
    EXPECT_EQ(g_bdg_src_lo, BD_PACKET + 4);
    EXPECT_EQ(g_bdg_src_hi, BD_PACKET + 0x100);
    psx_ws_dbg_gate_frame_snapshot();
    EXPECT_EQ(g_dbg_match_n, 0);
}

}  // namespace
