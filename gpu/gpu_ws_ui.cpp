// Automatic UI recognition: the ordering-table prepass, the grouping of its entries into UI
// elements, the per-command squash about an element's anchor and the diagnostics JSON.
#include "gpu/gpu_ws_ui.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_backdrop.h"
#include "runtime/core/json_text.h"
#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"

namespace {

using namespace gpu_impl;

// The rank before the first empty node of a list; gpu_ws_ui_prepass_rank reports it as -1.
constexpr uint16_t RANK_NONE = 0xFFFF;
// Serves both as the terminator and as the mask for the 24-bit link in a node header.
constexpr uint32_t LIST_END = 0xFFFFFF;
constexpr uint32_t SRC_MASK = 0x1FFFFC;
// From this many kept entries on, grouping is given up and everything shares the centre anchor,
// unless GTE game mode is on.
constexpr int DENSE_ENTRIES = 32;
constexpr int BAND_PIXELS = 24;
constexpr int JOIN_VGAP = 4;
constexpr int RANKDROP_KEPT = 8;
// Enough for the longest candidate, a shaded textured quad: four vertices with colour, position
// and texture words make 12.
constexpr int CMD_WORDS_READ = 12;

// The order ties together the counters, kRejectNames and the reason numbers of
// gpu_ws_ui_reject_count, so change them together.
enum Reject { R_OPCODE, R_NOT_AXIS, R_DEGENERATE, R_TOO_BIG, R_CAP, R_RANK, R_COUNT };

struct WsUiEntry {
    uint32_t key;
    // x is relative to the view origin, while y is the raw coordinate.
    int32_t x, w, y, h;
    // 0 until group_kept fills it in, then a position that includes the view origin, ready for
    // squashing.
    int32_t anchor;
    // Index of the group's representative in the kept array; entries with equal roots share an
    // anchor.
    uint32_t root;
    // Resolved RAM address of the command word, the key by which the drawing pass finds this entry
    // again.
    uint32_t src;
    uint16_t rank;
    int32_t y_copy, h_copy;
    uint8_t op;
};

struct WsUiRankDrop {
    int32_t x, y, w, h;
    uint16_t rank;
    uint8_t op;
};

// Filled by the prepass and read while the same list is drawn; the next prepass starts over from a
// count of 0.
WsUiEntry ws_ui_prepass[WS_UI_PREPASS_CAPACITY];
int ws_ui_prepass_count = 0;
uint16_t ws_ui_prepass_rank = RANK_NONE;
int ws_auto_ui_dense = 0;
uint32_t ws_ui_reject[R_COUNT] = {};
WsUiRankDrop ws_ui_rankdrop[RANKDROP_KEPT];
int ws_ui_rankdrop_count = 0;
// Counts commands that found a kept entry. It runs on across prepasses until ws_auto_ui_reset.
uint64_t ws_auto_ui_candidate_count = 0;
uint64_t ws_auto_ui_transform_count = 0;
// Rank of the list walk that really draws, held apart from the slot counter of the prepass.
uint16_t gp0_ot_rank = RANK_NONE;

const char* const kRejectNames[R_COUNT] = {"opcode", "not_axis", "degenerate", "too_big", "cap", "rank"};

// Every list address goes through the mod pool's resolution first, as the DMA walk's do.
uint32_t resolve(uint32_t addr) { return psx_mod_gpu_dma_resolve_address(addr); }
uint32_t read_guest(uint32_t addr) { return psx_read_word(resolve(addr)); }

// Full-viewport or large elements are backgrounds and panels, never UI to squash.
bool too_big(int x, int w, int y, int h, int B, int W, int H)
{
    const bool covers = x <= B && int64_t(x) + w >= int64_t(B) + W && y <= 0 && int64_t(y) + h >= H;
    // With a 320 by 240 view, a 200 by 70 box is too big (over 160 wide and over 60 high), but a
    // 200 by 50 bar passes. The sums above are 64-bit so that they cannot overflow.
    return covers || (w > W / 2 && h > H / 4);
}

int band_of(int y, int h)
{
    // y = 20 and h = 16 have their centre at 28, which is band 1. Centres above the screen fall
    // into band 0.
    const int centre = y + h / 2;
    return centre >= 0 ? centre / BAND_PIXELS : 0;
}

// Elements of one kind, palette, texture page and row share a family key.
uint32_t family_key(int y, int h, uint32_t tpage, uint32_t palette, uint32_t kind)
{
    const uint32_t band = static_cast<uint32_t>(band_of(y, h));
    // The page bits start at bit 11, clear of the band in bits 3 to 7 and the kind in bits 0 and
    // 1. The palette is multiplied to spread over the whole word, so different families can still
    // collide, though rarely.
    const uint32_t t = (tpage << 11) & 0xFF800u;
    const uint32_t m = ((band << 3) & 0xFFu) ^ t ^ (palette * 0x9E3779B1u);
    const uint32_t key = m ^ kind;
    return key != 0 ? key : 1;
}

// The candidate command in words[0..]: true and its family key and box when it qualifies.
bool classify(const uint32_t* words, uint32_t op, uint32_t* key, int* x, int* y, int* w, int* h)
{
    if (op >= 0x60 && op <= 0x7F) {
        // Two opcode bits give the size: 0 means a size word follows, the others mean squares of
        // 1, 8 or 16 pixels.
        const uint32_t size = (words[0] >> 27) & 3;
        const bool textured = (op & 0x04) != 0;
        if (size == 0) {
            // A textured rectangle has its texture word before the size, which moves the size from
            // word 2 to word 3.
            const uint32_t s = words[textured ? 3 : 2];
            if (textured) {
                *w = static_cast<int>(s & 0x3FF);
                *h = static_cast<int>((s >> 16) & 0x1FF);
            } else {
                *w = std::min(static_cast<int>(s & 0xFFFF), 1023);
                *h = std::min(static_cast<int>(s >> 16), 511);
            }
            if (*w == 0 || *h == 0) {
                ++ws_ui_reject[R_DEGENERATE];
                return false;
            }
        } else {
            *w = *h = size == 1 ? 1 : (size == 2 ? 8 : 16);
        }
        *x = sign_extend11(words[1] & 0x7FF);
        *y = sign_extend11((words[1] >> 16) & 0x7FF);
        *key = family_key(*y, *h, 0, words[2] >> 16, 2);
        return true;
    }
    // Only textured quads pass; triangles and untextured polygons are counted as opcode rejects.
    if (op >= 0x20 && op <= 0x3F && (op & 0x0C) == 0x0C) {
        const bool shaded = (op & 0x10) != 0;
        const int stride = shaded ? 3 : 2;
        int xs[4], ys[4];
        for (int i = 0; i < 4; ++i) {
            const uint32_t v = words[1 + i * stride];
            xs[i] = sign_extend11(v & 0x7FF);
            ys[i] = sign_extend11((v >> 16) & 0x7FF);
        }
        if (!ws_axis_aligned_quad(xs, ys)) {
            ++ws_ui_reject[R_NOT_AXIS];
            return false;
        }
        const int x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
        const int y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
        *x = x0;
        *y = y0;
        *w = x1 - x0;
        *h = y1 - y0;
        // The first vertex's texture word carries the palette and the second one's the page: word
        // 4 for a flat quad, word 5 for a shaded one.
        const uint32_t tpage = words[2 + stride] >> 16;  // the second vertex's texture word
        *key = family_key(y0, *h, tpage, words[2] >> 16, 1);
        return true;
    }
    ++ws_ui_reject[R_OPCODE];
    return false;
}

// Walks the commands of one node's payload and records the candidates.
void scan_node(uint32_t node, uint32_t words, uint16_t rank, int B, int W, int H)
{
    uint32_t pos = 0;
    while (pos < words) {
        // The payload starts one word after the node header.
        const uint32_t cmd_addr = node + 4 + pos * 4;
        uint32_t cmd[CMD_WORDS_READ] = {};
        cmd[0] = read_guest(cmd_addr);
        const uint32_t op = cmd[0] >> 24;
        const int len = gp0_command_word_count(static_cast<uint8_t>(op));
        // Gives up the rest of this node on an unknown length, a command running past the payload
        // or an image upload, whose data words would be misread as commands. Entries already
        // recorded stay.
        if (len <= 0 || pos + static_cast<uint32_t>(len) > words || (op >= 0xA0 && op <= 0xBF)) {
            return;
        }
        // Longer commands are read only in part, but pos still moves by their full length.
        for (int i = 1; i < std::min(len, CMD_WORDS_READ); ++i) {
            cmd[i] = read_guest(cmd_addr + 4 * static_cast<uint32_t>(i));
        }
        pos += static_cast<uint32_t>(len);
        // A full table does not stop the walk, so the cap counter shows how many further commands
        // were passed over.
        if (ws_ui_prepass_count >= WS_UI_PREPASS_CAPACITY) {
            ++ws_ui_reject[R_CAP];
            continue;
        }
        uint32_t key;
        int x, y, w, h;
        if (!classify(cmd, op, &key, &x, &y, &w, &h)) {
            continue;
        }
        if (too_big(x, w, y, h, B, W, H)) {
            ++ws_ui_reject[R_TOO_BIG];
            continue;
        }
        const int i = ws_ui_prepass_count++;
        // The root starts as the entry's own index. The source address is resolved before masking,
        // so it names the real RAM word.
        ws_ui_prepass[i] = {key, x - B, w, y, h, 0, static_cast<uint32_t>(i), resolve(cmd_addr) & SRC_MASK, rank, y, h,
                            static_cast<uint8_t>(op)};
    }
}

// Keeps only the entries of the deepest occupied slot, in order.
void keep_last_slot()
{
    // Later slots are drawn on top, and UI is expected in the last one. Entries with ranks 3, 7, 7
    // and 5 leave the two with rank 7.
    uint16_t top = 0;
    for (int i = 0; i < ws_ui_prepass_count; ++i) {
        top = std::max(top, ws_ui_prepass[i].rank);
    }
    int kept = 0;
    for (int i = 0; i < ws_ui_prepass_count; ++i) {
        const WsUiEntry& e = ws_ui_prepass[i];
        if (e.rank != top) {
            ++ws_ui_reject[R_RANK];
            if (ws_ui_rankdrop_count < RANKDROP_KEPT) {
                ws_ui_rankdrop[ws_ui_rankdrop_count++] = {e.x, e.y, e.w, e.h, e.rank, e.op};
            }
            continue;
        }
        // Packing in place works because kept does not pass i. The root must be renumbered, since
        // it is an index into this array.
        ws_ui_prepass[kept] = e;
        ws_ui_prepass[kept].root = static_cast<uint32_t>(kept);
        ++kept;
    }
    ws_ui_prepass_count = kept;
    ws_ui_prepass_rank = kept > 0 ? top : RANK_NONE;
}

void group_kept()
{
    const int n = ws_ui_prepass_count;
    if (n == 0) {
        return;
    }
    // Many small elements are more likely a whole 2D screen than a HUD, and splitting them between
    // edges would tear it apart. GTE game mode switches this guess off.
    if (n >= DENSE_ENTRIES && !ws_gte_game_mode_cfg) {
        ws_auto_ui_dense = 1;
    }
    // Static to keep the large array off the stack, so this function must not be entered twice at
    // once.
    static WsUiGroupRecord records[WS_UI_PREPASS_CAPACITY];
    for (int i = 0; i < n; ++i) {
        const WsUiEntry& e = ws_ui_prepass[i];
        records[i] = {static_cast<int32_t>(e.key), e.x, e.w, e.y, e.h, 0, i};
    }
    ws_ui_group_assign(records, n, ws_disp_w(), ws_auto_ui_dense);
    const int origin = ws_disp_x();
    for (int i = 0; i < n; ++i) {
        // Grouping works relative to the view, so the origin is added back to match the
        // coordinates of drawing commands.
        ws_ui_prepass[i].anchor = records[i].anchor + origin;
        ws_ui_prepass[i].root = static_cast<uint32_t>(records[i].root);
    }
}

// Union-find with path halving; the result does not depend on it.
int find_root(int* parent, int i)
{
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

// Distance between [a, a + aw) and [b, b + bw); 0 when they touch or overlap.
int64_t gap(int a, int aw, int b, int bw)
{
    const int64_t a1 = int64_t(a) + aw, b1 = int64_t(b) + bw;
    if (b >= a1) {
        return b - a1;
    }
    if (a >= b1) {
        return a - b1;
    }
    return 0;
}

// Ranges that merely touch do not overlap, although their gap is 0.
bool overlaps(int a, int aw, int b, int bw) { return int64_t(a) < int64_t(b) + bw && int64_t(b) < int64_t(a) + aw; }

// Boxes that overlap in X join when they share a family or lie within 4 pixels vertically. Side by
// side, one family needs only a small horizontal gap; different families must also be neighbours
// in the list and vertically close, as with an icon and its number.
bool joined(const WsUiGroupRecord& a, const WsUiGroupRecord& b, bool adjacent)
{
    const int64_t vgap = gap(a.y, a.h, b.y, b.h);
    const bool same_key = a.key == b.key;
    if (overlaps(a.x, a.w, b.x, b.w)) {
        return vgap <= JOIN_VGAP || same_key;
    }
    const int64_t hgap = gap(a.x, a.w, b.x, b.w);
    if (same_key) {
        return hgap <= WS_UI_JOIN_GAP;
    }
    return adjacent && hgap <= WS_UI_JOIN_GAP && vgap <= JOIN_VGAP;
}

}  // namespace

// Gives the left edge, centre or right edge of a view W wide, according to the third that the box
// falls in.
int ws_ui_anchor_for_bounds(int x, int w, int W)
{
    const int third = ws_third(x, w, W);
    return third == 0 ? 0 : (third == 1 ? W / 2 : W);
}

// Fills in anchor and root for each record and leaves the rest alone. The whole group shares one
// anchor, so its members keep their places relative to each other when squashed.
void ws_ui_group_assign(WsUiGroupRecord* records, int count, int W, int dense)
{
    if (records == nullptr || count <= 0 || W <= 0) {
        return;
    }
    if (dense) {
        for (int i = 0; i < count; ++i) {
            records[i].anchor = W / 2;
            records[i].root = i;
        }
        return;
    }
    // One block holds three arrays of count entries: parents, left extents and right extents. If
    // it cannot be had, each record is anchored by its own box and forms its own group.
    int* parent = new (std::nothrow) int[static_cast<size_t>(count) * 3];
    if (parent == nullptr) {
        for (int i = 0; i < count; ++i) {
            records[i].anchor = ws_ui_anchor_for_bounds(records[i].x, records[i].w, W);
            records[i].root = i;
        }
        return;
    }
    for (int i = 0; i < count; ++i) {
        parent[i] = i;
    }
    // Joining is transitive: if A joins B and B joins C, all three share a group even when A and C
    // are far apart. The work grows with the square of count.
    for (int i = 0; i < count; ++i) {
        for (int j = i + 1; j < count; ++j) {
            if (joined(records[i], records[j], j == i + 1)) {
                const int ri = find_root(parent, i), rj = find_root(parent, j);
                if (ri != rj) {
                    // The surviving root need not be the lowest index. If 0 joins 2 and then 1
                    // joins 2, root 0 is hung under 1, and all three report root 1.
                    parent[rj] = ri;
                }
            }
        }
    }
    // Each group's X extent, gathered at its root.
    int* lo = parent + count;
    int* hi = lo + count;
    for (int i = 0; i < count; ++i) {
        lo[i] = INT32_MAX;
        hi[i] = INT32_MIN;
    }
    for (int i = 0; i < count; ++i) {
        const int r = find_root(parent, i);
        lo[r] = std::min(lo[r], records[i].x);
        // The right edge is computed in 64 bits and clamped, so an extreme box cannot wrap to a
        // negative edge.
        hi[r] = std::max(hi[r], static_cast<int>(std::min<int64_t>(int64_t(records[i].x) + records[i].w, INT32_MAX)));
    }
    for (int i = 0; i < count; ++i) {
        const int r = find_root(parent, i);
        records[i].anchor = ws_ui_anchor_for_bounds(lo[r], hi[r] - lo[r], W);
        records[i].root = r;
    }
    delete[] parent;
}

void gpu_ws_prepass_linked_list(uint32_t start)
{
    // Cleared before the early return, so that switching recognition off leaves no entries from an
    // older list to be matched.
    ws_ui_prepass_count = 0;
    ws_auto_ui_dense = 0;
    std::memset(ws_ui_reject, 0, sizeof ws_ui_reject);
    ws_ui_rankdrop_count = 0;
    ws_ui_prepass_rank = RANK_NONE;
    if (!ws_auto_ui_squash || !ws_ui_scaling_active()) {
        return;
    }
    const int B = ws_view_origin(), W = ws_disp_w(), H = ws_display_height();
    uint16_t slot = RANK_NONE;
    uint32_t node = start & LIST_END;
    uint32_t nodes = 0;
    for (;;) {
        // Counts nodes, empty ones included, so a list that loops back on itself still ends.
        if (nodes++ >= WS_UI_PREPASS_MAX_NODES) {
            // A circular or runaway list: nothing it holds is trusted.
            ws_ui_prepass_count = 0;
            return;
        }
        const uint32_t header = read_guest(node);
        const uint32_t words = header >> 24;
        if (words == 0) {
            // An empty node is an ordering-table slot and raises the rank. Payload sizes 0, 0, 5,
            // 0, 3 put the 5-word node in rank 1 and the 3-word node in rank 2. Payload before the
            // first empty node has no rank and is not scanned.
            slot = slot == RANK_NONE ? 0 : static_cast<uint16_t>(slot + 1);
        } else if (slot != RANK_NONE) {
            scan_node(node, words, slot, B, W, H);
        }
        const uint32_t next = header & LIST_END;
        if (next == LIST_END) {
            break;
        }
        node = next;
    }
    // Must precede grouping, because roots are indexes into the compacted array and dropped
    // entries must not stretch a group.
    keep_last_slot();
    group_kept();
}

void gpu_ws_begin_linked_list() { gp0_ot_rank = RANK_NONE; }

void gpu_set_gp0_linked_list_node(uint32_t, uint32_t words)
{
    // Counts empty nodes just as the prepass does, so both walks give a node the same rank.
    if (words == 0) {
        gp0_ot_rank = gp0_ot_rank == RANK_NONE ? 0 : static_cast<uint16_t>(gp0_ot_rank + 1);
    }
}

void gpu_ws_end_linked_list() { gp0_ot_rank = RANK_NONE; }
void gpu_ws_restore_linked_list_rank(uint16_t rank) { gp0_ot_rank = rank; }
uint16_t gpu_ws_ot_rank() { return gp0_ot_rank; }

int gpu_ws_ui_prepass_count() { return ws_ui_prepass_count; }
int gpu_ws_ui_prepass_rank() { return ws_ui_prepass_rank == RANK_NONE ? -1 : ws_ui_prepass_rank; }
int gpu_ws_auto_ui_dense() { return ws_auto_ui_dense; }
uint64_t gpu_ws_auto_ui_candidate_count() { return ws_auto_ui_candidate_count; }
uint64_t gpu_ws_auto_ui_transform_count() { return ws_auto_ui_transform_count; }
// A reason outside the enum reads as 0.
uint32_t gpu_ws_ui_reject_count(int reason) { return reason >= 0 && reason < R_COUNT ? ws_ui_reject[reason] : 0; }

// A linear search for the exact command word, so an address inside a command finds nothing and
// leaves *anchor unchanged.
int gpu_ws_ui_entry_anchor(uint32_t src, int* anchor)
{
    const uint32_t key = src & SRC_MASK;
    for (int i = 0; i < ws_ui_prepass_count; ++i) {
        if (ws_ui_prepass[i].src == key) {
            *anchor = ws_ui_prepass[i].anchor;
            return 1;
        }
    }
    return 0;
}

int psx_ws_ui_groups_json(char* buf, int size)
{
    if (buf == nullptr || size <= 0) {
        return 0;
    }
    JsonText j(buf, static_cast<size_t>(size));
    const int active = ws_ui_scaling_active() ? 1 : 0;
    // Writes members without the enclosing braces, which the caller has to supply.
    j.printf("\"active\":%d,\"squash\":%d,\"dense\":%d,\"rank\":%d,\"disp_x\":%d,\"disp_w\":%d,\"join_gap\":%d,", active,
             ws_auto_ui_squash, ws_auto_ui_dense, gpu_ws_ui_prepass_rank(), ws_view_origin(), ws_view_width_display(),
             WS_UI_JOIN_GAP);
    j.append("\"rejected\":{");
    for (int r = 0; r < R_COUNT; ++r) {
        j.printf("%s\"%s\":%u", r ? "," : "", kRejectNames[r], ws_ui_reject[r]);
    }
    j.printf("},\"n\":%u,\"rank_dropped\":[", static_cast<unsigned>(ws_ui_prepass_count));
    // Stops while there is still room for a whole item, so a small buffer shortens the list
    // instead of cutting an item in half.
    for (int i = 0; i < ws_ui_rankdrop_count && j.room() >= 120; ++i) {
        const WsUiRankDrop& d = ws_ui_rankdrop[i];
        j.printf("%s{\"op\":\"%02x\",\"rank\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d}", i ? "," : "", d.op, d.rank, d.x,
                 d.w, d.y, d.h);
    }
    j.append("],\"items\":[");
    for (int i = 0; i < ws_ui_prepass_count && j.room() >= 220; ++i) {
        const WsUiEntry& e = ws_ui_prepass[i];
        const int centre = e.y_copy + e.h_copy / 2;
        // Only five bits, as in the family key, so the band printed here is the one that entered
        // the key.
        const unsigned band = centre >= 0 ? static_cast<unsigned>(centre / BAND_PIXELS) & 31u : 0u;
        j.printf("%s{\"i\":%u,\"op\":\"%02x\",\"key\":\"%08x\",\"root\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d,"
                 "\"band\":%u,\"family\":%u,\"anchor\":%d,\"src\":\"%08x\"}",
                 i ? "," : "", static_cast<unsigned>(i), e.op, e.key, e.root, e.x, e.w, e.y_copy, e.h_copy, band,
                 e.op < 0x60 ? 1u : 2u, e.anchor, e.src);
    }
    j.append("]");
    return j.length();
}

namespace {

// The anchor of the kept entry that the current command came from, counted as a candidate.
bool current_entry_anchor(int* anchor)
{
    const uint32_t source = g_gpu.gp0_cmd_source_addr;
    // The address must match an entry the prepass kept; commands from other slots or from outside
    // RAM are left alone.
    if (!ws_auto_ui_squash || !ws_ui_scaling_active() || !ws_source_in_ram(source) ||
        !gpu_ws_ui_entry_anchor(source, anchor)) {
        return false;
    }
    ++ws_auto_ui_candidate_count;
    return true;
}

}  // namespace

namespace gpu_impl {

int ws_auto_ui_transform_rect(int* x, int y, int* w, int h)
{
    // A sprite tag gives a more exact anchor, so tagged primitives are left to that path.
    if (*w <= 0 || psx_ws_prim_is_tagged()) {
        return 0;
    }
    // Tested again on the rectangle really being drawn, whose position can differ from what the
    // prepass saw.
    if (too_big(*x, *w, y, h, ws_view_origin(), ws_disp_w(), ws_display_height())) {
        return 0;
    }
    int anchor;
    if (!current_entry_anchor(&anchor)) {
        return 0;
    }
    *x = ws_squash_x(anchor, *x);
    *w = ws_squash_w(*w);
    ++ws_auto_ui_transform_count;
    return 1;
}

// Returns 1 after moving all four vertices about the same anchor, which keeps the quad a
// rectangle. Rotated quads and those without a kept entry stay unchanged and give 0.
int ws_auto_ui_transform_quad(int xs[4], int ys[4])
{
    if (!ws_axis_aligned_quad(xs, ys) || psx_ws_prim_is_tagged()) {
        return 0;
    }
    const int x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
    const int y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
    if (too_big(x0, x1 - x0, y0, y1 - y0, ws_view_origin(), ws_view_width_display(), ws_display_height())) {
        return 0;
    }
    int anchor;
    if (!current_entry_anchor(&anchor)) {
        return 0;
    }
    for (int i = 0; i < 4; ++i) {
        xs[i] = ws_squash_x(anchor, xs[i]);
    }
    ++ws_auto_ui_transform_count;
    return 1;
}

// Reject counters and dropped entries are left in place; the next prepass clears them.
void ws_auto_ui_reset()
{
    ws_ui_prepass_count = 0;
    ws_auto_ui_dense = 0;
    ws_auto_ui_candidate_count = ws_auto_ui_transform_count = 0;
    ws_ui_prepass_rank = RANK_NONE;
}

void ws_ui_reset_for_tests()
{
    ws_auto_ui_reset();
    std::memset(ws_ui_reject, 0, sizeof ws_ui_reject);
    ws_ui_rankdrop_count = 0;
    gp0_ot_rank = RANK_NONE;
}

}  // namespace gpu_impl
