// Two-dimensional elements: sprite tags and their freshness, the squash about an anchor in the
// X-squash mode, and the native-wide shift of HUD elements to the edges of the wide picture.
#include <gtest/gtest.h>

#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws.h"
#include "tests/gpu/widescreen/ws_test_util.h"

using namespace gpu_impl;

namespace {

constexpr uint32_t SPRITE_PACKET = 0x00020000;  // header word; the command follows it
constexpr uint32_t SPRITE_TEX = 5u << 8 | 4u;

class WsSprites : public ::testing::Test {
protected:
    void SetUp() override
    {
        ws_start();
        gpu_ws_set_full_2d(1);
        ws_draw_area(0, 0, 1023, 511);
    }
    void TearDown() override { ws_finish(); }

    // A 16 x 16 textured sprite at x from the packet's command word.
    static void sprite_from(uint32_t packet, int x)
    {
        g_ws_records.clear();
        ws_gp0_from(packet + 4, {0x7C000000, ws_xy(x, 20), SPRITE_TEX});
    }
    static bool tagged_at(uint32_t command_addr)
    {
        ws_gp0_from(command_addr, {0x00000000});
        return psx_ws_prim_is_tagged() != 0;
    }
    static std::vector<WsRecord> sprites() { return ws_records({WS_REC_TEX_RECT, WS_REC_TEX_RECT_SCALED}); }
};

TEST_F(WsSprites, ATagStaysFreshForTwoFrames)
{
    gpu_ws_configure(16, 9, WS_TEST_ANCHOR_ADDR, 0, 1);
    ws_tag(SPRITE_PACKET, 0);
    const std::vector<WsRecord> squashed = {{WS_REC_TEX_RECT_SCALED, {75, 20, 12, 16, 4, 20}}};
    const std::vector<WsRecord> plain = {{WS_REC_TEX_RECT, {100, 20, 16, 16}}};
    struct Case {
        uint32_t frame;
        const std::vector<WsRecord>& drawn;
    };
    for (const Case& c : {Case{100, squashed}, Case{102, squashed}, Case{103, plain}}) {
        ws_set_frame(c.frame);
        sprite_from(SPRITE_PACKET, 100);
        EXPECT_EQ(sprites(), c.drawn) << "frame " << c.frame;
    }
    ws_set_frame(104);
    ws_tag(SPRITE_PACKET + 4, -40);  // a tag keyed by the command word itself
    sprite_from(SPRITE_PACKET, 100);
    EXPECT_EQ(sprites(), (std::vector<WsRecord>{{WS_REC_TEX_RECT_SCALED, {65, 20, 12, 16, 4, 20}}}));
    ws_gp0_from(SPRITE_PACKET + 4, {0x00000000});
    EXPECT_EQ(psx_ws_prim_is_tagged(), 1);
    gpu_ws_configure(4, 3, WS_TEST_ANCHOR_ADDR, 0, 0);
    EXPECT_EQ(psx_ws_prim_is_tagged(), 0) << "nothing is tagged in mode 0";
}

TEST_F(WsSprites, ACommandTheCpuDeliversIsNeverTagged)
{
    gpu_ws_configure(16, 9, WS_TEST_ANCHOR_ADDR, 0, 1);
    // The port's address masked like a RAM address would name these packets.
    ws_tag(0x00001810, 0);
    ws_tag(0x0000180C, 0);
    g_ws_records.clear();
    ws_gp0({0x7C000000, ws_xy(100, 20), SPRITE_TEX});
    EXPECT_EQ(sprites(), (std::vector<WsRecord>{{WS_REC_TEX_RECT, {100, 20, 16, 16}}}));
    EXPECT_EQ(psx_ws_prim_is_tagged(), 0);

    gpu_reset_state(0);  // no source known until the bus or DMA names one
    ws_tag(SPRITE_PACKET, 0);
    gpu_write_gp0(0x00000000);
    EXPECT_EQ(psx_ws_prim_is_tagged(), 0);
}

TEST_F(WsSprites, ANinthCollidingPacketTakesTheHomeSlotWhileAllAreFresh)
{
    gpu_ws_configure(16, 9, WS_TEST_ANCHOR_ADDR, 0, 1);
    constexpr uint32_t STRIDE = 0x4000;  // the same home slot
    for (uint32_t i = 0; i < 9; ++i) {
        ws_tag(SPRITE_PACKET + i * STRIDE, 0);
    }
    EXPECT_FALSE(tagged_at(SPRITE_PACKET + 4)) << "the home slot's tag was replaced";
    for (uint32_t i = 1; i < 9; ++i) {
        EXPECT_TRUE(tagged_at(SPRITE_PACKET + i * STRIDE + 4)) << i;
    }
    ws_set_frame(103);  // all stale: the last stale probe slot is reused, and the rest still match nothing
    ws_tag(SPRITE_PACKET + 9 * STRIDE, 0);
    EXPECT_TRUE(tagged_at(SPRITE_PACKET + 9 * STRIDE + 4));
    EXPECT_FALSE(tagged_at(SPRITE_PACKET + 1 * STRIDE + 4));
}

TEST_F(WsSprites, SquashAboutAnAnchorRoundsHalvesAwayFromZero)
{
    gpu_ws_configure(16, 9, 0, 0, 1);
    struct Case {
        int anchor, x, squashed;
    };
    for (const Case& c : {Case{0, 100, 75}, Case{0, -3, -2}, Case{0, -2, -2}, Case{0, 2, 2}, Case{50, 47, 48},
                          Case{320, 300, 305}}) {
        EXPECT_EQ(ws_squash_x(c.anchor, c.x), c.squashed) << c.anchor << ", " << c.x;
    }
    struct Width {
        int w, squashed;
    };
    for (const Width& c : {Width{16, 12}, Width{8, 6}, Width{1, 1}, Width{0, 1}}) {
        EXPECT_EQ(ws_squash_w(c.w), c.squashed) << c.w;
    }
}

TEST_F(WsSprites, HudSpritesAreSquashedAboutTheirThirdOfTheScreen)
{
    gpu_ws_configure(16, 9, 0, 1, 1);
    struct Case {
        const char* what;
        int x, drawn_x;
    };
    const Case cases[] = {
        {"left third: about 0", 40, 30},
        {"middle third: about 160", 152, 154},
        {"right third: about 320", 300, 305},
    };
    for (const Case& c : cases) {
        g_ws_records.clear();
        ws_gp0({0x74000000, ws_xy(c.x, 20), SPRITE_TEX});  // 8 x 8
        EXPECT_EQ(sprites(), (std::vector<WsRecord>{{WS_REC_TEX_RECT_SCALED, {c.drawn_x, 20, 6, 8, 4, 12}}}))
            << c.what;
    }
    gpu_ws_configure(16, 9, 0, 0, 1);
    g_ws_records.clear();
    ws_gp0({0x74000000, ws_xy(40, 20), SPRITE_TEX});
    EXPECT_EQ(sprites(), (std::vector<WsRecord>{{WS_REC_TEX_RECT, {40, 20, 8, 8}}})) << "HUD squash off";
}

TEST_F(WsSprites, TheThirdsOfAViewport)
{
    struct Case {
        int x, w, viewport, third;
    };
    const Case cases[] = {
        {0, 16, 320, 0},   {150, 20, 320, 1}, {300, 16, 320, 2},
        {100, 56, 384, 1},  // centre exactly at W/3
        {228, 56, 384, 1},  // centre exactly at 2W/3
        {99, 56, 384, 0},   {229, 56, 384, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ws_third(c.x, c.w, c.viewport), c.third) << c.x << " + " << c.w << " of " << c.viewport;
    }
}

TEST_F(WsSprites, HudElementsMoveOutToTheEdgesOfTheWidePicture)
{
    constexpr uint32_t HUD_LO = 0x00030000, HUD_HI = 0x00030100;
    struct Case {
        const char* what;
        bool corners, tag_rects, tagged;
        uint32_t command_addr;
        int x, drawn_x;
    };
    const Case cases[] = {
        {"outside the HUD range", false, false, false, HUD_HI, 0, 0},
        {"in the HUD range, left third", false, false, false, HUD_LO + 0x10, 0, -53},
        {"in the HUD range, right third", false, false, false, HUD_LO + 0x10, 300, 353},
        {"in the HUD range, middle third", false, false, false, HUD_LO + 0x10, 150, 150},
        {"every primitive a HUD candidate", true, false, false, 0x00050000, 0, -53},
        {"a tagged packet keeps its place", true, false, true, 0x00050004, 0, 0},
        {"unless tagged packets shift too", true, true, true, 0x00050004, 0, -53},
    };
    for (const Case& c : cases) {
        ws_start();
        gpu_ws_set_full_2d(1);
        gpu_ws_configure(16, 9, WS_TEST_ANCHOR_ADDR, 0, 2);
        gpu_ws_set_nw_hud_corners(c.corners);
        EXPECT_EQ(gpu_ws_set_nw_hud_tag_rects(c.tag_rects ? 5 : 0), c.tag_rects ? 1 : 0);
        gpu_ws_set_nw_left_hud_packet_range(0x80000000 | HUD_LO, 0xA0000000 | HUD_HI);
        if (c.tagged) {
            ws_tag(c.command_addr - 4, 0);
        }
        g_ws_records.clear();
        ws_gp0_from(c.command_addr, {0x70000000 | 0xFFFFFF, ws_xy(c.x, 20)});  // flat 8 x 8
        EXPECT_EQ(ws_records({WS_REC_RECT}), (std::vector<WsRecord>{{WS_REC_RECT, {c.drawn_x, 20, 8, 8, 0x7FFF}}}))
            << c.what;
    }
    gpu_ws_set_nw_left_hud_packet_range(HUD_LO, HUD_LO);
    gpu_ws_set_nw_hud_corners(0);
    EXPECT_EQ(ws_nw_hud_shift(0, 16), 0) << "an empty range and no corners";
}

}  // namespace
