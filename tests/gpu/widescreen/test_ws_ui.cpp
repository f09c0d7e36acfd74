// Automatic UI recognition: the ordering-table prepass (which slot it keeps, what it refuses, how
// it survives a list that never ends), the grouping of UI elements and their anchors, and the
// squash of each recognised command about its element's anchor while the list executes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_ui.h"
#include "runtime/core/memory.h"
#include "tests/gpu/widescreen/ws_test_util.h"

using namespace gpu_impl;

namespace {

constexpr uint32_t UI_LIST = 0x80040000;
constexpr uint32_t UI_CLUT = 7u << 16;  // palette in the upper half of the texture word

// An ordering table in RAM: each node's payload in order, nodes one after another from UI_LIST.
// -> the RAM address of every node's first payload word.
std::vector<uint32_t> ui_put_list(const std::vector<std::vector<uint32_t>>& nodes)
{
    std::vector<uint32_t> first_words;
    uint32_t at = UI_LIST;
    for (size_t i = 0; i < nodes.size(); ++i) {
        // A link holds the low 24 address bits of the next node, which lies past this header and
        // its payload: an empty first node at 0x80040000 links to 0x040004. The last node carries
        // the end marker 0xFFFFFF.
        const uint32_t next = i + 1 < nodes.size() ? ((at + 4 + 4 * uint32_t(nodes[i].size())) & 0xFFFFFF) : 0xFFFFFF;
        const uint32_t header = uint32_t(nodes[i].size()) << 24 | next;
        std::memcpy(memory_get_ram_ptr() + (at & 0x1FFFFF), &header, 4);
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!nodes[i].empty()) {
            std::memcpy(memory_get_ram_ptr() + ((at + 4) & 0x1FFFFF), nodes[i].data(), nodes[i].size() * 4);
        }
        // For an empty node this address already lies past the node; it is stored so that the
        // result has the same indexes as the input.
        first_words.push_back(at + 4);
        at += 4 + 4 * uint32_t(nodes[i].size());
    }
    return first_words;
}

// An 8 x 8 textured sprite (three words).
std::vector<uint32_t> ui_digit(int x, int y, uint32_t clut = UI_CLUT)
{
    return {0x74000000, ws_xy(x, y), clut};
}

std::vector<uint32_t> ui_join(std::initializer_list<std::vector<uint32_t>> parts)
{
    std::vector<uint32_t> all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// The columns come before the rows: x and w, then y and h.
WsUiGroupRecord ui_rec(int key, int x, int w, int y, int h) { return {key, x, w, y, h, 0, 0}; }

int ui_anchor_at(uint32_t src)
{
    // -1 reports a missing entry and cannot be confused with the anchors used here, which are 0,
    // 160 and 320.
    int anchor = -1;
    return gpu_ws_ui_entry_anchor(src, &anchor) ? anchor : -1;
}

class WsUi : public ::testing::Test {
protected:
    void SetUp() override
    {
        ws_start();
        std::memset(memory_get_ram_ptr() + (UI_LIST & 0x1FFFFF), 0, 0x10000);
        gpu_ws_set_full_2d(1);
        gpu_ws_configure(16, 9, 0, 0, 1);  // squash 3:4
        gpu_ws_set_auto_ui_squash(1);
        // Opens the whole 1024 x 512 VRAM, so the draw area does not clip the sprites.
        ws_draw_area(0, 0, 1023, 511);
    }
    void TearDown() override
    {
        std::memset(memory_get_ram_ptr() + (UI_LIST & 0x1FFFFF), 0, 0x10000);
        ws_finish();
    }
};

TEST_F(WsUi, GroupingJoinsNeighboursByGapKeyAndDrawingOrder)
{
    constexpr int KEY_A = 11, KEY_B = 22;
    struct Case {
        const char* what;
        WsUiGroupRecord a, b;
        bool joined;
    };
    // The first record ends at column 48 in the narrow cases: 68 leaves a gap of 20 and 72 one of
    // 24, which join, while 73 leaves 25 and 78 leaves 30, which do not. Its rows end at 108, so
    // under another key row 112 is 4 below and joins, but 113 is 5 below and does not. With one
    // key and shared columns the rows may be far apart.
    const Case cases[] = {
        {"same key, 20 pixels apart", ui_rec(KEY_A, 40, 8, 100, 8), ui_rec(KEY_A, 68, 8, 100, 8), true},
        {"same key, 30 pixels apart", ui_rec(KEY_A, 40, 8, 100, 8), ui_rec(KEY_A, 78, 8, 100, 8), false},
        {"other keys, consecutive, close", ui_rec(KEY_A, 40, 8, 100, 8), ui_rec(KEY_B, 72, 8, 104, 8), true},
        {"other keys, 5 pixels lower", ui_rec(KEY_A, 40, 8, 100, 8), ui_rec(KEY_B, 72, 8, 113, 8), false},
        {"other keys, 25 pixels apart", ui_rec(KEY_A, 40, 8, 100, 8), ui_rec(KEY_B, 73, 8, 100, 8), false},
        {"overlapping columns, 4 pixels apart", ui_rec(KEY_A, 40, 30, 100, 8), ui_rec(KEY_B, 50, 8, 112, 8), true},
        {"overlapping columns far apart, same key", ui_rec(KEY_A, 40, 30, 10, 8), ui_rec(KEY_A, 50, 8, 200, 8), true},
    };
    for (const Case& c : cases) {
        WsUiGroupRecord r[2] = {c.a, c.b};
        ws_ui_group_assign(r, 2, 320, 0);
        EXPECT_EQ(r[1].root == r[0].root, c.joined) << c.what;
    }
    // Other keys join only when consecutive in drawing order.
    WsUiGroupRecord apart[3] = {ui_rec(KEY_A, 40, 8, 100, 8), ui_rec(KEY_A, 200, 8, 10, 8), ui_rec(KEY_B, 60, 8, 100, 8)};
    ws_ui_group_assign(apart, 3, 320, 0);
    // By position alone the third record would join the first, as 60 - 48 is only 12 pixels; the
    // record drawn between them prevents it.
    EXPECT_NE(apart[2].root, apart[0].root);
}

TEST_F(WsUi, AGroupIsAnchoredByTheThirdItsWholeExtentLiesIn)
{
    // A box in the middle third, and a digit inside it that alone would sit right.
    WsUiGroupRecord r[3] = {ui_rec(5, 150, 100, 20, 30), ui_rec(6, 240, 8, 30, 8), ui_rec(7, 290, 20, 200, 8)};
    // The thirds of 320 end near 107 and 213. The box spans 150 to 250 with its middle at 200, so
    // its group takes 160; the digit alone, around 244, would take 320.
    ws_ui_group_assign(r, 3, 320, 0);
    EXPECT_EQ(r[0].anchor, 160);
    EXPECT_EQ(r[1].anchor, 160) << "the digit follows its box";
    EXPECT_EQ(r[1].root, 0);
    EXPECT_EQ(r[2].anchor, 320);
    EXPECT_EQ(r[2].root, 2);
    EXPECT_EQ(ws_ui_anchor_for_bounds(0, 20, 320), 0);
    // The midpoint 110 decides, not the left edge 100, which is still in the first third.
    EXPECT_EQ(ws_ui_anchor_for_bounds(100, 20, 320), 160);

    WsUiGroupRecord dense[2] = {ui_rec(1, 0, 8, 0, 8), ui_rec(1, 300, 8, 0, 8)};
    // With the dense flag set, both records stay their own roots and take the screen centre,
    // although they lie at opposite edges and share a key.
    ws_ui_group_assign(dense, 2, 320, 1);
    EXPECT_EQ(dense[0].anchor, 160);
    EXPECT_EQ(dense[1].anchor, 160);
    EXPECT_EQ(dense[1].root, 1);
}

TEST_F(WsUi, TheListsLastSlotIsSquashedAboutItsGroupsAnchor)
{
    // Slot 0 holds a digit that a deeper slot outranks; slot 1 holds two digits in the right third.
    const auto at = ui_put_list({{}, ui_digit(20, 50), {}, ui_join({ui_digit(250, 100), ui_digit(278, 100)})});
    // Empty nodes number the slots from 0. The prepass keeps the entries of slot 1, the last one,
    // and drops the digit in slot 0 under reason 5.
    gpu_ws_prepass_linked_list(UI_LIST);
    EXPECT_EQ(gpu_ws_ui_prepass_count(), 2);
    EXPECT_EQ(gpu_ws_ui_prepass_rank(), 1);
    EXPECT_EQ(gpu_ws_ui_reject_count(5), 1u) << "rank";
    EXPECT_EQ(ui_anchor_at(at[3]), 320);
    // Entries are looked up by the address of their command word; the second digit starts three
    // words, 12 bytes, after the first.
    EXPECT_EQ(ui_anchor_at(at[3] + 12), 320);
    EXPECT_EQ(ui_anchor_at(at[1]), -1);

    g_ws_records.clear();
    ws_gp0_from(at[3], {0x74000000, ws_xy(250, 100), UI_CLUT});
    ws_gp0_from(at[1], {0x74000000, ws_xy(20, 50), UI_CLUT});
    ws_gp0({0x74000000, ws_xy(250, 100), UI_CLUT});  // the CPU's copy finds no entry
    const std::vector<WsRecord> drawn = ws_records({WS_REC_TEX_RECT, WS_REC_TEX_RECT_SCALED});
    ASSERT_EQ(drawn.size(), 3u);
    EXPECT_EQ(drawn[0].kind, WS_REC_TEX_RECT_SCALED);
    // Squashed by 3/4 about 320: 320 + (250 - 320) * 3 / 4 = 267.5, cut to 267, and the width is 8
    // * 3 / 4 = 6. The texture columns that follow in the record are not compared.
    EXPECT_EQ((std::vector<int>(drawn[0].args.begin(), drawn[0].args.begin() + 4)), (std::vector<int>{267, 100, 6, 8}));
    EXPECT_EQ(drawn[1], (WsRecord{WS_REC_TEX_RECT, {20, 50, 8, 8}}));
    EXPECT_EQ(drawn[2], (WsRecord{WS_REC_TEX_RECT, {250, 100, 8, 8}}));
    EXPECT_EQ(gpu_ws_auto_ui_transform_count(), 1u);
}

TEST_F(WsUi, PayloadBeforeTheFirstEmptyNodeIsIgnored)
{
    ui_put_list({ui_digit(250, 100), {}});
    gpu_ws_prepass_linked_list(UI_LIST);
    // Slots begin with the first empty node, so the digit belongs to none, and the slot opened by
    // the second node holds nothing.
    EXPECT_EQ(gpu_ws_ui_prepass_count(), 0);
    EXPECT_EQ(gpu_ws_ui_prepass_rank(), -1);
}

TEST_F(WsUi, ALoopingOrStrayListEndsWithNothingKept)
{
    // Two nodes pointing at each other, the second with a digit in it.
    const uint32_t a = UI_LIST, b = UI_LIST + 0x100;
    const uint32_t words[] = {0x00000000u | (b & 0xFFFFFF), 3u << 24 | (a & 0xFFFFFF), 0x74000000, ws_xy(250, 100),
                              UI_CLUT};
    std::memcpy(memory_get_ram_ptr() + (a & 0x1FFFFF), &words[0], 4);
    std::memcpy(memory_get_ram_ptr() + (b & 0x1FFFFF), &words[1], 16);
    // Each round passes the empty node and the digit again without meeting an end marker, so the
    // walk has to stop by itself and discard what it gathered.
    gpu_ws_prepass_linked_list(a);
    EXPECT_EQ(gpu_ws_ui_prepass_count(), 0);

    // A node pointing into an unused part of the address space (which reads as RAM, all zero:
    // node 0 then points at itself).
    const uint32_t stray = 0x00F12340;
    // The zero top byte makes this an empty node; the low 24 bits are its link.
    std::memcpy(memory_get_ram_ptr() + (a & 0x1FFFFF), &stray, 4);
    gpu_ws_prepass_linked_list(a);
    EXPECT_EQ(gpu_ws_ui_prepass_count(), 0);
}

TEST_F(WsUi, ThirtyTwoEntriesAreDenseUnlessTheGteShowsGameplay)
{
    std::vector<uint32_t> payload;
    for (int i = 0; i < 32; ++i) {
        const auto d = ui_digit(10 * (i % 16), 30 * (i / 16));  // two rows in the left third
        payload.insert(payload.end(), d.begin(), d.end());
    }
    const auto at = ui_put_list({{}, payload});
    gpu_ws_prepass_linked_list(UI_LIST);
    ASSERT_EQ(gpu_ws_ui_prepass_count(), 32);
    EXPECT_EQ(gpu_ws_auto_ui_dense(), 1);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(ui_anchor_at(at[1] + 12 * uint32_t(i)), 160) << i;
    }
    gpu_ws_set_gte_game_mode(1);
    // Anchors are decided during the prepass, so it must run again for the new mode to show. The
    // digits then form one group from column 0 to 158 with its middle at 79, in the left third.
    gpu_ws_prepass_linked_list(UI_LIST);
    EXPECT_EQ(gpu_ws_auto_ui_dense(), 0);
    EXPECT_EQ(ui_anchor_at(at[1]), 0) << "grouped normally: one row from the left edge";
}

TEST_F(WsUi, RefusedCommandsAreCountedAndLeftAlone)
{
    const std::vector<uint32_t> full = {0x64000000, ws_xy(0, 0), UI_CLUT, 240u << 16 | 320u};
    const std::vector<uint32_t> slanted = {0x2C000000, ws_xy(10, 10), UI_CLUT, ws_xy(30, 12), 0, ws_xy(10, 30), 0,
                                           ws_xy(30, 30), 0};
    const std::vector<uint32_t> flat_tri = {0x20000000, ws_xy(0, 0), ws_xy(5, 0), ws_xy(0, 5)};
    const std::vector<uint32_t> empty_rect = {0x64000000, ws_xy(10, 10), UI_CLUT, 0};
    // All four share one slot, so each is refused for its own shape and not for its rank. A
    // refused packet must still be skipped by its full length (4, 9, 4 and 4 words), or the next
    // command word would be misread.
    const auto at = ui_put_list({{}, ui_join({full, slanted, flat_tri, empty_rect})});
    gpu_ws_prepass_linked_list(UI_LIST);
    EXPECT_EQ(gpu_ws_ui_prepass_count(), 0);
    EXPECT_EQ(gpu_ws_ui_reject_count(3), 1u) << "too_big";
    EXPECT_EQ(gpu_ws_ui_reject_count(1), 1u) << "not_axis";
    EXPECT_EQ(gpu_ws_ui_reject_count(0), 1u) << "opcode";
    EXPECT_EQ(gpu_ws_ui_reject_count(2), 1u) << "degenerate";

    g_ws_records.clear();
    ws_gp0_from(at[1], {full[0], full[1], full[2], full[3]});
    EXPECT_EQ(ws_records({WS_REC_TEX_RECT, WS_REC_TEX_RECT_SCALED}),
              (std::vector<WsRecord>{{WS_REC_TEX_RECT, {0, 0, 320, 240}}}));
}

TEST_F(WsUi, NothingIsCollectedWhileTheSquashIsOff)
{
    ui_put_list({{}, ui_digit(250, 100)});
    gpu_ws_configure(16, 9, 0, 0, 2);  // native-wide: no squash
    gpu_ws_prepass_linked_list(UI_LIST);
    EXPECT_EQ(gpu_ws_ui_prepass_count(), 0);
    // Squash mode returns, so only the automatic switch is off in the second pass.
    gpu_ws_configure(16, 9, 0, 0, 1);
    gpu_ws_set_auto_ui_squash(0);
    gpu_ws_prepass_linked_list(UI_LIST);
    EXPECT_EQ(gpu_ws_ui_prepass_count(), 0);
}

TEST_F(WsUi, DepthSlotsCountEmptyNodesOfTheWalk)
{
    EXPECT_EQ(gpu_ws_ot_rank(), 0xFFFF);
    // 0xFFFF stands for no slot: outside a walk and before its first empty node. The two empty
    // nodes below give 0 and then 1, and a node with payload keeps the current number.
    gpu_ws_begin_linked_list();
    gpu_set_gp0_linked_list_node(0x1000, 4);
    EXPECT_EQ(gpu_ws_ot_rank(), 0xFFFF) << "a node with payload leaves the slot";
    gpu_set_gp0_linked_list_node(0x1010, 0);
    gpu_set_gp0_linked_list_node(0x1014, 0);
    gpu_set_gp0_linked_list_node(0x1018, 2);
    EXPECT_EQ(gpu_ws_ot_rank(), 1);
    gpu_ws_end_linked_list();
    EXPECT_EQ(gpu_ws_ot_rank(), 0xFFFF);
    gpu_ws_restore_linked_list_rank(7);
    EXPECT_EQ(gpu_ws_ot_rank(), 7);
}

TEST_F(WsUi, TheGroupsJsonDescribesTheLastPrepass)
{
    ui_put_list({{}, ui_digit(20, 50), {}, ui_join({ui_digit(250, 100), ui_digit(278, 100)})});
    gpu_ws_prepass_linked_list(UI_LIST);
    char buf[4096];
    const int n = psx_ws_ui_groups_json(buf, sizeof buf);
    const std::string json(buf, size_t(n));
    // rfind with position 0 can match only at the start, so this compares the prefix and leaves
    // the rest of the text free.
    EXPECT_EQ(json.rfind("\"active\":1,\"squash\":1,\"dense\":0,\"rank\":1,\"disp_x\":0,\"disp_w\":320,\"join_gap\":24,"
                         "\"rejected\":{\"opcode\":0,\"not_axis\":0,\"degenerate\":0,\"too_big\":0,\"cap\":0,\"rank\":1},"
                         "\"n\":2,\"rank_dropped\":[{\"op\":\"74\",\"rank\":0,\"x\":20,\"w\":8,\"y\":50,\"h\":8}],"
                         "\"items\":[{\"i\":0,\"op\":\"74\",",
                         0),
              0u)
        << json;
    EXPECT_NE(json.find("\"root\":0,\"x\":278,\"w\":8,\"y\":100,\"h\":8,\"band\":4,\"family\":2,\"anchor\":320"),
              std::string::npos)
        << json;
    // The text has no enclosing braces: it begins with a key and ends with the items array, to be
    // placed inside an object.
    EXPECT_EQ(json.back(), ']');
    // A small buffer stops adding items but stays a terminated body.
    char small[300];
    const int m = psx_ws_ui_groups_json(small, sizeof small);
    EXPECT_LT(m, int(sizeof small));
    EXPECT_EQ(std::strlen(small), size_t(m));
}

}  // namespace
